// The security relay and the controller probe inside the network bed
// (testing/bancada-de-rede.sh): the fake devices listen on the prober's own LAN
// address, 10.77.0.10, a private address that exists only in the bed's
// namespace; the portal's answers go to the fake portal on loopback. Anywhere
// else these tests are skipped, so that no request ever leaves this computer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "testing/ambiente.h"
#include "testing/aparelho_de_seguranca_falso.h"
#include "testing/central_de_alarme_falsa.h"
#include "testing/controlador_falso.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/network/alarme.h"
#include "zarvelo/network/apoio_de_teste.h"
#include "zarvelo/network/omada.h"
#include "zarvelo/network/seguranca.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::AparelhoDeSegurancaFalso;
using teste::CentralDeAlarmeFalsa;
using teste::Desafio;
using teste::RespostaFalsa;

const std::string eu = "10.77.0.10";

std::string hex(std::string_view s) {
  return hexMinusculo(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

segPedido http(int64_t id, int porta, std::string caminho, std::string metodo = "GET") {
  segPedido p;
  p.id = id;
  p.tipo = "http";
  p.ip = eu;
  p.porta = porta;
  p.metodo = std::move(metodo);
  p.caminho = std::move(caminho);
  return p;
}

class BancadaDaSeguranca : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("ZARVELO_BANCADA");
    if (!p || !*p) GTEST_SKIP() << "runs only inside the test network (ctest -R bancada_de_rede, as root)";
    pasta = p;
    usarRelogioParaTeste(&relogio);
    teste::parearNoFalso(portal, "chave-da-farm");
    portal.responder("POST", "/farm-api/seguranca", RespostaFalsa::json(200, Json::object()));
  }
  void TearDown() override {
    reiniciarASeguranca();
    usarLimitesDaCentralParaTeste({});
    usarRelogioParaTeste(nullptr);
  }

  // Hands the requests to the relay as the poll does and returns every answer
  // posted since the last call, by id.
  std::map<int64_t, Json> atender(const std::vector<segPedido>& pedidos) {
    segAtender(pedidos);
    esperarASeguranca();
    std::map<int64_t, Json> r;
    auto todos = portal.pedidos("POST", "/farm-api/seguranca");
    for (size_t i = vistos; i < todos.size(); ++i) {
      Json j = todos[i].json();
      r[j.value("id", int64_t{-1})] = j;
    }
    vistos = todos.size();
    return r;
  }
  Json atender(const segPedido& p) {
    auto r = atender(std::vector<segPedido>{p});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Json() : r.begin()->second;
  }
  static void guardar(int porta, std::string usuario, std::string senha) {
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.seguranca.push_back(SegCfg{eu, porta, usuario, senha}); }));
  }

  std::string pasta;
  teste::Ambiente ambiente;
  teste::PortalFalso portal;
  teste::NoPortalFalso noPortal{portal};
  RelogioFalso relogio;
  size_t vistos = 0;
};

TEST_F(BancadaDaSeguranca, AddressesOffTheLanAreRefusedOffThePollThread) {
  AparelhoDeSegurancaFalso aparelho({.endereco = eu});
  ASSERT_TRUE(aparelho.ok());
  struct Caso {
    const char* tipo;
    std::string ip;
    int porta;
  };
  const Caso casos[] = {{"http", "127.0.0.1", 80}, {"senha", "8.8.8.8", 80}, {"alarme", "impressora.oficina.lan", 80},
                        {"http", eu, 0},           {"http", eu, 65536},      {"senha", "fe80::1%eth0", 80},
                        {"outro", eu + ":80", 80}};
  std::vector<segPedido> pedidos;
  for (const auto& c : casos) {
    segPedido p = http(static_cast<int64_t>(pedidos.size()) + 1, c.porta, "/cgi-bin/a");
    p.tipo = c.tipo;
    p.ip = c.ip;
    p.usuario = "u";
    p.senha = "p";
    pedidos.push_back(p);
  }
  // The poll goes on while the portal takes its time with the refusals.
  portal.segurar("POST", "/farm-api/seguranca");
  segAtender(pedidos);
  EXPECT_TRUE(portal.esperarSegurados(1));
  portal.naoSegurar("POST", "/farm-api/seguranca");
  portal.soltar();
  esperarASeguranca();
  auto r = atender(std::vector<segPedido>{});
  ASSERT_EQ(r.size(), std::size(casos));
  for (const auto& [id, j] : r)
    EXPECT_EQ(j, (Json{{"id", id}, {"ok", false}, {"erro", "o endereço precisa ser um IP da rede local"}})) << id;
  EXPECT_TRUE(copiaDaConfig().seguranca.empty());
  EXPECT_TRUE(aparelho.pedidos().empty());
}

