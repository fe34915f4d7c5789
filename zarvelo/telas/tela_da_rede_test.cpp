// The local logins and the LAN farm screen at HTTP level on loopback: the
// keeper opens the listener on a free port, a client logs in with an account
// stored the way the farm sync stores it.
#include "zarvelo/telas/tela_da_rede.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "testing/ambiente.h"
#include "testing/cliente_cru.h"
#include "testing/conta_local.h"
#include "testing/corpo_do_provedor.h"
#include "testing/esperar.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/respostas.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/telas/paginas_da_farm.h"
#include "zarvelo/telas/tela.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// An account as the portal issues it: PBKDF2-HMAC-SHA-256 of the password.
AcessoLocal contaCom(std::string usuario, std::string_view senha, int64_t voltas, std::string nome = "Ana") {
  return teste::contaLocal(std::move(usuario), senha, voltas, std::move(nome));
}

int contarAte(const std::vector<std::string>& linhas, std::string_view texto) {
  int n = 0;
  // The comparison yields 0 or 1, so a line that holds the text several times still counts once.
  for (const auto& l : linhas) n += l.find(texto) != std::string::npos;
  return n;
}

// Runs the real listener on a free loopback port with a fake clock, a counted executor and a store
// of its own. SetUp makes this computer the farm server and opens the screen with one checar(). No
// keeper thread runs unless a test starts one, so after that the listener changes only when a test
// calls checar() or rodar().
class TelaDaRedeTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock goes in before checar(), so the sweep time it notes and the login attempts
    // made later are measured on the same clock.
    usarRelogioParaTeste(&rf);
    reiniciarConfig();
    limparDiario();
    // The firewall calls are counted, never run.
    usarExecutorParaTeste(Executor{[n = firewall](const std::vector<std::string>&) -> Resultado<SaidaDeComando> {
                                     // The lambda owns a share of the counter, because checar()
                                     // starts the firewall tasks on detached threads that may
                                     // still run after the fixture is gone.
                                     ++*n;
                                     return SaidaDeComando{1, ""};
                                   },
                                   [](const std::vector<std::string>&) -> Feito { return {}; }});
    (void)mudarConfig([](Config& c) {
      // The role has to be set before the first check: checar() opens the listener only when papel
      // is "servidor".
      c.papel = "servidor";
      c.nome = "Oficina";
    });
    // The account "leve" has the right password but one round fewer than the others (9999 against
    // 10000), which is enough for the login to refuse it. A later guardarAcessos replaces this
    // whole list.
    ASSERT_TRUE(b.guardarAcessos({contaCom("ana", "certa", 10000), contaCom("bia@x.com", "dela", 10000, "Bia"),
                                  contaCom("leve", "certa", 9999)}));
    tela.checar();
    ASSERT_TRUE(tela.aberta());
  }
  void TearDown() override {
    // These replacements are process-wide, so each is undone for the next test; an empty function
    // puts the real farm API back. The listener closes a little later, in the destructor of
    // `tela`.
    usarApiDaFarmParaTeste({});
    usarExecutorParaTeste({});
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }

  // The Host guard refuses a name without the port, so requests written by hand need both parts.
  std::string host() { return "127.0.0.1:" + std::to_string(tela.porta()); }
  httplib::Client cliente() {
    // A new client for each request means a new connection, and no cookie is carried over: a test
    // passes the session along itself.
    httplib::Client c("127.0.0.1", tela.porta());
    c.set_read_timeout(5, 0);
    return c;
  }
  // One login POST; the fake clock then moves a minute on, so tests are not held by the attempt limit.
  httplib::Result entrar(const std::string& usuario, const std::string& senha, bool passarOMinuto = true) {
    // httplib does not follow redirects by default, so a successful login shows up here as its
    // 303, with the Set-Cookie header still in hand.
    auto r = cliente().Post("/entrar", httplib::Params{{"usuario", usuario}, {"senha", senha}});
    if (passarOMinuto) rf.avancar(60s);
    return r;
  }
  static std::string cookieDe(const httplib::Result& r) {
    // Needs an answered request, since `r` is dereferenced unchecked. Keeps what stands before the
    // first semicolon: "zvl_sessao=ab12; Path=/" gives "zvl_sessao=ab12". Without the header the
    // result is empty, and pedir() then sends no Cookie at all.
    std::string c = r->get_header_value("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  httplib::Result pedir(const std::string& caminho, const std::string& cookie = {}) {
    httplib::Headers h;
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return cliente().Get(caminho, h);
  }

  // The order of these members matters: the store lives in the folder of `amb`, the sessions refer
  // to the store and the screen to the sessions. Destruction runs backwards, so the listener stops
  // before anything its routes use goes away.
  teste::Ambiente amb;
  RelogioFalso rf;
  std::shared_ptr<std::atomic<int>> firewall = std::make_shared<std::atomic<int>>(0);
  bancoLocal b{amb.dados() + "/farm.db"};
  SessoesDaRede s{b};
  TelaDaRede tela{s, 0};
};

