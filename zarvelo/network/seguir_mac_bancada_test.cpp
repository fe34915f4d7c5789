// The ARP wake-up, the MAC list and the associations inside the network bed
// (testing/bancada-de-rede.sh): the real ARP table of the prober's namespace,
// filled by the sweep of the bed's network. Anywhere else these tests are
// skipped, so that no sweep ever leaves this computer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "testing/ambiente.h"
#include "testing/processo.h"
#include "zarvelo/core/config.h"
#include "zarvelo/network/identificar.h"
#include "zarvelo/network/macs.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/seguir_mac.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/network/varredura.h"
#include "zarvelo/printers/nuvem_do_portal.h"

namespace zarvelo {
namespace {

const std::string rede = "10.77.0.";
const std::string macDaImpressora = "B8:27:EB:12:34:56";
const std::string macDaCamera = "04:03:12:AB:CD:EF";
const std::string macDoComputador = "02:00:00:00:00:40";

class BancadaDoMAC : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("ZARVELO_BANCADA");
    if (!p || !*p) GTEST_SKIP() << "runs only inside the test network (ctest -R bancada_de_rede, as root)";
    reiniciarConfig();
    guardarNuvemDoPortal({});
    usarFontesDoMACParaTeste({});
    esvaziarARP();
  }
  void TearDown() override {
    usarFontesDoMACParaTeste({});
    guardarNuvemDoPortal({});
    reiniciarConfig();
  }
  // The prober's own table, in its own namespace.
  static void esvaziarARP() {
    teste::Processo ip("ip", {"neigh", "flush", "all"}, {}, "");
    ASSERT_EQ(ip.esperar(std::chrono::seconds(5)), 0);
  }
  teste::Ambiente ambiente;
};

TEST_F(BancadaDoMAC, ODespertarEncheATabela) {
  EXPECT_TRUE(tabelaARP().empty());
  EXPECT_EQ(redesLocais(), std::vector<std::string>{"10.77.0.0"});
  acordarARP();
  auto arp = tabelaARP();
  EXPECT_EQ(arp[rede + "20"], macDaImpressora);
  EXPECT_EQ(arp[rede + "30"], macDaCamera);
  EXPECT_EQ(arp[rede + "40"], macDoComputador);
  EXPECT_EQ(arp[rede + "54"], "02:00:00:00:00:54");
  EXPECT_FALSE(arp.count(rede + "10"));
  EXPECT_FALSE(arp.count(rede + "60"));  // nobody there
}

TEST_F(BancadaDoMAC, ListaComOsAparelhosDaBancada) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    ImpressoraCfg p;
    p.chave = "p1";
    p.nome = "K1 Max";
    p.ip = rede + "20";
    p.mac = macDaImpressora;
    CameraCfg cam;
    cam.chave = "c1";
    cam.nome = "Câmera da porta";
    cam.ip = rede + "30";
    cam.mac = macDaCamera;
    c.impressoras = {p};
    c.cameras = {cam};
    c.rede_da_nuvem["nuvem-n1"] = {rede + "40", macDoComputador};
  }));
  DaNuvem n;
  n.chave = "n1";
  n.nome = "X1C da conta";
  guardarNuvemDoPortal({n});

  Json lista = macsNaRede();
  ASSERT_TRUE(lista.is_array());
  std::vector<std::string> ips;
  std::map<std::string, Json> porIp;
  for (const auto& v : lista) {
    ips.push_back(v["ip"]);
    porIp[v["ip"]] = v;
  }
  const std::vector<std::string> esperados = {rede + "1",  rede + "20", rede + "30", rede + "40",
                                              rede + "50", rede + "51", rede + "52", rede + "53",
                                              rede + "54", rede + "80", rede + "90"};
  EXPECT_EQ(ips, esperados);  // every device of the bed, in address order
  EXPECT_EQ(porIp[rede + "20"], (Json{{"ip", rede + "20"},
                                      {"mac", macDaImpressora},
                                      {"fabricante", fabricanteDoMAC(macDaImpressora)},
                                      {"usado_por", {"K1 Max"}}}));
  EXPECT_FALSE(porIp[rede + "20"]["fabricante"].get<std::string>().empty());
  EXPECT_EQ(porIp[rede + "30"]["usado_por"], Json::array({"Câmera da porta"}));
  EXPECT_EQ(porIp[rede + "40"]["usado_por"], Json::array({"X1C da conta"}));
  EXPECT_TRUE(porIp[rede + "50"]["usado_por"].is_null());
}

TEST_F(BancadaDoMAC, AssociacoesTomamOEnderecoDaTabela) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    ImpressoraCfg p;
    p.chave = "p1";
    p.nome = "K1 Max";
    p.ip = rede + "99";
    CameraCfg cam;
    cam.chave = "c1";
    cam.nome = "Câmera";
    cam.ip = rede + "98";
    c.impressoras = {p};
    c.cameras = {cam};
  }));
  DaNuvem n;
  n.chave = "n1";
  n.nome = "X1C da conta";
  guardarNuvemDoPortal({n});
  acordarARP();

  auto r = associarMAC("impressora", "p1", "b8-27-eb-12-34-56", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rede + "20");
  r = associarMAC("camera", "c1", "0403.12ab.cdef", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rede + "30");
  r = associarMAC("impressora", "nuvem-n1", "02:00:00:00:00:40", rede + "77");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, rede + "40");
  Config c = copiaDaConfig();
  EXPECT_EQ(c.impressoras[0].ip, rede + "20");
  EXPECT_EQ(c.impressoras[0].mac, macDaImpressora);
  EXPECT_EQ(c.cameras[0].ip, rede + "30");
  EXPECT_EQ(c.cameras[0].mac, macDaCamera);
  EXPECT_EQ(c.rede_da_nuvem["nuvem-n1"], (RedeRegistrada{rede + "40", macDoComputador}));

  auto e = associarMAC("impressora", "nuvem-n2", "02:00:00:00:00:40", rede + "77");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto, "não achei esse cadastro (atualize a tela)");
  EXPECT_FALSE(copiaDaConfig().rede_da_nuvem.count("nuvem-n2"));
}

}  // namespace
}  // namespace zarvelo
