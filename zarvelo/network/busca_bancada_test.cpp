// The fingerprints and a whole scan inside the network bed
// (testing/bancada-de-rede.sh): the fake printers of each brand, the camera
// and the computer live in namespaces of their own on 10.77.0.0/24; the
// portal is the loopback fake of the prober's namespace. The sweep is given
// the bed's network only. Anywhere else these tests are skipped, so that no
// probe ever leaves this computer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/network/busca_na_rede.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/network/mapa_da_rede.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/network/varredura.h"
#include "zarvelo/printers/bambu.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ImpressoraFalsa;
using teste::RespostaDaImpressora;
using teste::RespostaFalsa;

const std::string rede = "10.77.0.";
const std::string serieDaBambu = "01P00A123456789";

class BancadaDaBusca : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("ZARVELO_BANCADA");
    if (!p || !*p) GTEST_SKIP() << "runs only inside the test network (ctest -R bancada_de_rede, as root)";
  }
};

TEST_F(BancadaDaBusca, CadaMarcaPelaSuaDigital) {
  esquecerIPsDasBambus();
  const Prazo prazo = Prazo::em(60s);
  struct Caso {
    std::string ip;
    std::set<int> portas;
    std::string marca, marcaNome, nome, modelo, serie;
    int porta;
    std::string nota;
  };
  const Caso casos[] = {
      {rede + "50", {7125, 8883}, "bambu", "Bambu Lab", "", "P1S", serieDaBambu, 8883, "Com a conta Bambu"},
      {rede + "20", {80, 7125}, "klipper", "Klipper (Moonraker)", "k1max-4a2b", "", "", 7125, ""},
      {rede + "51", {7125}, "klipper", "Klipper (Moonraker)", "", "", "", 7125, "Pede a chave da API do Moonraker."},
      {rede + "52",
       {8898, 8899},
       "flashforge",
       "Flashforge",
       "AD5M Oficina",
       "Flashforge Adventurer 5M",
       "SNMOMC9900728",
       8898,
       "Falta o código de verificação"},
      {rede + "53", {80}, "octoprint", "OctoPrint", "Casa", "", "", 0, "Falta a chave da API"},
      {rede + "54", {9999}, "creality", "Creality (sistema de fábrica)", "k1c-oficina", "K1C", "", 0, ""},
      {rede + "30", {80, 554, 2020}, "camera", "Câmera (vídeo RTSP)", "", "", "", 554, "Cadastre em Câmeras"},
  };
  for (const auto& c : casos) {
    auto a = reconhecer(prazo, c.ip, c.portas);
    ASSERT_TRUE(a) << c.ip;
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->marca, c.marca) << c.ip;
    EXPECT_EQ(a->marca_nome, c.marcaNome) << c.ip;
    EXPECT_EQ(a->nome, c.nome) << c.ip;
    EXPECT_EQ(a->modelo, c.modelo) << c.ip;
    EXPECT_EQ(a->serie, c.serie) << c.ip;
    EXPECT_EQ(a->porta, c.porta) << c.ip;
    EXPECT_EQ(a->nota.substr(0, c.nota.size()), c.nota) << c.ip;
  }
  EXPECT_EQ(ipsDasBambus()[serieDaBambu], rede + "50");

  // The camera's certificate names no serial; 8898 alone is a Flashforge without its model.
  EXPECT_EQ(serieDaBambuNaPorta(rede + "30", 443), "");
  auto ff = reconhecer(prazo, rede + "52", {8898});
  ASSERT_TRUE(ff);
  EXPECT_EQ(ff->modelo, "");
  // 554 beside a web page without 2020: not a camera; nor is the computer anything.
  EXPECT_FALSE(reconhecer(prazo, rede + "30", {80, 554}));
  EXPECT_FALSE(reconhecer(prazo, rede + "40", {22, 23, 80}));
  Achada pc = desconhecida(prazo, rede + "40", {80, 23, 22});
  EXPECT_EQ(pc.marca, "desconhecida");
  EXPECT_EQ(pc.marca_nome, "Não reconhecida");
  EXPECT_EQ(pc.nota, "Portas abertas: 22, 23, 80");
  // Once the scan's time is over, a page can no longer tell.
  EXPECT_FALSE(reconhecer(Prazo::em(0s), rede + "53", {80}));

  auto elegoo = procurarElegoo({"10.77.0.0"});
  ASSERT_EQ(elegoo.size(), 2u);  // the answer that is no JSON is skipped
  EXPECT_EQ(elegoo[0].ip, rede + "60");
  EXPECT_EQ(elegoo[0].nome, "Centauri da Oficina");
  EXPECT_EQ(elegoo[0].modelo, "Centauri Carbon");
  EXPECT_EQ(elegoo[0].serie, "ELG0001");
  EXPECT_EQ(procurarElegoo({"10.1.2.0"})[0].ip, rede + "40");  // not in a swept network: the sender
}

