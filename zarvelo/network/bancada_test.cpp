// The probes against the fake devices of testing/bancada-de-rede.sh. These
// tests run only inside that test network (the ctest entry bancada_de_rede
// starts them there); anywhere else they are skipped, so that no probe ever
// leaves this computer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zarvelo/core/soquete.h"
#include "zarvelo/network/apoio_de_teste.h"
#include "zarvelo/network/descoberta.h"
#include "zarvelo/network/detalhes.h"
#include "zarvelo/network/identificar.h"
#include "zarvelo/network/sistema_de_rede.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

const char* const impressora = "10.77.0.20";
const char* const camera = "10.77.0.30";
const char* const computador = "10.77.0.40";

class Bancada : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("ZARVELO_BANCADA");
    if (!p || !*p) GTEST_SKIP() << "runs only inside the test network (ctest -R bancada_de_rede, as root)";
    pasta_ = p;
  }
  std::string log(const std::string& nome) const {
    std::ifstream f(pasta_ + "/" + nome);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string pasta_;
};

std::vector<std::string> rotulos(const std::vector<Fato>& fatos) {
  std::vector<std::string> r;
  for (const auto& f : fatos) r.push_back(f.rotulo);
  return r;
}

TEST_F(Bancada, OsFatosDoSistema) {
  EXPECT_EQ(ipDaRede(), "10.77.0.10");
  EXPECT_EQ(gatewayPadrao(), "10.77.0.1");
  EXPECT_EQ(servidoresDeNomes(), std::vector<std::string>{"10.77.0.1"});
  bool achou = false;
  for (const auto& i : interfacesDaRede())
    if (i.nome == "eth0") {
      achou = true;
      EXPECT_TRUE(i.ativa);
      ASSERT_FALSE(i.enderecos.empty());
      EXPECT_EQ(i.enderecos[0], (EnderecoDeInterface{"10.77.0.10", 24, false}));
    }
  EXPECT_TRUE(achou);
  // Talking to a device puts it in the ARP table.
  ASSERT_TRUE(discar(impressora, 80, Prazo::em(3s)));
  EXPECT_EQ(tabelaARP()[impressora], "B8:27:EB:12:34:56");
}

TEST_F(Bancada, PaginasECaminhosDaImpressora) {
  auto fatos = coletarDetalhes(Prazo::em(20s), impressora, {80, 7125, 8899});
  const std::string pagina = "responde 200 · título \"Mainsail K1 Max\" · servidor nginx/1.22.1";
  const std::string info =
      "200 · Klipper (Moonraker) · result.hostname=k1max-4a2b · result.klippy_connected=true · "
      "result.state=ready";
  const std::string servidor = "200 · Klipper (Moonraker) · result.klippy_state=ready · result.n=0.5";
  const std::string versao = "403 · OctoPrint/PrusaLink · <html>Forbidden</html>";
  std::vector<Fato> esperado = {
      {"Porta 7125 (página)", pagina},       {"Porta 7125 /api/version", versao}, {"Porta 7125 /printer/info", info},
      {"Porta 7125 /server/info", servidor}, {"Porta 80 (página)", pagina},       {"Porta 80 /api/version", versao},
      {"Porta 80 /printer/info", info},      {"Porta 80 /server/info", servidor},
  };
  EXPECT_EQ(fatos, esperado);
  EXPECT_NE(log("impressora-http.log").find("/printer/info Zarvelo\n"), std::string::npos);
}

TEST_F(Bancada, CertificadoEBannersDaCamera) {
  auto fatos = coletarDetalhes(Prazo::em(20s), camera, {21, 22, 80, 443});
  std::vector<Fato> esperado = {
      {"Porta 21 (FTP)", "220 (vsFTPd 3.0.3)"},
      {"Porta 22 (SSH)", "SSH-2.0-OpenSSH_9.2p1 Debian-2"},
      {"Porta 443 (TLS)",
       "certificado de \"camera-oficina\" · Oficina Teste, Segunda Org · emitido por CA Teste Zarvelo"},
      {"Porta 80 (página)", "responde 401 · pede senha (Digest realm=\"IPCamera\", nonce=\"abc\")"},
  };
  EXPECT_EQ(fatos, esperado);
}

TEST_F(Bancada, BannerMudoRedirecionamentoELetrasAcentuadas) {
  const auto ini = std::chrono::steady_clock::now();
  auto fatos = coletarDetalhes(Prazo::em(20s), computador, {22, 23, 80});
  EXPECT_LT(std::chrono::steady_clock::now() - ini, 5s);  // the silent port costs its 3 s, at the same time
  std::vector<Fato> esperado = {
      {"Porta 23 (Telnet)", "Bem-vindo ao roteador da oficina, aa"},
      {"Porta 80 (página)", "responde 302 · leva para /login.html?volta=1"},
  };
  EXPECT_EQ(fatos, esperado);
  EXPECT_FALSE(sondarTLS(Prazo::em(5s), computador, 80));  // no TLS there: no fact
}

TEST_F(Bancada, OlharHTTPCortaNos32KiB) {
  auto r = olharHTTP(Prazo::em(5s), std::string("http://") + impressora + "/grande");
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->corpo.size(), 32768u);
}

TEST_F(Bancada, ServicosPorMDNS) {
  auto s = servicosMDNS();
  ASSERT_TRUE(s.count(impressora)) << s.size();
  EXPECT_EQ(s[impressora], (std::vector<std::string>{"serviço Printer._moonraker._tcp", "em k1max-4a2b.local:7125",
                                                     "texto a=1 · b=2"}));
  EXPECT_FALSE(s.count(camera));
}

