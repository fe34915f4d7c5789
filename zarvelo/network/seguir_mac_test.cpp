// Following devices by MAC on a given ARP view: moves, learning, the cameras
// that held a printer's MAC, the cloud records, the Bambu split, the wake-up
// sweep's targets and pace, and the manual association. The network is
// always the test's own: the ARP view, the networks and the sender are fakes,
// so nothing leaves this computer.

#include "zarvelo/network/seguir_mac.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "testing/ambiente.h"
#include "testing/relogio_falso.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/network/macs.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/nuvem_do_portal.h"

namespace zarvelo {
namespace {

const std::string macA = "3C:52:A1:07:9E:B4";
const std::string macB = "B8:27:EB:12:34:56";
const std::string macC = "04:03:12:AB:CD:EF";

class SeguirPeloMAC : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    limparDiario();
    agoraDasImpressoras().esquecer();
    noArDasCameras().esquecer();
    guardarNuvemDoPortal({});
    usarFontesDoMACParaTeste({[this] { return arp; }, [this] { return redes; },
                              [] { return std::string("192.168.0.10"); },
                              [this](const std::string& ip) {
                                std::lock_guard g(m);
                                batidas.push_back(ip);
                              }});
  }
  void TearDown() override {
    usarFontesDoMACParaTeste({});
    agoraDasImpressoras().esquecer();
    noArDasCameras().esquecer();
    guardarNuvemDoPortal({});
    reiniciarConfig();
  }
  static ImpressoraCfg impressora(std::string chave, std::string nome, std::string ip, std::string mac = "") {
    ImpressoraCfg p;
    p.chave = std::move(chave);
    p.nome = std::move(nome);
    p.marca = "klipper";
    p.ip = std::move(ip);
    p.mac = std::move(mac);
    return p;
  }
  static CameraCfg camera(std::string chave, std::string nome, std::string ip, std::string mac = "") {
    CameraCfg c;
    c.chave = std::move(chave);
    c.nome = std::move(nome);
    c.ip = std::move(ip);
    c.mac = std::move(mac);
    return c;
  }
  static void estado(const std::string& chave, int falhas, const std::string& sinal) {
    agoraDasImpressoras().comTrava([&](AgoraDasImpressoras::Mapa& m) {
      m[chave].falhas = falhas;
      m[chave].leitura.sinal = sinal;
      return 0;
    });
  }
  std::string erros() const { return teste::Ambiente::ler(arquivoDeErros()); }

  teste::Ambiente ambiente;
  VistaARP arp;
  std::vector<std::string> redes = {"192.168.0.0"};
  std::mutex m;
  std::vector<std::string> batidas;
};

TEST(NormalizarMAC, FormasAceitasERecusadas) {
  const std::pair<const char*, const char*> casos[] = {
      {"3c52.a107.9eb4", "3C:52:A1:07:9E:B4"},
      {"3C-52-A1-07-9E-B4", "3C:52:A1:07:9E:B4"},
      {"3c52a1079eb4", "3C:52:A1:07:9E:B4"},
      {"3c:52:a1:07:9e:b4", "3C:52:A1:07:9E:B4"},
      {" 3c 52 a1 07 9e b4 ", "3C:52:A1:07:9E:B4"},
      {"3C:52:A1:07:9E", ""},
      {"3C:52:A1:07:9E:BG", ""},
      {"3c52a1079eb", ""},
      {"3c52a1079eb4a", ""},
      {"3c_52a1079eb4", ""},
      {"", ""},
  };
  for (const auto& [texto, mac] : casos) EXPECT_EQ(normalizarMAC(texto), mac) << texto;
}

