// The controller relay against a fake controller on loopback (the relay accepts
// a controller there), with the fake portal taking the answers.

#include "zarvelo/network/omada.h"

#include <gtest/gtest.h>

#include "testing/ambiente.h"
#include "testing/controlador_falso.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/portal/comandos_do_portal.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ControladorFalso;
using teste::RespostaFalsa;

TEST(OmadaRegras, BaseUrl) {
  auto base = [](std::string url) {
    auto b = omadaBase(omadaConf{std::move(url), "", "", ""});
    return b ? *b : b.error().texto;
  };
  const std::string invalido = "endereço do controlador inválido (ex.: https://192.168.0.2:443)";
  const std::string fora = "o endereço do controlador precisa ser um IP da rede local";
  const std::pair<std::string, std::string> casos[] = {
      {" HTTPS://192.168.0.2:8043/ ", "https://192.168.0.2:8043"},
      {"https://192.168.0.2:8043/login?x=1", "https://192.168.0.2:8043"},
      {"http://user:pw@10.0.0.5", "http://10.0.0.5"},
      {"http://127.0.0.1:8088//", "http://127.0.0.1:8088"},
      {"https://[fd00::2]:443", "https://[fd00::2]:443"},
      {"https://[fe80::1%25eth0]", fora},
      {"192.168.0.2:443", invalido},
      {"ftp://192.168.0.2", invalido},
      {"https://", invalido},
      {"https://192.168.0.2:0", invalido},
      {"https://192.168.0.2:99999", invalido},
      {"https://192.168.0.2:44x", invalido},
      {"https://fd00::2", invalido},
      {"https://[192.168.0.2]", invalido},
      {"https://controlador.lan", fora},
      {"https://8.8.8.8", fora},
  };
  for (const auto& [url, esperado] : casos) EXPECT_EQ(base(url), esperado) << url;
}

TEST(OmadaRegras, PathsAsWrittenAndAsTheControllerReadsThem) {
  struct Caso {
    const char* metodo;
    const char* caminho;
    bool permitido;
  };
  const Caso casos[] = {
      {"GET", "/openapi/v1/{omadacId}/sites?page=1&pageSize=10", true},
      {"DELETE", "/openapi/v1/x/sites/y", true},
      {"PATCH", "/openapi/v1/x", true},
      {"HEAD", "/openapi/v1/x", false},
      {"GET", "/api/info", true},
      {"POST", "/api/info", false},
      {"GET", "/api/info?x=1", false},
      {"GET", "/v3/api-docs/openapi", true},
      {"PUT", "/v3/api-docs", false},
      {"GET", "/openapi/./v1/x", true},
      {"POST", "/openapi/authorize/token", false},
      {"POST", "/openapi/./authorize/token", false},
      {"POST", "/openapi//authorize/token", false},
      {"POST", "/openapi/%61uthorize/token", false},
      {"POST", "/openapi%2Fauthorize/token", false},
      {"GET", "/openapi/%2e%2e/api/info", false},
      {"GET", "/openapi/v1/../../api", false},
      {"GET", "/openapi/v1/x%0d%0aX-A: b", false},
      {"GET", "/openapi/v1/x%00", false},
      {"GET", "/openapi/v1/x#y", false},
      {"GET", "openapi/v1/x", false},
      {"GET", "", false},
      {"GET", "/outra/coisa", false},
  };
  for (const auto& c : casos) EXPECT_EQ(omadaCaminhoPermitido(c.metodo, c.caminho), c.permitido) << c.caminho;
}

class Omada : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ctl.ok());
    usarRelogioParaTeste(&relogio);
    teste::parearNoFalso(portal, "chave-da-farm");
    portal.responder("POST", "/farm-api/omada", RespostaFalsa::json(200, Json::object()));
  }
  void TearDown() override {
    reiniciarOOmada();
    usarRelogioParaTeste(nullptr);
  }
  omadaConf conf(std::string omadac = "") const {
    return omadaConf{ctl.url(), std::move(omadac), "cliente-api", "segredo-api"};
  }
  static omadaPedido pedido(int64_t id, std::string metodo, std::string caminho, std::string corpo = "") {
    return omadaPedido{id, std::move(metodo), std::move(caminho), JsonCru{std::move(corpo)}};
  }
  size_t quantos(const char* metodo, const char* caminho) const { return ctl.pedidos(metodo, caminho).size(); }
  std::string alvo(const RespostaDoControlador& r) const {
    auto j = analisarJson(r.corpo);
    return j && j->contains("result") ? (*j)["result"].value("alvo", "") : "";
  }

  teste::Ambiente ambiente;
  // Before the fake portal, so it outlives the server threads that read it.
  RelogioFalso relogio;
  teste::PortalFalso portal;
  teste::NoPortalFalso noPortal{portal};
  ControladorFalso ctl;
};

