// The scan without the network: the order of addresses and targets, the
// networks chosen, the progress record, the readings of device answers, the
// matching with the configuration and the cloud list, the scan task with an
// injected sweep, and the network map. The portal is the loopback fake.

#include "zarvelo/network/busca_na_rede.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "testing/ambiente.h"
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/flashforge_falsa.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/network/apoio_de_teste.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/network/mapa_da_rede.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/varredura.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::RespostaFalsa;

TEST(OrdemDosIPs, IPv4PorValorDepoisTexto) {
  struct Caso {
    const char *a, *b;
    bool menor;
  };
  const Caso casos[] = {
      {"192.168.0.9", "192.168.0.10", true},
      {"192.168.0.10", "192.168.0.9", false},
      {"10.0.0.1", "10.0.0.1", false},
      {"9.255.255.255", "10.0.0.0", true},
      {"10.0.0.1", "abc", true},
      {"abc", "10.0.0.1", false},
      {"abc", "abd", true},
      {"fe80::1", "10.0.0.1", false},
      {"fe80::1", "fe80::2", true},
  };
  for (const auto& c : casos) EXPECT_EQ(ipMenor(c.a, c.b), c.menor) << c.a << " < " << c.b;
  // A strict order: sorting a mix gives one answer whatever the start.
  std::vector<std::string> v = {"x", "10.0.0.10", "fe80::1", "10.0.0.9", "2.0.0.1", "b"};
  // The IPv4 addresses come first by value, then all other texts alphabetically, so "b" stands
  // before "fe80::1" although only one of them is an address.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return ipMenor(a, b); });
  EXPECT_EQ(v, (std::vector<std::string>{"2.0.0.1", "10.0.0.9", "10.0.0.10", "b", "fe80::1", "x"}));
}

InterfaceDeRede interface(std::string nome, std::vector<std::string> ips, bool ativa = true, bool lo = false) {
  InterfaceDeRede i;
  i.nome = std::move(nome);
  i.ativa = ativa;
  i.loopback = lo;
  // Each address gets a 24-bit prefix, and a colon in its text marks it as IPv6.
  for (auto& ip : ips) i.enderecos.push_back({ip, 24, ip.find(':') != std::string::npos});
  return i;
}

TEST(RedesLocais, AsRedesDoComputador) {
  const std::vector<InterfaceDeRede> tres = {interface("a", {"192.168.1.5"}), interface("b", {"10.0.2.7"}),
                                             interface("c", {"172.16.3.9"})};
  // The own network swaps places with the first.
  EXPECT_EQ(redesDasInterfaces(tres, "172.16.3.9"),
            (std::vector<std::string>{"172.16.3.0", "10.0.2.0", "192.168.1.0"}));
  // Not found on the interfaces: not added.
  EXPECT_EQ(redesDasInterfaces(tres, "192.168.9.1"),
            (std::vector<std::string>{"192.168.1.0", "10.0.2.0", "172.16.3.0"}));
  // An own address that is no IP at all must not drop a network: the three stay.
  EXPECT_EQ(redesDasInterfaces(tres, "este-computador").size(), 3u);

  const std::vector<InterfaceDeRede> varias = {
      interface("lo", {"127.0.0.1"}, true, true),
      interface("fora", {"192.168.50.1"}, false),
      interface("eth0", {"fe80::1", "8.8.8.8", "192.168.0.10", "192.168.0.11", "172.32.0.1", "172.31.0.1"}),
      interface("eth1", {"10.1.0.1", "10.2.0.1", "10.3.0.1"}),
  };
  EXPECT_EQ(redesDasInterfaces(varias, "10.3.0.1"),
            (std::vector<std::string>{"192.168.0.0", "172.31.0.0", "10.1.0.0", "10.2.0.0"}));
}