TEST_F(BancadaDaSeguranca, ALoginStoredByThePortalAnswersABasicChallenge) {
  AparelhoDeSegurancaFalso aparelho({.endereco = eu, .desafio = Desafio::basic});
  ASSERT_TRUE(aparelho.ok());
  segPedido senha = http(1, aparelho.porta(), "");
  senha.tipo = "senha";
  senha.usuario = "admin";
  senha.senha = "s3nha";
  EXPECT_EQ(atender(senha), (Json{{"id", 1}, {"ok", true}}));
  EXPECT_EQ(segLoginDe(eu, aparelho.porta())->senha, "s3nha");

  Json j = atender(http(2, aparelho.porta(), "/cgi-bin/a.cgi?x=1", ""));
  EXPECT_EQ(
      j,
      (Json{{"id", 2}, {"ok", true}, {"status", 200}, {"ctipo", "text/plain"}, {"corpo", "alvo /cgi-bin/a.cgi?x=1"}}));
  auto recebidos = aparelho.pedidos();
  ASSERT_EQ(recebidos.size(), 2u);
  EXPECT_FALSE(recebidos[0].temCabecalho("Authorization"));
  EXPECT_EQ(recebidos[1].metodo, "GET");

  // The password reaches no log and no file in the clear.
  const std::string linha =
      "Segurança: senha do aparelho " + eu + ":" + std::to_string(aparelho.porta()) + " guardada pelo portal";
  bool achou = false;
  for (const auto& l : linhasDoDiario()) {
    achou = achou || l.find(linha) != std::string::npos;
    EXPECT_EQ(l.find("s3nha"), std::string::npos) << l;
    EXPECT_EQ(l.find("Basic"), std::string::npos) << l;
  }
  EXPECT_TRUE(achou);
  EXPECT_EQ(teste::Ambiente::ler(arquivoDaConfig()).find("s3nha"), std::string::npos);
  EXPECT_EQ(teste::Ambiente::ler(arquivoDeErros()).find("s3nha"), std::string::npos);

  // An empty password removes the login, and says so the same way.
  senha.id = 3;
  senha.senha.clear();
  EXPECT_EQ(atender(senha), (Json{{"id", 3}, {"ok", true}}));
  EXPECT_FALSE(segLoginDe(eu, aparelho.porta()));

  // A login the configuration file could not take is a failure for the portal.
  std::filesystem::create_directories(arquivoDaConfig() + ".novo/ocupado");
  limparDiario();
  senha.id = 4;
  senha.senha = "outra";
  Json falhou = atender(senha);
  EXPECT_EQ(falhou["ok"], false) << falhou;
  EXPECT_TRUE(comecaCom(falhou.value("erro", ""), "não consegui gravar a configuração")) << falhou;
  EXPECT_EQ(falhou.dump().find("outra"), std::string::npos);
  for (const auto& l : linhasDoDiario()) EXPECT_EQ(l.find("guardada pelo portal"), std::string::npos) << l;
  std::filesystem::remove_all(arquivoDaConfig() + ".novo");
}

