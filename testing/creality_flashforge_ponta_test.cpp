// A Creality on its pushed WebSocket state and a Flashforge on its LAN-only
// HTTP API, each reached the way the portal's commands and images reach
// them: through the farm's one reading, one command and one image of a
// configured printer, with the real brands table. Each fake sits on an
// address of its own, so the printers' fixed ports stay as they are.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>

#include "testing/ambiente.h"
#include "testing/creality_falsa.h"
#include "testing/esperar.h"
#include "testing/flashforge_falsa.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/portal/comandos_do_portal.h"
#include "zarvelo/portal/imagens.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/creality.h"
#include "zarvelo/printers/flashforge.h"
#include "zarvelo/printers/imprimir.h"
#include "zarvelo/telas/api_da_farm.h"

namespace zarvelo {
namespace {

using teste::RespostaDaImpressora;

class PelaFarm : public ::testing::Test {
 protected:
  void SetUp() override { reiniciarConfig(); }
  void TearDown() override {
    sessoesCreality().esquecer();
    reiniciarConfig();
  }
  static void configurar(const ImpressoraCfg& i) {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = "servidor";
      c.impressoras = {i};
    }));
  }
  teste::Ambiente amb_;
};

TEST_F(PelaFarm, CrealityLidaComandadaAcesaEFotografada) {
  const std::string ip = teste::loopbackProprio();
  teste::CrealityFalsa ws(ip, 9999);
  teste::ImpressoraFalsa p80(16, ip, 80), p8080(16, ip, 8080);
  ASSERT_TRUE(ws.ok() && p80.ok() && p8080.ok());
  ws.aoConectar({R"({"model": "K1 Max", "state": 1, "nozzleTemp": 219.6, "targetNozzleTemp": 220})",
                 R"({"bedTemp0": 64.8, "printProgress": 10, "printLeftTime": 3000, "lightSw": 0,
                     "printFileName": "/usr/data/printer_data/gcodes/suporte.gcode"})"});
  p80.responder("GET", "/downloads/original/current_print_image.png",
                RespostaDaImpressora::texto(200, "\x89PNG\r\n\x1a\nsuporte", "image/png"));
  p8080.responder("GET", "/", RespostaDaImpressora::texto(200, teste::jpegFalso("creality"), "image/jpeg"));
  ImpressoraCfg i;
  i.chave = "creality1";
  i.marca = "creality";
  i.nome = "K1 Max da oficina";
  i.ip = ip;
  configurar(i);
  auto cfg = copiaDaConfig().impressoras.at(0);

  auto l = lerImpressora(cfg);
  ASSERT_EQ(l.sinal, "imprimindo") << l.erro;
  EXPECT_DOUBLE_EQ(l.bico, 219.6);
  ASSERT_TRUE(teste::esperarQue([&] { return lerImpressora(cfg).mesa == 64.8; }));
  l = lerImpressora(cfg);
  EXPECT_EQ(l.arquivo, "suporte.gcode");
  EXPECT_EQ(l.modelo, "K1 Max");
  EXPECT_EQ(l.luz, std::optional<bool>(false));
  EXPECT_EQ(l.restante_s, 3000);

  const std::string quem = "Ana pelo portal";
  // What the printer pushes back once it did what it was told.
  const std::vector<std::tuple<std::string, std::string, std::string>> passos = {
      {"pausar", R"({"method":"set","params":{"pause":1}})", R"({"state": 5})"},
      {"continuar", R"({"method":"set","params":{"pause":0}})", R"({"state": 1})"},
      {"luz_acende", R"({"method":"set","params":{"lightSw":1}})", R"({"lightSw": 1})"},
      {"luz_apaga", R"({"method":"set","params":{"lightSw":0}})", R"({"lightSw": 0})"},
      {"parar", R"({"method":"set","params":{"stop":1}})", R"({"state": 4})"}};
  for (const auto& [palavra, pedido, depois] : passos) {
    ASSERT_TRUE(comandarImpressora("creality1", palavra, quem)) << palavra;
    ASSERT_TRUE(ws.esperarRecebida([&](const std::string& m) { return m == pedido; })) << palavra;
    ASSERT_TRUE(ws.mandar(depois));
  }
  ASSERT_TRUE(teste::esperarQue([&] { return lerImpressora(cfg).etapa == "Impressão cancelada"; }));
  l = lerImpressora(cfg);
  EXPECT_EQ(l.sinal, "pronta");
  EXPECT_FALSE(l.tem_peca);
  EXPECT_EQ(l.restante_s, 0);
  EXPECT_EQ(ws.conexoes(), 1);

  auto peca = imagemDaImpressora("creality1", "peca");
  ASSERT_TRUE(peca) << peca.error().texto;
  EXPECT_EQ(peca->tipo, "image/png");
  auto foto = imagemDaImpressora("creality1", "camera");
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->bytes, teste::jpegFalso("creality"));
}