TEST(AlvosDaBusca, NaOrdemSemOProprioEndereco) {
  AlvosDaBusca alvos({"10.0.1.0", "10.0.2.0"}, "10.0.2.3", {8883, 80});
  // The first network gives 254 hosts on 2 ports, 508 targets. The second loses the own address
  // and gives 253 hosts, 506 targets.
  EXPECT_EQ(alvos.total(), 254 * 2 + 253 * 2);
  std::vector<Alvo> todos;
  while (auto a = alvos.proximo()) todos.push_back(*a);
  ASSERT_EQ(static_cast<int>(todos.size()), alvos.total());
  EXPECT_EQ(todos[0], (Alvo{"10.0.1.1", 8883}));
  EXPECT_EQ(todos[1], (Alvo{"10.0.1.1", 80}));
  EXPECT_EQ(todos[2], (Alvo{"10.0.1.2", 8883}));
  // Index 507 is the last of the first network's 508 targets. In the second, .1 and .2 take 508 to
  // 511, and since .3 is skipped, 512 is already .4.
  EXPECT_EQ(todos[507], (Alvo{"10.0.1.254", 80}));
  EXPECT_EQ(todos[508], (Alvo{"10.0.2.1", 8883}));
  EXPECT_EQ(todos[512], (Alvo{"10.0.2.4", 8883}));
  EXPECT_EQ(todos.back(), (Alvo{"10.0.2.254", 80}));
  for (const auto& a : todos) EXPECT_NE(a.ip, "10.0.2.3");

  AlvosDaBusca nada({}, "10.0.0.1", {80});
  EXPECT_EQ(nada.total(), 0);
  EXPECT_FALSE(nada.proximo());
  // With an empty own address no host is left out: 7112 is 254 hosts times 28 ports.
  EXPECT_EQ(AlvosDaBusca({"10.0.0.0"}, "", std::vector<int>(portasDaBusca.begin(), portasDaBusca.end())).total(), 7112);
}

class Progresso : public ::testing::Test {
 protected:
  // The fake clock goes in before the reset, so that the seconds counted by the tests depend on
  // relogio alone.
  void SetUp() override {
    usarRelogioParaTeste(&relogio);
    reiniciarAndamento();
  }
  void TearDown() override {
    reiniciarAndamento();
    // The clock in use is a member of this fixture, so its pointer has to be withdrawn before the
    // fixture is destroyed.
    usarRelogioParaTeste(nullptr);
  }
  RelogioFalso relogio;
};

TEST_F(Progresso, EtapasEPercentagemQueNuncaCai) {
  Andamento a = verAndamento();
  EXPECT_FALSE(a.rodando);
  EXPECT_EQ(a.etapa, "");
  EXPECT_EQ(a.segundos, 0);
  // The key is absent until a scan has ended, so a reader can tell "no result yet" from an empty
  // one.
  EXPECT_FALSE(paraJson(a).contains("resultado"));

  ASSERT_TRUE(comecarAndamento());
  EXPECT_FALSE(comecarAndamento());  // one at a time
  EXPECT_EQ(verAndamento().etapa, "Começando");
  // A stage with a total of 0 stands at the start of its range instead of dividing by zero.
  avancar("Batendo nas portas da rede", 0, 0, -1, 0, 60);
  EXPECT_EQ(verAndamento().pct, 0);
  avancar("Batendo nas portas da rede", 50, 100, 3, 0, 60);
  a = verAndamento();
  // Half of the range from 0 to 60 gives 30.
  EXPECT_DOUBLE_EQ(a.pct, 30);
  EXPECT_EQ(a.aparelhos, 3);
  EXPECT_EQ(a.feitos, 50);
  // This range starts at 20, under the 30 already shown. The -1 leaves the device count at the 3
  // given before.
  avancar("Lendo cada aparelho que respondeu", 0, 0, -1, 20, 88);  // below: pct stays
  a = verAndamento();
  EXPECT_DOUBLE_EQ(a.pct, 30);
  EXPECT_EQ(a.aparelhos, 3);
  EXPECT_EQ(a.etapa, "Lendo cada aparelho que respondeu");
  avancar("Lendo cada aparelho que respondeu", 1, 4, -1, 60, 88);
  // One of four steps through the range from 60 to 88 gives 60 + 28 / 4 = 67.
  EXPECT_DOUBLE_EQ(verAndamento().pct, 67);

  relogio.avancar(2500ms);
  // Whole seconds only, cut and not rounded: 2.5 s reads as 2, and 12.5 s further down as 12.
  EXPECT_EQ(verAndamento().segundos, 2);
  fecharAndamento(Json{{"achadas", nullptr}});
  a = verAndamento();
  EXPECT_FALSE(a.rodando);
  EXPECT_EQ(a.etapa, "Pronto");
  EXPECT_EQ(a.pct, 100);
  EXPECT_EQ(a.feitos, 1);
  EXPECT_TRUE(paraJson(a).contains("resultado"));
  relogio.avancar(10s);
  EXPECT_EQ(verAndamento().segundos, 12);  // counts on after the end

  ASSERT_TRUE(comecarAndamento());  // a new scan starts from 0
  a = verAndamento();
  EXPECT_EQ(a.pct, 0);
  EXPECT_EQ(a.segundos, 0);
  EXPECT_TRUE(a.resultado.is_null());
}

