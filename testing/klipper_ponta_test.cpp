// A Klipper printer behind a fake Moonraker, reached the way the portal's
// commands and images reach it: through the farm's one reading, one command
// and one image of a configured printer, with the real brands table.

#include <gtest/gtest.h>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "testing/moonraker_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/klipper.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {
namespace {

using teste::MoonrakerFalso;
using teste::RespostaDaImpressora;

class KlipperPelaFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    klipper::esquecerTudo();
    // The camera's fixed ports become the fake camera's.
    klipper::trocarPortasDaCamera(std::vector<int>{camera_.porta()});
    moonraker_.objeto("print_stats", {{"state", "printing"},
                                      {"filename", "pecas/suporte.gcode"},
                                      {"print_duration", 300.0},
                                      {"info", {{"current_layer", 3}, {"total_layer", 90}}}});
    moonraker_.objeto("virtual_sdcard", {{"progress", 0.1}});
    moonraker_.objeto("extruder", {{"temperature", 219.6}, {"target", 220}});
    moonraker_.objeto("heater_bed", {{"temperature", 64.8}, {"target", 65}});
    moonraker_.objeto("webhooks", {{"state", "ready"}});
    moonraker_.objeto("led chamber_light", {{"color_data", {{0, 0, 0, 0}}}});
    moonraker_.metadados("pecas/suporte.gcode",
                         {{"estimated_time", 3300.0},
                          {"thumbnails",
                           {{{"width", 32}, {"relative_path", ".thumbs/suporte-32x32.png"}},
                            {{"width", 300}, {"relative_path", ".thumbs/suporte-300x300.png"}}}}});
    moonraker_.arquivo("pecas/.thumbs/suporte-300x300.png", std::string("\x89PNG\r\n\x1a\n300", 11));
    moonraker_.webcams(Json::array({{{"name", "Câmera"},
                                     {"enabled", true},
                                     {"snapshot_url", "/webcam/?action=snapshot"},
                                     {"stream_url", "/webcam/?action=stream"}}}));
    camera_.responder("GET", "/webcam/", RespostaDaImpressora::texto(200, teste::jpegFalso("klipper"), "image/jpeg"));
    ImpressoraCfg i;
    i.chave = "klipper1";
    i.marca = "klipper";
    i.nome = "Voron da oficina";
    i.ip = moonraker_.ip();
    i.porta = moonraker_.porta();
    i.senha = "chave-da-api";
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = "servidor";
      c.impressoras = {i};
    }));
  }
  void TearDown() override {
    klipper::trocarPortasDaCamera(std::nullopt);
    klipper::esquecerTudo();
    reiniciarConfig();
  }

  teste::Ambiente amb_;
  MoonrakerFalso moonraker_{"chave-da-api"};
  teste::ImpressoraFalsa camera_;
};

// A Klipper that names its file with 3 MB: each sample the farm stores (and
// so what it posts) carries the name cut short, not 3 MB.
TEST_F(KlipperPelaFarm, NomeDeArquivoEnormeNaoVaiInteiroParaOBanco) {
  moonraker_.objeto(
      "print_stats",
      {{"state", "printing"}, {"filename", std::string(3'000'000, 'n') + "\x1b[2J.gcode"}, {"print_duration", 300.0}});
  bancoLocal banco(amb_.dados() + "/farm.db");
  AgoraDasImpressoras estado;
  {
    LacoDaFarm laco(banco, estado, [](auto&&...) {});
    laco.ciclo();
  }
  std::vector<std::string> amostras;
  ASSERT_TRUE(banco.usar([&](Conexao& c) {
    return c.consultar("SELECT leitura FROM amostras", {}, [&](const Linha& l) { amostras.push_back(l.texto(0)); });
  }));
  ASSERT_EQ(amostras.size(), 1u);
  EXPECT_LT(amostras[0].size(), 2 * maiorTextoDeFora) << "the sample holds the name cut short";
  LeituraDaImpressora lida;
  ASSERT_TRUE(lerDeTexto(amostras[0], lida));
  EXPECT_EQ(lida.sinal, "imprimindo");
  EXPECT_EQ(lida.arquivo, std::string(maiorTextoDeFora, 'n'));
}

TEST_F(KlipperPelaFarm, LidaComandadaAcesaEFotografada) {
  auto cfg = copiaDaConfig().impressoras.at(0);
  auto l = lerImpressora(cfg);
  EXPECT_EQ(l.sinal, "imprimindo") << l.erro;
  EXPECT_DOUBLE_EQ(l.bico, 219.6);
  EXPECT_DOUBLE_EQ(l.progresso, 10);
  EXPECT_EQ(l.restante_s, 3000);
  EXPECT_EQ(l.luz, std::optional<bool>(false));
  EXPECT_TRUE(l.tem_peca);

  const std::string quem = "Ana pelo portal";
  ASSERT_TRUE(comandarImpressora("klipper1", "pausar", quem));
  EXPECT_EQ(lerImpressora(cfg).sinal, "pausada");
  ASSERT_TRUE(comandarImpressora("klipper1", "continuar", quem));
  EXPECT_EQ(lerImpressora(cfg).sinal, "imprimindo");
  ASSERT_TRUE(comandarImpressora("klipper1", "luz_acende", quem));
  EXPECT_EQ(lerImpressora(cfg).luz, std::optional<bool>(true));
  ASSERT_TRUE(comandarImpressora("klipper1", "luz_apaga", quem));
  EXPECT_EQ(lerImpressora(cfg).luz, std::optional<bool>(false));
  EXPECT_EQ(moonraker_.scripts(), (std::vector<std::string>{"SET_LED LED=chamber_light RED=1 GREEN=1 BLUE=1 WHITE=1",
                                                            "SET_LED LED=chamber_light RED=0 GREEN=0 BLUE=0 WHITE=0"}));

  auto peca = imagemDaImpressora("klipper1", "peca");
  ASSERT_TRUE(peca) << peca.error().texto;
  EXPECT_EQ(peca->bytes, std::string("\x89PNG\r\n\x1a\n300", 11));
  EXPECT_EQ(peca->tipo, "image/png");
  auto foto = imagemDaImpressora("klipper1", "camera");
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->bytes, teste::jpegFalso("klipper"));
  EXPECT_EQ(foto->tipo, "image/jpeg");
  EXPECT_EQ(moonraker_.aberturasDoWs().size(), 1u);  // the camera was woken first

  ASSERT_TRUE(comandarImpressora("klipper1", "parar", quem));
  l = lerImpressora(cfg);
  EXPECT_EQ(l.sinal, "pronta");
  EXPECT_FALSE(l.tem_peca);
  for (const auto& p : moonraker_.http().pedidos()) EXPECT_EQ(p.cabecalho("X-Api-Key"), "chave-da-api") << p.alvo;
  for (const auto& p : camera_.pedidos()) EXPECT_FALSE(p.temCabecalho("X-Api-Key"));
}

}  // namespace
}  // namespace zarvelo