// NUL, ESC and other control bytes in what a printer says of itself (M115),
// of its state (M119) or of its file never reach a reading; a huge name is
// cut at the texts' cap.
TEST_F(PelaFarm, TextosDosAparelhosChegamLimpos) {
  usarM115DaFlashforge([](const std::string& ip) { return m115DaFlashforge(ip); });
  const std::string ip = teste::loopbackProprio();
  teste::Flashforge8899Falsa tcp(ip);
  ASSERT_TRUE(tcp.ok());
  using namespace std::string_literals;
  tcp.responder("~M115", "CMD M115 Received.\r\nMachine Type: Adventurer\x1b[2J 5M\0\x07\r\nok\r\n"s);
  tcp.responder("~M119",
                "CMD M119 Received.\r\nMachineStatus: BUILDING_FROM_SD\r\n"
                "CurrentFile: cai\0xa\x1b]0;oi\x07.gx\r\nok\r\n"s);
  tcp.responder("~M105", "CMD M105 Received.\r\nT0:210.5 /215.0 B:60/65\r\nok\r\n");
  tcp.responder("~M27", "CMD M27 Received.\r\nSD printing byte 50/200\r\nok\r\n");
  ImpressoraCfg ff;
  ff.chave = "ff1";
  ff.marca = "flashforge";
  ff.ip = ip;
  ff.porta = 1;  // no HTTP API: without a code the reading goes by 8899
  configurar(ff);
  auto l = lerImpressora(copiaDaConfig().impressoras.at(0));
  usarM115DaFlashforge(nullptr);
  EXPECT_EQ(l.sinal, "imprimindo") << l.erro;
  EXPECT_EQ(l.modelo, "Adventurer[2J 5M");
  EXPECT_EQ(l.arquivo, "caixa]0;oi.gx");

  const std::string cip = teste::loopbackProprio();
  teste::CrealityFalsa ws(cip, 9999);
  ASSERT_TRUE(ws.ok());
  ws.aoConectar(
      {Json{{"state", 1}, {"model", "K1\u001b[31m"}, {"printFileName", "/g/" + std::string(900'000, 'p')}}.dump()});
  ImpressoraCfg c;
  c.chave = "creality1";
  c.marca = "creality";
  c.ip = cip;
  configurar(c);
  l = lerImpressora(copiaDaConfig().impressoras.at(0));
  EXPECT_EQ(l.sinal, "imprimindo") << l.erro;
  EXPECT_EQ(l.modelo, "K1[31m");
  EXPECT_EQ(l.arquivo, std::string(maiorTextoDeFora, 'p'));
}

TEST_F(PelaFarm, FlashforgeLidaComandadaAcesaEFotografada) {
  const std::string ip = teste::loopbackProprio();
  teste::ImpressoraFalsa api(16, ip, 8898), camera(16, ip, 8080);
  ASSERT_TRUE(api.ok() && camera.ok());
  Json detalhe = {{"status", "printing"},
                  {"rightTemp", 219.6},
                  {"platTemp", 64.8},
                  {"printProgress", 0.1},
                  {"lightStatus", "close"},
                  {"printFileName", "suporte.gx"},
                  {"printFileThumbUrl", "http://" + ip + ":8898/thumb"}};
  std::mutex m;
  api.responder("POST", "/detail", [&](const teste::PedidoRecebido&) {
    std::lock_guard g(m);
    return RespostaDaImpressora::json(200, {{"code", 0}, {"message", "Success"}, {"detail", detalhe}});
  });
  api.responder("POST", "/control", [&](const teste::PedidoRecebido& p) {
    Json carga = p.json()["payload"];
    std::lock_guard g(m);
    if (carga["cmd"] == "lightControl_cmd") detalhe["lightStatus"] = carga["args"]["status"];
    const std::string acao = carga["args"].value("action", "");
    if (acao == "pause") detalhe["status"] = "paused";
    if (acao == "continue") detalhe["status"] = "printing";
    if (acao == "cancel") detalhe["status"] = "cancelled";
    return RespostaDaImpressora::json(200, {{"code", 0}, {"message", "Success"}});
  });
  api.responder("GET", "/thumb", RespostaDaImpressora::texto(200, "\x89PNG\r\n\x1a\nff", "image/png"));
  camera.responder("GET", "/", teste::Mjpeg{{teste::jpegFalso("flashforge")}}.resposta());
  ImpressoraCfg i;
  i.chave = "flashforge1";
  i.marca = "flashforge";
  i.nome = "AD5M";
  i.ip = ip;
  i.serie = "SNMOMC9900001";
  i.senha = "AB12CD34";
  configurar(i);
  auto cfg = copiaDaConfig().impressoras.at(0);

  auto l = lerImpressora(cfg);
  ASSERT_EQ(l.sinal, "imprimindo") << l.erro;
  EXPECT_DOUBLE_EQ(l.bico, 219.6);
  EXPECT_DOUBLE_EQ(l.progresso, 10);
  EXPECT_TRUE(l.tem_peca);
  const std::string quem = "Ana pelo portal";
  ASSERT_TRUE(comandarImpressora("flashforge1", "pausar", quem));
  EXPECT_EQ(lerImpressora(cfg).sinal, "pausada");
  ASSERT_TRUE(comandarImpressora("flashforge1", "continuar", quem));
  EXPECT_EQ(lerImpressora(cfg).sinal, "imprimindo");
  ASSERT_TRUE(comandarImpressora("flashforge1", "luz_acende", quem));
  EXPECT_EQ(lerImpressora(cfg).luz, std::optional<bool>(true));
  ASSERT_TRUE(comandarImpressora("flashforge1", "luz_apaga", quem));
  EXPECT_EQ(lerImpressora(cfg).luz, std::optional<bool>(false));

  auto peca = imagemDaImpressora("flashforge1", "peca");
  ASSERT_TRUE(peca) << peca.error().texto;
  EXPECT_EQ(peca->tipo, "image/png");
  auto foto = imagemDaImpressora("flashforge1", "camera");
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->bytes, teste::jpegFalso("flashforge"));

  ASSERT_TRUE(comandarImpressora("flashforge1", "parar", quem));
  l = lerImpressora(cfg);
  EXPECT_EQ(l.etapa, "Impressão cancelada");
  for (const auto& p : api.pedidos("POST", "/control")) EXPECT_EQ(p.json()["checkCode"], "ab12cd34");
}

// A sentence a connector made reaches the user as it is, on every road: the
// farm screen (its API's answers and the printer's reading), the portal's
// command answer and the portal's image upload.
class FrasesPelosCaminhos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    teste::parearNoFalso(portal_, "estacao-frases");
    mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) {
      m.comandarImpressora = comandarImpressora;
      m.imprimirDoPortal = imprimirDoPortal;
      m.imagemDaImpressora = imagemDaImpressora;
    });
    usarM115DaFlashforge([](const std::string&) { return FichaDaFlashforge{}; });
  }
  void TearDown() override {
    esperarAsImagens();
    reiniciarManipuladoresDoPortal();
    usarM115DaFlashforge(nullptr);
    agoraDasImpressoras().esquecer();
    sessoesCreality().esquecer();
  }
  static void configurar(const ImpressoraCfg& i) {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = "servidor";
      c.impressoras = {i};
    }));
  }
  // The farm API as the farm page calls it.
  static httplib::Response naTela(const std::string& acao, const std::string& corpo, const std::string& chave = "") {
    httplib::Request req;
    req.method = corpo.empty() ? "GET" : "POST";
    req.body = corpo;
    if (!corpo.empty()) req.set_header("X-Brontel-Tela", "1");
    if (!chave.empty()) req.params.emplace("chave", chave);
    httplib::Response res;
    apiDaFarm(req, res, acao, std::nullopt, false);
    return res;
  }
  // X-Erro of the last upload, as the portal reads the query component back.
  std::string erroDaImagem(size_t antes) {
    EXPECT_TRUE(teste::esperarQue([&] { return portal_.pedidos("POST", "/farm-api/imagem").size() > antes; }));
    auto e = portal_.pedidos("POST", "/farm-api/imagem");
    if (e.size() <= antes) return "";
    std::string v = e.back().cabecalho("X-Erro");
    std::replace(v.begin(), v.end(), '+', ' ');
    return v;
  }

  teste::Ambiente amb_;
  teste::PortalFalso portal_;
  teste::NoPortalFalso no_{portal_};
};