// The test's own fakes on the prober's second address, each on a device's fixed port.
const std::string aqui = "10.77.0.70";

std::unique_ptr<ImpressoraFalsa> pagina(int porta, std::map<std::string, RespostaDaImpressora> rotas) {
  auto f = std::make_unique<ImpressoraFalsa>(8, aqui, porta);
  EXPECT_TRUE(f->ok()) << porta;
  for (auto& [caminho, r] : rotas) f->responder("GET", caminho, r);
  return f;
}

TEST_F(BancadaDaBusca, CaminhosDoMoonrakerDoOctoPrintEDosDesconhecidos) {
  const Prazo prazo = Prazo::em(60s);
  using R = RespostaDaImpressora;
  {
    // 7125 answers no Moonraker JSON: the next port; on 80 only the Mainsail page tells.
    auto p7125 = pagina(7125, {{"/printer/info", R::texto(200, "<html>not json</html>")}});
    auto p80 = pagina(80, {{"/", R::texto(200, "<title>Mainsail</title>", "text/html")}});
    auto a = reconhecer(prazo, aqui, {80, 7125});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->marca, "klipper");
    EXPECT_EQ(a->porta, 80);
    EXPECT_TRUE(p7125->pedidos("GET", "/server/info").empty());  // a 200 that is no Moonraker: next port
    EXPECT_TRUE(p7125->pedidos("GET", "/").empty());             // never asked for its page
  }
  {
    auto p5000 = pagina(5000, {{"/", R::texto(200, "<title>Casa [OctoPrint]</title><p>OctoPrint</p>", "text/html")}});
    auto a = reconhecer(prazo, aqui, {5000});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->marca, "octoprint");
    EXPECT_EQ(a->porta, 5000);
    EXPECT_EQ(a->nome, "Casa");
  }
  {
    // The page on 80 has no title: 8080 is asked for one.
    auto p80 = pagina(80, {{"/", R::texto(200, "<html>sem título</html>", "text/html")}});
    auto p8080 = pagina(8080, {{"/", R::texto(404, "<TITLE>\n  ESP3D 3.0 \n</TITLE>", "text/html")}});
    Achada a = desconhecida(prazo, aqui, {8080, 80});
    EXPECT_EQ(a.nome, "ESP3D 3.0");
    EXPECT_EQ(a.marca_nome, "Marlin com Wi-Fi");
    EXPECT_EQ(a.nota, "Portas abertas: 80, 8080");
  }
  {
    auto p8080 = pagina(8080, {});
    EXPECT_EQ(desconhecida(prazo, aqui, {8080}).marca_nome, "Marlin com Wi-Fi");
    for (const auto& [modelo, nome] :
         {std::pair{"Anycubic Kobra 3", "Anycubic Kobra 3"}, {"Kobra 3", "Anycubic Kobra 3"}}) {
      auto info = pagina(18910, {{"/info", R::json(200, {{"modelName", modelo}, {"sn", "AC-1"}})}});
      Achada a = desconhecida(prazo, aqui, {8080, 18910});
      EXPECT_EQ(a.marca_nome, "Anycubic");
      EXPECT_EQ(a.modelo, modelo);
      EXPECT_EQ(a.nome, nome);
      EXPECT_EQ(a.serie, "AC-1");
      EXPECT_EQ(a.nota,
                "Anycubic em modo LAN. A Farm ainda não comanda esta marca: o conector vem na próxima versão. "
                "Portas abertas: 8080, 18910");
    }
  }
}

