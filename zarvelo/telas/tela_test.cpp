/*
 * Checks how the local screen answers HTTP, mostly by passing hand-built requests straight to
 * rotas(), and over a real server from ouvirTela(0) where sockets, threads or raw bytes matter.
 * The fixture fills a ServicosDaTela with fakes, several of which write a line into a shared
 * Visto, so a test can compare the exact calls that got past the guards. A test that changes a
 * service edits its own s and must install it again before the next request. Config, log and
 * installed fakes are global to the process, so SetUp puts them in a known state and TearDown
 * takes the fakes out. The last tests cover opening links, the port taken from the environment and
 * the form of the screen's address.
 */
#include "zarvelo/telas/tela.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "testing/ambiente.h"
#include "testing/cliente_cru.h"
#include "testing/formas.h"
#include "testing/navegador.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/scale/balanca_lida.h"
#include "zarvelo/telas/paginas_da_farm.h"
#include "zarvelo/web/paginas.h"

namespace zarvelo {
namespace {

const std::string segredo = "0123456789abcdef0123456789abcdef";
// Starts with a slash and ends without one, so tests append "/" for the page or "/api/..." for an
// action. It is built from segredo and must stay below it, since objects at namespace scope in one
// file are initialised in order of definition.
const std::string P = "/" + segredo;
// The one Host value the guarded routes accept here. It names the default port, so SetUp clears
// ZARVELO_TELA_PORTA; the socket tests send it too, even though their server listens on another
// port.
const std::string host = "127.0.0.1:47820";

// What the fakes saw.
struct Visto {
  // Needed because over a real socket the fakes run on the server's threads while the test thread
  // reads.
  std::mutex m;
  std::vector<std::string> chamadas;
  void anotar(std::string s) {
    std::lock_guard g(m);
    chamadas.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can walk or compare it while late calls are
  // still being added.
  std::vector<std::string> tudo() {
    std::lock_guard g(m);
    return chamadas;
  }
};

class TelaTest : public ::testing::Test {
 protected:
  teste::Ambiente amb;
  // Shared, and captured by value in the fakes, so the record lives as long as any installed fake
  // that could still write to it.
  std::shared_ptr<Visto> visto = std::make_shared<Visto>();
  // The test's own set of services. Changing a field here does nothing by itself: each test that
  // does so calls usarServicosDaTelaParaTeste(s) again.
  ServicosDaTela s;

