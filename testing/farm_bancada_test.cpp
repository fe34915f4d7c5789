// Inside the network bed (testing/bancada-de-rede.sh): a Klipper printer and a
// camera of the farm change address; the farm's polling sees the printer go
// off-line, the camera probe sees the camera gone, the MAC following wakes the
// ARP table, finds both at their new addresses and moves them, and the farm
// reads the printer again there. Skipped anywhere else.

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/ambiente.h"
#include "testing/processo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/network/seguir_mac.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/printers/agora.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// Moves a bed device's only address within its own namespace.
void mudarEndereco(const std::string& ns, const std::string& de, const std::string& para) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-n", ns, "addr", "del", de + "/24", "dev", "eth0"},
        std::vector<std::string>{"-n", ns, "addr", "add", para + "/24", "dev", "eth0"},
        std::vector<std::string>{"-n", ns, "route", "replace", "default", "via", "10.77.0.1"}}) {
    teste::Processo ip("ip", args, {}, "");
    ASSERT_EQ(ip.esperar(5s), 0) << args[3];
  }
}

TEST(BancadaDaFarm, ImpressoraECameraQueMudamDeEnderecoContinuamNaFarm) {
  const char* bancada = std::getenv("ZARVELO_BANCADA");
  const char* nsImpressora = std::getenv("ZARVELO_BANCADA_IMPRESSORA_MOVEL");
  const char* nsCamera = std::getenv("ZARVELO_BANCADA_CAMERA_MOVEL");
  if (!bancada || !*bancada || !nsImpressora || !nsCamera)
    GTEST_SKIP() << "runs only inside the test network (ctest -R bancada_da_farm, as root)";
  teste::Ambiente ambiente;
  reiniciarConfig();
  limparDiario();
  agoraDasImpressoras().esquecer();
  noArDasCameras().esquecer();
  usarFontesDoMACParaTeste({});
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.papel = "servidor";
    ImpressoraCfg p;
    p.chave = "k1";
    p.marca = "klipper";
    p.nome = "K1 que muda";
    p.ip = "10.77.0.80";
    p.porta = 7125;
    p.mac = "02:00:00:00:00:80";
    CameraCfg cam;
    cam.chave = "c1";
    cam.nome = "Câmera que muda";
    cam.ip = "10.77.0.90";
    cam.mac = "02:00:00:00:00:90";
    c.impressoras = {p};
    c.cameras = {cam};
  }));
  bancoLocal banco(ambiente.dados() + "/farm.db");
  LacoDaFarm laco(banco, agoraDasImpressoras(), {});
  auto sondarCamera = [] {
    const CameraCfg cam = copiaDaConfig().cameras.at(0);
    noArDasCameras().anotar(cam.chave, cameraNoAr(cam));
    return *noArDasCameras().ler(cam.chave);
  };
  auto falhas = [] { return agoraDasImpressoras().de("k1").value_or(agoraDaImpressora{}).falhas; };

  laco.ciclo();
  ASSERT_TRUE(agoraDasImpressoras().de("k1"));
  EXPECT_EQ(agoraDasImpressoras().de("k1")->leitura.sinal, "pronta");
  EXPECT_TRUE(sondarCamera());
  std::optional<Monotono::time_point> ultimo;
  cicloDoMAC(ultimo);
  EXPECT_FALSE(ultimo);  // nobody lost: no sweep

  mudarEndereco(nsImpressora, "10.77.0.80", "10.77.0.81");
  mudarEndereco(nsCamera, "10.77.0.90", "10.77.0.91");
  // Off-line readings, each beside a camera probe as the farm sync makes them;
  // before the third reading the printer is not lost yet.
  for (int i = 1; i <= 3; ++i) {
    laco.ciclo();
    EXPECT_EQ(falhas(), i);
    EXPECT_FALSE(sondarCamera());
    if (i < 3) {
      noArDasCameras().esquecer();  // the printer alone decides here
      EXPECT_FALSE(algumPerdido(tabelaARP(), copiaDaConfig()));
    }
  }
  noArDasCameras().anotar("c1", false);

  cicloDoMAC(ultimo);
  EXPECT_TRUE(ultimo);
  Config c = copiaDaConfig();
  EXPECT_EQ(c.impressoras[0].ip, "10.77.0.81");
  EXPECT_EQ(c.cameras[0].ip, "10.77.0.91");
  std::string diario;
  for (const auto& l : linhasDoDiario()) diario += l + "\n";
  EXPECT_NE(diario.find("A impressora K1 que muda mudou de IP (10.77.0.80 → 10.77.0.81): achada pelo MAC "
                        "02:00:00:00:00:80."),
            std::string::npos)
      << diario;
  EXPECT_NE(diario.find("A câmera Câmera que muda mudou de IP (10.77.0.90 → 10.77.0.91): achada pelo MAC "
                        "02:00:00:00:00:90."),
            std::string::npos)
      << diario;

  // The farm goes on with the printer at its new address.
  laco.ciclo();
  EXPECT_EQ(falhas(), 0);
  EXPECT_EQ(agoraDasImpressoras().de("k1")->leitura.sinal, "pronta");
  EXPECT_TRUE(sondarCamera());

  mudarEndereco(nsImpressora, "10.77.0.81", "10.77.0.80");
  mudarEndereco(nsCamera, "10.77.0.91", "10.77.0.90");
  agoraDasImpressoras().esquecer();
  noArDasCameras().esquecer();
  reiniciarConfig();
}

}  // namespace
}  // namespace zarvelo
