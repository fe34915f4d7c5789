#include <gtest/gtest.h>

#include <memory>

#include "testing/ambiente.h"
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/onvif_falsa.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/onvif.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// Two cameras: "frente" answers on its RTSP port and turns (a fake ONVIF
// camera on its address); "fundo" has nothing listening on its address.
class ListasDeCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    esquecerGiros();
    noArDasCameras().esquecer();
    auto o = ouvirTcp(ipFrente_, 0);
    ASSERT_TRUE(o);
    rtsp_ = std::move(*o);
    onvif_ = std::make_unique<teste::OnvifFalsa>(ipFrente_, "admin", "senha-do-rtsp");
    ASSERT_TRUE(onvif_->ok());
    onvif_->posicoes({{"1", "Porta"}, {"2", ""}});

    CameraCfg frente;
    frente.chave = "frente";
    frente.nome = "Frente";
    frente.ip = ipFrente_;
    frente.porta = rtsp_.porta();
    frente.usuario = "admin";
    frente.senha = "senha-do-rtsp";
    frente.caminho = "stream2";
    frente.mac = "AA:BB:CC:00:11:22";
    frente.girar = 90;
    frente.senha_tapo = "senha-da-tapo";
    CameraCfg fundo;
    fundo.chave = "fundo";
    fundo.nome = "Fundo";
    fundo.ip = teste::loopbackProprio();
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.cameras = {frente, fundo}; }));
  }
  void TearDown() override {
    esquecerGiros();
    noArDasCameras().esquecer();
    onvif_.reset();
    reiniciarConfig();
  }
  static const Json& achar(const Json& lista, const std::string& chave) {
    for (const auto& o : lista)
      if (o.value("chave", "") == chave) return o;
    static const Json nada;
    return nada;
  }
  static void semSenhas(const Json& lista) {
    const std::string t = lista.dump();
    EXPECT_EQ(t.find("senha-do-rtsp"), std::string::npos) << t;
    EXPECT_EQ(t.find("senha-da-tapo"), std::string::npos) << t;
    EXPECT_FALSE(t.find("\"senha\"") != std::string::npos || t.find("\"senha_tapo\"") != std::string::npos) << t;
  }

  teste::Ambiente amb_;
  std::string ipFrente_ = teste::loopbackProprio();
  OuvinteTcp rtsp_;
  std::unique_ptr<teste::OnvifFalsa> onvif_;
};

TEST_F(ListasDeCameras, PortalListProbesEveryCamera) {
  Json lista = camerasParaOPortal();
  ASSERT_TRUE(lista.is_array());
  ASSERT_EQ(lista.size(), 2u);
  EXPECT_EQ(lista[0]["chave"], "frente");  // configuration order
  EXPECT_EQ(lista[1]["chave"], "fundo");
  EXPECT_EQ(lista[0], (Json{{"chave", "frente"},
                            {"nome", "Frente"},
                            {"ip", ipFrente_},
                            {"no_ar", true},
                            {"girar", 90},
                            {"rtc", true},
                            {"fala", true}}));  // not probed for turning yet: that starts now
  EXPECT_EQ(lista[1]["no_ar"], false);
  EXPECT_EQ(lista[1]["fala"], false);
  EXPECT_EQ(noArDasCameras().ler("frente"), true);
  EXPECT_EQ(noArDasCameras().ler("fundo"), false);
  semSenhas(lista);

  // The next sync carries what the background probe found; a camera off the air is not probed.
  ASSERT_TRUE(teste::esperarQue([] { return giroGuardado("frente").has_value(); }));
  lista = camerasParaOPortal();
  EXPECT_EQ(achar(lista, "frente")["ptz"],
            (Json{{"gira", true},
                  {"posicoes", Json::array({{{"t", "1"}, {"n", "Porta"}}, {{"t", "2"}, {"n", "Posição 2"}}})}}));
  EXPECT_FALSE(achar(lista, "fundo").contains("ptz"));
  EXPECT_FALSE(giroGuardado("fundo"));
  EXPECT_EQ(onvif_->contar("GetCapabilities"), 1u);

  // The RTSP port closes: off the air at the next sync.
  rtsp_.fechar();
  lista = camerasParaOPortal();
  EXPECT_EQ(achar(lista, "frente")["no_ar"], false);
  EXPECT_EQ(noArDasCameras().ler("frente"), false);
}

