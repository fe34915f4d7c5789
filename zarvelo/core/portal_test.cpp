#include "zarvelo/core/portal.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/diario.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::PortalFalso;
using teste::RespostaFalsa;
using teste::Tomada;

struct Resposta {
  std::string erro;
  bool ok = false;
  int n = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("erro", &Resposta::erro), campo("ok", &Resposta::ok), campo("n", &Resposta::n)};
  }
};

class PortalTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    apontarPara(f.url() + "//");
    reiniciarEstadoDoPortal();
  }
  static void apontarPara(const std::string& url) {
    ::setenv("BALANCA_PORTAL", url.c_str(), 1);
    lerEnderecoDoPortal();
  }
  void parear(const std::string& chave) { teste::parearNoFalso(f, chave); }

  teste::Ambiente amb;
  PortalFalso f;
  teste::NoPortalFalso no{f};
};

TEST_F(PortalTeste, BaseUrlFromTheEnvironment) {
  EXPECT_EQ(enderecoDoPortal(), f.url());  // both trailing slashes cut
  struct Caso {
    const char* valor;
    std::string base;
  };
  for (const Caso& k : {Caso{"https://p.exemplo/raiz/", "https://p.exemplo/raiz"},
                        Caso{"", std::string(portalEmbutido)}, Caso{nullptr, std::string(portalEmbutido)}}) {
    if (k.valor)
      ::setenv("BALANCA_PORTAL", k.valor, 1);
    else
      ::unsetenv("BALANCA_PORTAL");
    lerEnderecoDoPortal();
    EXPECT_EQ(enderecoDoPortal(), k.base) << (k.valor ? k.valor : "(unset)");
  }
  EXPECT_TRUE(comecaCom(portalEmbutido, "https://"));
}

TEST_F(PortalTeste, TheClientsOfThePortal) {
  EXPECT_EQ(clienteDoPortal().opcoes().limite, 15s);
  EXPECT_EQ(clienteDaEspera().opcoes().limite, 45s);
  for (const ClienteHttp* c : {&clienteDoPortal(), &clienteDaEspera()}) {
    EXPECT_TRUE(c->opcoes().conferirCertificado);
    EXPECT_EQ(c->opcoes().redirecionar, Redirecionar::mesmaOrigem);
  }
}

TEST_F(PortalTeste, EveryRequestCarriesOurHeadersAndTheKeyOncePaired) {
  auto st = chamar(clienteDoPortal(), "GET", "/farm-api/nuvem", std::nullopt);
  ASSERT_TRUE(st) << st.error().texto;
  EXPECT_EQ(*st, 401);  // the fake does not know this computer yet

  parear("chave-da-estacao");
  Json corpo = {{"b", 1}, {"a", "<&>"}};
  st = chamar(clienteDoPortal(), "POST", "/farm-api/erros-do-programa?x=1", corpo);
  ASSERT_TRUE(st) << st.error().texto;

  auto recebidos = f.pedidos();
  ASSERT_EQ(recebidos.size(), 2u);
  for (const auto& p : recebidos) {
    EXPECT_EQ(p.cabecalho("Content-Type"), "application/json") << p.caminho;
    EXPECT_EQ(p.cabecalho("User-Agent"), "Zarvelo/1.12.28 (windows)") << p.caminho;
  }
  EXPECT_EQ(recebidos[0].metodo, "GET");
  EXPECT_FALSE(recebidos[0].temCabecalho("X-Estacao"));
  EXPECT_EQ(recebidos[0].corpo, "");
  EXPECT_EQ(recebidos[1].cabecalho("X-Estacao"), "chave-da-estacao");
  EXPECT_EQ(recebidos[1].consulta, "x=1");
  EXPECT_EQ(recebidos[1].corpo, R"({"a":"\u003c\u0026\u003e","b":1})");  // compact, keys sorted
}

TEST_F(PortalTeste, AnswersAreDecodedWhateverTheStatus) {
  struct Caso {
    RespostaFalsa resposta;
    int status;
    Resposta lida;
  };
  RespostaFalsa html;
  html.tipo = "text/html";
  html.corpo = "<html>502 Bad Gateway</html>";
  RespostaFalsa cortada = RespostaFalsa::json(200, {});
  cortada.corpo = R"({"erro":"x","ok":tr)";
  for (const Caso& k :
       {Caso{RespostaFalsa::json(500, {{"erro", "caiu"}, {"OK", true}, {"n", 3}}), 500, {"caiu", true, 3}},
        Caso{RespostaFalsa::json(200, {{"n", "não é número"}, {"ok", true}}), 200, {"", true, 0}}, Caso{html, 200, {}},
        Caso{cortada, 200, {}}}) {
    f.responder("GET", "/farm-api/teste", k.resposta);
    Resposta r;
    auto st = chamar(clienteDoPortal(), "GET", "/farm-api/teste", std::nullopt, &r);
    ASSERT_TRUE(st) << st.error().texto;
    EXPECT_EQ(*st, k.status);
    EXPECT_EQ(r.erro, k.lida.erro) << k.resposta.corpo;
    EXPECT_EQ(r.ok, k.lida.ok) << k.resposta.corpo;
    EXPECT_EQ(r.n, k.lida.n) << k.resposta.corpo;
  }
}

