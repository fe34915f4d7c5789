#include "zarvelo/network/identificar.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "zarvelo/data/fabricantes.h"
#include "zarvelo/network/apoio_de_teste.h"

namespace zarvelo {
namespace {

std::string gzip(const std::string& dados) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string saida(deflateBound(&z, dados.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dados.data()));
  z.avail_in = static_cast<uInt>(dados.size());
  z.next_out = reinterpret_cast<Bytef*>(saida.data());
  z.avail_out = static_cast<uInt>(saida.size());
  deflate(&z, Z_FINISH);
  saida.resize(z.total_out);
  deflateEnd(&z);
  return saida;
}

TEST(Fabricantes, TabelaQueOProgramaCarrega) {
  // Rows of the IEEE listing, in their short form.
  EXPECT_EQ(fabricanteDoMAC("B8:27:EB:12:34:56"), "Raspberry Pi Foundation");
  EXPECT_EQ(fabricanteDoMAC("f4-bd-9e-00-00-01"), "Cisco Systems");  // "Cisco Systems, Inc" without its form
  EXPECT_EQ(fabricanteDoMAC("000c29"), "VMware");
  EXPECT_EQ(fabricanteDoMAC("00:50:C2:00:00:00"), "IEEE Registration Authority");  // a block divided further
  for (const char* mac : {"b8:27:eb:3d:4e:5f", "B8-27-EB-3D-4E-5F", "b827eb"})
    EXPECT_EQ(fabricanteDoMAC(mac), "Raspberry Pi Foundation") << mac;
  EXPECT_EQ(fabricanteDoMAC(""), "");
  EXPECT_EQ(fabricanteDoMAC("B8:27:E"), "");            // five digits
  EXPECT_EQ(fabricanteDoMAC("02:00:00:00:00:01"), "");  // a locally made address has no vendor
}

// The table as the program carries it: one gzip member named fabricantes.tsv
// holding one line per MA-L assignment of the current listing, ascending by
// key, short names of at most 40 characters, no line break after the last.
TEST(Fabricantes, ArquivoNaFormaCerta) {
  const std::string gz(reinterpret_cast<const char*>(fabricantesGz), fabricantesGzTamanho);
  ASSERT_GT(gz.size(), 18u);
  ASSERT_EQ(static_cast<unsigned char>(gz[3]) & 8, 8) << "the member carries its name";
  EXPECT_EQ(std::string(gz.c_str() + 10), "fabricantes.tsv");
  z_stream z{};
  ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string tsv(4u << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  z.next_out = reinterpret_cast<Bytef*>(tsv.data());
  z.avail_out = static_cast<uInt>(tsv.size());
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  tsv.resize(z.total_out);
  inflateEnd(&z);
  ASSERT_FALSE(tsv.empty());
  EXPECT_NE(tsv.back(), '\n');
  std::vector<std::string> chaves;
  size_t inicio = 0;
  while (inicio <= tsv.size()) {
    size_t fim = std::min(tsv.find('\n', inicio), tsv.size());
    const std::string linha = tsv.substr(inicio, fim - inicio);
    inicio = fim + 1;
    ASSERT_EQ(linha.find('\t'), 6u) << linha;
    const std::string chave = linha.substr(0, 6);
    EXPECT_EQ(chave.find_first_not_of("0123456789ABCDEF"), std::string::npos) << linha;
    EXPECT_LE(std::count_if(linha.begin() + 7, linha.end(), [](char c) { return (c & 0xC0) != 0x80; }), 40) << linha;
    chaves.push_back(chave);
  }
  EXPECT_EQ(chaves.size(), 40010u);
  EXPECT_TRUE(std::is_sorted(chaves.begin(), chaves.end()));
  EXPECT_EQ(std::adjacent_find(chaves.begin(), chaves.end()), chaves.end());
  // Prefixes given out after older listings were made.
  EXPECT_EQ(fabricanteDoMAC("2C:CF:67:00:00:01"), "Raspberry Pi (Trading)");
  EXPECT_EQ(fabricanteDoMAC("d8-3a-dd-12-34-56"), "Raspberry Pi Trading");
  EXPECT_EQ(fabricanteDoMAC("FC:FF:AA:00:00:00"), lerFabricantes(gz).at("FCFFAA"));
  EXPECT_FALSE(fabricanteDoMAC("FC:FF:AA:00:00:00").empty());
}

TEST(Fabricantes, LeituraDoArquivo) {
  auto t = lerFabricantes(gzip("000001\tUm\n000002\t\nsem tab\n000001\tUm de novo\nABCDEF\tNome\tcom tab"));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.at("000001"), "Um de novo");  // the later line counts
  EXPECT_EQ(t.at("000002"), "");            // an empty name
  EXPECT_EQ(t.at("ABCDEF"), "Nome\tcom tab");
  EXPECT_TRUE(lerFabricantes("não é gzip").empty());
  EXPECT_TRUE(lerFabricantes(gzip("000001\tUm").substr(0, 10)).empty());  // cut short
}

TEST(NomesReversos, IpDoArpa) {
  EXPECT_EQ(ipDoArpa("10.0.168.192.in-addr.arpa."), "192.168.0.10");
  EXPECT_EQ(ipDoArpa("10.0.168.192.in-addr.arpa"), "192.168.0.10");
  EXPECT_EQ(ipDoArpa("d.c.b.a"), "a.b.c.d");  // the parts as they stand
  EXPECT_EQ(ipDoArpa("1.2.3.in-addr.arpa."), "");
  EXPECT_EQ(ipDoArpa("impressora.local."), "");
  EXPECT_EQ(ipDoArpa(""), "");
  EXPECT_EQ(nomeArpa("192.168.0.10"), "10.0.168.192.in-addr.arpa.");
  EXPECT_EQ(nomeArpa("fe80::1"), "");
  EXPECT_EQ(nomeArpa("impressora"), "");
}

TEST(SSDP, BuscaDe94Bytes) {
  auto b = buscaSSDP();
  EXPECT_EQ(b.size(), 94u);
  EXPECT_EQ(
      b,
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all\r\n\r\n");
}

TEST(SSDP, PrimeiroValorNaoVazioDeCadaCabecalho) {
  AnunciosSSDP a;
  lerRespostaSSDP("HTTP/1.1 200 OK\r\nserver:\r\nLocation: http://10.0.0.5:80/a.xml\r\nsem dois pontos\r\n\r\n",
                  "10.0.0.5", a);
  lerRespostaSSDP("HTTP/1.1 200 OK\r\n  SERVER :  Linux UPnP/1.0  \r\nLOCATION: http://10.0.0.5/b.xml\r\n", "10.0.0.5",
                  a);
  lerRespostaSSDP("HTTP/1.1 200 OK\r\nSERVER: Outro\r\n", "10.0.0.6", a);
  EXPECT_EQ(a.servidor.at("10.0.0.5"), "Linux UPnP/1.0");
  EXPECT_EQ(a.local.at("10.0.0.5"), "http://10.0.0.5:80/a.xml");
  EXPECT_EQ(a.servidor.at("10.0.0.6"), "Outro");
  EXPECT_FALSE(a.local.count("10.0.0.6"));
}

TEST(SSDP, SoBuscaAFichaNoProprioEndereco) {
  struct Caso {
    const char* url;
    const char* de;
    bool ok;
  };
  const Caso casos[] = {
      {"http://10.0.0.5:49152/desc.xml", "10.0.0.5", true},     {"HTTPS://10.0.0.5/desc.xml", "10.0.0.5", true},
      {"http://10.0.0.5/desc.xml", "10.0.0.6", false},      // another device's address
      {"http://127.0.0.1:47820/api", "10.0.0.5", false},    // this computer
      {"http://roteador.lan/desc.xml", "10.0.0.5", false},  // a name, not the address
      {"ftp://10.0.0.5/desc.xml", "10.0.0.5", false},           {"file:///etc/passwd", "10.0.0.5", false},
      {"http://10.0.0.5@10.0.0.9/desc.xml", "10.0.0.5", false},  // credentials that hide the real host
      {"http://010.0.0.5/desc.xml", "10.0.0.5", false},         {"", "10.0.0.5", false},
  };
  for (const auto& c : casos) EXPECT_EQ(localDeConfianca(c.url, c.de), c.ok) << c.url;
}

TEST(Marca, PistasComecoDePalavra) {
  struct Caso {
    const char* texto;
    const char* marca;
  };
  const Caso casos[] = {
      {"k1max-4a2b", "Creality"},    {"a k1 combo", "Creality"},     {"ak1", ""},
      {"endereço", "Creality"},  // "ender" begins the word
      {"creality k1", "Creality"},   {"bambu lab x1c", "Bambu Lab"}, {"my_ender", ""},
      {"octopi.local", "OctoPrint"}, {"fluidd", "Klipper"},          {"impressora", ""},
      {"u1", "Snapmaker"},           {"x-u1", "Snapmaker"},          {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(marcaSugerida(c.texto), c.marca) << c.texto;
}

using teste::achadaDesconhecida;

TEST(Completar, FatosNaOrdemEDepoisOsDasSondas) {
  Descoberta d;
  d.arp = {{"10.0.0.5", "B8:27:EB:12:34:56"}};
  d.mdns = {{"10.0.0.5", "impressora"}};
  d.roteador = {{"10.0.0.5", "impressora.lan"}};
  d.netbios = {{"10.0.0.5", "IMPRESSORA"}};
  d.servidor = {{"10.0.0.5", "Linux UPnP/1.0"}};
  d.upnp = {{"10.0.0.5", "nome Sala"}};
  d.servicos = {{"10.0.0.5", {"serviço Printer._moonraker._tcp", "em printer.local:7125"}}};
  Achada a = achadaDesconhecida("10.0.0.5");
  a.detalhes = {{"Porta 80 (página)", "responde 200"}};
  completarAchada(a, d);
  EXPECT_EQ(a.mac, "B8:27:EB:12:34:56");
  EXPECT_EQ(a.fabricante, "Raspberry Pi Foundation");
  EXPECT_EQ(a.nome_na_rede, "impressora");
  EXPECT_EQ(a.anuncia, "Linux UPnP/1.0");
  std::vector<Fato> esperado = {
      {"MAC", "B8:27:EB:12:34:56"},
      {"Fabricante da placa de rede", "Raspberry Pi Foundation"},
      {"Nome por mDNS (.local)", "impressora"},
      {"Nome no roteador (DNS)", "impressora.lan"},
      {"Nome NetBIOS", "IMPRESSORA"},
      {"UPnP (anúncio)", "Linux UPnP/1.0"},
      {"UPnP (ficha)", "nome Sala"},
      {"mDNS", "serviço Printer._moonraker._tcp"},
      {"mDNS", "em printer.local:7125"},
      {"Porta 80 (página)", "responde 200"},
  };
  EXPECT_EQ(a.detalhes, esperado);
  EXPECT_EQ(a.marca_nome, "Não reconhecida");  // no hint word anywhere
  EXPECT_EQ(a.marca, "desconhecida");
}

TEST(Completar, NomesNaFaltaEMarcaAdivinhada) {
  Descoberta d;
  d.roteador = {{"10.0.0.6", "ender3.lan"}};
  d.netbios = {{"10.0.0.6", "PC"}, {"10.0.0.7", "OFICINA-PC"}};
  Achada a = achadaDesconhecida("10.0.0.6");
  completarAchada(a, d);
  EXPECT_EQ(a.nome_na_rede, "ender3.lan");
  EXPECT_EQ(a.marca_nome, "Parece Creality");
  EXPECT_EQ(a.mac, "");
  EXPECT_EQ(a.fabricante, "");

  Achada b = achadaDesconhecida("10.0.0.7");
  b.detalhes = {{"Porta 80 (página)", "responde 200 · título \"Fluidd\""}};
  completarAchada(b, d);
  EXPECT_EQ(b.nome_na_rede, "OFICINA-PC");
  EXPECT_EQ(b.detalhes.front(), (Fato{"Nome NetBIOS", "OFICINA-PC"}));
  EXPECT_EQ(b.marca_nome, "Parece Klipper");  // from the probes' facts

  // Placed devices, or a name other than the unplaced one, are never guessed.
  Achada c = achadaDesconhecida("10.0.0.6");
  c.marca = "klipper";
  c.marca_nome = "Klipper";
  completarAchada(c, d);
  EXPECT_EQ(c.marca_nome, "Klipper");
  Achada e = achadaDesconhecida("10.0.0.6");
  e.marca_nome = "Câmera";
  completarAchada(e, d);
  EXPECT_EQ(e.marca_nome, "Câmera");

  Achada nada = achadaDesconhecida("10.0.0.99");
  completarAchada(nada, d);
  EXPECT_TRUE(nada.detalhes.empty());
  EXPECT_EQ(nada.nome_na_rede, "");
}

}  // namespace
}  // namespace zarvelo