TEST(Digitais, RespostaDoM115) {
  struct Caso {
    std::string texto;
    FichaDaFlashforge ficha;
  };
  // The keys must be written exactly: "Machine  Type" with two spaces and "machine name" in small
  // letters are not recognised, so their texts stay empty.
  const Caso casos[] = {
      {"CMD M115 Received.\r\nMachine Type: Flashforge Adventurer 5M\r\nMachine Name: Oficina 1\r\nFirmware: "
       "v2.7\r\nSN: SNMOMC9900728\r\nX: 220 Y: 220 Z: 220\r\nok\r\n",
       {"Flashforge Adventurer 5M", "Oficina 1", "SNMOMC9900728"}},
      {"  SN : A:B \nSN: C\n", {"", "", "C"}},  // the later line wins, cut at the first ":"
      {"Machine  Type: x\nmachine name: y\n", {"", "", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& c : casos) {
    auto f = lerM115(c.texto);
    EXPECT_EQ(f.modelo, c.ficha.modelo) << c.texto;
    EXPECT_EQ(f.nome, c.ficha.nome) << c.texto;
    EXPECT_EQ(f.serie, c.ficha.serie) << c.texto;
  }
  // The status is kept as a number beside the text, so a caller need not read it out of the
  // sentence.
  EXPECT_EQ(erroHTTP(404).texto, "o servidor respondeu 404");
  EXPECT_EQ(erroHTTP(404).status, 404);
}

// A printer on 8899 that answers one line and then streams lines without end:
// the answer's cap ends the query long before its 4 s, with empty texts.
TEST(Digitais, M115DeUmaImpressoraQueJorra) {
  // m115DaFlashforge takes an address but no port, so the fake has to listen on the printer's
  // fixed port at a loopback address.
  const std::string ip = teste::loopbackProprio();
  teste::Flashforge8899Falsa impressora(ip);
  ASSERT_TRUE(impressora.ok());
  impressora.jeito(teste::Flashforge8899Falsa::Jeito::jorro);
  const auto inicio = std::chrono::steady_clock::now();
  auto f = m115DaFlashforge(ip);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1500ms);
  EXPECT_EQ(f.modelo, "");
  EXPECT_EQ(f.nome, "");
  EXPECT_EQ(f.serie, "");
  // Without this the empty texts would prove little, since a fake that sent nothing would give
  // them too. At least 64 KiB must have left the printer.
  EXPECT_TRUE(teste::esperarQue([&] { return impressora.jorrados() >= (64u << 10); })) << "the printer streamed";
}

TEST(Digitais, RespostaDaDescoberta) {
  const std::vector<std::string> redes = {"192.168.0.0"};
  // Only the address the device claims for itself varies between the cases; the sender's address
  // is passed apart.
  auto datagrama = [](std::string ip) {
    return Json{
        {"Id", "x"},
        {"data",
         {{"name", "Centauri"}, {"MachineName", "Centauri Carbon"}, {"MainboardIP", ip}, {"MainboardID", "abc123"}}}}
        .dump();
  };
  auto a = elegooDoDatagrama(datagrama("192.168.0.77"), "192.168.0.5", redes);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ip, "192.168.0.77");  // in a swept network
  EXPECT_EQ(a->marca, "elegoo_sdcp");
  EXPECT_EQ(a->marca_nome, "Elegoo (SDCP)");
  EXPECT_EQ(a->nome, "Centauri");
  EXPECT_EQ(a->modelo, "Centauri Carbon");
  EXPECT_EQ(a->serie, "abc123");
  EXPECT_EQ(a->nota, "Elegoo Centauri Carbon: ainda não temos o conector.");
  EXPECT_EQ(a->porta, 0);
  // Another network, a name or IPv6, or nothing: the sender's address.
  for (const char* dito : {"10.9.9.9", "impressora.lan", "fe80::1", "", "192.168.0.777"})
    EXPECT_EQ(elegooDoDatagrama(datagrama(dito), "192.168.0.5", redes)->ip, "192.168.0.5") << dito;
  EXPECT_EQ(elegooDoDatagrama(datagrama("10.9.9.9"), "10.9.9.9", redes)->ip, "10.9.9.9");  // the sender itself
  // An answer that is not JSON, or whose data is a text where an object is needed, gives no device
  // at all.
  EXPECT_FALSE(elegooDoDatagrama("M99999", "192.168.0.5", redes));
  EXPECT_FALSE(elegooDoDatagrama(R"({"Data": "texto"})", "192.168.0.5", redes));
}