TEST_F(FrasesPelosCaminhos, CadaSentencaChegaComoFoiFeita) {
  const std::string semResposta8899 = "a Flashforge não respondeu na porta 8899";
  const std::string semConfirmacao = "a Flashforge não confirmou o comando pela porta 8899";
  const std::string recusou = "recusou a conexão (porta errada ou o serviço da impressora desligado)";
  const std::string semFoto =
      "esta Creality não entrega foto da câmera (K2 Plus e Hi só por WebRTC): cadastre uma câmera IP nela";
  teste::RespostaFalsa arquivo;
  arquivo.corpo = "G28\n";
  arquivo.tipo = "text/plain";
  portal_.responder("GET", "/f/peca.gcode", arquivo);

  enum class Caminho { leitura, comando, imagem, imprimir };
  struct Caso {
    std::string nome;
    std::string marca;
    // Sets the printer's peers up on its own address; what it returns lives as long as the case.
    std::function<std::shared_ptr<void>(const std::string& ip)> bancada;
    Caminho caminho;
    std::string palavra;  // the command word, or the image kind
    std::string esperado;
  };
  auto ff = [](teste::Flashforge8899Falsa::Jeito j) {
    return [j](const std::string& ip) -> std::shared_ptr<void> {
      auto f = std::make_shared<teste::Flashforge8899Falsa>(ip);
      f->jeito(j);
      return f;
    };
  };
  auto nada = [](const std::string&) { return std::shared_ptr<void>(); };
  using J = teste::Flashforge8899Falsa::Jeito;
  const std::vector<Caso> casos = {
      {"comando sem ok na 8899", "flashforge", ff(J::parcial), Caminho::comando, "pausar", semConfirmacao},
      {"luz sem ok na 8899", "flashforge", ff(J::parcial), Caminho::comando, "luz_acende", semConfirmacao},
      {"8899 fechada no comando", "flashforge", nada, Caminho::comando, "parar", semResposta8899},
      {"8899 que fecha logo no comando", "flashforge", ff(J::fechaLogo), Caminho::comando, "pausar", semResposta8899},
      {"8899 fechada na leitura", "flashforge", nada, Caminho::leitura, "", semResposta8899},
      {"8899 que fecha logo na leitura", "flashforge", ff(J::fechaLogo), Caminho::leitura, "", semResposta8899},
      {"Creality sem 8080", "creality", nada, Caminho::imagem, "camera", semFoto},
      {"Creality sem 80", "creality", nada, Caminho::imagem, "peca",
       "a impressora não mostrou a imagem da peça (" + recusou + ")"},
      {"Creality sem 80 para o arquivo", "creality", nada, Caminho::imprimir, "imprimir",
       "a Creality não recebeu o arquivo (" + recusou + ")"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const std::string ip = teste::loopbackProprio();
    auto pares = c.bancada(ip);
    ImpressoraCfg i;
    i.chave = "imp-" + c.marca;
    i.marca = c.marca;
    i.nome = "Da oficina";
    i.ip = ip;
    configurar(i);
    agoraDasImpressoras().comTrava([&](auto& m) {
      m[i.chave].leitura.sinal = "pronta";
      return 0;
    });
    comandoDoPortal pedido;
    pedido.id = 7;
    pedido.chave = i.chave;
    pedido.cmd = c.palavra;
    pedido.quem = "Ana";
    switch (c.caminho) {
      case Caminho::leitura: {
        EXPECT_EQ(lerImpressora(copiaDaConfig().impressoras.at(0)).erro, c.esperado);
        auto testada = naTela("testar", Json{{"Imp", {{"marca", c.marca}, {"ip", ip}}}}.dump());
        EXPECT_EQ(analisarJson(testada.body).value_or(Json())["erro"], c.esperado) << testada.body;
        break;
      }
      case Caminho::comando: {
        auto r = naTela("comando", Json{{"Chave", i.chave}, {"Cmd", c.palavra}}.dump());
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, c.esperado + "\n");
        auto noPortal = executarComando(pedido);
        EXPECT_FALSE(noPortal.ok);
        EXPECT_EQ(noPortal.texto, c.esperado);
        break;
      }
      case Caminho::imagem: {
        auto r = naTela(c.palavra, "", i.chave);
        EXPECT_EQ(r.status, 502);
        EXPECT_EQ(r.body, c.esperado + "\n");
        const size_t antes = portal_.pedidos("POST", "/farm-api/imagem").size();
        mandarImagemAoPortal(i.chave, c.palavra, false);
        EXPECT_EQ(erroDaImagem(antes), c.esperado);
        break;
      }
      case Caminho::imprimir: {
        arquivoDoPortal a;
        a.url = "/f/peca.gcode";
        a.nome = "peca.gcode";
        pedido.arquivo = a;
        auto noPortal = executarComando(pedido);
        EXPECT_FALSE(noPortal.ok);
        EXPECT_EQ(noPortal.texto, c.esperado);
        break;
      }
    }
  }
}