TEST_F(TelaDaRedeTeste, RotasComESemSessao) {
  struct Caso {
    std::string caminho;
    int status;
    std::string contem;
  };
  for (const Caso& k : {Caso{"/vivo", 200, "zarvelo 1.12.28"}, Caso{"/api/farm/estado", 401, "entre de novo\n"},
                        Caso{"/api/outra", 401, "entre de novo\n"}, Caso{"/", 200, "name=\"senha\""},
                        Caso{"/qualquer", 200, "action=\"/entrar\""}}) {
    // Without a session /vivo still answers, a path under /api/ gets 401, and every other path
    // here gets the login page with status 200, even one that does not exist.
    auto r = pedir(k.caminho);
    ASSERT_TRUE(r) << k.caminho;
    EXPECT_EQ(r->status, k.status) << k.caminho;
    EXPECT_NE(r->body.find(k.contem), std::string::npos) << k.caminho << ": " << r->body;
  }
  EXPECT_EQ(pedir("/vivo")->body, "zarvelo 1.12.28");
  EXPECT_EQ(pedir("/")->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(pedir("/")->get_header_value("Content-Type"), "text/html; charset=utf-8");

  std::string cookie = cookieDe(entrar("ana", "certa"));
  for (const Caso& k : {Caso{"/", 200, "data-onde=\"rede\""}, Caso{"/api/farm/estado", 200, "\"quem\":\"Ana\""},
                        Caso{"/nada", 404, "404 page not found\n"}, Caso{"/vivo", 200, "zarvelo"}}) {
    // With the session the unknown path turns from the login page into a 404, because rotasDaRede
    // looks for the session before it decides what a path is.
    auto r = pedir(k.caminho, cookie);
    ASSERT_TRUE(r) << k.caminho;
    EXPECT_EQ(r->status, k.status) << k.caminho;
    EXPECT_NE(r->body.find(k.contem), std::string::npos) << k.caminho << ": " << r->body;
  }
  auto estado = pedir("/api/farm/estado", cookie);
  Json e = Json::parse(estado->body);
  EXPECT_EQ(e["na_rede"], true);
  EXPECT_EQ(e["pode_configurar"], true);
  EXPECT_TRUE(e["impressoras"].is_array());
  // The stored account has a hash field; the state sent to the browser must not carry it.
  EXPECT_EQ(estado->body.find("\"hash\""), std::string::npos);
}

TEST_F(TelaDaRedeTeste, EntrarNormalizaONomeEConfereAsVoltas) {
  struct Caso {
    std::string usuario, senha;
    bool entra;
  };
  for (const Caso& k : {Caso{"  ANA@Oficina.COM ", "certa", true}, Caso{"Ana", "certa", true},
                        Caso{"ana@", "certa", true}, Caso{"Bia@X.com", "dela", true}, Caso{"bia", "dela", false},
                        Caso{"@ana", "certa", false}, Caso{"ana", " certa", false}, Caso{"ana", "CERTA", false},
                        Caso{"leve", "certa", false}, Caso{"ninguem", "certa", false}}) {
    auto r = entrar(k.usuario, k.senha);
    ASSERT_TRUE(r);
    if (k.entra) {
      EXPECT_EQ(r->status, 303) << k.usuario;
      EXPECT_EQ(r->get_header_value("Location"), "/");
    } else {
      EXPECT_EQ(r->status, 200) << k.usuario;
      // A wrong password, an unknown name and an account with too few rounds all get the same
      // words, so the answer does not tell which it was.
      EXPECT_NE(r->body.find("Usuário ou senha local não confere. A senha local é gerada no portal, em Meu perfil › "
                             "Senha do local."),
                std::string::npos)
          << k.usuario;
      EXPECT_FALSE(r->has_header("Set-Cookie"));
    }
  }
  // Four cases were accepted, three for ana and one for bia. A new login adds a session and leaves
  // the earlier ones of the same account in place.
  EXPECT_EQ(s.quantas(), 4u);
  EXPECT_TRUE(teste::noDiario("Ana (ana) entrou na tela da farm pela rede."));
  EXPECT_TRUE(teste::noDiario("Bia (bia@x.com) entrou na tela da farm pela rede."));

  // The exact cookie: a 48-character token, 12 hours, no Secure flag on plain HTTP.
  auto r = entrar("ana", "certa");
  std::string c = r->get_header_value("Set-Cookie");
  // An exact length here keeps the substr below in range. 43200 seconds are the 12 hours.
  ASSERT_EQ(c.size(), std::string("zvl_sessao=; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict").size() + 48) << c;
  EXPECT_TRUE(comecaCom(c, "zvl_sessao="));
  EXPECT_TRUE(terminaCom(c, "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict")) << c;
  // "zvl_sessao=" is 11 characters long, so the token starts at index 11.
  std::string token = c.substr(11, 48);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Accounts the check refuses whatever the password: a short key, no salt, too many rounds, bad hex.
  auto curta = contaCom("curta", "certa", 10000);
  // Each of the four accounts spoils one field and keeps the right password, so a refusal can come
  // only from that field.
  curta.hash.resize(30);
  auto semSal = contaCom("semsal", "certa", 10000);
  semSal.sal.clear();
  auto muitas = contaCom("muitas", "certa", 10000);
  // The round count has a ceiling as well as a floor: 10000001 is refused here, 9999 in the cases
  // above.
  muitas.voltas = 10000001;
  auto torta = contaCom("torta", "certa", 10000);
  torta.sal = "zz";
  ASSERT_TRUE(b.guardarAcessos({curta, semSal, muitas, torta}));
  // The store accepts these accounts without complaint; it is the password check that turns them
  // down, asked here directly and not through the form.
  for (const char* u : {"curta", "semsal", "muitas", "torta"}) EXPECT_FALSE(s.conferirSenha(u, "certa").second) << u;
}

TEST_F(TelaDaRedeTeste, SextaTentativaNoMinutoERecusada) {
  // The clock stands still through the loop, so all five attempts carry the same time.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(entrar("ana", "errada", false)->status, 200);
  // At 59 s the five still count, so even the right password is turned away and no session is
  // made.
  rf.avancar(59s);
  auto r = entrar("ana", "certa", false);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("Muitas tentativas. Espere um minuto."), std::string::npos);
  EXPECT_EQ(s.quantas(), 0u);
  // Once the oldest of the five is a minute old, one more goes through.
  rf.avancar(1s);
  // Attempts at 0 s, clock now at 60 s: an attempt stops counting at exactly one minute, not after
  // it.
  EXPECT_EQ(entrar("ana", "certa", false)->status, 303);
}