// --- matching ------------------------------------------------------------------

Achada achada(std::string ip, std::string marca, std::string mac = "", std::string serie = "") {
  Achada a;
  a.ip = std::move(ip);
  a.marca = std::move(marca);
  a.mac = std::move(mac);
  a.serie = std::move(serie);
  return a;
}

ImpressoraCfg impressoraNaBusca(std::string chave, std::string marca, std::string ip, std::string mac = "",
                                std::string serie = "") {
  ImpressoraCfg p;
  p.chave = std::move(chave);
  // The name is built from the key, which is why the expected notes below speak of "Impressora
  // mudou" and "Impressora ff".
  p.nome = "Impressora " + p.chave;
  p.marca = std::move(marca);
  p.ip = std::move(ip);
  p.mac = std::move(mac);
  p.serie = std::move(serie);
  return p;
}

TEST(CasarAchadas, ImpressorasCamerasENuvem) {
  Config c;
  // The four printers meet the four ways of matching: by MAC at a new address, by address with
  // another brand, by address with the same brand, and by serial without a MAC.
  c.impressoras = {impressoraNaBusca("mudou", "bambu", "192.168.0.20", "AA:BB:CC:DD:EE:01"),
                   impressoraNaBusca("ff", "flashforge", "192.168.0.40"),
                   impressoraNaBusca("kl", "klipper", "192.168.0.50"),
                   impressoraNaBusca("serie", "bambu", "192.168.0.60", "", "01P00A000000001")};
  // cam1 has no MAC, so its address is enough to match. cam2 has one, and a device at its address
  // with a different MAC must not take its place.
  CameraCfg semMac, outroMac;
  semMac.chave = "cam1";
  semMac.ip = "192.168.0.70";
  outroMac.chave = "cam2";
  outroMac.ip = "192.168.0.71";
  outroMac.mac = "AA:BB:CC:DD:EE:99";
  c.cameras = {semMac, outroMac};

  std::vector<Achada> a = {
      achada("192.168.0.31", "bambu", "AA:BB:CC:DD:EE:01"),
      achada("192.168.0.40", "klipper"),
      achada("192.168.0.50", "klipper"),
      achada("192.168.0.60", "bambu", "", "01P00A000000001"),
      achada("192.168.0.70", "camera", "AA:BB:CC:DD:EE:70"),
      achada("192.168.0.71", "camera", "AA:BB:CC:DD:EE:71"),
      achada("192.168.0.80", "klipper"),  // no serial: never matches a cloud entry
  };
  // A note the device already had must survive, placed after the sentence about the move.
  a[0].nota = "Nota dela.";
  // Two entries share a serial, to show which one counts. The third has an empty serial and must
  // match nothing.
  std::vector<NaNuvem> nuvem(3);
  nuvem[0].serie = "01P00A000000001";
  nuvem[0].nome = "primeira";
  nuvem[1].serie = "01P00A000000001";
  nuvem[1].nome = "P1S da oficina";
  nuvem[1].conta = "conta@oficina";
  nuvem[2].serie = "";
  nuvem[2].ip = "do portal";
  casarAchadas(a, c, nuvem);

  EXPECT_EQ(a[0].cadastrada, "mudou");
  EXPECT_EQ(
      a[0].nota,
      "É a Impressora mudou, que mudou de IP (192.168.0.20 → 192.168.0.31): o programa acerta sozinho. Nota dela.");
  // The device answers as Klipper at an address configured for a Flashforge, so it stays
  // unregistered and only gets the note.
  EXPECT_EQ(a[1].cadastrada, "");
  EXPECT_EQ(a[1].nota,
            "O IP 192.168.0.40 está no cadastro da Impressora ff, que é outro aparelho e deve ter mudado de IP. "
            "Cadastre esta como nova.");
  EXPECT_EQ(a[2].cadastrada, "kl");
  EXPECT_EQ(a[2].nota, "");
  EXPECT_EQ(a[3].cadastrada, "serie");
  EXPECT_TRUE(a[3].na_nuvem);
  EXPECT_EQ(a[3].nome_nuvem, "P1S da oficina");  // the later entry of a serial
  EXPECT_EQ(a[3].conta, "conta@oficina");
  // Only the entry that counts for the serial receives the scan's address. The earlier one stays
  // empty, and the one without a serial keeps what it had.
  EXPECT_EQ(nuvem[1].ip, "192.168.0.60");
  EXPECT_EQ(nuvem[0].ip, "");
  EXPECT_EQ(nuvem[2].ip, "do portal");
  EXPECT_EQ(a[4].cadastrada, "cam1");
  // Both MACs are known and end in 71 and 99, so the equal address does not count.
  EXPECT_EQ(a[5].cadastrada, "");
  // This device and the third cloud entry both have an empty serial, and would be paired if empty
  // serials were looked up.
  EXPECT_FALSE(a[6].na_nuvem);
}

