#include "zarvelo/telas/sessoes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>

#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

const std::string tokenA(48, 'a');
const std::string tokenB(48, 'b');

TEST(SessoesNaTroca, VoltamComContaEVencimentoIntactosEAsVencidasFicam) {
  teste::Ambiente amb;
  RelogioFalso rf(Parede::time_point(std::chrono::seconds(1741194429)));
  teste::NoRelogio noRelogio(rf);
  bancoLocal b{amb.dados() + "/farm.db"};
  SessoesDaRede s{b};
  // 2025-03-06T02:37:09.123456789+05:30, a zone other than ours, is 21:07:09.123456789 UTC.
  const Json entrada = {
      {tokenA,
       {{"Acesso",
         {{"usuario", "ana"},
          {"nome", "Ana"},
          {"sal", "00ff"},
          {"hash", "abcd"},
          {"voltas", 210000},
          {"pode_configurar", true},
          {"foto", "f.png"}}},
        {"Vence", "2025-03-06T02:37:09.123456789+05:30"}}},
      {tokenB, {{"Acesso", {{"usuario", "bia"}}}, {"Vence", "2025-03-05T17:07:08Z"}}},  // passed a second ago
      {"curto", {{"Acesso", {{"usuario", "cai"}}}, {"Vence", "2025-03-06T00:00:00Z"}}},
      {std::string(48, 'c'), {{"Acesso", {{"usuario", "dan"}}}, {"Vence", "amanhã"}}},
  };
  ASSERT_TRUE(s.daTroca(entrada.dump()));
  EXPECT_EQ(s.quantas(), 1u);
  auto saida = analisarJson(s.paraATroca());
  ASSERT_TRUE(saida);
  ASSERT_EQ(saida->size(), 1u);
  const Json& a = (*saida)[tokenA];
  EXPECT_EQ(a["Acesso"], entrada[tokenA]["Acesso"]);
  EXPECT_EQ(a["Vence"], "2025-03-05T18:07:09.123456789-03:00");
  EXPECT_EQ(lerRfc3339(a["Vence"].get<std::string>()), lerRfc3339("2025-03-05T21:07:09.123456789Z"));

  // Taken back again by a fresh set: the same text.
  SessoesDaRede outra{b};
  ASSERT_TRUE(outra.daTroca(s.paraATroca()));
  EXPECT_EQ(outra.paraATroca(), s.paraATroca());

  EXPECT_FALSE(s.daTroca("[1,2]"));
  EXPECT_FALSE(s.daTroca("não é json"));
}

constexpr std::string_view recusada = "Usuário ou senha local não confere.";
constexpr std::string_view muitas = "Muitas tentativas. Espere um minuto.";

// The sessions of one store, logins made straight through the handlers on the fake clock.
class Entradas : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    ASSERT_TRUE(b.guardarAcessos({teste::contaLocal("ana", "certa"), teste::contaLocal("bia", "dela", 10000, "Bia")}));
  }
  void TearDown() override { reiniciarConfig(); }

  httplib::Response entrar(const std::string& ip, const std::string& usuario, const std::string& senha,
                           const std::string& base = {}) {
    httplib::Request req;
    req.method = "POST";
    req.remote_addr = ip;
    req.headers.emplace("Content-Type", "application/x-www-form-urlencoded");
    req.body = "usuario=" + usuario + "&senha=" + senha;
    httplib::Response res;
    s.entrarNaTela(req, res, base, base + "/farm", "pela rede");
    return res;
  }
  // What the attempt met: "entrou", the password check's refusal, or the limit.
  std::string deu(const httplib::Response& r) {
    if (r.status == 303) return "entrou";
    if (r.body.find(muitas) != std::string::npos) return "muitas";
    if (r.body.find(recusada) != std::string::npos) return "recusada";
    return "? " + std::to_string(r.status);
  }
  static httplib::Request comCookie(const std::string& cookie) {
    httplib::Request req;
    req.headers.emplace("Cookie", cookie);
    return req;
  }

  teste::Ambiente amb;
  RelogioFalso rf;
  teste::NoRelogio noRelogio{rf};
  bancoLocal b{amb.dados() + "/farm.db"};
  SessoesDaRede s{b};
};

TEST(LimitesDeEntrar, ChaveDoEndereco) {
  struct Caso {
    std::string ip, chave;
  };
  for (const Caso& k :
       {Caso{"10.0.0.7", "10.0.0.7"}, Caso{"::ffff:10.0.0.7", "10.0.0.7"},
        Caso{"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"}, Caso{"2001:DB8:1:2::9", "2001:db8:1:2::/64"},
        Caso{"2001:db8:1:3::9", "2001:db8:1:3::/64"}, Caso{"fe80::1", "fe80::/64"}, Caso{"não é ip", "não é ip"}})
    EXPECT_EQ(chaveDoEndereco(k.ip), k.chave) << k.ip;
}