TEST_F(Bancada, NomesPorMDNS) {
  auto n = nomesPorMDNS({impressora, camera, "não é ip"});
  EXPECT_EQ(n, (std::map<std::string, std::string>{{impressora, "k1max-4a2b"}}));
}

TEST_F(Bancada, AnunciosSSDP) {
  auto a = anunciosSSDP();
  EXPECT_EQ(a.servidor[camera], "Linux/4.9 UPnP/1.0 IPCamera/1.0");  // the first of two answers
  EXPECT_EQ(a.local[camera], "http://10.77.0.30:49152/description.xml");
  EXPECT_EQ(a.servidor[computador], "Intruso/1.0");
  EXPECT_FALSE(a.servidor.count(impressora));
}

TEST_F(Bancada, NomeNetBIOS) {
  EXPECT_EQ(nomeNetBIOS(computador), "OFICINA-PC");
  const auto ini = std::chrono::steady_clock::now();
  EXPECT_EQ(nomeNetBIOS(impressora), "");  // nothing listens on 137 there
  EXPECT_LT(std::chrono::steady_clock::now() - ini, 2500ms);
}

TEST_F(Bancada, FichaUPnPENomeNoRoteador) {
  EXPECT_EQ(fichaUPnP(Prazo::em(3s), "http://10.77.0.30:49152/description.xml"),
            "nome Câmera da Oficina · fabricante Fabricante   Teste · modelo IPC-1 · série SN-0042");
  EXPECT_EQ(fichaUPnP(Prazo::em(3s), "http://10.77.0.30/"), "");
  EXPECT_EQ(nomeNoRoteador(Prazo::em(2s), impressora), "impressora.oficina.lan");
  EXPECT_EQ(nomeNoRoteador(Prazo::em(2s), camera), "camera.oficina.lan");
  EXPECT_EQ(nomeNoRoteador(Prazo::em(2s), computador), "");
}

TEST_F(Bancada, IdentificaOsAparelhos) {
  // As after the scan's sweep: every device has talked to us, so ARP knows it.
  for (const char* ip : {impressora, camera, computador}) ASSERT_TRUE(discar(ip, 80, Prazo::em(3s))) << ip;
  std::vector<Achada> lista;
  for (const char* ip : {impressora, camera, computador}) lista.push_back(teste::achadaDesconhecida(ip));
  lista[1].marca = "camera";
  lista[1].marca_nome = "Câmera";
  lista[1].detalhes = {{"Porta 443 (TLS)", "certificado de \"camera-oficina\""}};
  const auto ini = std::chrono::steady_clock::now();
  identificar(Prazo::em(30s), lista);
  EXPECT_LT(std::chrono::steady_clock::now() - ini, 8s);

  const Achada& imp = lista[0];
  EXPECT_EQ(imp.mac, "B8:27:EB:12:34:56");
  EXPECT_EQ(imp.fabricante, "Raspberry Pi Foundation");
  EXPECT_EQ(imp.nome_na_rede, "k1max-4a2b");
  EXPECT_EQ(imp.marca_nome, "Parece Creality");
  std::vector<Fato> fatosDaImpressora = {
      {"MAC", "B8:27:EB:12:34:56"},
      {"Fabricante da placa de rede", "Raspberry Pi Foundation"},
      {"Nome por mDNS (.local)", "k1max-4a2b"},
      {"Nome no roteador (DNS)", "impressora.oficina.lan"},
      {"mDNS", "serviço Printer._moonraker._tcp"},
      {"mDNS", "em k1max-4a2b.local:7125"},
      {"mDNS", "texto a=1 · b=2"},
  };
  EXPECT_EQ(imp.detalhes, fatosDaImpressora);

  const Achada& cam = lista[1];
  EXPECT_EQ(cam.mac, "04:03:12:AB:CD:EF");
  EXPECT_EQ(cam.fabricante, fabricanteDoMAC("04:03:12"));
  EXPECT_FALSE(cam.fabricante.empty());
  EXPECT_EQ(cam.nome_na_rede, "camera.oficina.lan");
  EXPECT_EQ(cam.anuncia, "Linux/4.9 UPnP/1.0 IPCamera/1.0");
  EXPECT_EQ(cam.marca_nome, "Câmera");
  EXPECT_EQ(rotulos(cam.detalhes),
            (std::vector<std::string>{"MAC", "Fabricante da placa de rede", "Nome no roteador (DNS)", "UPnP (anúncio)",
                                      "UPnP (ficha)", "Porta 443 (TLS)"}));
  EXPECT_EQ(cam.detalhes[4].valor,
            "nome Câmera da Oficina · fabricante Fabricante   Teste · modelo IPC-1 · série SN-0042");

  const Achada& pc = lista[2];
  EXPECT_EQ(pc.mac, "02:00:00:00:00:40");
  EXPECT_EQ(pc.fabricante, "");
  EXPECT_EQ(pc.nome_na_rede, "OFICINA-PC");
  EXPECT_EQ(pc.anuncia, "Intruso/1.0");
  EXPECT_EQ(rotulos(pc.detalhes), (std::vector<std::string>{"MAC", "Nome NetBIOS", "UPnP (anúncio)"}));
  // Its LOCATION named another device's address: it was never fetched.
  EXPECT_EQ(log("impressora-http.log").find("/roubo.xml"), std::string::npos);
}

}  // namespace
}  // namespace zarvelo