TEST_F(TelaDaRedeTeste, SessaoAcabaComSenhaNovaEDepoisDeDozeHoras) {
  std::string cookie = cookieDe(entrar("ana", "certa"));
  EXPECT_EQ(pedir("/api/farm/estado", cookie)->status, 200);
  // The portal issued a new password and the accounts fetch stored it.
  ASSERT_TRUE(b.guardarAcessos({contaCom("ana", "nova", 10001)}));
  // The clock has not moved since the last request, so it is the changed account that ends the
  // session, not its age.
  EXPECT_EQ(pedir("/api/farm/estado", cookie)->status, 401);
  // "data-onde" marks the farm page; its absence means that "/" went back to the login form.
  EXPECT_EQ(pedir("/", cookie)->body.find("data-onde"), std::string::npos);

  cookie = cookieDe(entrar("ana", "nova"));
  // 60 s from the helper plus 12 h less 60 s puts the session at exactly 12 h, the last moment at
  // which it is valid.
  rf.avancar(12h - 60s);  // the login helper already moved a minute
  EXPECT_EQ(pedir("/api/farm/estado", cookie)->status, 200) << "exactly 12 h";
  rf.avancar(1s);
  EXPECT_EQ(pedir("/api/farm/estado", cookie)->status, 401);
  // No checar() has run since SetUp, so the once-a-minute sweep had no part in this: the entry
  // went without it.
  EXPECT_EQ(s.quantas(), 0u) << "the expired entry is removed";
}