// Guesses at one account from many addresses meet at the account: after five
// failures in a row it waits 30 s, then twice as long after each further one,
// the right password included; a login ends the run.
TEST_F(Entradas, UmaContaDeMuitosEnderecosEspera) {
  std::vector<std::string> deram;
  for (int i = 1; i <= 60; ++i) deram.push_back(deu(entrar("10.0.0." + std::to_string(i), "ana", "errada")));
  EXPECT_EQ(std::count(deram.begin(), deram.end(), "recusada"), 5);
  EXPECT_EQ(std::count(deram.begin(), deram.end(), "muitas"), 55);
  // "ANA@x" is the same account.
  EXPECT_EQ(deu(entrar("10.0.1.1", " ANA@x ", "certa")), "muitas");
  EXPECT_EQ(deu(entrar("10.0.1.1", "bia", "dela")), "entrou") << "another account is not held";

  rf.avancar(30s);
  EXPECT_EQ(deu(entrar("10.0.2.1", "ana", "errada")), "recusada");
  rf.avancar(59s);
  EXPECT_EQ(deu(entrar("10.0.2.2", "ana", "certa")), "muitas");
  rf.avancar(1s);
  EXPECT_EQ(deu(entrar("10.0.2.3", "ana", "errada")), "recusada");
  rf.avancar(119s);
  EXPECT_EQ(deu(entrar("10.0.2.4", "ana", "certa")), "muitas");
  rf.avancar(1s);
  EXPECT_EQ(deu(entrar("10.0.2.5", "ana", "certa")), "entrou");
  // The run is over: a mistyped password gets its plain refusal again.
  EXPECT_EQ(deu(entrar("10.0.2.6", "ana", "errada")), "recusada");
  EXPECT_EQ(deu(entrar("10.0.2.7", "ana", "certa")), "entrou");

  // The wait stops growing at 15 minutes.
  for (int i = 0; i < 20; ++i) {
    (void)entrar("10.0.3." + std::to_string(i), "ana", "errada");
    rf.avancar(16min);
  }
  EXPECT_EQ(deu(entrar("10.0.4.1", "ana", "certa")), "entrou");
}

// An IPv6 subscriber holds a /64: its addresses share the five a minute; an
// IPv4 address written as IPv6 is that address.
TEST_F(Entradas, IPv6ContaPorBarra64) {
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(deu(entrar(fmt::format("2001:db8:1:2::{:x}", i), "x" + std::to_string(i), "e")), "recusada");
  EXPECT_EQ(deu(entrar("2001:db8:1:2:ffff::1", "bia", "dela")), "muitas");
  EXPECT_EQ(deu(entrar("2001:db8:1:3::1", "bia", "dela")), "entrou");
  for (int i = 1; i <= 5; ++i) (void)entrar("10.9.9.9", "y" + std::to_string(i), "e");
  EXPECT_EQ(deu(entrar("::ffff:10.9.9.9", "bia", "dela")), "muitas");
  rf.avancar(60s);
  EXPECT_EQ(deu(entrar("2001:db8:1:2::77", "bia", "dela")), "entrou");
}

// However many addresses and names, one screen checks at most 60 logins a
// minute; the other screen keeps its own.
TEST_F(Entradas, TetoDaTela) {
  int checadas = 0;
  for (int i = 0; i < 70; ++i) {
    const std::string d = deu(entrar(fmt::format("10.1.{}.{}", i / 200, i % 200 + 1), "nome" + std::to_string(i), "e"));
    checadas += d == "recusada";
  }
  EXPECT_EQ(checadas, 60);
  EXPECT_EQ(deu(entrar("10.2.0.1", "ana", "certa")), "muitas");
  EXPECT_EQ(deu(entrar("127.0.0.1", "ana", "certa", "/segredo")), "entrou") << "this computer's screen";
  rf.avancar(60s);
  EXPECT_EQ(deu(entrar("10.2.0.1", "ana", "certa")), "entrou");
}

// The store is asked about a session's account again after each change of
// the accounts, not at every request: a change the account survives keeps its
// sessions, a new password or a removal ends them at their next request, and
// sessions handed over by a self-update are checked before their first use.
TEST_F(Entradas, CadaMudancaDasContasConfereAsSessoes) {
  auto cookie = [&](const std::string& ip, const std::string& usuario, const std::string& senha) {
    const std::string c = entrar(ip, usuario, senha).get_header_value("Set-Cookie");
    return c.substr(0, c.find(';'));
  };
  const std::string ana = cookie("10.0.0.1", "ana", "certa"), bia = cookie("10.0.0.2", "bia", "dela");
  auto quem = [&](SessoesDaRede& de, const std::string& c) {
    auto a = de.sessaoDoPedido(comCookie(c));
    return a ? a->usuario : "";
  };
  EXPECT_EQ(quem(s, ana), "ana");
  EXPECT_EQ(quem(s, bia), "bia");
  const uint64_t antes = b.versaoDosAcessos();
  EXPECT_EQ(quem(s, ana), "ana");
  EXPECT_EQ(b.versaoDosAcessos(), antes);

  // Bia's password changed on the portal; ana's account came again unchanged.
  const std::string troca = s.paraATroca();
  ASSERT_TRUE(b.guardarAcessos({teste::contaLocal("ana", "certa"), teste::contaLocal("bia", "nova", 10000, "Bia")}));
  EXPECT_GT(b.versaoDosAcessos(), antes);
  EXPECT_EQ(quem(s, ana), "ana");
  EXPECT_EQ(quem(s, bia), "");
  SessoesDaRede depois{b};
  ASSERT_TRUE(depois.daTroca(troca));
  EXPECT_EQ(quem(depois, ana), "ana");
  EXPECT_EQ(quem(depois, bia), "") << "a handed-over session is checked before its first use";

  ASSERT_TRUE(b.guardarAcessos({}));
  EXPECT_EQ(quem(s, ana), "");
  EXPECT_EQ(quem(depois, ana), "");
}