  // The order matters: the environment is cleared and the config reset and read before it is
  // changed, and the log is emptied last, so tests that count log lines see only their own.
  void SetUp() override {
    ::unsetenv("ZARVELO_TELA_PORTA");
    reiniciarConfig();
    lerConfig();
    // The non-empty chave stands for a paired station: the state reports "ligado" as true with it,
    // and the tests of desligar look at whether it was cleared.
    EXPECT_TRUE(mudarConfig([](Config& c) {
      c.segredo = segredo;
      c.chave = "chave-do-portal";
      c.nome = "Balcão";
      c.casas = 3;
    }));
    limparDiario();
    auto v = visto;
    // The list that a requested port is checked against. One entry is USB and one is not, and the
    // tests choose both, so being on the list is what counts.
    s.portas = [] {
      return Json::array({Json{{"porta", "/dev/ttyUSB0"}, {"nome", "USB serial"}, {"usb", true}, {"bt", false}},
                          Json{{"porta", "/dev/pts/7"}, {"nome", "teste"}, {"usb", false}, {"bt", false}}});
    };
    s.modos = [] { return Json::array({Json{{"baud", 9600}}}); };
    s.procurarAgora = [v] { v->anotar("procurar"); };
    s.escutarPorta = [v](const std::string& p, int b) {
      v->anotar(fmt::format("escutar {} {}", p, b));
      return Feito{};
    };
    // Writes baud, bits with parity, decimal places and who asked, as in "escolher /dev/ttyUSB0
    // 9600 8N 3 a janela do programa", so a field that landed in the wrong place changes the line.
    s.escolherBalanca = [v](const std::string& p, const Modo& m, int casas, const std::string& quem) {
      v->anotar(fmt::format("escolher {} {} {}{} {} {}", p, m.baud, m.bits, m.paridade, casas, quem));
      return Feito{};
    };
    // The view has two parts: a function that gives the reading, left null here, and one told for
    // how long to read fast. Requests for the state must therefore answer 200 even with no reading
    // function.
    usarVistaDoLeitorParaTeste(
        {nullptr, [v](std::chrono::nanoseconds d) {
           v->anotar(fmt::format("rapido {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
         }});
    // Changes the Config it is handed and nothing else; the route is what must get that change
    // stored, which the desligar test reads back through copiaDaConfig().
    s.esquecerEstacao = [](Config& c) { c.chave.clear(); };
    s.enderecoDoPortal = [] { return std::string("https://portal.exemplo"); };
    s.pareandoAgora = [] { return PareandoNaTela{"ABC123", "https://portal.exemplo/ligar/ABC123"}; };
    s.pedirCodigo = [] { return Feito{}; };
    s.paginasDosDrivers = [] { return std::vector<std::string>{"https://drivers.exemplo/ch340"}; };
    s.entrarNaTela = [v](const httplib::Request&, httplib::Response& res, const std::string& base,
                         const std::string& alvo, const std::string& lugar) {
      v->anotar(fmt::format("entrar {} {} {}", base, alvo, lugar));
      res.status = 200;
    };
    s.sairDaTela = [v](const httplib::Request&, httplib::Response& res, const std::string& alvo) {
      v->anotar("sair " + alvo);
      res.status = 200;
    };
    s.paginaDaFarm = [v](httplib::Response& res, const std::string& base, const std::string& lugar) {
      v->anotar(fmt::format("farm {} {}", base, lugar));
      res.status = 200;
    };
    s.paginaDeEntrar = [v](httplib::Response& res, const std::string& erro, const std::string& base) {
      v->anotar(fmt::format("pagina-de-entrar [{}] {}", erro, base));
      res.status = 200;
    };
    // Writes "sem-conta" when no account came with the request and the account's JSON when one
    // did, then whether the call counts as coming over the network.
    s.apiDaFarm = [v](const httplib::Request&, httplib::Response& res, const std::string& acao,
                      const std::optional<Json>& conta, bool pelaRede) {
      v->anotar(fmt::format("api {} {} {}", acao, conta ? conta->dump() : "sem-conta", pelaRede));
      res.status = 200;
    };
    usarServicosDaTelaParaTeste(s);
  }
  // Runs after the test body's locals are gone. Some tests install lambdas that hold those locals
  // by reference, so the installed services must be emptied here before anything can call them.
  void TearDown() override {
    usarServicosDaTelaParaTeste({});
    usarVistaDoLeitorParaTeste({});
    reiniciarConfig();
  }

  // Calls rotas() in the test's own thread, with no socket or parsing, and the body already in
  // place. The defaults make a request that passes the Host and header guards; an empty h leaves
  // Host out altogether, and a null cabecalho leaves out the header that POST actions need.
  static httplib::Response pedir(std::string metodo, std::string caminho, std::string corpo = "", std::string h = host,
                                 const char* cabecalho = "1") {
    httplib::Request req;
    req.method = std::move(metodo);
    req.path = std::move(caminho);
    req.body = std::move(corpo);
    if (!h.empty()) req.headers.emplace("Host", h);
    if (cabecalho) req.headers.emplace("X-Brontel-Tela", cabecalho);
    httplib::Response res;
    rotas(req, res);
    return res;
  }
};

// Each row breaks one rule, or none, and the status tells which check answered. For example, an
// unknown action is 404 by GET, but procurar by GET is 403: the first has no route, the second has
// one that demands POST.
TEST_F(TelaTest, GuardasNaOrdemCerta) {
  struct Caso {
    const char* nome;
    std::string metodo, caminho, host;
    const char* cabecalho;
    int status;
    std::string corpo;  // empty: not checked
  };
  // The secret must be a whole path segment: P alone, P plus "x/" and P short of one character are
  // all 403. Under the right secret an unknown path becomes 404 instead, as with P + "/pilhas".
  // The stack key is tried cut short and with one character added, so comparing only a prefix, in
  // either direction, would fail a row.
  const Caso casos[] = {
      {"vivo com qualquer host", "GET", "/vivo", "localhost:1", nullptr, 200, "zarvelo 1.12.28"},
      {"vivo sem host", "GET", "/vivo", "", nullptr, 200, "zarvelo 1.12.28"},
      {"pulso do guardião", "GET", "/pulso", host, nullptr, 200, ""},
      {"pulso com outro host", "GET", "/pulso", "localhost:47820", nullptr, 403, "não\n"},
      {"pilhas com outro host", "GET", "/pilhas/" + chaveDasPilhas(), "evil.example", nullptr, 403, "não\n"},
      {"pilhas sem a chave", "GET", "/pilhas", host, nullptr, 403, "não\n"},
      {"pilhas com a chave vazia", "GET", "/pilhas/", host, nullptr, 403, "não\n"},
      {"pilhas com outra chave", "GET", "/pilhas/" + std::string(32, '0'), host, nullptr, 403, "não\n"},
      {"pilhas com parte da chave", "GET", "/pilhas/" + chaveDasPilhas().substr(0, 31), host, nullptr, 403, "não\n"},
      {"pilhas com a chave e mais", "GET", "/pilhas/" + chaveDasPilhas() + "0", host, nullptr, 403, "não\n"},
      {"pilhas com a chave do guardião", "GET", "/pilhas/" + chaveDasPilhas(), host, nullptr, 200, ""},
      {"pilhas sob o segredo não", "GET", P + "/pilhas", host, nullptr, 404, "404 page not found\n"},
      {"parte do segredo", "GET", P.substr(0, P.size() - 1) + "/", host, nullptr, 403, "não\n"},
      {"localhost é recusado", "GET", P + "/", "localhost:47820", nullptr, 403, "não\n"},
      {"outra porta é recusada", "GET", P + "/", "127.0.0.1:47821", nullptr, 403, "não\n"},
      {"P sem a barra final", "GET", P, host, nullptr, 403, "não\n"},
      {"segredo errado", "GET", "/" + std::string(32, 'f') + "/", host, nullptr, 403, "não\n"},
      {"segredo como prefixo de outro segmento", "GET", P + "x/", host, nullptr, 403, "não\n"},
      {"a página", "GET", P + "/", host, nullptr, 200, ""},
      {"estado por GET sem cabeçalho", "GET", P + "/api/estado", host, nullptr, 200, ""},
      {"POST sem cabeçalho", "POST", P + "/api/estado", host, nullptr, 403, "não\n"},
      {"POST com cabeçalho errado", "POST", P + "/api/estado", host, "2", 403, "não\n"},
      {"entrar antes da regra do cabeçalho", "POST", P + "/entrar", host, nullptr, 200, ""},
      {"sair antes da regra do cabeçalho", "POST", P + "/sair", host, nullptr, 200, ""},
      {"ação desconhecida", "GET", P + "/api/nada", host, nullptr, 404, "404 page not found\n"},
      {"ação desconhecida por POST", "POST", P + "/api/nada", host, "1", 404, "404 page not found\n"},
      {"procurar por GET não muda nada", "GET", P + "/api/procurar", host, "1", 403, "não\n"},
      {"desligar por GET não muda nada", "GET", P + "/api/desligar", host, "1", 403, "não\n"},
      {"ligar por PUT", "PUT", P + "/api/ligar", host, "1", 403, "não\n"},
      {"procurar por POST", "POST", P + "/api/procurar", host, "1", 204, ""},
  };
  for (const auto& c : casos) {
    auto res = pedir(c.metodo, c.caminho, "{}", c.host, c.cabecalho);
    EXPECT_EQ(res.status, c.status) << c.nome;
    if (!c.corpo.empty()) {
      EXPECT_EQ(res.body, c.corpo) << c.nome;
    }
    // Refusals are plain text with the sniffing header, whichever guard produced them.
    if (res.status >= 400) {
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.nome;
      EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff") << c.nome;
    }
  }
  // Only the POST of procurar reached the search; the refused GETs changed nothing.
  auto v = visto->tudo();
  // The table asks for procurar twice, by GET and by POST, so a count of 1 shows that the GET
  // stopped at the guard.
  EXPECT_EQ(std::count(v.begin(), v.end(), "procurar"), 1);
  // Still set, so the GET of desligar never reached esquecerEstacao.
  EXPECT_EQ(copiaDaConfig().chave, "chave-do-portal");
  // Both entrar and sair send the person to the farm page under the secret path.
  EXPECT_NE(std::find(v.begin(), v.end(), "entrar " + P + " " + P + "/farm neste computador"), v.end());
  EXPECT_NE(std::find(v.begin(), v.end(), "sair " + P + "/farm"), v.end());
}

TEST_F(TelaTest, PaginaTrazAVersao) {
  auto res = pedir("GET", P + "/");
  EXPECT_EQ(res.get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page text holds this mark where the version goes; finding it in the answer would mean that
  // the substitution was skipped.
  EXPECT_EQ(res.body.find("__VERSAO__"), std::string::npos);
  EXPECT_NE(res.body.find("1.12.28"), std::string::npos);
}

TEST_F(TelaTest, DesligarEsqueceOPareamentoEAnota) {
  auto res = pedir("POST", P + "/api/desligar", "{}");
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(copiaDaConfig().chave, "");
  auto linhas = linhasDoDiario();
  // Has to be an ASSERT, since back() on an empty vector is undefined.
  ASSERT_FALSE(linhas.empty());
  EXPECT_NE(linhas.back().find("Desligado do portal neste computador."), std::string::npos);
}

// Runs in two halves: first with no account known, when the farm page and its API are open to this
// computer, then with one account, when a session is required.
TEST_F(TelaTest, RegraDoLoginDaFarm) {
  // No account: no login asked, the API gets no account and is not "over the network".
  EXPECT_EQ(pedir("GET", P + "/farm").status, 200);
  EXPECT_EQ(pedir("POST", P + "/api/farm/estado", "{}").status, 200);
  // The farm API obeys the header rule for POST as well, and this refusal leaves no "api" line in
  // the record below.
  EXPECT_EQ(pedir("POST", P + "/api/farm/estado", "{}", host, nullptr).status, 403);

  auto v = visto;
  // One account is enough to turn the login on. From here a request without a session gets the
  // login page, still with 200, for /farm, but a 401 with a short text for the API.
  s.quantosAcessos = [] { return 1; };
  s.sessaoDoPedido = [](const httplib::Request& r) -> std::optional<Json> {
    if (r.get_header_value("Cookie") == "zvl_sessao=boa") return Json{{"usuario", "ana"}};
    return std::nullopt;
  };
  usarServicosDaTelaParaTeste(s);
  EXPECT_EQ(pedir("GET", P + "/farm").status, 200);
  auto semSessao = pedir("GET", P + "/api/farm/estado");
  EXPECT_EQ(semSessao.status, 401);
  EXPECT_EQ(semSessao.body, "entre de novo\n");

  // Built by hand because pedir() cannot send a cookie. It has no X-Brontel-Tela header, which a
  // GET does not need.
  httplib::Request req;
  req.method = "GET";
  req.path = P + "/api/farm/impressoras";
  req.headers.emplace("Host", host);
  req.headers.emplace("Cookie", "zvl_sessao=boa");
  httplib::Response res;
  rotas(req, res);
  EXPECT_EQ(res.status, 200);

  auto vistos = visto->tudo();
  // Six requests leave four lines: the 403 and the 401 stopped before the service. The last line
  // shows the account from sessaoDoPedido being handed on unchanged.
  std::vector<std::string> esperado = {
      "farm " + P + " local",
      "api estado sem-conta false",
      "pagina-de-entrar [] " + P,
      R"(api impressoras {"usuario":"ana"} false)",
  };
  EXPECT_EQ(vistos, esperado);
}

TEST_F(TelaTest, EscolherSoComAjusteValidoEPortaDaLista) {
  struct Caso {
    std::string corpo;
    int status;
  };
  // Key names match in any case, as "porta" and "BAUD" show. The accepted rows use 7 or 8 bits and
  // a single parity letter N, E or O; 9 bits, a baud of 0, "X", "NE" and an empty parity are
  // refused, as is a port outside the list from s.portas. All refusals share one text, bad JSON
  // included.
  const Caso casos[] = {
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":8,"paridade":"N"},"Casas":3})", 204},
      {R"({"porta":"/dev/pts/7","modo":{"BAUD":4800,"bits":7,"paridade":"E","continuo":true},"casas":2})", 204},
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":8,"paridade":"O"},"Casas":9})", 204},
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":9,"paridade":"N"}})", 400},
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":0,"bits":8,"paridade":"N"}})", 400},
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":8,"paridade":"X"}})", 400},
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":8,"paridade":"NE"}})", 400},
      {R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":8,"paridade":""}})", 400},
      {R"({"Porta":"/etc/passwd","Modo":{"baud":9600,"bits":8,"paridade":"N"}})", 400},
      {R"({"Porta":"","Modo":{"baud":9600,"bits":8,"paridade":"N"}})", 400},
      {"isto não é json", 400},
  };
  for (const auto& c : casos) {
    auto res = pedir("POST", P + "/api/escolher", c.corpo);
    EXPECT_EQ(res.status, c.status) << c.corpo;
    if (c.status == 400) {
      EXPECT_EQ(res.body, "ajuste inválido\n") << c.corpo;
    }
  }
  // Three lines for the three 204 rows, so a refused setting never reaches the service. The last
  // words, naming who asked, come from the route and not from the body.
  std::vector<std::string> esperado = {
      "escolher /dev/ttyUSB0 9600 8N 3 a janela do programa",
      "escolher /dev/pts/7 4800 7E 2 a janela do programa",
      "escolher /dev/ttyUSB0 9600 8O 9 a janela do programa",
  };
  EXPECT_EQ(visto->tudo(), esperado);
}