// --- the scan task ---------------------------------------------------------------

class TarefaDaBusca : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio);
    reiniciarABusca();
    reiniciarOMapa();
    portal.responder("POST", "/farm-api/rede", RespostaFalsa::json(200, Json::object()));
    // The injected sweep counts itself, waits while segurar is set and then returns devolver. It
    // runs on the scan's thread, so the fields it shares with the test are used under m.
    usarProcuraDaRedeParaTeste([this](const Prazo&) {
      std::unique_lock lk(m);
      ++varreduras;
      cv.wait(lk, [&] { return !segurar; });
      Varredura v;
      v.redes = {"192.168.0.0"};
      v.achadas = devolver;
      return v;
    });
  }
  void TearDown() override {
    {
      std::lock_guard g(m);
      // A sweep still held would keep its task running, and esperarABusca below would never
      // return.
      segurar = false;
    }
    cv.notify_all();
    esperarABusca();
    // The sweep captures this fixture, so it is withdrawn only when no task can still be using it,
    // and before the fixture goes away.
    usarProcuraDaRedeParaTeste({});
    reiniciarABusca();
    reiniciarOMapa();
    usarRelogioParaTeste(nullptr);
  }
  int contadas() {
    std::lock_guard g(m);
    return varreduras;
  }
  Json rodar(bool forcar) {
    comecarBusca(forcar);
    // The map upload counts as a running task too, so after this wait the portal's requests can be
    // counted without a further pause.
    esperarABusca();
    return verAndamento().resultado;
  }

  RelogioFalso relogio;
  teste::Ambiente ambiente;
  teste::PortalFalso portal;
  teste::NoPortalFalso noPortal{portal};
  std::mutex m;
  std::condition_variable cv;
  bool segurar = false;
  int varreduras = 0;
  std::vector<Achada> devolver = {achada("192.168.0.60", "bambu", "", "01P00A000000001")};
};

TEST_F(TarefaDaBusca, NuvemSemCodigoEReusoDe120s) {
  teste::parearNoFalso(portal, "chave-da-farm");
  // Pairing alone sends no map: the upload also needs this role.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.papel = "servidor"; }));
  portal.nuvem(Json::array({{{"serie", "01P00A000000001"}, {"codigo", "12345678"}, {"nome", "P1S"}},
                            {{"serie", "00M00A000000002"}, {"codigo", "87654321"}, {"ip", "10.1.1.1"}}}));
  Json r = rodar(false);
  EXPECT_EQ(varreduras, 1);
  ASSERT_TRUE(r["nuvem"].is_array());
  ASSERT_EQ(r["nuvem"].size(), 2u);
  // The portal sent an access code for each printer, and none may reach the screen.
  for (const auto& n : r["nuvem"]) EXPECT_EQ(n["codigo"], "");
  // The first printer was seen by the scan and takes its address; the second was not, and keeps
  // the one from the portal.
  EXPECT_EQ(r["nuvem"][0]["ip"], "192.168.0.60");
  EXPECT_EQ(r["nuvem"][1]["ip"], "10.1.1.1");
  EXPECT_EQ(r["achadas"][0]["na_nuvem"], true);
  EXPECT_EQ(r["redes"], Json::array({"192.168.0.0"}));
  EXPECT_EQ(r["erro_nuvem"], "");
  const std::string quando = r["quando"];
  // The fake clock has not moved since the sweep, so the two times must be equal to the second.
  EXPECT_EQ(quando, horaRFC3339(relogio.agora()));
  ASSERT_TRUE(portal.esperarPedidos("POST", "/farm-api/rede", 1));
  EXPECT_EQ(verAndamento().etapa, "Pronto");

  relogio.avancar(120s);  // exactly 120 s: still reused, with its time, and no new map
  r = rodar(false);
  EXPECT_EQ(varreduras, 1);
  EXPECT_EQ(r["quando"], quando);
  // Now 121 s have passed since the first sweep, more than the 120 s allowed, so a new one is
  // made.
  relogio.avancar(1s);
  r = rodar(false);
  EXPECT_EQ(varreduras, 2);
  r = rodar(true);
  EXPECT_EQ(varreduras, 3);
  esperarABusca();
  // Four runs made three sweeps, and each sweep sent one map; the reused one sent none.
  EXPECT_EQ(portal.pedidos("POST", "/farm-api/rede").size(), 3u);
}