TEST_F(BancadaDaSeguranca, DigestChallengesWithAndWithoutQop) {
  struct Caso {
    Desafio desafio;
    std::string opaque;
  };
  for (const auto& c : {Caso{Desafio::digest, ""}, Caso{Desafio::digestComQop, "0p4que"}}) {
    AparelhoDeSegurancaFalso aparelho({.endereco = eu, .desafio = c.desafio, .opaque = c.opaque});
    ASSERT_TRUE(aparelho.ok());
    guardar(aparelho.porta(), "admin", "s3nha");
    auto p = http(10, aparelho.porta(), "/cgi-bin/configManager.cgi?action=set&a=1", "post");
    p.corpo = "{\"luz\":1}";
    Json j = atender(p);
    EXPECT_EQ(j["ok"], true) << j;
    EXPECT_EQ(j["status"], 200);
    auto recebidos = aparelho.pedidos();
    ASSERT_EQ(recebidos.size(), 2u);
    EXPECT_EQ(recebidos[1].metodo, "POST");
    EXPECT_EQ(recebidos[1].corpo, "{\"luz\":1}");
    EXPECT_EQ(recebidos[1].cabecalho("Content-Type"), "application/json");
    reiniciarASeguranca();
  }
  // A path past ASCII (or with a blank) goes percent-encoded, and the Digest
  // answer names the very bytes of the request line, so the right password counts.
  struct Caminho {
    std::string pedido, naLinha;
  };
  for (const auto& c :
       {Caminho{"/cgi-bin/é", "/cgi-bin/%C3%A9"},
        Caminho{"/cgi-bin/câmera 1.cgi?nome=sala é", "/cgi-bin/c%C3%A2mera%201.cgi?nome=sala%20%C3%A9"}}) {
    SCOPED_TRACE(c.pedido);
    AparelhoDeSegurancaFalso aparelho({.endereco = eu, .desafio = Desafio::digestComQop});
    ASSERT_TRUE(aparelho.ok());
    guardar(aparelho.porta(), "admin", "s3nha");
    Json j = atender(http(30, aparelho.porta(), c.pedido));
    EXPECT_EQ(j["ok"], true) << j;
    EXPECT_EQ(j["status"], 200) << j;
    EXPECT_EQ(j["corpo"], "alvo " + c.naLinha);
    reiniciarASeguranca();
  }
  // A wrong password is tried once; a 401 without a challenge not even that.
  for (bool semCabecalho : {false, true}) {
    AparelhoDeSegurancaFalso aparelho({.endereco = eu, .desafio = Desafio::digestComQop, .semCabecalho = semCabecalho});
    guardar(aparelho.porta(), "admin", "errada");
    Json j = atender(http(20, aparelho.porta(), "/cgi-bin/a.cgi"));
    EXPECT_EQ(j, (Json{{"id", 20},
                       {"ok", false},
                       {"status", 401},
                       {"ctipo", ""},
                       {"corpo", ""},
                       {"erro", "o aparelho " + eu + " recusou o usuário e a senha"}}));
    EXPECT_EQ(aparelho.pedidos().size(), semCabecalho ? 1u : 2u);
    reiniciarASeguranca();
  }
}

TEST_F(BancadaDaSeguranca, AnswersComeBackAsTheDeviceGaveThem) {
  AparelhoDeSegurancaFalso aparelho({.endereco = eu});
  guardar(aparelho.porta(), "", "x");
  const std::string jpeg("\xFF\xD8\xFF\xE0 imagem", 10);
  aparelho.rota("/cgi-bin/foto.cgi", teste::resposta(200, jpeg, "image/jpeg"));
  aparelho.rota("/cgi-bin/Foto.cgi", teste::resposta(200, "abc", "Image/JPEG"));
  aparelho.rota("/cgi-bin/torto.cgi", teste::resposta(200,
                                                      "a\xFF"
                                                      "b",
                                                      "text/plain"));
  aparelho.rota("/cgi-bin/vai.cgi", RespostaFalsa::redirecionar(302, "http://" + eu + ":1/cgi-bin/x"));
  aparelho.rota("/cgi-bin/grande.cgi", teste::resposta(200, std::string(5u << 20, 'g'), "text/plain"));
  auto r = atender({http(1, aparelho.porta(), "/cgi-bin/foto.cgi"), http(2, aparelho.porta(), "/cgi-bin/Foto.cgi"),
                    http(3, aparelho.porta(), "/cgi-bin/torto.cgi"), http(4, aparelho.porta(), "/cgi-bin/vai.cgi"),
                    http(5, aparelho.porta(), "/cgi-bin/grande.cgi")});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[1]["corpo_b64"], "/9j/4CBpbWFnZQ==");
  EXPECT_FALSE(r[1].contains("corpo"));
  EXPECT_EQ(r[2]["corpo"], "abc");
  EXPECT_EQ(r[3]["corpo"],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(r[4]["status"], 302);
  EXPECT_EQ(r[4]["ok"], true);
  EXPECT_EQ(r[4]["corpo"], "vá para http://" + eu + ":1/cgi-bin/x");
  EXPECT_EQ(r[5]["corpo"].get<std::string>().size(), 4u << 20);
  EXPECT_EQ(aparelho.pedidos().size(), 5u);
}