TEST(AlvosDoDespertar, SoOsHostsDe1a254SemEsteComputador) {
  auto alvos = alvosDoDespertar({"192.168.0.0", "10.1.2.5", "10.0.0.0"}, "192.168.0.10");
  ASSERT_EQ(alvos.size(), 253u + 254u);  // 10.1.2.5 is no network
  std::set<std::string> todos(alvos.begin(), alvos.end());
  EXPECT_EQ(todos.size(), alvos.size());
  for (const char* fora : {"192.168.0.10", "192.168.0.0", "192.168.0.255", "10.0.0.0", "10.0.0.255", "10.1.2.1"})
    EXPECT_FALSE(todos.count(fora)) << fora;
  EXPECT_TRUE(todos.count("192.168.0.1"));
  EXPECT_TRUE(todos.count("10.0.0.254"));
}

TEST_F(SeguirPeloMAC, ODespertarBateEmTodosEEsperaTresSegundos) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  std::atomic<bool> acabou = false;
  std::thread t([&] {
    acordarARP();
    acabou = true;
  });
  ASSERT_TRUE(relogio.esperarOciosos(1));
  {
    std::lock_guard g(m);
    EXPECT_EQ(batidas.size(), 253u);  // every target before the pause
  }
  relogio.avancar(2900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acabou);
  relogio.avancar(100ms);
  t.join();
  EXPECT_TRUE(acabou);
}

TEST_F(SeguirPeloMAC, MudaAImpressoraParaOUnicoEnderecoDoSeuMAC) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("p1", "K1 do canto", "192.168.0.20", macA)};
    c.cameras = {camera("c1", "Porta", "192.168.0.30", macC)};
  }));
  arp = {{"192.168.0.57", macA}, {"192.168.0.31", macC}};
  acertarPeloMAC(arp);
  Config c = copiaDaConfig();
  EXPECT_EQ(c.impressoras[0].ip, "192.168.0.57");
  EXPECT_EQ(c.cameras[0].ip, "192.168.0.31");
  const std::string texto =
      "A impressora K1 do canto mudou de IP (192.168.0.20 → 192.168.0.57): achada pelo MAC " + macA + ".";
  const std::string daCamera =
      "A câmera Porta mudou de IP (192.168.0.30 → 192.168.0.31): achada pelo MAC " + macC + ".";
  auto diario = linhasDoDiario();
  ASSERT_EQ(diario.size(), 2u);
  EXPECT_NE(diario[0].find(texto), std::string::npos);
  EXPECT_NE(diario[1].find(daCamera), std::string::npos);
  EXPECT_NE(erros().find(texto), std::string::npos);
  EXPECT_NE(erros().find(daCamera), std::string::npos);
}

TEST_F(SeguirPeloMAC, NaoMudaNemAprendeOQueEDuvidoso) {
  const ImpressoraCfg antes = impressora("p1", "K1", "192.168.0.20", macA);
  struct Caso {
    const char* nome;
    VistaARP arp;
  };
  const Caso casos[] = {
      {"MAC em dois endereços", {{"192.168.0.57", macA}, {"192.168.0.58", macA}}},
      {"fora das nossas redes", {{"172.16.5.9", macA}}},
      {"ainda no mesmo lugar", {{"192.168.0.20", macA}, {"192.168.0.21", macB}}},
      {"tabela vazia", {}},
  };
  for (const auto& caso : casos) {
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.impressoras = {antes}; }));
    acertarPeloMAC(caso.arp);
    EXPECT_EQ(copiaDaConfig().impressoras[0], antes) << caso.nome;
  }
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST_F(SeguirPeloMAC, AprendeOMACSoDeQuemResponde) {
  struct Caso {
    const char* nome;
    int falhas;
    const char* sinal;
    VistaARP arp;
    std::string outroDono;  // a camera already holding the MAC
    std::string esperado;
  };
  const Caso casos[] = {
      {"respondendo", 0, "pronta", {{"192.168.0.20", macB}}, "", macB},
      {"desligada", 0, "desligada", {{"192.168.0.20", macB}}, "", ""},
      {"com falhas", 1, "pronta", {{"192.168.0.20", macB}}, "", ""},
      {"sem leitura ainda", 0, "", {{"192.168.0.20", macB}}, "", ""},
      {"MAC em outro endereço também", 0, "pronta", {{"192.168.0.20", macB}, {"192.168.0.99", macB}}, "", ""},
      {"MAC de outro cadastro", 0, "pronta", {{"192.168.0.20", macB}}, macB, ""},
      {"MAC de grupo", 0, "pronta", {{"192.168.0.20", "01:00:5E:00:00:FB"}}, "", ""},
  };
  for (const auto& caso : casos) {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.impressoras = {impressora("p1", "K1", "192.168.0.20")};
      c.cameras = {camera("c9", "Outra", "192.168.0.20", caso.outroDono)};
    }));
    agoraDasImpressoras().esquecer();
    estado("p1", caso.falhas, caso.sinal);
    acertarPeloMAC(caso.arp);
    Config c = copiaDaConfig();
    EXPECT_EQ(c.impressoras[0].mac, caso.esperado) << caso.nome;
    EXPECT_EQ(c.impressoras[0].ip, "192.168.0.20") << caso.nome;
  }
  EXPECT_TRUE(linhasDoDiario().empty());  // a learned MAC says nothing
}