TEST_F(Omada, TheIdIsLearnedOnceAndTheTokenReusedUntilItIsTurnedDown) {
  const std::string sites = "/openapi/v1/c0ffee0123/sites";
  auto [r, erro] = omadaFazer(conf(), pedido(1, "get", "/openapi/v1/{omadacId}/sites?page=1"));
  ASSERT_FALSE(erro) << erro->texto;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.omadac, "c0ffee0123");
  EXPECT_EQ(alvo(r), sites + "?page=1");
  std::tie(r, erro) = omadaFazer(conf(), pedido(2, "GET", "/openapi/v1/{omadacId}/sites"));
  ASSERT_FALSE(erro);
  EXPECT_EQ(quantos("GET", "/api/info"), 1u);
  EXPECT_EQ(ctl.tokensDados(), 1);

  // Turned down with a 401, then with the expired-token code: one new token and one repeat each.
  for (auto recusa : {ControladorFalso::Recusa::status401, ControladorFalso::Recusa::codigo44112}) {
    ctl.limparPedidos();
    const int antes = ctl.tokensDados();
    ctl.expirarTokens(recusa);
    std::tie(r, erro) = omadaFazer(conf(), pedido(3, "GET", "/openapi/v1/{omadacId}/sites"));
    ASSERT_FALSE(erro);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ctl.tokensDados(), antes + 1);
    EXPECT_EQ(ctl.pedidos("GET", sites).size(), 2u);
  }
  // A controller that keeps refusing: its second 401 is the portal's answer.
  ctl.limparPedidos();
  ctl.expirarTokens(ControladorFalso::Recusa::status401);
  ctl.recusarSempre(true);
  std::tie(r, erro) = omadaFazer(conf(), pedido(4, "GET", "/openapi/v1/{omadacId}/sites"));
  EXPECT_FALSE(erro);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(ctl.pedidos("GET", sites).size(), 2u);
  EXPECT_EQ(quantos("POST", "/openapi/authorize/token"), 1u);
  ctl.recusarSempre(false);

  // Another error of the controller comes back as it is, without a repeat.
  ctl.limparPedidos();
  ctl.responder("GET", "/openapi/v1/x", RespostaFalsa::json(200, {{"errorCode", -1001}, {"msg", "nope"}}));
  std::tie(r, erro) = omadaFazer(conf(), pedido(5, "GET", "/openapi/v1/x"));
  EXPECT_FALSE(erro);
  EXPECT_EQ(r.corpo, "{\"errorCode\":-1001,\"msg\":\"nope\"}");
  EXPECT_EQ(quantos("GET", "/openapi/v1/x"), 1u);

  // /api/info without an id is relayed as it is, with no id in the answer.
  std::tie(r, erro) = omadaFazer(omadaConf{ctl.url() + "/", "", "", ""}, pedido(6, "GET", "/api/info"));
  EXPECT_FALSE(erro);
  EXPECT_EQ(r.omadac, "");
  EXPECT_NE(r.corpo.find("c0ffee0123"), std::string::npos);
}