TEST_F(TarefaDaBusca, NadaAchadoNaoSeReusaEPortalQueFalha) {
  devolver.clear();
  Json r = rodar(false);
  // An empty list reaches the screen as null, not as [].
  EXPECT_TRUE(r["achadas"].is_null());
  EXPECT_TRUE(r["nuvem"].is_null());
  EXPECT_EQ(r["erro_nuvem"], "Este computador não está ligado ao portal: a lista da nuvem aparece depois de ligar.");
  rodar(false);
  EXPECT_EQ(varreduras, 2);  // an empty scan is never reused
  esperarABusca();
  EXPECT_TRUE(portal.pedidos("POST", "/farm-api/rede").empty());  // a station sends no map

  teste::parearNoFalso(portal, "chave-da-farm");
  // The body is a readable, empty list, but the status decides: the answer is an error and not a
  // farm without cloud printers.
  portal.responder("GET", "/farm-api/nuvem", RespostaFalsa::json(502, Json{{"bambu", Json::array()}}));
  r = rodar(false);
  EXPECT_EQ(r["erro_nuvem"], "Não consegui buscar as impressoras da nuvem no portal: o servidor respondeu 502");
}

// What a device answered the scan reaches the screen, the store and the map
// cut short and without control characters.
TEST_F(TarefaDaBusca, TextosDasAchadasChegamLimpos) {
  teste::parearNoFalso(portal, "chave-da-farm");
  EXPECT_TRUE(mudarConfig([](Config& c) { c.papel = "servidor"; }));
  Achada a = achada("192.168.0.61", "desconhecida");
  a.nome = "impressora\x1b[2J\x07";
  a.modelo = std::string(3'000'000, 'm');
  // The single byte e9 is an é in Latin-1 but is not valid UTF-8. It comes out as the replacement
  // character, the bytes ef bf bd.
  a.fabricante = "caf\xe9";
  a.detalhes = {{"Servidor", "nginx\r\nSet-Cookie: x"}};
  devolver = {a};
  Json r = rodar(false);
  ASSERT_EQ(r["achadas"].size(), 1u);
  const Json& x = r["achadas"][0];
  // Only the control characters ESC and BEL go; the printable rest of the sequence, "[2J", stays.
  EXPECT_EQ(x["nome"], "impressora[2J");
  EXPECT_EQ(x["modelo"], std::string(maiorTextoDeFora, 'm'));
  EXPECT_EQ(x["fabricante"], "caf\xef\xbf\xbd");
  // The line break is removed and not turned into a space, so the two lines become one word.
  EXPECT_EQ(x["detalhes"][0]["valor"], "nginxSet-Cookie: x");
  ASSERT_TRUE(portal.esperarPedidos("POST", "/farm-api/rede", 1));
  const std::string enviado = portal.pedidos("POST", "/farm-api/rede").back().corpo;
  EXPECT_LT(enviado.size(), 100'000u) << "the map went with the text cut short";
  EXPECT_EQ(enviado.find("\\u001b"), std::string::npos);
}

TEST_F(TarefaDaBusca, UmaBuscaDeCadaVez) {
  {
    std::lock_guard g(m);
    // With the sweep held, the first scan is sure to be still running when the second one is asked
    // for.
    segurar = true;
  }
  comecarBusca(true);
  // Gives the scan's thread up to 100 times 5 ms to enter the sweep, and goes on as soon as it
  // has.
  for (int i = 0; i < 100 && contadas() == 0; ++i) std::this_thread::sleep_for(5ms);
  Andamento a = verAndamento();
  EXPECT_TRUE(a.rodando);
  // The injected sweep reports no progress, so the first stage is still the one shown.
  EXPECT_EQ(a.etapa, "Começando");
  comecarBusca(true);  // no effect while one runs
  {
    std::lock_guard g(m);
    segurar = false;
  }
  cv.notify_all();
  esperarABusca();
  EXPECT_EQ(varreduras, 1);
  EXPECT_FALSE(verAndamento().rodando);
}

// --- the map ---------------------------------------------------------------------

TEST(MapaDaRede, Tipos) {
  struct Caso {
    Achada a;
    const char* tipo;
  };
  // These two devices differ only in port 554, which alone turns an unrecognised one into a
  // camera.
  Achada com554 = achada("10.0.0.9", "desconhecida");
  com554.portas = {80, 554};
  Achada semPortas = achada("10.0.0.9", "desconhecida");
  semPortas.portas = {80};
  // The address is judged before the brand: a Klipper at the computer's own address is the
  // computer, and a Bambu at the gateway's is the router.
  const Caso casos[] = {
      {achada("10.0.0.10", "klipper"), "computador"},
      {achada("10.0.0.1", "bambu"), "roteador"},
      {achada("10.0.0.5", "camera"), "camera"},
      {achada("10.0.0.6", "klipper"), "impressora"},
      {achada("10.0.0.7", "elegoo_sdcp"), "impressora"},
      {com554, "camera"},
      {semPortas, "outro"},
      {achada("10.0.0.8", ""), "outro"},
  };
  for (const auto& c : casos) EXPECT_EQ(tipoNaRede(c.a, "10.0.0.1", "10.0.0.10"), c.tipo) << c.a.ip;
}

class Mapa : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio);
    reiniciarOMapa();
    reiniciarABusca();
    usarProcuraDaRedeParaTeste([](const Prazo&) { return Varredura{}; });  // never the real network
  }
  void TearDown() override {
    esperarABusca();
    usarProcuraDaRedeParaTeste({});
    reiniciarABusca();
    reiniciarOMapa();
    usarRelogioParaTeste(nullptr);
  }
  RelogioFalso relogio;
  teste::Ambiente ambiente;
  teste::PortalFalso portal;
  teste::NoPortalFalso noPortal{portal};
};

