// A farm server end to end inside one process: the configuration names one
// OctoPrint printer on a loopback fake, the polling loop reads it into the live
// state and the store, and the portal's command table and image hook reach it
// through the real brands table.
#include <gtest/gtest.h>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "zarvelo/core/comandos_do_portal.h"
#include "zarvelo/core/config.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/store/conexao.h"

namespace zarvelo {
namespace {

using teste::OctoPrintFalso;

class FarmServidor : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    reiniciarManipuladoresDoPortal();
    agoraDasImpressoras().esquecer();
    octo_.trabalho(
        {{"state", "Printing"}, {"progress", {{"completion", 30}}}, {"job", {{"file", {{"name", "a.gcode"}}}}}});
    octo_.impressora({{"temperature", {{"tool0", {{"actual", 210.0}, {"target", 210.0}}}}}});
    octo_.foto(teste::jpegFalso("peça"));
    mudarConfig([&](Config& c) {
      c.papel = "servidor";
      ImpressoraCfg i;
      i.chave = "aa'bb";  // a quote in the key reaches SQL bound, never as text
      i.marca = "octoprint";
      i.nome = "Ender";
      i.ip = octo_.ip();
      i.porta = octo_.porta();
      i.senha = "chave-da-api";
      c.impressoras = {i};
    });
    // The same entries start-up puts in the portal's table.
    mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) {
      m.comandarImpressora = comandarImpressora;
      m.imagemDaImpressora = imagemDaImpressora;
    });
  }
  void TearDown() override {
    reiniciarManipuladoresDoPortal();
    agoraDasImpressoras().esquecer();
    reiniciarConfig();
  }
  int64_t contar(const std::string& tabela) {
    int64_t n = 0;
    (void)banco_.usar([&](Conexao& c) {
      return c.consultar("SELECT count(*) FROM " + tabela, {}, [&](const Linha& l) { n = l.inteiro(0); });
    });
    return n;
  }

  teste::Ambiente amb_;
  OctoPrintFalso octo_{"chave-da-api"};
  bancoLocal banco_{amb_.dados() + "/farm.db"};
};

TEST_F(FarmServidor, LeComandaEMostraAImpressoraPeloPortal) {
  {
    LacoDaFarm laco(banco_, agoraDasImpressoras(), {});
    laco.ciclo();
  }
  auto agora = agoraDasImpressoras().de("aa'bb");
  ASSERT_TRUE(agora);
  EXPECT_EQ(agora->leitura.sinal, "imprimindo") << agora->leitura.erro;
  EXPECT_EQ(agora->falhas, 0);
  EXPECT_EQ(contar("amostras"), 1);

  // A portal command goes through the poll's dispatch to the fake.
  comandoDoPortal c;
  c.id = 7;
  c.chave = "aa'bb";
  c.cmd = "pausar";
  c.quem = "Ana";
  ResultadoDoComando r = executarComando(c);
  EXPECT_TRUE(r.ok) << r.texto;
  auto posts = octo_.http().pedidos("POST", "/api/job");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].corpo, R"({"command":"pause","action":"pause"})");

  // Light words are refused for this brand before any request.
  c.cmd = "luz_acende";
  r = executarComando(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.texto, "a luz desta marca ainda não se controla pelo programa");
  EXPECT_EQ(octo_.http().pedidos("POST", "/api/job").size(), 1u);

  // The image sender's hook reaches the printer's webcam.
  auto foto = manipuladoresDoPortal()->imagemDaImpressora("aa'bb", "camera");
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->bytes, teste::jpegFalso("peça"));
  EXPECT_EQ(foto->tipo, "image/jpeg");

  auto semImpressora = manipuladoresDoPortal()->imagemDaImpressora("outra", "camera");
  ASSERT_FALSE(semImpressora);
  EXPECT_EQ(semImpressora.error().texto, "impressora não encontrada");
}

}  // namespace
}  // namespace zarvelo