TEST_F(Omada, TokenLifetimeAndSettings) {
  struct Caso {
    int64_t expiresIn;
    std::chrono::seconds vale;
  };
  for (auto [expira, vale] : {Caso{7200, 7080s}, Caso{300, 7080s}, Caso{301, 181s}, Caso{0, 7080s}}) {
    reiniciarOOmada();
    ctl.expiresIn(expira);
    const int antes = ctl.tokensDados();
    ASSERT_TRUE(omadaTokenPara(ctl.url(), false, conf("c0ffee0123")));
    relogio.avancar(vale - 1s);
    ASSERT_TRUE(omadaTokenPara(ctl.url(), false, conf("c0ffee0123")));
    EXPECT_EQ(ctl.tokensDados(), antes + 1) << expira;
    relogio.avancar(2s);
    ASSERT_TRUE(omadaTokenPara(ctl.url(), false, conf("c0ffee0123")));
    EXPECT_EQ(ctl.tokensDados(), antes + 2) << expira;
  }
  // Other settings fetch their own token; a failure leaves the cached one alone.
  const int antes = ctl.tokensDados();
  auto ruim = conf("c0ffee0123");
  ruim.segredo = "outro";
  auto t = omadaTokenPara(ctl.url(), false, ruim);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().texto,
            "o controlador recusou o Client ID e o Client Secret: The client id or client secret is invalid.");
  ASSERT_TRUE(omadaTokenPara(ctl.url(), false, conf("c0ffee0123")));
  EXPECT_EQ(ctl.tokensDados(), antes);
  ruim.cliente.clear();
  EXPECT_EQ(omadaTokenPara(ctl.url(), false, ruim).error().texto,
            "falta o Client ID ou o Client Secret do controlador");
}

TEST_F(Omada, RedirectsStayOnTheController) {
  // Another host on loopback: were the redirect followed, this listener would see it.
  auto outro = ouvirTcp("127.0.0.2", 0);
  ASSERT_TRUE(outro);
  const std::string fora = "http://127.0.0.2:" + std::to_string(outro->porta());
  ctl.responder("GET", "/v3/api-docs", RespostaFalsa::redirecionar(302, fora + "/v3/api-docs"));
  ctl.responder("GET", "/v3/api-docs/aqui", RespostaFalsa::redirecionar(302, "/v3/api-docs/fim"));
  ctl.responder("GET", "/v3/api-docs/fim", RespostaFalsa::json(200, {{"fim", true}}));

  auto [r, erro] = omadaFazer(conf("c0ffee0123"), pedido(1, "GET", "/v3/api-docs"));
  ASSERT_FALSE(erro) << erro->texto;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.corpo, "vá para " + fora + "/v3/api-docs");
  EXPECT_FALSE(outro->aceitar(Prazo::em(100ms)));

  std::tie(r, erro) = omadaFazer(conf("c0ffee0123"), pedido(2, "GET", "/v3/api-docs/aqui"));
  ASSERT_FALSE(erro);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, "{\"fim\":true}");

  // The token request is never redirected, not even on the controller itself.
  ctl.responder("POST", "/openapi/authorize/token", RespostaFalsa::redirecionar(307, "/openapi/v1/token"));
  std::tie(r, erro) = omadaFazer(conf("c0ffee0123"), pedido(3, "GET", "/openapi/v1/x"));
  ASSERT_TRUE(erro);
  EXPECT_EQ(erro->texto, "resposta estranha do controlador ao pedir o token");
  EXPECT_EQ(r.omadac, "c0ffee0123");
  EXPECT_EQ(quantos("POST", "/openapi/v1/token"), 0u);
}

TEST_F(Omada, PathsAreJudgedAgainWithTheIdInAndSentAsChecked) {
  struct Caso {
    std::string omadac;
    std::string caminho;
    std::string recusado;  // the path in the refusal; empty: relayed
  };
  const Caso casos[] = {
      {"authorize", "/openapi/{omadacId}/token", "/openapi/authorize/token"},
      {".", "/openapi/{omadacId}/authorize/token", "/openapi/./authorize/token"},
      {"..", "/openapi/v1/{omadacId}/x", "/openapi/v1/../x"},
      {"../authorize", "/openapi/{omadacId}/token", "/openapi/..%2Fauthorize/token"},
  };
  for (const auto& c : casos) {
    ctl.limparPedidos();
    auto [r, erro] = omadaFazer(conf(c.omadac), pedido(1, "POST", c.caminho));
    ASSERT_TRUE(erro) << c.omadac;
    EXPECT_EQ(erro->texto, "caminho não aceito: " + c.recusado);
    EXPECT_TRUE(ctl.pedidos().empty()) << c.omadac;
  }
  // An id is one segment, whatever it holds.
  {
    ControladorFalso outro({.omadacId = "a b/c"});
    auto [r, erro] = omadaFazer(omadaConf{outro.url(), "", "cliente-api", "segredo-api"},
                                pedido(1, "POST", "/openapi/v1/{omadacId}/x"));
    ASSERT_FALSE(erro) << erro->texto;
    EXPECT_EQ(alvo(r), "/openapi/v1/a%20b%2Fc/x");
  }
  // An id the controller itself gives is judged the same way.
  {
    ControladorFalso outro({.omadacId = "."});
    auto [r, erro] =
        omadaFazer(omadaConf{outro.url(), "", "c", "s"}, pedido(1, "GET", "/openapi/{omadacId}/authorize/x"));
    ASSERT_TRUE(erro);
    EXPECT_EQ(erro->texto, "caminho não aceito: /openapi/./authorize/x");
    EXPECT_EQ(outro.pedidos("POST", "/openapi/authorize/token").size(), 0u);
  }
  // What was checked is what goes out: curl would squash the "." segment.
  auto [r, erro] = omadaFazer(conf("c0ffee0123"), pedido(2, "GET", "/openapi/v1/./{omadacId}/x"));
  ASSERT_FALSE(erro);
  EXPECT_EQ(alvo(r), "/openapi/v1/./c0ffee0123/x");
}