TEST_F(BancadaDaBusca, M115SemOkEsperaOPrazo) {
  auto ouvinte = ouvirTcp(aqui, 8899);
  ASSERT_TRUE(ouvinte);
  std::jthread impressora([&] {
    auto s = ouvinte->aceitar(Prazo::em(10s));
    if (!s) return;
    (void)s->lerLinha(Prazo::em(5s));
    (void)s->escrever("CMD M601 Received.\r\nControl Success.\r\nok\r\n", Prazo::em(1s));
    (void)s->lerLinha(Prazo::em(5s));
    // The answer's lines without the closing "ok"; then silence until the client leaves.
    (void)s->escrever("CMD M115 Received.\r\nMachine Type: Adventurer 3\r\nSN: SN-9\r\n", Prazo::em(1s));
    while (s->lerLinha(Prazo::em(6s))) {
    }
  });
  const auto ini = std::chrono::steady_clock::now();
  auto f = m115DaFlashforge(aqui);
  const auto levou = std::chrono::steady_clock::now() - ini;
  EXPECT_GE(levou, 3900ms);
  EXPECT_LT(levou, 5500ms);
  EXPECT_EQ(f.modelo, "Adventurer 3");
  EXPECT_EQ(f.serie, "SN-9");
  EXPECT_EQ(f.nome, "");
}