TEST_F(SeguirPeloMAC, DoisNoMesmoEnderecoSoOPrimeiroQueRespondeAprende) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("p1", "Calada", "192.168.0.20"), impressora("p2", "Falante", "192.168.0.20")};
    c.cameras = {camera("c1", "Cam", "192.168.0.20")};
  }));
  estado("p1", 2, "desligada");
  estado("p2", 0, "imprimindo");
  noArDasCameras().anotar("c1", true);
  acertarPeloMAC({{"192.168.0.20", macB}});
  Config c = copiaDaConfig();
  EXPECT_EQ(c.impressoras[0].mac, "");
  EXPECT_EQ(c.impressoras[1].mac, macB);
  EXPECT_EQ(c.cameras[0].mac, "");
}

TEST_F(SeguirPeloMAC, CameraComOMACDeUmaImpressoraPerdeOMAC) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("p1", "K1", "192.168.0.20", macA)};
    c.cameras = {camera("c1", "Cam", "192.168.0.30", macA), camera("c2", "Cam 2", "192.168.0.31", macC)};
  }));
  acertarPeloMAC({{"192.168.0.20", macA}});
  Config c = copiaDaConfig();
  EXPECT_EQ(c.cameras[0].mac, "");
  EXPECT_EQ(c.cameras[1].mac, macC);
  EXPECT_NE(erros().find("1 câmera(s) estavam com o MAC de uma impressora: MAC tirado"), std::string::npos);
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST_F(SeguirPeloMAC, RegistroDaNuvemSegueCalado) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.rede_da_nuvem["nuvem-a"] = {"192.168.0.40", macA};
    c.rede_da_nuvem["nuvem-b"] = {"192.168.0.41", macB};
    c.rede_da_nuvem["nuvem-c"] = {"192.168.0.42", ""};
  }));
  acertarPeloMAC({{"192.168.0.77", macA}, {"192.168.0.78", macB}, {"192.168.0.79", macB}});
  Config c = copiaDaConfig();
  EXPECT_EQ(c.rede_da_nuvem["nuvem-a"], (RedeRegistrada{"192.168.0.77", macA}));
  EXPECT_EQ(c.rede_da_nuvem["nuvem-b"].ip, "192.168.0.41");  // ambiguous
  EXPECT_EQ(c.rede_da_nuvem["nuvem-c"].ip, "192.168.0.42");
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST_F(SeguirPeloMAC, PerdidoSoNaTerceiraFalhaOuComACameraFora) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("p1", "K1", "192.168.0.20", macA), impressora("p2", "Sem MAC", "192.168.0.21")};
    c.cameras = {camera("c1", "Cam", "192.168.0.30", macC)};
  }));
  const Config cfg = copiaDaConfig();
  EXPECT_FALSE(algumPerdido({}, cfg));  // no live state, no probe
  estado("p2", 9, "desligada");
  for (int falhas : {1, 2}) {
    estado("p1", falhas, "desligada");
    EXPECT_FALSE(algumPerdido({}, cfg)) << falhas;
  }
  estado("p1", 3, "desligada");
  EXPECT_TRUE(algumPerdido({}, cfg));
  EXPECT_TRUE(algumPerdido({{"192.168.0.20", macB}}, cfg));  // another card at its address
  EXPECT_FALSE(algumPerdido({{"192.168.0.20", macA}}, cfg));
  estado("p1", 0, "pronta");
  noArDasCameras().anotar("c1", true);
  EXPECT_FALSE(algumPerdido({}, cfg));
  noArDasCameras().anotar("c1", false);
  EXPECT_TRUE(algumPerdido({}, cfg));
  EXPECT_FALSE(algumPerdido({{"192.168.0.30", macC}}, cfg));
}