// The screen's test of a printer not yet saved reads it as the farm does: a
// Flashforge whose /detail is hostile in shape gets the reading's sentence
// back in the answer, and the good printer beside it reads on.
TEST_F(FrasesPelosCaminhos, TesteDaTelaComDetalheHostil) {
  const std::string ipBoa = teste::loopbackProprio(), ipMa = teste::loopbackProprio();
  teste::ImpressoraFalsa boa(4, ipBoa, 8898), ma(4, ipMa, 8898);
  ASSERT_TRUE(boa.ok() && ma.ok());
  boa.responder(
      "POST", "/detail",
      RespostaDaImpressora::json(200, {{"code", 0}, {"detail", {{"status", "printing"}, {"rightTemp", 215}}}}));
  struct Caso {
    const char* nome;
    RespostaDaImpressora resposta;
  };
  const Caso casos[] = {
      {"detail aninhado 100.000 vezes", RespostaDaImpressora::fundo(R"({"code":0,"detail":)", "detail", 100'000, "}")},
      {"[ sem fim e sem tamanho", RespostaDaImpressora::colchetesSemFim()},
  };
  auto testar = [&](const std::string& ip) {
    const auto r = naTela(
        "testar",
        Json{{"Imp", {{"marca", "flashforge"}, {"ip", ip}, {"serie", "SNMOMC9900001"}, {"senha", "AB12CD34"}}}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return analisarJson(r.body).value_or(Json());
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ma.responder("POST", "/detail", c.resposta);
    const Json lida = testar(ipMa);
    EXPECT_TRUE(comecaCom(lida.value("erro", ""), "JSON inválido perto do byte ")) << lida.dump();
    const Json boaLida = testar(ipBoa);
    EXPECT_EQ(boaLida.value("erro", "?"), "") << boaLida.dump();
    EXPECT_EQ(boaLida.value("bico", 0.0), 215);
  }
}

}  // namespace
}  // namespace zarvelo