TEST_F(TelaDaRedeTeste, SairEGetDeEntrar) {
  std::string cookie = cookieDe(entrar("ana", "certa"));
  // A GET of the login path only redirects, with or without a session.
  for (const std::string& c : {cookie, std::string()}) {
    auto r = pedir("/entrar", c);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
  }
  // The GET with the cookie neither ended the session nor started a second one.
  EXPECT_EQ(s.quantas(), 1u);

  for (const std::string& c : {cookie, std::string()}) {
    auto r = pedir("/sair", c);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), "/");
    // Max-Age=0 makes the browser drop the cookie. It is sent even when there was no session to
    // end.
    EXPECT_EQ(r->get_header_value("Set-Cookie"), "zvl_sessao=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
  // /sair was asked twice, but the second request had no session, so nobody left and nothing more
  // was noted.
  EXPECT_EQ(contarAte(linhasDoDiario(), "Ana saiu da tela da farm."), 1);
  // The client still sends the old token; the session is gone on the server, not just in the
  // browser.
  EXPECT_EQ(pedir("/api/farm/estado", cookie)->status, 401);
  EXPECT_EQ(s.quantas(), 0u);
}

// A form without a body (curl -X POST) has an empty one: it reaches its route.
TEST_F(TelaDaRedeTeste, PostSemCorpoChegaARota) {
  std::string cookie = cookieDe(entrar("ana", "certa"));
  ASSERT_EQ(s.quantas(), 1u);
  teste::ClienteCru k(tela.porta());
  // Written by hand because httplib's client would add a Content-Length of 0, and the case needs a
  // POST with no length header at all.
  ASSERT_TRUE(k.mandar("POST /sair HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n"));
  auto r = k.resposta();
  EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 303 "));
  EXPECT_THAT(r, ::testing::HasSubstr("\r\nLocation: /\r\n"));
  // The count falling from 1 to 0 shows that the route itself ran; the 303 alone would not prove
  // it.
  EXPECT_EQ(s.quantas(), 0u);
}

TEST_F(TelaDaRedeTeste, NomeHostilEFormularioGrande) {
  (void)mudarConfig([](Config& c) { c.nome = "<img src=x onerror=alert(1)>\"'&"; });
  // The station name from the settings goes into the login page, so it has to arrive escaped. The
  // single quote stays as it is.
  auto r = pedir("/");
  EXPECT_NE(r->body.find("&lt;img src=x onerror=alert(1)&gt;&quot;'&amp;"), std::string::npos);
  EXPECT_EQ(r->body.find("<img"), std::string::npos);

  // With "usuario=" in front the body is 9008 bytes, over the 8192 that the guard allows for the
  // login form.
  std::string grande(9000, 'a');
  auto g = cliente().Post("/entrar", "usuario=" + grande, "application/x-www-form-urlencoded");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 413);
  // Refused before it is read: without a session it is a login to redo (the
  // farm API's own words for a body it will not take come only with one).
  auto api = cliente().Post("/api/farm/estado", std::string(70 << 10, 'a'), "application/json");
  // 70 KiB is 71680 bytes: over the farm API's 65536 but under the server's own 131072, so the
  // answer comes from the guard in opcoesDaRede.
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);
  EXPECT_EQ(api->body, "entre de novo\n");
  EXPECT_EQ(api->get_header_value("X-Content-Type-Options"), "nosniff");
  // 204800 bytes pass the server's own limit too, and its 413 comes ahead of the guard's 401.
  auto enorme = cliente().Post("/api/farm/estado", std::string(200 << 10, 'a'), "application/json");
  ASSERT_TRUE(enorme);
  EXPECT_EQ(enorme->status, 413);
}