TEST_F(Mapa, ATelaJuntaOARPEsteComputadorEOsNomesDaFarm) {
  Json antes = redeParaATelaCom("10.0.0.1", "10.0.0.10", {{"10.0.0.1", "AA:00:00:00:00:01"}, {"9.9.9.255", "x"}});
  EXPECT_TRUE(antes["redes"].is_null());
  EXPECT_EQ(antes["quando"], "");
  ASSERT_EQ(antes["aparelhos"].size(), 2u);  // no networks saved: any address but .255 passes
  EXPECT_EQ(antes["aparelhos"][1]["nome"], "Este computador");

  Achada k = achada("10.0.0.20", "klipper");
  k.portas = {80, 7125};
  for (int i = 0; i < 45; ++i) k.detalhes.push_back({"f" + std::to_string(i), "v"});
  Achada pc = achada("10.0.0.9", "desconhecida");
  guardarRedeVista({k, pc}, {"10.0.0.0"}, relogio.agora());
  // A printer and a camera share the address .20. The name shown is the camera's, while the kind
  // still follows the scan's brand.
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressoraNaBusca("a", "klipper", "10.0.0.20")};
    CameraCfg cam;
    cam.ip = "10.0.0.20";
    cam.nome = "Câmera da porta";
    c.cameras = {cam};
  }));
  Json r = redeParaATelaCom("10.0.0.1", "10.0.0.10",
                            {{"10.0.0.1", "AA:00:00:00:00:01"},
                             {"10.0.0.10", "AA:00:00:00:00:10"},
                             {"10.0.0.20", "AA:00:00:00:00:20"},
                             {"10.0.0.255", "FF:FF:FF:FF:FF:FF"},
                             {"10.0.1.5", "AA:00:00:00:01:05"}});
  const Json& e = r["aparelhos"];
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0]["ip"], "10.0.0.1");
  EXPECT_EQ(e[0]["tipo"], "roteador");
  EXPECT_EQ(e[0]["so_arp"], true);
  // A device known only from ARP answered no probe, so it carries no brand key at all.
  EXPECT_FALSE(e[0].contains("marca"));
  EXPECT_EQ(e[1]["ip"], "10.0.0.9");
  EXPECT_EQ(e[1]["tipo"], "outro");
  EXPECT_EQ(e[2]["ip"], "10.0.0.10");  // listed by ARP, so not added again
  EXPECT_EQ(e[2]["tipo"], "computador");
  EXPECT_EQ(e[3]["ip"], "10.0.0.20");
  EXPECT_EQ(e[3]["tipo"], "impressora");
  EXPECT_EQ(e[3]["na_farm"], "Câmera da porta");
  // The screen gets all 45 details; the cut to 30 belongs to the map sent to the portal.
  EXPECT_EQ(e[3]["detalhes"].size(), 45u);
  EXPECT_EQ(r["redes"], Json::array({"10.0.0.0"}));
  EXPECT_EQ(r["quando"], horaRFC3339(relogio.agora()));
  EXPECT_EQ(r["andamento"]["rodando"], false);
}