TEST_F(BancadaDaSeguranca, RefusedPathsTypesAndFieldsSendNothing) {
  AparelhoDeSegurancaFalso aparelho({.endereco = eu});
  guardar(aparelho.porta(), "admin", "s3nha");
  const int porta = aparelho.porta();
  std::vector<segPedido> pedidos;
  std::map<int64_t, std::string> esperado;
  auto caso = [&](segPedido p, std::string erro) {
    p.id = static_cast<int64_t>(pedidos.size()) + 1;
    esperado[p.id] = std::move(erro);
    pedidos.push_back(std::move(p));
  };
  for (std::string c :
       {"/cgi-bin", "/CGI-BIN/x", "/cgi-bin/../a", "/cgi-bin/%2e%2e/a", "/cgi-bin/.%2E/a", "/cgi-bin/a%2Fb",
        "/cgi-bin/a%5cb", "/cgi-bin/a\\b", "/cgi-bin/a%00", "/cgi-bin/a%0d%0aX: y", "/cgi-bin/a#b", "/cgi-bin/a\nb"})
    caso(http(0, porta, c), "caminho não aceito: " + c);
  caso(http(0, porta, "/cgi-bin/a", "put"), "método não aceito: PUT");
  auto tipo = http(0, porta, "/cgi-bin/a", "POST");
  tipo.corpo = "x";
  tipo.ctipo = "text/plain\r\nX-Injetado: 1";
  caso(tipo, "tipo de conteúdo não aceito");
  caso(http(0, porta + 1 > 65535 ? porta - 1 : porta + 1, "/cgi-bin/a"),
       "este servidor da farm ainda não tem a senha do aparelho " + eu);
  auto maiusculo = http(0, porta, "/cgi-bin/a");
  maiusculo.tipo = "HTTP";
  caso(maiusculo, "pedido de segurança que este programa não conhece: HTTP");
  auto login = http(0, porta, "");
  login.tipo = "senha";
  login.usuario = "admin\r\nX: y";
  login.senha = "nova";
  caso(login, "o usuário e a senha do aparelho não podem ter caracteres de controle");

  auto r = atender(pedidos);
  ASSERT_EQ(r.size(), pedidos.size());
  for (const auto& [id, erro] : esperado) {
    EXPECT_EQ(r[id]["ok"], false) << id;
    EXPECT_EQ(r[id]["erro"], erro) << id;
    if (r[id].contains("status")) {
      EXPECT_EQ(r[id]["status"], 0) << id;
    }
  }
  EXPECT_EQ(segLoginDe(eu, porta)->senha, "s3nha");
  EXPECT_TRUE(aparelho.pedidos().empty());
}

TEST_F(BancadaDaSeguranca, AnIdIsAnsweredOnce) {
  AparelhoDeSegurancaFalso aparelho({.endereco = eu});
  guardar(aparelho.porta(), "", "x");
  const auto p = http(42, aparelho.porta(), "/cgi-bin/a");
  auto r = atender(std::vector<segPedido>{p, p});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(aparelho.pedidos().size(), 1u);
  // Listed again by a later poll: the same answer, and the device is not asked again.
  EXPECT_EQ(atender(p), r[42]);
  EXPECT_EQ(aparelho.pedidos().size(), 1u);
  relogio.avancar(10min + 1s);
  EXPECT_EQ(atender(p)["ok"], true);
  EXPECT_EQ(aparelho.pedidos().size(), 2u);
}

TEST_F(BancadaDaSeguranca, Port443GoesOverTlsWithoutCheckingTheCertificate) {
  AparelhoDeSegurancaFalso aparelho(
      {.endereco = eu, .porta = 443, .certificado = pasta + "/camera.crt", .chave = pasta + "/camera.key"});
  ASSERT_TRUE(aparelho.ok());
  guardar(443, "", "x");
  Json j = atender(http(1, 443, "/cgi-bin/a"));
  EXPECT_EQ(j["status"], 200) << j;
  EXPECT_EQ(j["corpo"], "alvo /cgi-bin/a");
}