TEST_F(BancadaDaBusca, UmaBuscaDaRedeInteira) {
  teste::Ambiente ambiente;
  teste::PortalFalso portal;
  teste::NoPortalFalso noPortal{portal};
  teste::parearNoFalso(portal, "chave-da-farm");
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.papel = "servidor";
    ImpressoraCfg p;
    p.chave = "k1";
    p.nome = "K1 Max";
    p.marca = "klipper";
    p.ip = rede + "20";
    c.impressoras = {p};
  }));
  portal.nuvem(Json::array({{{"serie", serieDaBambu}, {"codigo", "12345678"}, {"nome", "P1S da nuvem"}}}));
  portal.responder("POST", "/farm-api/rede", RespostaFalsa::json(200, Json::object()));
  reiniciarABusca();
  reiniciarOMapa();
  // Only the bed's network, around the prober's own address.
  usarProcuraDaRedeParaTeste([](const Prazo& p) { return procurarNaRede(p, {"10.77.0.0"}, ipDaRede()); });

  const auto ini = std::chrono::steady_clock::now();
  comecarBusca(true);
  std::vector<std::string> etapas;
  double pct = 0;
  bool caiu = false;
  for (;;) {
    Andamento a = verAndamento();
    if (a.pct < pct) caiu = true;
    pct = a.pct;
    if (etapas.empty() || etapas.back() != a.etapa) etapas.push_back(a.etapa);
    if (!a.rodando) break;
    ASSERT_LT(std::chrono::steady_clock::now() - ini, 190s);
    std::this_thread::sleep_for(100ms);
  }
  esperarABusca();
  usarProcuraDaRedeParaTeste({});
  EXPECT_LT(std::chrono::steady_clock::now() - ini, 180s);
  EXPECT_FALSE(caiu);
  const std::vector<std::string> esperadas = {"Batendo nas portas da rede", "Lendo cada aparelho que respondeu",
                                              "Perguntando o nome e o fabricante de cada um", "Pronto"};
  // The long stages in their order (the cloud list's passes too fast to be seen).
  size_t k = 0;
  for (const auto& e : etapas)
    if (k < esperadas.size() && e == esperadas[k]) ++k;
  EXPECT_EQ(k, esperadas.size()) << ::testing::PrintToString(etapas);

  Andamento fim = verAndamento();
  EXPECT_EQ(fim.pct, 100);
  const Json& r = fim.resultado;
  EXPECT_EQ(r["redes"], Json::array({"10.77.0.0"}));
  EXPECT_EQ(r["erro_nuvem"], "");
  std::map<std::string, Json> porIp;
  std::vector<Json> lista;
  for (const auto& a : r["achadas"]) {
    porIp[a["ip"]] = a;
    lista.push_back(a);
  }
  EXPECT_FALSE(porIp.count(rede + "10"));  // this computer is never probed
  const std::map<std::string, std::string> marcas = {
      {"20", "klipper"},    {"30", "camera"},    {"40", "desconhecida"}, {"50", "bambu"},       {"51", "klipper"},
      {"52", "flashforge"}, {"53", "octoprint"}, {"54", "creality"},     {"60", "elegoo_sdcp"},
  };
  for (const auto& [h, marca] : marcas) {
    ASSERT_TRUE(porIp.count(rede + h)) << h;
    EXPECT_EQ(porIp[rede + h]["marca"], marca) << h;
  }
  EXPECT_EQ(porIp[rede + "20"]["portas"], Json::array({80, 7125}));
  EXPECT_EQ(porIp[rede + "20"]["cadastrada"], "k1");
  EXPECT_EQ(porIp[rede + "20"]["mac"], "B8:27:EB:12:34:56");
  EXPECT_FALSE(porIp[rede + "20"]["detalhes"].empty());
  EXPECT_EQ(porIp[rede + "30"]["portas"], Json::array({21, 22, 80, 443, 554, 2020}));
  EXPECT_EQ(porIp[rede + "50"]["modelo"], "P1S");
  EXPECT_EQ(porIp[rede + "50"]["na_nuvem"], true);
  EXPECT_EQ(porIp[rede + "50"]["nome_nuvem"], "P1S da nuvem");
  EXPECT_EQ(porIp[rede + "52"]["serie"], "SNMOMC9900728");
  EXPECT_EQ(porIp[rede + "60"]["portas"], Json::array());
  for (size_t i = 1; i < lista.size(); ++i) {
    const std::string a = lista[i - 1]["marca_nome"], b = lista[i]["marca_nome"];
    EXPECT_TRUE(a < b || (a == b && ipMenor(lista[i - 1]["ip"].get<std::string>(), lista[i]["ip"].get<std::string>())))
        << i;
  }
  ASSERT_EQ(r["nuvem"].size(), 1u);
  EXPECT_EQ(r["nuvem"][0]["ip"], rede + "50");
  EXPECT_EQ(r["nuvem"][0]["codigo"], "");

  // The portal got the map, before the matching, and the farm screen shows every device with its kind.
  ASSERT_TRUE(portal.esperarPedidos("POST", "/farm-api/rede", 1));
  Json mapa = portal.pedidos("POST", "/farm-api/rede")[0].json();
  EXPECT_EQ(mapa["eu"], rede + "10");
  EXPECT_EQ(mapa["gateway"], rede + "1");
  EXPECT_EQ(mapa["aparelhos"].size(), r["achadas"].size());
  for (const auto& a : mapa["aparelhos"]) EXPECT_EQ(a["cadastrada"], "");

  Json tela = redeParaATela();
  std::map<std::string, std::string> tipos;
  for (const auto& a : tela["aparelhos"]) tipos[a["ip"]] = a["tipo"];
  const std::map<std::string, std::string> esperados = {
      {"10", "computador"}, {"20", "impressora"}, {"30", "camera"},     {"40", "outro"},      {"50", "impressora"},
      {"51", "impressora"}, {"52", "impressora"}, {"53", "impressora"}, {"54", "impressora"}, {"60", "impressora"},
  };
  for (const auto& [h, tipo] : esperados) EXPECT_EQ(tipos[rede + h], tipo) << h;
  EXPECT_EQ(tela["eu"], rede + "10");
  EXPECT_EQ(tela["andamento"]["etapa"], "Pronto");
  reiniciarABusca();
  reiniciarOMapa();
}

}  // namespace
}  // namespace zarvelo
