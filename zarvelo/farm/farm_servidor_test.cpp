// A farm server end to end inside one process: the configuration names one
// OctoPrint printer on a loopback fake, the polling loop reads it into the live
// state and the store, and the portal's command table and image hook reach it
// through the real brands table.
#include <gtest/gtest.h>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/farm/telemetria.h"
#include "zarvelo/farm/vigia.h"
#include "zarvelo/portal/comandos_do_portal.h"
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
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = "servidor";
      ImpressoraCfg i;
      i.chave = "aa'bb";  // a quote in the key reaches SQL bound, never as text
      i.marca = "octoprint";
      i.nome = "Ender";
      i.ip = octo_.ip();
      i.porta = octo_.porta();
      i.senha = "chave-da-api";
      c.impressoras = {i};
    }));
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

// The printer's temperatures become a block, an alert with its photo and a
// print with its summary on the fake portal; the portal's curve request is
// answered from the rows the watch wrote.
TEST_F(FarmServidor, TemperaturasViramTelemetriaECurvas) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  Config antes = copiaDaConfig();
  teste::PortalFalso portal;
  teste::NoPortalFalso no(portal);
  EXPECT_TRUE(mudarConfig([&](Config& c) { c = antes; }));
  teste::parearNoFalso(portal, "estacao-1");
  Pixels quadro{1280, 720, std::vector<uint8_t>(1280 * 720 * 3, 90)};
  octo_.foto(codificarJPEG(quadro, 90).value());
  octo_.impressora(
      {{"temperature",
        {{"tool0", {{"actual", 210.0}, {"target", 210.0}}}, {"bed", {{"actual", 60.0}, {"target", 60.0}}}}}});

  Despertador acordar;
  {
    Vigia vigia(banco_, acordar, fotoPequenaDaCamera);
    Curvas curvas(banco_);
    mudarManipuladoresDoPortal([&](ManipuladoresDoPortal& m) {
      m.mandarCurvaAoPortal = [&](const std::string& c, int64_t d, int64_t a) { curvas.pedir(c, d, a); };
    });
    {
      LacoDaFarm laco(
          banco_, agoraDasImpressoras(),
          [&](const std::string& chave, Parede::time_point t, const std::string& anterior, const LeituraDaImpressora& l,
              std::optional<int64_t> fechada) { vigia.vigiar(chave, t, anterior, l, fechada); });
      for (int i = 0; i < 4; i++) {
        laco.ciclo();
        relogio.avancar(5s);
      }
      octo_.trabalho({{"state", "Error"}, {"error", "termistor"}, {"job", {{"file", {{"name", "a.gcode"}}}}}});
      laco.ciclo();
    }
    ASSERT_TRUE(relogio.esperarOciosos(1));  // the end-of-print photo waits its 3 s
    relogio.avancar(3s);
    vigia.esperarFotos();
    EXPECT_TRUE(acordar.tentar());
    relogio.avancar(300s);
    vigia.fecharBlocosParados();

    auto r = enviarTelemetria(banco_);
    ASSERT_TRUE(r) << r.error().texto;
    auto lotes = portal.pedidos("POST", "/farm-api/telemetria");
    ASSERT_EQ(lotes.size(), 1u);
    Json t = lotes[0].json();
    ASSERT_EQ(t["blocos"].size(), 1u);
    EXPECT_EQ(t["blocos"][0]["chave"], "aa'bb");
    EXPECT_EQ(t["blocos"][0]["dados"]["sinais"], Json::parse(R"({"erro":5.0,"imprimindo":15.0})"));
    EXPECT_EQ(t["blocos"][0]["dados"]["bico"]["n"], 5);
    ASSERT_EQ(t["alertas"].size(), 1u);
    EXPECT_EQ(t["alertas"][0]["texto"], "A impressora parou com erro: termistor");
    ASSERT_EQ(t["impressoes"].size(), 1u);
    const Json& i = t["impressoes"][0];
    EXPECT_EQ(i["resultado"], "erro");
    EXPECT_EQ(i["versao"], 3);
    EXPECT_EQ(i["dados"]["leituras"], 2);  // rows at 0 and 10 s while printing
    EXPECT_EQ(i["dados"]["bico"]["media"], 210.0);
    for (std::string foto : {t["alertas"][0]["foto"].get<std::string>(), i["foto"].get<std::string>()}) {
      std::vector<uint8_t> jpeg;
      ASSERT_TRUE(deBase64(foto, jpeg));
      auto p = decodificarJPEG(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
      ASSERT_TRUE(p);
      EXPECT_EQ(p->largura, 640);
      EXPECT_EQ(p->altura, 360);
    }

    // The portal asks for the last hour of the printer.
    int64_t ate = std::chrono::floor<std::chrono::seconds>(agora()).time_since_epoch().count();
    RespostaDosComandos pedido;
    ASSERT_TRUE(lerRespostaDosComandos(
        escreverJson(Json{{"curvas", {{{"chave", "aa'bb"}, {"desde", ate - 3600}, {"ate", ate}}}}}), pedido));
    RitmoDosComandos ritmo;
    (void)repartirTrabalho(pedido, ritmo);
    curvas.esperar();
    auto curva = portal.pedidos("POST", "/farm-api/curva");
    ASSERT_EQ(curva.size(), 1u);
    EXPECT_EQ(curva[0].json()["pontos"].size(), 3u);  // rows at 0, 10 and 20 s
    EXPECT_EQ(curva[0].json()["pontos"][0][1], 210.0);
  }
}

}  // namespace
}  // namespace zarvelo