TEST_F(BancadaDaSeguranca, AlarmPanelExchanges) {
  usarLimitesDaCentralParaTeste({.conectar = 2000ms, .resposta = 300ms, .escritas = 5000ms});
  const std::string resposta0b4a = CentralDeAlarmeFalsa::quadro(0x0B, 0x4A, std::string("\x01\x02", 2));
  const std::string resposta401e = CentralDeAlarmeFalsa::quadro(0x40, 0x1E, "");
  const std::string grande = std::string("\x00\x00\x8F\xFF\x10\x01", 6);  // L = 4097
  struct Caso {
    const char* nome;
    std::string entrada;                        // the reply to the login
    std::map<std::string, std::string> depois;  // code in hex -> reply
    Json respostas;
    std::string erro;
    size_t quadros;  // frames the panel got, login and logout included
  };
  const Caso casos[] = {
      {"good frames",
       CentralDeAlarmeFalsa::entrada(0),
       {{"0b4a", resposta0b4a}, {"401e", resposta401e}},
       Json{hex(resposta0b4a), hex(resposta401e), hex(resposta401e)},
       "",
       5},
      {"a reply that never comes",
       CentralDeAlarmeFalsa::entrada(0),
       {{"0b4a", ""}, {"401e", resposta401e}},
       Json{"", hex(resposta401e), hex(resposta401e)},
       "",
       5},
      {"part of a frame, then silence",
       CentralDeAlarmeFalsa::entrada(0),
       {{"0b4a", resposta0b4a.substr(0, 7)}, {"401e", resposta401e}},
       nullptr,
       "a central parou de responder no meio de uma resposta",
       2},
      {"an oversized reply",
       CentralDeAlarmeFalsa::entrada(0),
       {{"0b4a", grande}},
       nullptr,
       "a central parou de responder no meio de uma resposta",
       2},
      {"an oversized login reply",
       grande,
       {},
       nullptr,
       "a central não respondeu à entrada: resposta estranha da central (tamanho 4097)",
       1},
      {"the password refused",
       CentralDeAlarmeFalsa::entrada(1),
       {},
       nullptr,
       "a central recusou a senha de acesso remoto",
       1},
      {"another refusal", CentralDeAlarmeFalsa::entrada(3), {}, nullptr, "a central recusou a entrada (código 3)", 1},
      {"something else", resposta401e, {}, nullptr, "resposta estranha da central à entrada: " + hex(resposta401e), 1},
  };
  for (const auto& c : casos) {
    CentralDeAlarmeFalsa central(eu, [&c](const std::string& q) -> std::optional<std::string> {
      const std::string codigo = hex(q.substr(6, 2));
      if (codigo == "f0f0") return c.entrada;
      auto it = c.depois.find(codigo);
      return it != c.depois.end() ? it->second : std::string();
    });
    ASSERT_TRUE(central.ok());
    guardar(central.porta(), "", "1234");
    segPedido p = http(7, central.porta(), "");
    p.tipo = "alarme";
    p.comandos = {{"0B4A", ""}, {"401e", "01"}, {"401e", ""}};
    Json j = atender(p);
    EXPECT_EQ(j["respostas"], c.respostas) << c.nome;
    EXPECT_EQ(j["ok"], c.erro.empty()) << c.nome;
    EXPECT_EQ(j.value("erro", ""), c.erro) << c.nome;
    // The fake records a frame on its own thread, after the program has sent it.
    teste::esperarQue([&] { return central.quadros().size() >= c.quadros; });
    auto quadros = central.quadros();
    ASSERT_EQ(quadros.size(), c.quadros) << c.nome;
    EXPECT_EQ(hex(quadros[0]), "00008fff000af0f0020a0a010203041093") << c.nome;
    if (c.quadros == 5) {
      EXPECT_EQ(hex(quadros[2]), "00008fff0003401e01d3");
      EXPECT_EQ(hex(quadros[4]), "00008fff0002f0f18c");
    }
    reiniciarASeguranca();
  }
}

TEST_F(BancadaDaSeguranca, AControllerAmongTheDevices) {
  teste::ControladorFalso controlador(
      {.endereco = eu, .porta = 8043, .certificado = pasta + "/camera.crt", .chave = pasta + "/camera.key"});
  teste::ControladorFalso outro(
      {.endereco = eu, .porta = 443, .certificado = pasta + "/camera.crt", .chave = pasta + "/camera.key"});
  ASSERT_TRUE(controlador.ok() && outro.ok());
  outro.responder("GET", "/api/info", RespostaFalsa::json(200, {{"errorCode", -1}, {"result", {{"omadacId", "x"}}}}));
  auto r = omadaNaRede(eu, {80, 8043, 443});
  ASSERT_TRUE(r);
  EXPECT_EQ(escreverJson(*r),
            "{\"url\":\"https://10.77.0.10:8043\",\"omadacId\":\"c0ffee0123\",\"controllerVer\":"
            "\"5.13.30\",\"apiVer\":\"3\",\"type\":1,\"configured\":true}");
  EXPECT_TRUE(outro.pedidos().empty());
  EXPECT_FALSE(omadaNaRede(eu, {443}));
  EXPECT_FALSE(omadaNaRede(eu, {80, 8080}));
}

}  // namespace
}  // namespace zarvelo