TEST_F(SeguirPeloMAC, UmDespertarACadaCincoMinutosNoMaximo) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  redes = {"192.168.0.0"};
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras = {impressora("p1", "K1", "192.168.0.20", macA)}; }));
  estado("p1", 3, "desligada");
  std::optional<Monotono::time_point> ultimo;
  auto ciclo = [&] {
    std::atomic<bool> fim{false};
    std::thread t([&] {
      cicloDoMAC(ultimo);
      fim = true;
    });
    // The sweep's 3 s pause, whenever it comes (a slow machine takes long to
    // reach it): one step for each time the cycle sleeps.
    while (!fim) {
      if (relogio.dormindo() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      relogio.avancar(3s);
      while (!fim && relogio.dormindo() > 0) std::this_thread::sleep_for(1ms);
    }
    t.join();
    std::lock_guard g(m);
    const size_t n = batidas.size();
    batidas.clear();
    return n;
  };
  EXPECT_EQ(ciclo(), 253u);
  relogio.avancar(60s);
  EXPECT_EQ(ciclo(), 0u);  // still lost, but the last sweep is 63 s old
  relogio.avancar(240s);
  EXPECT_EQ(ciclo(), 253u);
  // The sweep found it: the same cycle moves it.
  arp = {{"192.168.0.57", macA}};
  relogio.avancar(301s);
  EXPECT_EQ(ciclo(), 253u);
  EXPECT_EQ(copiaDaConfig().impressoras[0].ip, "192.168.0.57");
}

TEST_F(SeguirPeloMAC, BambuSobrescritaVoltaASerBambu) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.bambu_nuvem = {{"01P00A123456789", "P1S da oficina", "12345678"}};
    ImpressoraCfg k = impressora("k-bambu", "Klipper novo", "192.168.0.50", macA);
    k.serie = "01P00A123456789";
    k.porta = 7125;
    k.senha = "segredo-do-klipper";
    k.camera = "http://192.168.0.50/cam";
    ImpressoraCfg certa = impressora("b2", "Bambu certa", "192.168.0.51");
    certa.marca = "bambu";
    certa.serie = "01P00A123456789";
    c.impressoras = {k, impressora("p2", "Outra", "192.168.0.60"), certa};
  }));
  consertarBambuSobrescrita();
  Config c = copiaDaConfig();
  ASSERT_EQ(c.impressoras.size(), 4u);
  const auto& b = c.impressoras[0];
  EXPECT_EQ(b.chave, "k-bambu");
  EXPECT_EQ(b.marca, "bambu");
  EXPECT_EQ(b.nome, "P1S da oficina");
  EXPECT_EQ(b.serie, "01P00A123456789");
  EXPECT_EQ(b.senha, "12345678");
  EXPECT_EQ(b.ip, "");
  EXPECT_EQ(b.mac, "");
  EXPECT_EQ(b.camera, "");
  EXPECT_EQ(b.porta, 0);
  EXPECT_EQ(c.impressoras[1].chave, "p2");
  EXPECT_EQ(c.impressoras[2].chave, "b2");
  const auto& k = c.impressoras[3];
  EXPECT_EQ(k.chave.size(), 16u);
  EXPECT_NE(k.chave, "k-bambu");
  EXPECT_EQ(k.marca, "klipper");
  EXPECT_EQ(k.nome, "Klipper novo");
  EXPECT_EQ(k.ip, "192.168.0.50");
  EXPECT_EQ(k.porta, 7125);
  EXPECT_EQ(k.senha, "segredo-do-klipper");
  EXPECT_EQ(k.camera, "http://192.168.0.50/cam");
  EXPECT_EQ(k.serie, "");
  EXPECT_EQ(k.mac, "");
  const std::string texto =
      "O cadastro da Bambu P1S da oficina tinha virado Klipper novo (192.168.0.50): voltou a ser da Bambu, e a "
      "Klipper novo ganhou cadastro próprio.";
  ASSERT_EQ(linhasDoDiario().size(), 1u);
  EXPECT_NE(linhasDoDiario()[0].find(texto), std::string::npos);
  EXPECT_NE(erros().find(texto), std::string::npos);
  // Nothing left to repair: no second write.
  consertarBambuSobrescrita();
  EXPECT_EQ(copiaDaConfig().impressoras.size(), 4u);
}