// A session works only on the screen that made it, under that screen's own
// cookie; this computer's cookie goes only under its secret path.
TEST_F(Entradas, CadaTelaComSuaSessao) {
  auto rede = entrar("10.0.0.1", "ana", "certa");
  auto local = entrar("127.0.0.1", "bia", "dela", "/segredo");
  ASSERT_EQ(rede.status, 303);
  ASSERT_EQ(local.status, 303);
  const std::string cr = rede.get_header_value("Set-Cookie"), cl = local.get_header_value("Set-Cookie");
  const std::string tr = cr.substr(cr.find('=') + 1, 48), tl = cl.substr(cl.find('=') + 1, 48);
  EXPECT_EQ(cr, "zvl_sessao=" + tr + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  EXPECT_EQ(cl, "zvl_sessao_local=" + tl + "; Path=/segredo/; Max-Age=43200; HttpOnly; SameSite=Strict");

  struct Caso {
    std::string cookie;
    TelaDaSessao tela;
    std::string quem;  // "" for no session
  };
  for (const Caso& k :
       {Caso{"zvl_sessao=" + tr, TelaDaSessao::rede, "ana"}, Caso{"zvl_sessao_local=" + tl, TelaDaSessao::local, "bia"},
        Caso{"zvl_sessao=" + tl, TelaDaSessao::rede, ""},  // this computer's, replayed on the LAN
        Caso{"zvl_sessao_local=" + tl, TelaDaSessao::rede, ""}, Caso{"zvl_sessao_local=" + tr, TelaDaSessao::local, ""},
        Caso{"zvl_sessao=" + tr, TelaDaSessao::local, ""}}) {
    auto a = s.sessaoDoPedido(comCookie(k.cookie), k.tela);
    EXPECT_EQ(a ? a->usuario : "", k.quem) << k.cookie;
  }
  // Replayed elsewhere, a session is not ended either: it stays its own screen's.
  EXPECT_TRUE(s.sessaoDoPedido(comCookie("zvl_sessao_local=" + tl), TelaDaSessao::local));
  // Through a self-update each session keeps its screen.
  SessoesDaRede outra{b};
  ASSERT_TRUE(outra.daTroca(s.paraATroca()));
  EXPECT_FALSE(outra.sessaoDoPedido(comCookie("zvl_sessao=" + tl), TelaDaSessao::rede));
  EXPECT_TRUE(outra.sessaoDoPedido(comCookie("zvl_sessao_local=" + tl), TelaDaSessao::local));

  httplib::Response saiu;
  s.sairDaTela(comCookie("zvl_sessao=" + tl), saiu, "/");
  EXPECT_TRUE(s.sessaoDoPedido(comCookie("zvl_sessao_local=" + tl), TelaDaSessao::local)) << "not the LAN's to end";
  EXPECT_EQ(saiu.get_header_value("Set-Cookie"), "zvl_sessao=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  httplib::Response saiuLocal;
  s.sairDaTela(comCookie("zvl_sessao_local=" + tl), saiuLocal, "/segredo/farm", "/segredo");
  EXPECT_EQ(saiuLocal.get_header_value("Set-Cookie"),
            "zvl_sessao_local=; Path=/segredo/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_FALSE(s.sessaoDoPedido(comCookie("zvl_sessao_local=" + tl), TelaDaSessao::local));
}

TEST(SessoesNaTroca, LeituraDeRfc3339) {
  const auto base = lerRfc3339("2025-03-05T15:07:09Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(lerRfc3339("2025-03-05T12:07:09-03:00"), base);
  EXPECT_EQ(*lerRfc3339("2025-03-05T15:07:09.5Z") - *base, 500ms);
  for (const char* ruim : {"2025-03-05T15:07:09", "2025-03-05 15:07:09Z", "2025-02-30T15:07:09Z",
                           "2025-03-05T15:07:09.Z", "2025-03-05T15:07:09+0300", "2025-03-05T15:07:09Zx",
                           // Past what the clock holds: a saved session's expiry from a hostile file.
                           "4198-01-01T00:00:00Z", "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(lerRfc3339(ruim)) << ruim;
}

}  // namespace
}  // namespace zarvelo