TEST_F(Mapa, OPortalRecebeOMapaDaFarmPareada) {
  Achada k = achada("127.0.0.1", "klipper", "AA:00:00:00:00:20");
  k.portas = {7125};
  k.nota = "não vai";
  for (int i = 0; i < 45; ++i) k.detalhes.push_back({"f" + std::to_string(i), "v"});
  enviarRedeAoPortal({k}, {"10.0.0.0"});  // a station sends nothing
  teste::parearNoFalso(portal, "chave-da-farm");
  enviarRedeAoPortal({k}, {"10.0.0.0"});  // nor a paired one
  EXPECT_TRUE(portal.pedidos("POST", "/farm-api/rede").empty());

  EXPECT_TRUE(mudarConfig([](Config& c) { c.papel = "servidor"; }));
  portal.responder("POST", "/farm-api/rede", RespostaFalsa::json(200, Json::object()));
  enviarRedeAoPortal({k}, {"10.0.0.0"});
  auto pedidos = portal.pedidos("POST", "/farm-api/rede");
  ASSERT_EQ(pedidos.size(), 1u);
  Json b = pedidos[0].json();
  EXPECT_EQ(b["redes"], Json::array({"10.0.0.0"}));
  EXPECT_TRUE(b.contains("gateway"));
  EXPECT_TRUE(b.contains("eu"));
  ASSERT_EQ(b["aparelhos"].size(), 1u);
  const Json& a = b["aparelhos"][0];
  // The exact count of keys catches a field added to the upload by mistake, as the note would be.
  EXPECT_EQ(a.size(), 13u);
  EXPECT_EQ(a["detalhes"].size(), 30u);
  EXPECT_FALSE(a.contains("nota"));
  EXPECT_EQ(a["portas"], Json::array({7125}));

  // Accepted just now: the daily scan waits a day, and the farm's first 600 s.
  int varreduras = 0;
  usarProcuraDaRedeParaTeste([&](const Prazo&) {
    ++varreduras;
    return Varredura{};
  });
  const auto inicio = relogio.agora();
  // One second past the farm's first 600, so from here only the age of the map can hold the scan
  // back.
  relogio.avancar(601s);
  mapaDaRedeDoDia(inicio);
  esperarABusca();
  EXPECT_EQ(varreduras, 0);
  // Added to the 601 s before, this makes exactly 86400 s since the map was accepted. The scan
  // starts only above that, one second later.
  relogio.avancar(86400s - 601s);  // exactly a day after the map: still young
  mapaDaRedeDoDia(inicio);
  esperarABusca();
  EXPECT_EQ(varreduras, 0);
  relogio.avancar(1s);
  mapaDaRedeDoDia(inicio);
  esperarABusca();
  EXPECT_EQ(varreduras, 1);
  // No time has passed since the last call, and the sweep found nothing; the start alone must be
  // enough to hold back a second one.
  mapaDaRedeDoDia(inicio);  // the day counts from the daily start
  esperarABusca();
  EXPECT_EQ(varreduras, 1);

  reiniciarOMapa();  // never sent: only the farm's first 600 s hold it
  const auto depois = relogio.agora();
  // Exactly 600 s still belong to the farm's first period, so even without any map sent no scan
  // starts.
  relogio.avancar(600s);
  mapaDaRedeDoDia(depois);
  esperarABusca();
  EXPECT_EQ(varreduras, 1);
}

}  // namespace
}  // namespace zarvelo