// --- the MAC list and the manual association ------------------------------------

TEST_F(SeguirPeloMAC, ListaNulaSemVizinhosENomesDeQuemUsa) {
  {
    RelogioFalso relogio;
    teste::NoRelogio noRelogio(relogio);
    Json lista = Json::array();
    std::thread tela([&] { lista = macsNaRede(); });
    ASSERT_TRUE(relogio.esperarOciosos(1));
    relogio.avancar(3s);
    tela.join();
    EXPECT_TRUE(lista.is_null());  // an empty table: null, not an empty list
  }
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("p1", "K1", "192.168.0.20", macB)};
    c.cameras = {camera("c1", "Cam", "192.168.0.30", macB)};
    c.rede_da_nuvem["nuvem-n1"] = {"192.168.0.40", macB};
    c.rede_da_nuvem["nuvem-fora"] = {"192.168.0.41", macA};  // not in the portal's list
  }));
  DaNuvem n;
  n.chave = "n1";
  n.nome = "X1C da nuvem";
  guardarNuvemDoPortal({n});
  Json lista =
      vizinhosDaVista({{"192.168.0.9", macA}, {"192.168.0.100", macB}, {"192.168.0.20", macC}}, copiaDaConfig());
  ASSERT_TRUE(lista.is_array());
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0]["ip"], "192.168.0.9");
  EXPECT_EQ(lista[1]["ip"], "192.168.0.20");
  EXPECT_EQ(lista[2]["ip"], "192.168.0.100");
  EXPECT_TRUE(lista[0]["usado_por"].is_null());
  EXPECT_EQ(lista[2]["usado_por"], Json::array({"K1", "Cam", "X1C da nuvem"}));
  EXPECT_EQ(lista[2]["mac"], macB);
  EXPECT_TRUE(lista[2]["fabricante"].is_string());
}