TEST_F(PortalTeste, TransportFailuresGiveStatusZeroAndTheError) {
  Tomada fechada(Tomada::recusa), muda(Tomada::muda);
  apontarPara(fechada.url(""));
  Resposta r;
  auto st = chamar(clienteDoPortal(), "GET", "/brontel/api/resgatar?segredo=s3gr3do", std::nullopt, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.value_or(0), 0);
  EXPECT_EQ(st.error().tipo, TipoDeErro::recusado);
  EXPECT_NE(st.error().texto.find("GET " + fechada.url("/brontel/api/resgatar")), std::string::npos);
  EXPECT_EQ(st.error().texto.find("s3gr3do"), std::string::npos) << st.error().texto;

  // A portal that takes the connection and never answers: the client's limit ends it.
  apontarPara(muda.url(""));
  ClienteHttp curto(OpcoesHttp{.limite = 300ms});
  st = chamar(curto, "GET", "/brontel/api/espera", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().tipo, TipoDeErro::prazo);
  EXPECT_EQ(textoDoErro(st.error()), "não respondeu em 4 segundos (desligada ou IP errado)");

  // And one that answered the headers but holds the rest of the body.
  apontarPara(f.url());
  RespostaFalsa meia = RespostaFalsa::json(200, {{"erro", std::string(200, 'x')}});
  meia.pelaMetade = true;
  f.responder("GET", "/brontel/api/espera", meia);
  st = chamar(curto, "GET", "/brontel/api/espera", std::nullopt, &r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().tipo, TipoDeErro::prazo);
  EXPECT_EQ(r.erro, "");
  f.soltar();
}

TEST_F(PortalTeste, ARedirectNeverTakesTheKeyToAnotherOrigin) {
  PortalFalso outro;
  parear("chave-secreta");
  f.responder("GET", "/farm-api/guardadas", RespostaFalsa::redirecionar(302, outro.url() + "/farm-api/guardadas"));
  f.responder("GET", "/farm-api/velho", RespostaFalsa::redirecionar(301, "/farm-api/nuvem"));

  auto st = chamar(clienteDoPortal(), "GET", "/farm-api/guardadas", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(outro.pedidos().empty());
  EXPECT_EQ(st.error().texto.find("chave-secreta"), std::string::npos);

  // Within the portal's own origin the redirect is followed, key and all.
  st = chamar(clienteDoPortal(), "GET", "/farm-api/velho", std::nullopt);
  ASSERT_TRUE(st) << st.error().texto;
  EXPECT_EQ(*st, 200);
  auto nuvem = f.pedidos("GET", "/farm-api/nuvem");
  ASSERT_EQ(nuvem.size(), 1u);
  EXPECT_EQ(nuvem[0].cabecalho("X-Estacao"), "chave-secreta");
}

TEST_F(PortalTeste, AnUnpairedComputerForgetsOnlyThePairing) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.chave = "k1";
    c.nome = "Balcão";
    c.conta = "Oficina";
    c.balanca_id = 7;
    c.balanca_nome = "Balança";
    c.balanca_ficha = "https://portal/7";
    c.balanca_tirada = true;
    c.papel = "servidor";
    ImpressoraCfg p;
    p.chave = "p1";
    p.marca = "klipper";
    c.impressoras.push_back(p);
  }));
  // The fake does not know k1: the long poll gets a 401.
  auto st = chamar(clienteDaEspera(), "GET", "/brontel/api/espera", std::nullopt);
  ASSERT_TRUE(st);
  ASSERT_EQ(*st, 401);
  desligadaNoPortal();

  for (const Config& c : {copiaDaConfig(), lerConfigDoArquivo(arquivoDaConfig()).first}) {
    EXPECT_EQ(c.chave, "");
    EXPECT_EQ(c.nome, "");
    EXPECT_EQ(c.conta, "");
    EXPECT_EQ(c.balanca_id, 0);
    EXPECT_EQ(c.balanca_nome, "");
    EXPECT_EQ(c.balanca_ficha, "");
    EXPECT_TRUE(c.balanca_tirada);
    EXPECT_EQ(c.papel, "servidor");
    ASSERT_EQ(c.impressoras.size(), 1u);
  }
  EXPECT_EQ(estadoDoPortal(), "desligado no portal");
  auto linhas = linhasDoDiario();
  ASSERT_FALSE(linhas.empty());
  EXPECT_TRUE(terminaCom(
      linhas.back(), "O portal diz que este computador foi desligado. Para ligar de novo, clique em Ligar ao portal."));

  // The next request goes without a key.
  ASSERT_TRUE(chamar(clienteDoPortal(), "GET", "/farm-api/nuvem", std::nullopt));
  EXPECT_FALSE(f.pedidos("GET", "/farm-api/nuvem").back().temCabecalho("X-Estacao"));
}

TEST_F(PortalTeste, StatusTextStartsAsAFreshStart) {
  EXPECT_EQ(estadoDoPortal(), "ainda não falei com o portal");
  portalDiz("o portal respondeu 502");
  EXPECT_EQ(estadoDoPortal(), "o portal respondeu 502");
}

}  // namespace
}  // namespace zarvelo