// A name of someone else's pointed at this computer (DNS rebinding) reaches
// nothing, not even a login check: only this computer's addresses and names,
// on the screen's port.
TEST_F(TelaDaRedeTeste, SoAtendeHostsDesteComputador) {
  const std::string porta = std::to_string(tela.porta());
  char nome[256] = {};
  // One byte is held back so that the name stays zero-terminated even if gethostname cuts it
  // short.
  ASSERT_EQ(::gethostname(nome, sizeof nome - 1), 0);
  struct Caso {
    std::string host;
    bool aceito;
  };
  // The port is compared as a whole, so one extra digit is refused just like a missing port. Names
  // must match in full after lower-casing: "localhost.rebind.test" gains nothing from how it
  // begins.
  std::vector<Caso> casos = {{"127.0.0.1:" + porta, true},
                             {"localhost:" + porta, true},
                             {"LocalHost:" + porta, true},
                             {std::string(nome) + ":" + porta, true},
                             {std::string(nome) + ".local:" + porta, true},
                             {"rebind.test:" + porta, false},
                             {"127.0.0.1:1", false},
                             {"127.0.0.1", false},
                             {"127.0.0.2:" + porta, false},
                             {"localhost.rebind.test:" + porta, false},
                             {"", false},
                             {"127.0.0.1:" + porta + "0", false}};
  // Addresses with a zone ("%eth0") are left out, because the guard parses the Host with
  // inet_pton, which does not take one. An address that repeats one above does no harm: the final
  // count is of cases, not of distinct hosts.
  for (const auto& i : interfacesDaRede())
    for (const auto& e : i.enderecos)
      if (e.ip.find('%') == std::string::npos) casos.push_back({juntarHostPorta(e.ip, tela.porta()), true});
  for (const auto& k : casos) {
    const std::string cabeca = "Host: " + k.host + "\r\n";
    for (const std::string& pedido :
         {"GET /vivo HTTP/1.1\r\n" + cabeca + "\r\n", "GET /api/farm/estado HTTP/1.1\r\n" + cabeca + "\r\n",
          "POST /entrar HTTP/1.1\r\n" + cabeca +
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 23\r\n\r\nusuario=ana&senha=certa"}) {
      // The three requests take different ways in: /vivo is a quick answer with a Host check of
      // its own, the other two pass through the guard. The login body is exactly the 23 bytes
      // announced.
      teste::ClienteCru c(tela.porta());
      ASSERT_TRUE(c.mandar(pedido));
      const std::string r = c.resposta();
      // Checks both directions: a refused host must get 421, and an accepted one may get anything
      // else, such as the 401 of the farm API without a session.
      EXPECT_EQ(r.rfind("HTTP/1.1 421 ", 0) == 0, !k.aceito) << k.host << "\n" << pedido << "\n" << r;
      if (!k.aceito) {
        EXPECT_NE(r.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << r;
      }
    }
    rf.avancar(60s);  // the accepted logins stay under the attempt limit
  }
  // The refused logins were never checked: only the accepted ones made a session.
  size_t aceitos = std::count_if(casos.begin(), casos.end(), [](const Caso& k) { return k.aceito; });
  // Each accepted case posted one valid login, so sessions and accepted cases must be equal in
  // number.
  EXPECT_EQ(s.quantas(), aceitos);
}

// Every answer carries nosniff and a policy that no site may frame; the pages
// keep the policy of their own meta tag.
TEST_F(TelaDaRedeTeste, TodaRespostaComNosniffEPolitica) {
  std::string cookie = cookieDe(entrar("ana", "certa"));
  struct Caso {
    std::string caminho, cookie;
    int status;
    bool pagina;
  };
  for (const Caso& k : {Caso{"/vivo", "", 200, false}, Caso{"/", "", 200, true}, Caso{"/entrar", "", 303, false},
                        Caso{"/api/farm/estado", "", 401, false}, Caso{"/", cookie, 200, true},
                        Caso{"/api/farm/estado", cookie, 200, false}, Caso{"/nada", cookie, 404, false}}) {
    // The cases cover each kind of answer: the quick one, both pages, the redirect, the 401, the
    // API's JSON and the 404.
    auto r = pedir(k.caminho, k.cookie);
    ASSERT_TRUE(r) << k.caminho;
    EXPECT_EQ(r->status, k.status) << k.caminho;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << k.caminho;
    const std::string politica = r->get_header_value("Content-Security-Policy");
    EXPECT_TRUE(politica.ends_with("; frame-ancestors 'none'")) << k.caminho << ": " << politica;
    if (k.pagina) {
      // The expected policy is worked out from the body just received, so a change to the page
      // needs no change here.
      EXPECT_EQ(politica, politicaDaPagina(r->body)) << k.caminho;
      EXPECT_NE(politica.find("default-src"), std::string::npos) << politica;
    } else {
      EXPECT_EQ(politica, std::string(politicaSemNada)) << k.caminho;
    }
  }
}

TEST_F(TelaDaRedeTeste, OuveEmIPv6EOGuardiaoVeOPapelACadaCincoSegundos) {
  // abrir() ignores a failed bind on "::", so a computer without IPv6 is a valid setup and this
  // part is then passed over.
  teste::ClienteCru v6(tela.porta(), AF_INET6);
  if (v6.conectado()) {
    ASSERT_TRUE(v6.mandar("GET /vivo HTTP/1.1\r\nHost: [::1]:" + std::to_string(tela.porta()) + "\r\n\r\n"));
    EXPECT_NE(v6.resposta().find("zarvelo 1.12.28"), std::string::npos);
  }

  // The jthread asks rodar() to stop and joins it when the test body ends, before TearDown takes
  // the fake clock away.
  std::jthread guardiao([&](std::stop_token st) { tela.rodar(st); });
  // Waits until the keeper has done its first check and sleeps. Otherwise that check could see the
  // new role at once, or the clock could move before there was a sleep to wake.
  ASSERT_TRUE(rf.esperarOciosos(1));
  (void)mudarConfig([](Config& c) { c.papel = "estacao"; });
  // 4 s is short of the 5 s pause, so the role change is not seen yet; one more second completes
  // it.
  rf.avancar(4s);
  EXPECT_TRUE(tela.aberta());
  rf.avancar(1s);
  // The keeper wakes on its own thread, hence the wait. aberta() takes the lock that checar()
  // holds throughout, so it cannot see a half-done change.
  EXPECT_TRUE(teste::esperarQue([&] { return !tela.aberta(); }));
  (void)mudarConfig([](Config& c) { c.papel = "servidor"; });
  rf.avancar(5s);
  EXPECT_TRUE(teste::esperarQue([&] { return tela.aberta(); }));
}

TEST(HtmlEscapar, UmaPassada) {
  // Only &, <, > and the double quote are replaced; the single quote stays, so a value placed in
  // an attribute needs double quotes around it.
  EXPECT_EQ(htmlEscapar("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d'");
  // Text that is already escaped is escaped again: the function does not try to recognise
  // entities.
  EXPECT_EQ(htmlEscapar("&amp;"), "&amp;amp;");
  EXPECT_EQ(htmlEscapar("ção"), "ção");
}

TEST_F(TelaDaRedeTeste, TrocaDePapelComVideoAberto) {
  // A live view that streams until its connection goes.
  usarApiDaFarmParaTeste(
      [](const httplib::Request&, httplib::Response& res, const std::string& acao, const std::optional<Json>&, bool) {
        // The other actions answer 404, which the end of the test uses to tell "reached the API"
        // from "login refused".
        if (acao != "cam-ao-vivo") return responderErro(res, 404, "404 page not found");
        res.set_chunked_content_provider("multipart/x-mixed-replace; boundary=quadro-da-farm",
                                         [](size_t, httplib::DataSink& sink) {
                                           std::this_thread::sleep_for(20ms);
                                           // The stream has no end of its own: it goes on until
                                           // the write fails and returns false. 18 is the 16
                                           // characters of the boundary line plus CR and LF.
                                           return sink.write("--quadro-da-farm\r\n", 18);
                                         });
      });
  std::string cookie = cookieDe(entrar("ana", "certa"));
  const int porta = tela.porta();
  teste::ClienteCru video(porta);
  ASSERT_TRUE(
      video.mandar("GET /api/farm/cam-ao-vivo HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie + "\r\n\r\n"));
  // The video has to be flowing before the role changes, or the closing below would be tested with
  // no open view.
  ASSERT_NE(video.tudo(300ms).find("--quadro-da-farm"), std::string::npos);
  // The opening in SetUp has already called the firewall, so only the growth from here on counts.
  const int firewallAntes = firewall->load();

  (void)mudarConfig([](Config& c) { c.papel = "estacao"; });
  auto t0 = std::chrono::steady_clock::now();
  tela.checar();
  // Measured on the real clock: closing must not wait for the video, which would otherwise hold
  // the keeper and its lock.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(tela.aberta());
  // A second check in the same role finds no listener to close, so the journal line must not
  // repeat.
  tela.checar();
  EXPECT_EQ(contarAte(linhasDoDiario(), "Tela da farm fechada na rede (este computador voltou a ser estação)."), 1);
  // Here the result is empty because nobody listens on the port any more, not because of an HTTP
  // error.
  EXPECT_FALSE(cliente().Get("/vivo"));

  // Back to farm server: the same port binds at once, the firewall tasks run again.
  (void)mudarConfig([](Config& c) { c.papel = "servidor"; });
  t0 = std::chrono::steady_clock::now();
  tela.checar();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(tela.aberta());
  // The screen was built with port 0, but abrir() stores the port it got, so links already open on
  // the phones keep working after a reopening.
  EXPECT_EQ(tela.porta(), porta);
  EXPECT_EQ(pedir("/vivo")->body, "zarvelo 1.12.28");
  // The 404 comes from the replaced API and so proves that the cookie still passed; a lost session
  // would give 401. The sessions live in `s`, outside the listener.
  EXPECT_EQ(pedir("/api/farm/estado", cookie)->status, 404) << "the session outlived the closed listener";
  // The firewall tasks run on detached threads, so their calls are waited for and not read at
  // once.
  EXPECT_TRUE(teste::esperarQue([&] { return firewall->load() >= firewallAntes + 2; }));
  // One line from SetUp and one from the reopening, identical because the port is the same.
  EXPECT_EQ(contarAte(linhasDoDiario(), fmt::format("Tela da farm aberta na rede: http://{}:{}", ipDaRede(), porta)),
            2);
  // Stopping the listener did not cut this connection; it has to finish by itself, or the old view
  // would hold its resources.
  EXPECT_TRUE(video.fechada(5s)) << "the old stream ends on its own";
}

}  // namespace
}  // namespace zarvelo

namespace zarvelo {
namespace {

// The farm pages of the local screen ask for a login only while the store holds an account.
TEST(TelaLocalDaFarm, PedeEntrarSoComContas) {
  teste::Ambiente amb;
  reiniciarConfig();
  limparDiario();
  const std::string segredo = std::string(32, 'e');
  (void)mudarConfig([&](Config& c) {
    c.segredo = segredo;
    c.papel = "servidor";
  });
  ServicosDaTela servicos;
  // Fills just the farm slots; the others stay empty, which is enough for the paths asked below.
  servicosDaFarmNaTela(servicos);
  usarServicosDaTelaParaTeste(servicos);
  ASSERT_TRUE(banco().guardarAcessos({contaCom("ana", "certa", 10000)}));

  const std::string P = "/" + segredo;
  auto chamar = [&](const std::string& metodo, const std::string& caminho, const std::string& cookie = {},
                    const std::string& corpo = {}) {
    // rotas is called without a socket, so what the connection would supply, the peer address and
    // the Host header, is filled in by hand.
    httplib::Request req;
    req.method = metodo;
    req.path = caminho;
    req.remote_addr = "127.0.0.1";
    req.headers.emplace("Host", "127.0.0.1:" + std::to_string(portaDaTela()));
    if (!cookie.empty()) req.headers.emplace("Cookie", cookie);
    if (!corpo.empty()) req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    req.body = corpo;
    httplib::Response res;
    rotas(req, res);
    teste::lerOProvedor(res);
    return res;
  };

  auto pagina = chamar("GET", P + "/farm");
  EXPECT_EQ(pagina.status, 200);
  // The form has to post under the secret prefix, since the local screen's paths all begin with it
  // in this test; on the network the same form posts to plain "/entrar".
  EXPECT_NE(pagina.body.find("action=\"" + P + "/entrar\""), std::string::npos);
  EXPECT_EQ(chamar("GET", P + "/api/farm/estado").status, 401);

  auto entrou = chamar("POST", P + "/entrar", {}, "usuario=ana&senha=certa");
  ASSERT_EQ(entrou.status, 303);
  // On the local screen a login leads back to the farm page, while the network screen leads to
  // "/".
  EXPECT_EQ(entrou.get_header_value("Location"), P + "/farm");
  EXPECT_TRUE(teste::noDiario("Ana (ana) entrou na tela da farm neste computador."));
  std::string cookie = entrou.get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  auto farm = chamar("GET", P + "/farm", cookie);
  EXPECT_NE(farm.body.find("data-onde=\"local\""), std::string::npos);
  EXPECT_NE(farm.body.find("data-base=\"" + P + "\""), std::string::npos);
  Json e = Json::parse(chamar("GET", P + "/api/farm/estado", cookie).body, nullptr, false);
  EXPECT_EQ(e["quem"], "Ana");
  // The same API serves both screens; this flag tells the page which of them it is on.
  EXPECT_EQ(e["na_rede"], false);

  auto saiu = chamar("GET", P + "/sair", cookie);
  EXPECT_EQ(saiu.status, 303);
  EXPECT_EQ(saiu.get_header_value("Location"), P + "/farm");
  EXPECT_EQ(chamar("GET", P + "/api/farm/estado", cookie).status, 401);

  // Without accounts the person at this computer needs no login.
  ASSERT_TRUE(banco().guardarAcessos({}));
  // No cookie is sent: with an empty account list the same path now gives the farm page instead of
  // the login form.
  EXPECT_NE(chamar("GET", P + "/farm").body.find("data-onde=\"local\""), std::string::npos);
  e = Json::parse(chamar("GET", P + "/api/farm/estado").body, nullptr, false);
  // Nobody is logged in, so the name is empty, yet the next check shows that settings may still be
  // changed.
  EXPECT_EQ(e["quem"], "");
  EXPECT_EQ(e["pode_configurar"], true);

  usarServicosDaTelaParaTeste({});
  reiniciarConfig();
}

TEST_F(TelaDaRedeTeste, ApiDaFarmPelaRede) {
  std::string cookie = cookieDe(entrar("ana", "certa"));
  httplib::Headers h{{"Cookie", cookie}, {"X-Brontel-Tela", "1"}};
  // A body over the API's limit gets the API's own refusal, not the server's.
  auto grande =
      cliente().Post("/api/farm/apagar", h, "{\"Chave\":\"" + std::string(70000, 'a') + "\"}", "application/json");
  ASSERT_TRUE(grande);
  // The body is 70012 bytes, over 65536 but under the server's 131072. With a session the guard
  // answers 400 in the API's words; a body of about this size without one got 401 in the earlier
  // test.
  EXPECT_EQ(grande->status, 400);
  EXPECT_EQ(grande->body, "pedido inválido\n");
  auto papel = cliente().Post("/api/farm/papel", h, R"({"Papel":"estacao"})", "application/json");
  ASSERT_TRUE(papel);
  // A valid session is not enough here: rotasDaRede tells the API that the request came over the
  // network, and a role change is refused there.
  EXPECT_EQ(papel->status, 403);
  EXPECT_EQ(papel->body, "o papel se troca na janela do próprio computador\n");
  // The refusal must come before anything is written, so the stored role is read back as well.
  EXPECT_EQ(copiaDaConfig().papel, "servidor");
}

}  // namespace
}  // namespace zarvelo