TEST_F(SeguirPeloMAC, AssociaImpressoraECamera) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("p1", "K1", "192.168.0.20", macC)};
    c.cameras = {camera("c1", "Cam", "192.168.0.30")};
  }));
  arp = {{"192.168.0.25", macA}, {"172.16.0.9", macB}};
  for (const char* forma : {"3c52a1079eb4", "3C-52-A1-07-9E-B4", "3c:52:a1:07:9e:b4"}) {
    EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras[0].ip = "192.168.0.20"; }));
    auto r = associarMAC("impressora", "p1", forma, "10.9.9.9");
    ASSERT_TRUE(r) << forma;
    EXPECT_EQ(*r, "192.168.0.25");
    EXPECT_EQ(copiaDaConfig().impressoras[0].mac, macA);
    EXPECT_EQ(copiaDaConfig().impressoras[0].ip, "192.168.0.25");
  }
  // A MAC the table does not show: stored, the address stays.
  auto r = associarMAC("camera", "c1", macC, "192.168.0.99");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(copiaDaConfig().cameras[0].mac, macC);
  EXPECT_EQ(copiaDaConfig().cameras[0].ip, "192.168.0.30");
  // Shown only outside our networks: no address taken from there.
  r = associarMAC("camera", "c1", macB, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(copiaDaConfig().cameras[0].ip, "192.168.0.30");
  // Blank clears.
  r = associarMAC("camera", "c1", "  ", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(copiaDaConfig().cameras[0].mac, "");

  const Config antes = copiaDaConfig();
  for (const char* ruim : {"3C:52:A1:07:9E", "3C:52:A1:07:9E:BG"}) {
    auto e = associarMAC("impressora", "p1", ruim, "");
    ASSERT_FALSE(e) << ruim;
    EXPECT_EQ(e.error().texto, "MAC inválido: são 12 letras e números, como 3C:52:A1:07:9E:B4");
  }
  auto e = associarMAC("camera", "p1", macA, "");  // a printer's key among the cameras
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto, "não achei esse cadastro (atualize a tela)");
  EXPECT_EQ(copiaDaConfig(), antes);
}

TEST_F(SeguirPeloMAC, AssociaRegistroDaNuvem) {
  DaNuvem n;
  n.chave = "n1";
  n.nome = "X1C";
  guardarNuvemDoPortal({n});
  EXPECT_TRUE(mudarConfig([](Config& c) { c.rede_da_nuvem["nuvem-n1"] = {"192.168.0.33", ""}; }));
  arp = {{"192.168.0.25", macA}};

  auto r = associarMAC("impressora", "nuvem-n1", macB, " 192.168.0.40 ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "192.168.0.40");
  EXPECT_EQ(copiaDaConfig().rede_da_nuvem["nuvem-n1"], (RedeRegistrada{"192.168.0.40", macB}));
  r = associarMAC("camera", "nuvem-n1", macB, "não é IP");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(copiaDaConfig().rede_da_nuvem["nuvem-n1"], (RedeRegistrada{"192.168.0.40", macB}));
  r = associarMAC("", "nuvem-n1", macA, "192.168.0.41");  // shown by the table: its address wins
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "192.168.0.25");
  EXPECT_EQ(copiaDaConfig().rede_da_nuvem["nuvem-n1"], (RedeRegistrada{"192.168.0.25", macA}));

  // A key of no printer of the portal's list is refused; clearing is not.
  auto e = associarMAC("", "nuvem-inventada", macA, "192.168.0.41");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto, "não achei esse cadastro (atualize a tela)");
  EXPECT_FALSE(copiaDaConfig().rede_da_nuvem.count("nuvem-inventada"));
  EXPECT_TRUE(mudarConfig([](Config& c) { c.rede_da_nuvem["nuvem-velha"] = {"192.168.0.44", macC}; }));
  r = associarMAC("", "nuvem-velha", "", "");
  ASSERT_TRUE(r);
  EXPECT_FALSE(copiaDaConfig().rede_da_nuvem.count("nuvem-velha"));
  r = associarMAC("", "nuvem-n1", "", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(copiaDaConfig().rede_da_nuvem.empty());
}

TEST_F(SeguirPeloMAC, ListasAoMesmoTempoDividemUmDespertar) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  arp = {{"192.168.0.25", macA}};
  std::vector<Json> listas(3);
  std::vector<std::thread> telas;
  for (auto& l : listas) telas.emplace_back([&l] { l = macsNaRede(); });
  ASSERT_TRUE(relogio.esperarOciosos(1));
  std::this_thread::sleep_for(100ms);  // the other screens reach the wait
  relogio.avancar(3s);
  for (auto& t : telas) t.join();
  std::lock_guard g(m);
  EXPECT_EQ(batidas.size(), 253u);
  for (const auto& l : listas) {
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0]["ip"], "192.168.0.25");
  }
}

}  // namespace
}  // namespace zarvelo