// A setting that is in use but could not be written says so to the person;
// a port that left the list meanwhile is still just an invalid setting.
TEST_F(TelaTest, EscolherQueNaoGravouDizPorque) {
  // Valid, and with a port on the list, so both answers below come from the service's error and
  // not from the route's own check.
  const std::string corpo = R"({"Porta":"/dev/ttyUSB0","Modo":{"baud":9600,"bits":8,"paridade":"N"},"Casas":3})";
  s.escolherBalanca = [](const std::string&, const Modo&, int, const std::string&) -> Feito {
    return falha(Erro(TipoDeErro::outro, "não consegui gravar a configuração: disco cheio"));
  };
  usarServicosDaTelaParaTeste(s);
  auto res = pedir("POST", P + "/api/escolher", corpo);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "não consegui gravar a configuração: disco cheio\n");
  // The kind of the error picks the answer: naoExiste becomes a 400 with the usual text, dropping
  // the message, while the outro above became a 500 that shows its message followed by a newline.
  s.escolherBalanca = [](const std::string&, const Modo&, int, const std::string&) -> Feito {
    return falha(Erro(TipoDeErro::naoExiste, "essa porta não está na lista deste computador (atualize a tela)"));
  };
  usarServicosDaTelaParaTeste(s);
  res = pedir("POST", P + "/api/escolher", corpo);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "ajuste inválido\n");
}