TEST_F(ListasDeCameras, ScreenListWithAndWithoutTheConfigureRight) {
  // Never synced (a station): nobody knows whether the cameras are on the air.
  for (bool pode : {false, true})
    for (const auto& o : camerasNaTela(pode)) EXPECT_FALSE(o.contains("no_ar"));

  (void)camerasParaOPortal();
  ASSERT_TRUE(teste::esperarQue([] { return giroGuardado("frente").has_value(); }));
  Json comum = camerasNaTela(false);
  ASSERT_EQ(comum.size(), 2u);
  EXPECT_EQ(comum[0],
            (Json{{"chave", "frente"},
                  {"nome", "Frente"},
                  {"tem_senha", true},
                  {"mac", "AA:BB:CC:00:11:22"},
                  {"girar", 90},
                  {"tem_senha_tapo", true},
                  {"no_ar", true},
                  {"ptz",
                   {{"gira", true},
                    {"posicoes", Json::array({{{"t", "1"}, {"n", "Porta"}}, {{"t", "2"}, {"n", "Posição 2"}}})}}}}));
  EXPECT_EQ(comum[1], (Json{{"chave", "fundo"},
                            {"nome", "Fundo"},
                            {"tem_senha", false},
                            {"mac", ""},
                            {"girar", 0},
                            {"tem_senha_tapo", false},
                            {"no_ar", false}}));
  semSenhas(comum);

  Json quemConfigura = camerasNaTela(true);
  EXPECT_EQ(quemConfigura[0]["ip"], ipFrente_);
  EXPECT_EQ(quemConfigura[0]["porta"], rtsp_.porta());
  EXPECT_EQ(quemConfigura[0]["usuario"], "admin");
  EXPECT_EQ(quemConfigura[0]["caminho"], "stream2");
  EXPECT_EQ(quemConfigura[1]["porta"], 0);     // as stored: 0 means 554
  EXPECT_EQ(quemConfigura[1]["caminho"], "");  // as stored: empty means stream1
  semSenhas(quemConfigura);
}

TEST_F(ListasDeCameras, CamerasThatDoNotTurnOrAreGone) {
  // A camera that turns but has no saved positions: null on the screen, [] for the portal.
  onvif_->posicoes({});
  ASSERT_TRUE(giroDe(true, copiaDaConfig().cameras[0]));
  EXPECT_EQ(achar(camerasNaTela(false), "frente")["ptz"], (Json{{"gira", true}, {"posicoes", nullptr}}));
  EXPECT_EQ(achar(camerasParaOPortal(), "frente")["ptz"], (Json{{"gira", true}, {"posicoes", Json::array()}}));

  // One that does not turn: the portal is told so, the screen shows nothing.
  esquecerGiros();
  onvif_->anunciar("PTZ", "");
  ASSERT_TRUE(giroDe(true, copiaDaConfig().cameras[0]));
  EXPECT_EQ(achar(camerasParaOPortal(), "frente")["ptz"], (Json{{"gira", false}, {"posicoes", Json::array()}}));
  EXPECT_FALSE(achar(camerasNaTela(true), "frente").contains("ptz"));

  // Deleted after a sync: in neither list, whatever the map still holds.
  EXPECT_TRUE(
      mudarConfig([](Config& c) { std::erase_if(c.cameras, [](const CameraCfg& k) { return k.chave == "fundo"; }); }));
  EXPECT_EQ(noArDasCameras().ler("fundo"), false);
  EXPECT_EQ(camerasParaOPortal().size(), 1u);
  EXPECT_EQ(camerasNaTela(true).size(), 1u);

  // None at all: an empty list for the portal, null for the screen.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.cameras.clear(); }));
  EXPECT_EQ(camerasParaOPortal(), Json::array());
  EXPECT_TRUE(camerasNaTela(true).is_null());
}

}  // namespace
}  // namespace zarvelo