TEST_F(Omada, BodiesGoAsTheyCame) {
  // From the poll's answer to the controller, byte for byte: key order, blanks and escapes.
  const std::string resposta = R"({"omada":{"pedidos":[{"id":1,"metodo":"PATCH","caminho":"/openapi/v1/x","corpo":)"
                               R"({"nome": "Oficina \u00e9","n":[1, 2.50],"a":{"z":0,"b":null}}},)"
                               R"({"id":2,"metodo":"PATCH","caminho":"/openapi/v1/x","corpo":null},)"
                               R"({"id":3,"metodo":"PATCH","caminho":"/openapi/v1/x"}]}})";
  RespostaDosComandos lida;
  ASSERT_TRUE(lerRespostaDosComandos(resposta, lida));
  const std::vector<std::string> corpos = {R"({"nome": "Oficina \u00e9","n":[1, 2.50],"a":{"z":0,"b":null}})", "", ""};
  ASSERT_TRUE(lida.omada);
  ASSERT_EQ(lida.omada->pedidos.size(), corpos.size());
  for (size_t i = 0; i < corpos.size(); ++i) {
    const omadaPedido& pedido = lida.omada->pedidos[i];
    EXPECT_EQ(pedido.corpo.texto, corpos[i]);
    ctl.limparPedidos();
    ASSERT_FALSE(omadaFazer(conf("c0ffee0123"), pedido).second);
    auto p = ctl.pedidos("PATCH", "/openapi/v1/x");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].corpo, corpos[i]);
    EXPECT_EQ(p[0].temCabecalho("Content-Type"), !corpos[i].empty());
  }
}

TEST_F(Omada, EachIdIsAnsweredOnce) {
  auto respostas = [&] {
    std::vector<Json> r;
    for (const auto& p : portal.pedidos("POST", "/farm-api/omada")) r.push_back(p.json());
    return r;
  };
  const auto p = pedido(7, "GET", "/openapi/v1/{omadacId}/sites");
  omadaAtender(ctl.url(), "", "cliente-api", "segredo-api", {p, p, pedido(8, "HEAD", "/api/info")});
  esperarOOmada();
  auto r = respostas();
  ASSERT_EQ(r.size(), 2u);
  const Json primeira = r[0]["id"] == 7 ? r[0] : r[1];
  const Json outra = r[0]["id"] == 7 ? r[1] : r[0];
  EXPECT_EQ(primeira["status"], 200);
  EXPECT_EQ(primeira["erro"], "");
  EXPECT_EQ(primeira["omadac"], "c0ffee0123");
  EXPECT_EQ(outra,
            (Json{{"id", 8}, {"status", 0}, {"corpo", ""}, {"erro", "método não aceito: HEAD"}, {"omadac", ""}}));

  // Listed again: the same answer, and the controller is not asked twice.
  omadaAtender(ctl.url(), "", "cliente-api", "segredo-api", {p});
  esperarOOmada();
  r = respostas();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2], primeira);
  EXPECT_EQ(quantos("GET", "/openapi/v1/c0ffee0123/sites"), 1u);

  // Ten minutes on, the id is forgotten and runs again.
  relogio.avancar(10min + 1s);
  omadaAtender(ctl.url(), "", "cliente-api", "segredo-api", {p});
  esperarOOmada();
  EXPECT_EQ(respostas().size(), 4u);
  EXPECT_EQ(quantos("GET", "/openapi/v1/c0ffee0123/sites"), 2u);
}

}  // namespace
}  // namespace zarvelo