TEST_F(TelaTest, EscutarPedePortaDaListaE9600PorPadrao) {
  EXPECT_EQ(pedir("POST", P + "/api/escutar", R"({"Porta":"/dev/ttyUSB0"})").status, 204);
  EXPECT_EQ(pedir("POST", P + "/api/escutar", R"({"Porta":"/dev/pts/7","Baud":4800})").status, 204);
  // No port, a port outside the list, an empty body and JSON that is no object all get the same
  // answer, so parsing must fail softly and not throw.
  for (std::string corpo : {R"({"Baud":9600})", R"({"Porta":"/dev/sda"})", "", "[1,2]"}) {
    auto res = pedir("POST", P + "/api/escutar", corpo);
    EXPECT_EQ(res.status, 400) << corpo;
    EXPECT_EQ(res.body, "escolha a porta\n") << corpo;
  }
  // The first request named no Baud and was given 9600; the four refused ones left nothing.
  std::vector<std::string> esperado = {"escutar /dev/ttyUSB0 9600", "escutar /dev/pts/7 4800"};
  EXPECT_EQ(visto->tudo(), esperado);
}

TEST_F(TelaTest, AbrirSoDaEnderecosConhecidos) {
  // The scale's page address comes from the config, unlike the code and driver addresses, which
  // come from services.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.balanca_ficha = "https://portal.exemplo/ficha/9"; }));
  struct Caso {
    std::string corpo, abrir;
  };
  // The body names a kind of place, and Url counts only for "driver", where it must be the word
  // "toledo" or match an entry of paginasDosDrivers; otherwise "abrir" is an empty string, still
  // with 200. An unknown Onde, or a body that is not JSON, falls back to the scales page of the
  // portal.
  const Caso casos[] = {
      {R"({"Onde":"farm"})", "http://127.0.0.1:47820/" + segredo + "/farm"},
      {R"({"Onde":"ficha"})", "https://portal.exemplo/ficha/9"},
      {R"({"Onde":"codigo"})", "https://portal.exemplo/ligar/ABC123"},
      {R"({"Onde":"driver","Url":"toledo"})", std::string(siteDaBalanca)},
      {R"({"Onde":"driver","Url":"https://drivers.exemplo/ch340"})", "https://drivers.exemplo/ch340"},
      {R"({"Onde":"driver","Url":"https://malicioso.exemplo/"})", ""},
      {R"({"Onde":"balancas"})", "https://portal.exemplo/zarvelo/impressoras/balancas"},
      {R"({"Onde":"farm-portal"})", "https://portal.exemplo/zarvelo/impressoras/farm"},
      {R"({"Onde":"outra"})", "https://portal.exemplo/zarvelo/impressoras/balancas"},
      {"<html>", "https://portal.exemplo/zarvelo/impressoras/balancas"},
  };
  for (const auto& c : casos) {
    auto res = pedir("POST", P + "/api/abrir", c.corpo);
    ASSERT_EQ(res.status, 200) << c.corpo;
    auto j = analisarJson(res.body);
    ASSERT_TRUE(j) << res.body;
    EXPECT_EQ((*j)["abrir"], c.abrir) << c.corpo;
  }
}

TEST_F(TelaTest, LigarDevolveOCodigoOuOErroDoPortal) {
  auto res = pedir("POST", P + "/api/ligar", "{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"codigo":"ABC123","link":"https://portal.exemplo/ligar/ABC123"})"
                      "\n");
  // A failure to get a code is answered as 502, with the service's text passed on and a newline
  // added.
  s.pedirCodigo = [] { return Feito(falha("o portal recusou o pedido de código (status 500)")); };
  usarServicosDaTelaParaTeste(s);
  res = pedir("POST", P + "/api/ligar", "{}");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.body, "o portal recusou o pedido de código (status 500)\n");
}

TEST_F(TelaTest, AtualizarRespondeJaEAnotaAFalha) {
  // Tells the test that the fake has run, because the 204 does not wait for the update. A promise
  // can be set only once, so the fake must not be called twice.
  std::promise<void> rodou;
  // Leaves two log lines: the first through progresso while it runs, the second written by the
  // caller once the failure is returned.
  s.atualizarPrograma = [&](const std::function<void(std::string_view)>& progresso) -> Feito {
    progresso("Baixando a versão nova...");
    rodou.set_value();
    return falha("não consegui falar com o portal (recusou)");
  };
  usarServicosDaTelaParaTeste(s);
  EXPECT_EQ(pedir("POST", P + "/api/atualizar-se", "{}").status, 204);
  ASSERT_EQ(rodou.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  // The promise is set before the fake returns, so the failure's line may still be on its way.
  // This looks up to 100 times, 5 ms apart, about half a second, before the count is checked.
  for (int i = 0; i < 100 && linhasDoDiario().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto linhas = linhasDoDiario();
  ASSERT_EQ(linhas.size(), 2u);
  EXPECT_NE(linhas[0].find("Baixando a versão nova..."), std::string::npos);
  EXPECT_NE(linhas[1].find("  Atualização: não consegui falar com o portal (recusou)"), std::string::npos);
}

TEST_F(TelaTest, ServicoQueFaltaDizQueFalta) {
  // Every service is now an empty std::function, and calling one of those throws, so each route
  // has to test for it first. A missing pedirCodigo gives 502, like a portal failure, while the
  // others here give 503.
  usarServicosDaTelaParaTeste({});
  EXPECT_EQ(pedir("POST", P + "/api/procurar", "{}").status, 503);
  EXPECT_EQ(pedir("POST", P + "/api/ligar", "{}").status, 502);
  EXPECT_EQ(pedir("GET", P + "/farm").status, 503);
  // The state still answers, with the scale's fields empty.
  auto res = pedir("GET", P + "/api/estado");
  EXPECT_EQ(res.status, 200);
}

TEST_F(TelaTest, EstadoTemAs29ChavesDeUmaCopia) {
  // With the clock held, the age is exact: the reading is dated 1500 ms before agora(), so "idade"
  // must be 1.5 however slow the machine is. The clock is declared before its guard so that it is
  // destroyed after it.
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  auto v = visto;
  // Replaces both parts of the view, so the function that records "rapido" is given again; without
  // it the last check would find no line.
  usarVistaDoLeitorParaTeste(
      {[] {
         BalancaLida b;
         b.peso = 1.2345;
         b.estavel = true;
         b.situacao = "ok";
         b.bruto = "<b>1,2345</b>";
         b.quando = agora() - std::chrono::milliseconds(1500);
         b.cru = "02 30 03";
         b.porta = "/dev/ttyUSB0";
         b.modo = Modo{9600, 8, "N", false};
         b.ajuste = "9600 8N1 Toledo";
         return b;
       },
       [v](std::chrono::nanoseconds d) {
         v->anotar(fmt::format("rapido {}", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
       }});
  s.procura = [] { return ProcuraNaTela{true, "USB serial", ""}; };
  s.escuta = [] {
    return Json{{"ativa", false}, {"porta", ""}, {"restante", 0}, {"bytes", 0},  {"hex", ""},
                {"texto", ""},    {"achou", ""}, {"erro", ""},    {"fim", false}};
  };
  s.estadoDoPortal = [] { return std::string("ligado ao portal"); };
  usarServicosDaTelaParaTeste(s);
  // SetUp emptied the log, so this is the single line expected in "diario".
  diz("uma linha");

  auto res = pedir("GET", P + "/api/estado");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.get_header_value("Cache-Control"), "no-store");
  // Raw text from a device never reaches the page as markup.
  EXPECT_NE(res.body.find(R"("bruto":"\u003cb\u003e1,2345\u003c/b\u003e")"), std::string::npos);
  auto j = analisarJson(res.body);
  ASSERT_TRUE(j);
  std::vector<std::string> chaves;
  for (auto it = j->begin(); it != j->end(); ++it) chaves.push_back(it.key());
  // The whole set of keys, in ascending order. A field added to or taken from the state must be
  // changed here, in the count below and in the form "tela/estado".
  std::vector<std::string> esperadas = {
      "ajuste",     "aviso",         "balanca_id", "balanca_nome", "bruto",    "casas",  "configurada", "conta",
      "cru",        "diario",        "erro",       "escuta",       "estavel",  "farm_n", "ficha",       "idade",
      "ligado",     "modo",          "nome",       "papel",        "pareando", "peso",   "porta",       "portal",
      "procurando", "procurando_em", "situacao",   "tirada",       "versao"};
  EXPECT_EQ(chaves, esperadas);
  EXPECT_EQ(chaves.size(), 29u);
  // The form the local page is tested to read (the listening test's record is the scale's, checked there).
  EXPECT_EQ(teste::foraDaForma(*j, "tela/estado"), std::vector<std::string>{});
  // The body's own key order is ascending too.
  EXPECT_LT(res.body.find("\"ajuste\""), res.body.find("\"versao\""));
  EXPECT_DOUBLE_EQ((*j)["idade"].get<double>(), 1.5);
  EXPECT_EQ((*j)["ajuste"], "9600 8N1 Toledo");
  EXPECT_EQ((*j)["ligado"], true);
  EXPECT_EQ((*j)["nome"], "Balcão");
  EXPECT_EQ((*j)["procurando"], true);
  EXPECT_EQ((*j)["procurando_em"], "USB serial");
  // Stays false although the fake reading names a port and a mode: having a reading is not the
  // same as having a scale configured.
  EXPECT_EQ((*j)["configurada"], false);
  EXPECT_EQ((*j)["portal"], "ligado ao portal");
  EXPECT_EQ((*j)["versao"], "1.12.28");
  EXPECT_EQ((*j)["pareando"]["codigo"], "ABC123");
  EXPECT_EQ((*j)["modo"]["bits"], 8);
  ASSERT_EQ((*j)["diario"].size(), 1u);
  // The state request made the reader fast for 5 s.
  auto vistos = visto->tudo();
  EXPECT_NE(std::find(vistos.begin(), vistos.end(), "rapido 5000"), vistos.end());
}

TEST_F(TelaTest, EstadoSemLeituraTemIdadeMenosUm) {
  usarVistaDoLeitorParaTeste({[] { return BalancaLida{}; }, nullptr});
  usarServicosDaTelaParaTeste(s);
  Json e = estado();
  // A reading that was never taken has no age. The value -1 keeps it apart from 0, which would
  // mean a reading taken just now.
  EXPECT_EQ(e["idade"], -1);
  EXPECT_EQ(e["porta"], "");
  EXPECT_EQ(e["ajuste"], "");
}

// --- on a real socket ------------------------------------------------------------

TEST_F(TelaTest, PeloSocketOCorpoChegaEAsGuardasValem) {
  // Port 0 lets the system pick a free port, which porta() then gives, so test runs do not
  // collide.
  auto t = ouvirTela(0);
  ASSERT_TRUE(t);
  (*t)->servir();
  httplib::Client c("127.0.0.1", (*t)->porta());
  // Host is set by hand because the client's own would name the port really in use, and the guards
  // accept only the configured one.
  auto r = c.Post((P + "/api/escutar").c_str(), {{"Host", host}, {"X-Brontel-Tela", "1"}},
                  R"({"Porta":"/dev/pts/7","Baud":4800})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(visto->tudo(), std::vector<std::string>{"escutar /dev/pts/7 4800"});
  // Sent with the right Host and header, so the method alone is the reason for each 403.
  for (auto* metodo : {"PUT", "DELETE", "PATCH", "OPTIONS"}) {
    httplib::Request req;
    req.method = metodo;
    req.path = P + "/api/procurar";
    req.headers = {{"Host", host}, {"X-Brontel-Tela", "1"}};
    auto res = c.send(req);
    ASSERT_TRUE(res) << metodo;
    EXPECT_EQ(res->status, 403) << metodo;
  }
  r = c.Get("/vivo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "zarvelo 1.12.28");
  // A POST with neither Content-Length nor Transfer-Encoding has an empty body (curl -X POST).
  teste::ClienteCru k((*t)->porta());
  ASSERT_TRUE(k.mandar("POST " + P + "/api/procurar HTTP/1.1\r\nHost: " + host + "\r\nX-Brontel-Tela: 1\r\n\r\n"));
  EXPECT_THAT(k.resposta(), ::testing::StartsWith("HTTP/1.1 204 "));
  // Still only two lines, so none of the four refused methods reached procurar.
  EXPECT_EQ(visto->tudo(), (std::vector<std::string>{"escutar /dev/pts/7 4800", "procurar"}));
}

TEST_F(TelaTest, SegundoServidorNaMesmaPortaFalha) {
  // Kept alive to the end of the test: it holds the port that the second call must fail to take,
  // and servir() is not needed for that.
  auto a = ouvirTela(0);
  ASSERT_TRUE(a) << a.error().texto;
  auto b = ouvirTela((*a)->porta());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().texto, "");
}

TEST_F(TelaTest, FilhosNaoHerdamOSocket) {
  auto a = ouvirTela(0);
  ASSERT_TRUE(a);
  std::string saida = amb.raiz() + "/fds";
  // The child lists its own open descriptors, and an inherited socket would show there as
  // "socket:". A child that kept the listening socket would hold the port after the program had
  // gone.
  std::string cmd = "ls -l /proc/self/fd > " + saida;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(teste::Ambiente::ler(saida).find("socket:"), std::string::npos) << teste::Ambiente::ler(saida);
}

TEST_F(TelaTest, VivoRespondeComAsAcoesLongasEAsPaginasOcupadas) {
  std::mutex m;
  std::condition_variable cv;
  bool soltar = false;
  int presos = 0;
  // Each call counts itself, wakes the test and then blocks its worker until soltar is set. The 30
  // s limit ends the wait even if nobody lets it go.
  s.pedirCodigo = [&]() -> Feito {
    std::unique_lock lk(m);
    ++presos;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return soltar; });
    return {};
  };
  usarServicosDaTelaParaTeste(s);
  auto t = ouvirTela(0);
  ASSERT_TRUE(t);
  (*t)->servir();
  int porta = (*t)->porta();

  // Pairings stuck on a slow portal hold every worker of the screen (48), and
  // three pages of six kept-alive connections poll behind them. Whatever went
  // through the pool now waits until the pairings are let go: /vivo, answered
  // by the front, must come while they are still held. No time is measured,
  // since on a busy machine a quick answer is no sure thing; a hang is what
  // the limits below guard against.
  constexpr int fiosDaTela = 48;
  // Declared after the server, so these threads are joined before it is destroyed, and before
  // soltura, whose destructor therefore runs first and lets the blocked calls end. In another
  // order the joins could wait for the fake's whole limit.
  std::vector<std::jthread> fios;
  for (int i = 0; i < fiosDaTela; ++i) {
    fios.emplace_back([porta] {
      httplib::Client c("127.0.0.1", porta);
      // Longer than the 30 s the fake may block, so the client does not give up first.
      c.set_read_timeout(60);
      c.Post((P + "/api/ligar").c_str(), {{"Host", host}, {"X-Brontel-Tela", "1"}}, "{}", "application/json");
    });
  }
  std::atomic<bool> parar{false};
  // Everyone is let go however the test ends, before the threads are joined.
  struct Soltura {
    std::function<void()> f;
    ~Soltura() { f(); }
  } soltura{[&] {
    parar = true;
    {
      // Set under the same mutex as the waiters' check, so none of them can test the flag, miss
      // the change and then sleep through the notification.
      std::lock_guard g(m);
      soltar = true;
    }
    cv.notify_all();
  }};
  for (int i = 0; i < 18; ++i) {
    fios.emplace_back([porta, &parar] {
      httplib::Client c("127.0.0.1", porta);
      c.set_keep_alive(true);
      c.set_read_timeout(60);
      while (!parar) {
        c.Get((P + "/api/estado").c_str(), {{"Host", host}});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  {
    // Goes on only when all the workers are known to be blocked; a request to /vivo sent earlier
    // could be answered by a worker that was still free.
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return presos == fiosDaTela; })) << presos;
  }

  // A new connection, with limits shorter than the time the fake blocks, so an answer that had to
  // wait for a worker would normally come too late.
  httplib::Client guardiao("127.0.0.1", porta);
  guardiao.set_connection_timeout(10);
  guardiao.set_read_timeout(10);
  auto r = guardiao.Get("/vivo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "zarvelo 1.12.28");
}

// --- opening links -------------------------------------------------------------------

TEST_F(TelaTest, AbrirNoNavegadorSoAbreOQuePode) {
  teste::NavegadorFalso navegador(amb.raiz() + "/navegador");
  // None of these may open: plain http to another host, other schemes, an empty address, this
  // computer on another port, and https in capitals, as the scheme is matched by its exact
  // letters.
  for (const char* url : {"http://exemplo.com/", "file:///etc/passwd", "", "javascript:alert(1)",
                          "http://127.0.0.1:47821/x", "HTTPS://caixa.exemplo/"}) {
    abrirNoNavegador(url);
  }
  abrirNoNavegador("https://portal.exemplo/a");
  abrirNoNavegador("http://127.0.0.1:47820/" + segredo + "/farm");
  auto abertos = navegador.esperar(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a wrong third one
  // Read again after the pause, so that an address opened late is counted too.
  abertos = navegador.abertos();
  // The two may arrive in either order. Sorted, "http:" comes before "https:" because ':' is lower
  // than 's', so the local address is at 0.
  std::sort(abertos.begin(), abertos.end());
  ASSERT_EQ(abertos.size(), 2u);
  EXPECT_EQ(abertos[1], "https://portal.exemplo/a");
  // The local screen opens through a one-time address (see below).
  EXPECT_THAT(abertos[0], ::testing::StartsWith("http://127.0.0.1:47820/abrir/"));
  EXPECT_THAT(abertos[0], ::testing::EndsWith("/farm"));
}

// Any local user reads the browser's command line in the process list: it
// never carries the secret, only an address that the screen swaps once, within
// its time, for a redirect to the secret path.
TEST_F(TelaTest, ONavegadorAbreSemOSegredoNaLinhaDeComando) {
  if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "a window would open";
  std::vector<std::vector<std::string>> linhas;
  std::mutex m;
  // Takes the place of starting a process and keeps the argument list that would have been used.
  usarExecutorParaTeste({nullptr, [&](const std::vector<std::string>& argv) -> Feito {
                           std::lock_guard g(m);
                           linhas.push_back(argv);
                           return {};
                         }});
  abrirTela(copiaDaConfig());
  abrirNoNavegador("http://127.0.0.1:47820/" + segredo + "/farm");
  // Taken out before linhas and m go out of scope, as the fake holds both by reference.
  usarExecutorParaTeste({});
  ASSERT_EQ(linhas.size(), 2u);
  // Not even the one-time address: the browser gets a page that only this user can read.
  for (const auto& l : linhas)
    for (const auto& a : l) {
      EXPECT_EQ(a.find(segredo), std::string::npos) << a;
      EXPECT_EQ(a.find("/abrir/"), std::string::npos) << a;
    }

  const std::string base = "http://127.0.0.1:47820";
  struct Caso {
    std::string endereco, destino;
  };
  // The last argument of each command leads to the page written for the browser, and the helper
  // gives the one-time address held in it. The first came from abrirTela and leads to "/", the
  // second to "/farm".
  const Caso casos[] = {{teste::enderecoDaPagina(linhas[0].back()), "/"},
                        {teste::enderecoDaPagina(linhas[1].back()), "/farm"}};
  for (const auto& c : casos) {
    ASSERT_TRUE(comecaCom(c.endereco, base + "/abrir/")) << c.endereco;
    std::string caminho = c.endereco.substr(base.size());
    // A request with the wrong Host is refused without using the address up: the next one, with
    // the right Host, still gets its 303.
    EXPECT_EQ(pedir("GET", caminho, "", "localhost:47820").status, 403);
    auto res = pedir("GET", caminho);
    EXPECT_EQ(res.status, 303) << caminho;
    EXPECT_EQ(res.get_header_value("Location"), P + c.destino);
    // Once only.
    EXPECT_EQ(pedir("GET", caminho).status, 403);
  }
  // A changed destination, a forged signature and a passed time are refused.
  Config c = copiaDaConfig();
  // The path ends in "/", its destination. Cutting that and adding "/api/desligar" asks for
  // another destination with the same signature. The refusal does not spend the address, which is
  // why the untouched one still works in the last check.
  std::string outro = enderecoDeUmaVez(c, "/").substr(base.size());
  EXPECT_EQ(pedir("GET", outro.substr(0, outro.size() - 1) + "/api/desligar").status, 403);
  std::string forjado = enderecoDeUmaVez(c, "/").substr(base.size());
  // The character just before the final slash, the end of the signature. Swapping to 'b' when it
  // is 'a', and to 'a' otherwise, makes sure that it really changes.
  forjado[forjado.size() - 2] = forjado[forjado.size() - 2] == 'a' ? 'b' : 'a';
  EXPECT_EQ(pedir("GET", forjado).status, 403);
  // A lifetime of -1 s has run out before the address is used.
  EXPECT_EQ(pedir("GET", enderecoDeUmaVez(c, "/", std::chrono::seconds(-1)).substr(base.size())).status, 403);
  // Changes only this copy, so the address is signed with a secret that is not the one in the
  // running config.
  c.segredo = std::string(32, 'f');
  EXPECT_EQ(pedir("GET", enderecoDeUmaVez(c, "/").substr(base.size())).status, 403);
  EXPECT_EQ(pedir("GET", outro).status, 303);
}

// Every answer, the front's own included, carries nosniff and a policy that
// no site may frame; the page keeps the policy its meta tag names.
TEST_F(TelaTest, TodaRespostaComNosniffEPolitica) {
  auto t = ouvirTela(0);
  ASSERT_TRUE(t);
  (*t)->servir();
  struct Caso {
    std::string pedido;
    int status;
    bool pagina;
  };
  // Sent as raw text over a socket, so the headers are checked as they leave the server. The rows
  // mix accepted and refused requests, and pagina marks the one answer that has a policy of its
  // own.
  const Caso casos[] = {
      {"GET /vivo HTTP/1.1\r\nHost: x\r\n\r\n", 200, false},
      {"GET /pulso HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200, false},
      {"GET /pulso HTTP/1.1\r\nHost: x\r\n\r\n", 403, false},
      {"GET " + P + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200, true},
      {"GET " + P + "/api/versoes HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 200, false},
      {"GET " + P + "/api/nada HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404, false},
      {"GET /outro/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403, false},
      {"POST /outro/api/escutar HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 2\r\n\r\n{}", 403, false},
  };
  for (const auto& c : casos) {
    teste::ClienteCru k((*t)->porta());
    ASSERT_TRUE(k.mandar(c.pedido));
    const std::string r = k.resposta();
    EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 " + std::to_string(c.status) + " ")) << c.pedido;
    EXPECT_THAT(r, ::testing::HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n")) << c.pedido;
    const size_t i = r.find("\r\nContent-Security-Policy: ");
    ASSERT_NE(i, std::string::npos) << c.pedido << r;
    // The searched text, with its leading line break, is 27 characters long, so the value starts
    // at i + 27. The search for its end starts at i + 2 to step over that same leading break.
    const std::string politica = r.substr(i + 27, r.find("\r\n", i + 2) - i - 27);
    if (c.pagina)
      EXPECT_EQ(politica, politicaDaPagina(paginaDaTela())) << politica;
    else
      EXPECT_EQ(politica, std::string(politicaSemNada)) << c.pedido;
    // Looks again from just past the first match; a second one would mean that two layers had each
    // added the header.
    EXPECT_EQ(r.find("X-Content-Type-Options", r.find("X-Content-Type-Options") + 1), std::string::npos) << "once";
  }
}

// The guards decide before a body is read: a refused POST never waits for it.
TEST_F(TelaTest, GuardaRecusaAntesDoCorpo) {
  auto t = ouvirTela(0);
  ASSERT_TRUE(t);
  (*t)->servir();
  // The first request has a wrong secret, the second the right one with a Host that is not
  // accepted, so both guards are tried.
  for (const std::string& cabeca : {"POST /outro/api/escutar HTTP/1.1\r\nHost: " + host,
                                    "POST " + P + "/api/escutar HTTP/1.1\r\nHost: localhost:47820"}) {
    teste::ClienteCru k((*t)->porta());
    // Announces 900000 bytes and sends none. A server that read the body first would still be
    // waiting when the 1 s limit for the answer ran out.
    ASSERT_TRUE(k.mandar(cabeca + "\r\nX-Brontel-Tela: 1\r\nContent-Length: 900000\r\n\r\n"));
    EXPECT_THAT(k.resposta(std::chrono::seconds(1)), ::testing::StartsWith("HTTP/1.1 403 ")) << cabeca;
  }
  EXPECT_TRUE(visto->tudo().empty());
}

// Tests move the port through the environment; 0 means the port that the
// working instance wrote down, which only its own child start does not read.
TEST(PortaDaTela, DoAmbienteOuDoArquivo) {
  teste::Ambiente amb;
  struct Caso {
    const char* ambiente;  // nullptr: unset
    const char* arquivo;   // nullptr: no file
    const char* filho;
    // The first is the port at which the screen is looked for, the second the one to listen on;
    // they differ only for a child start.
    int tela, ouvir;
  };
  // The file counts only when the variable is "0": unset, empty or "x1" gives 47820, and "5000"
  // wins over a file that says 4321. With "0" and that file both are 4321, but with the child mark
  // the port to listen on is 0, any free one. Text that is no number, or 70000, above the highest
  // port 65535, counts as no file.
  const Caso casos[] = {
      {nullptr, "4321\n", "1", 47820, 47820}, {"", nullptr, "", 47820, 47820}, {"x1", nullptr, "", 47820, 47820},
      {"5000", "4321\n", "1", 5000, 5000},    {"0", nullptr, "", 0, 0},        {"0", "4321\n", "", 4321, 4321},
      {"0", "4321\n", "1", 4321, 0},          {"0", "junk", "", 0, 0},         {"0", "70000", "", 0, 0},
  };
  for (const auto& c : casos) {
    // Removed in each round, or a row without a file would read the one left by the row before.
    std::filesystem::remove(arquivoDaPortaDaTela());
    if (c.arquivo) amb.escrever("comum/Zarvelo/tela.porta", c.arquivo);
    if (c.ambiente)
      ::setenv("ZARVELO_TELA_PORTA", c.ambiente, 1);
    else
      ::unsetenv("ZARVELO_TELA_PORTA");
    ::setenv("ZARVELO_FILHO", c.filho, 1);
    EXPECT_EQ(portaDaTela(), c.tela) << (c.ambiente ? c.ambiente : "-") << " " << (c.arquivo ? c.arquivo : "-");
    EXPECT_EQ(portaParaOuvir(), c.ouvir) << (c.ambiente ? c.ambiente : "-") << " " << c.filho;
  }
  // A FIFO in the file's place is no port, and reading it does not hang.
  std::filesystem::remove(arquivoDaPortaDaTela());
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and here nobody
  // does, so a plain read of the file would stop the test for good.
  ASSERT_EQ(::mkfifo(arquivoDaPortaDaTela().c_str(), 0600), 0);
  ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  EXPECT_EQ(portaDaTela(), 0);
  ::unsetenv("ZARVELO_TELA_PORTA");
  ::unsetenv("ZARVELO_FILHO");
}

TEST(EnderecoDaTela, SegredoEntreBarras) {
  ::unsetenv("ZARVELO_TELA_PORTA");
  Config c;
  c.segredo = "abc";
  // The slash after the secret is part of the address: the guards refuse the secret path without
  // it.
  EXPECT_EQ(enderecoDaTela(c), "http://127.0.0.1:47820/abc/");
  EXPECT_EQ(portaDaTela(), 47820);
}

}  // namespace
}  // namespace zarvelo
