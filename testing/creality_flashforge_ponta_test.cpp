// A Creality on its pushed WebSocket state and a Flashforge on its LAN-only
// HTTP API, each reached the way the portal's commands and images reach
// them: through the farm's one reading, one command and one image of a
// configured printer, with the real brands table. Each fake sits on an
// address of its own, so the printers' fixed ports stay as they are.

#include <gtest/gtest.h>

#include "testing/ambiente.h"
#include "testing/creality_falsa.h"
#include "testing/esperar.h"
#include "testing/impressora_falsa.h"
#include "zarvelo/core/config.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/printers/creality.h"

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
    mudarConfig([&](Config& c) {
      c.papel = "servidor";
      c.impressoras = {i};
    });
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

}  // namespace
}  // namespace zarvelo
