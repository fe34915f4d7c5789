/*
 * Runs the name cleaning, the download and the brand steps against fake servers on loopback, with
 * real sockets, files and threads. The base fixture supplies a temporary environment and a fake
 * portal; a derived one adds a fake printer and a served file. Tests set the configuration and the
 * printer's signal by hand, make one call, then compare the error sentence, the requests received
 * and what is left in the download folder. Printer states and Creality sessions outlive a single
 * test, so the fixture clears them.
 */
#include "zarvelo/printers/imprimir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "testing/ambiente.h"
#include "testing/creality_falsa.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "testing/tls_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/creality.h"
#include "zarvelo/printers/flashforge.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::Ambiente;
using teste::ImpressoraFalsa;
using teste::NoPortalFalso;
using teste::PortalFalso;
using teste::RespostaDaImpressora;
using teste::RespostaFalsa;

// cortado asks the fake portal to break the body off, which the download must report as
// interrupted and not as a short file.
RespostaFalsa corpoFalso(int status, std::string corpo, bool cortado = false) {
  RespostaFalsa r;
  r.status = status;
  r.corpo = std::move(corpo);
  r.tipo = "text/plain";
  r.cortado = cortado;
  return r;
}

// Hashes in one call, so the tests compare the downloader's block-by-block digest with one
// computed in another way.
std::string md5De(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  return hexMinusculo(std::span<const uint8_t>(d, n));
}

TEST(NomeDoArquivoParaImprimir, Tabela) {
  // 194 letters and ".gcode" make 200 bytes; the expected result keeps 114 of the letters, since
  // the extension takes 6 of the 120.
  const std::string longo(194, 'a');
  // The extension leaves 114 bytes for the stem, and "ç" takes the bytes at offsets 113 and 114,
  // so the cut falls back to 113 and the whole letter goes.
  const std::string acentos = std::string(113, 'b') + "ção.gcode";  // "ç" would be split at byte 120
  struct Caso {
    std::string nome, esperado;
  } casos[] = {
      {"pasta/sub\\Peça #2.GCODE", "Peça _2.GCODE"},
      {"C:peca.gcode", "peca.gcode"},
      {"C:\\Users\\ana\\peca.g", "peca.g"},
      {"a/b/", "b"},
      {"", "peca.gcode"},
      {"   ", "peca.gcode"},
      {".", "peca.gcode"},
      {"..", "peca.gcode"},
      {"///", "_"},
      {"\\", "_"},
      {"C:", "_"},
      {"c:\\", "_"},
      {"C:/", "_"},
      {" 東京 (v2)+x.gco ", "東京 (v2)+x.gco"},
      {"a\x01\x02z.gcode", "a_z.gcode"},
      {"ruim\xff\xfe.gcode", "ruim_.gcode"},
      {longo + ".gcode", std::string(114, 'a') + ".gcode"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {std::string(113, 'b') + "ã" + std::string(10, 'c') + ".gcode", std::string(113, 'b') + ".gcode"},
      {acentos, std::string(113, 'b') + ".gcode"},
  };
  // The limit is in bytes, not letters, and a cut inside a letter would show up as invalid UTF-8;
  // hence the two checks besides the expected name.
  for (const auto& c : casos) {
    EXPECT_EQ(nomeDoArquivoParaImprimir(c.nome), c.esperado) << c.nome;
    EXPECT_LE(nomeDoArquivoParaImprimir(c.nome).size(), 120u);
    EXPECT_TRUE(utf8EhValido(nomeDoArquivoParaImprimir(c.nome))) << c.nome;
  }
  // An extension of 120 bytes or more still gives some name.
  EXPECT_EQ(nomeDoArquivoParaImprimir("a." + std::string(130, 'g')).size(), 120u);
}

// The default port 1 is for tests that end before a printer is contacted; the others pass the port
// of their fake.
ImpressoraCfg impressora(std::string chave, std::string marca, std::string ip = "127.0.0.1", int porta = 1) {
  ImpressoraCfg i;
  i.chave = std::move(chave);
  i.marca = std::move(marca);
  i.nome = "Máquina " + i.chave;
  i.ip = std::move(ip);
  i.porta = porta;
  return i;
}

// Writes straight into the shared table of states, so no printer has to be polled. It can create
// an entry for a key that has none yet.
void comSinal(const std::string& chave, const std::string& sinal) {
  agoraDasImpressoras().comTrava([&](auto& m) { m[chave].leitura.sinal = sinal; });
}

// Leaves tamanho at 0 and md5 empty, which turns both checks off; a test that wants them sets the
// fields itself.
arquivoDoPortal arquivo(std::string url = "/f/peca.gcode", std::string nome = "peca.gcode") {
  arquivoDoPortal a;
  a.url = std::move(url);
  a.nome = std::move(nome);
  return a;
}

class Imprimir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(portal.ok());
    // The table of states is shared by the whole process. It is cleared on both sides of a test so
    // that no signal leaks into the next one.
    agoraDasImpressoras().esquecer();
  }
  void TearDown() override {
    agoraDasImpressoras().esquecer();
    sessoesCreality().esquecer();
  }
  // Also sets the station key, which the download sends to the portal. That is why tests without
  // printers still call it with an empty list.
  void impressoras(std::vector<ImpressoraCfg> lista) {
    ASSERT_TRUE(mudarConfig([&](Config& c) {
      c.chave = "estacao-1";
      c.impressoras = std::move(lista);
    }));
  }
  // What is left in the download folder.
  std::vector<std::string> sobras() {
    std::vector<std::string> n;
    nomesNaPasta(pastaParaImprimir(), n);
    return n;
  }
  void servir(const std::string& caminho, std::string corpo) {
    portal.responder("GET", caminho, corpoFalso(200, std::move(corpo)));
  }

  Ambiente amb;
  PortalFalso portal;
  // Built from portal, so it has to come after it; members are destroyed in reverse order, so it
  // also goes first.
  NoPortalFalso no{portal};
};

TEST_F(Imprimir, RecusasAntesDoDownload) {
  // "bb" is given no signal on purpose: it must get its own sentence, which shows that the brand
  // is checked before the state.
  impressoras({impressora("oc", "octoprint"), impressora("bb", "bambu"), impressora("ff", "flashforge"),
               impressora("kl", "klipper")});
  comSinal("oc", "pronta");
  comSinal("ff", "pronta");
  comSinal("kl", "pronta");
  const std::string semEndereco = "o portal não mandou o endereço do arquivo";
  struct Caso {
    std::string chave;
    std::optional<arquivoDoPortal> a;
    std::string texto;
  } casos[] = {
      {"oc", std::nullopt, semEndereco},
      {"oc", arquivo(""), semEndereco},
      {"oc", arquivo("f/x.gcode"), semEndereco},
      {"oc", arquivo("//outro.host/x.gcode"), semEndereco},
      {"oc", arquivo("/f/a b.gcode"), semEndereco},
      {"oc", arquivo("/f/a\\b.gcode"), semEndereco},
      {"oc", arquivo("/f/a\r\nHost: x"), semEndereco},
      {"nao-ha", arquivo(), "impressora não encontrada"},
      {"bb", arquivo("/f/x", "sem extensao"),
       "a Bambu recebe o arquivo pela fila da Bambu no portal, não pelo servidor da farm"},
      {"oc", arquivo("/f/x", "peca.stl"), "este arquivo não é .gcode nem .3mf"},
      {"oc", arquivo("/f/x", "///"), "este arquivo não é .gcode nem .3mf"},
      {"oc", arquivo("/f/x", "C:"), "este arquivo não é .gcode nem .3mf"},
      {"oc", arquivo("/f/x", "peca.3MF"), "esta impressora imprime .gcode: fatie o arquivo para ela"},
      {"kl", arquivo("/f/x", "peca.3mf"), "esta impressora imprime .gcode: fatie o arquivo para ela"},
  };
  for (const auto& c : casos) {
    auto r = imprimirDoPortal(c.chave, c.a, "Ana pelo portal");
    ASSERT_FALSE(r) << c.texto;
    EXPECT_EQ(r.error().texto, c.texto);
  }
  // "/f/x" is the path of the cases refused for their brand, name or extension; no request for it
  // means they ended before the download.
  EXPECT_TRUE(portal.pedidos("GET", "/f/x").empty());
}

TEST_F(Imprimir, SinalDaImpressora) {
  impressoras({impressora("oc", "octoprint")});
  // nullopt means no entry in the table, and an empty string an entry without a signal; both must
  // read as a printer that does not answer.
  struct Caso {
    std::optional<std::string> sinal;
    std::string texto;
  } casos[] = {
      {"erro", "a impressora está com erro: resolva antes de mandar outra"},
      {"imprimindo", "a impressora já está imprimindo"},
      {"pausada", "a impressora já está imprimindo"},
      {"desligada", "a impressora está desligada ou sem resposta"},
      {"", "a impressora está desligada ou sem resposta"},
      {std::nullopt, "a impressora está desligada ou sem resposta"},
      // These pass the check and reach the portal, which has no such file.
      {"pronta", "o portal não entregou o arquivo ("},
      {"terminada", "o portal não entregou o arquivo ("},
  };
  for (const auto& c : casos) {
    // Without this the nullopt case would still find the signal of the case before it.
    agoraDasImpressoras().esquecer();
    if (c.sinal) comSinal("oc", *c.sinal);
    auto r = imprimirDoPortal("oc", arquivo("/f/nada.gcode"), "Ana pelo portal");
    ASSERT_FALSE(r);
    // Only the start is compared, because the portal's status and body follow the parenthesis in
    // the last two cases.
    EXPECT_TRUE(r.error().texto.starts_with(c.texto)) << r.error().texto;
  }
}

TEST_F(Imprimir, DownloadGuardaOArquivoSoDoDono) {
  impressoras({});
  servir("/f/peca.gcode", "G28\nG1 X10\n");
  auto a = arquivo();
  // The exact length: 4 bytes for the first line and 7 for the second, line ends included.
  a.tamanho = 11;
  a.md5 = minusculas(md5De("G28\nG1 X10\n"));
  for (auto& c : a.md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // either case
  auto r = baixarDoPortal(a);
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(Ambiente::ler(*r), "G28\nG1 X10\n");
  struct stat st {
  }, sp{};
  ASSERT_EQ(::stat(r->c_str(), &st), 0);
  ASSERT_EQ(::stat(pastaParaImprimir().c_str(), &sp), 0);
  // mkstemp gives the file 0600 and criarPastas is asked for 0700; both are checked because the
  // folder is reachable by its path.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(sp.st_mode & 0777, 0700u);
  EXPECT_TRUE(r->starts_with(pastaParaImprimir() + "/arq-"));
  auto p = portal.pedidos("GET", "/f/peca.gcode");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].cabecalho("X-Estacao"), "estacao-1");
  EXPECT_TRUE(p[0].cabecalho("User-Agent").starts_with("Zarvelo/"));
}

// A file of many receive blocks, its last one partial: written whole and in
// order, its MD5 over every byte (one byte changed anywhere fails it).
TEST_F(Imprimir, UmArquivoDeMuitosBlocosChegaInteiroEConferido) {
  impressoras({});
  // Three full blocks of 1 MiB and 17 bytes over: the full ones leave during the transfer, the
  // rest only in terminar.
  std::string conteudo((3u << 20) + 17, '\0');
  // i * 131 alone repeats every 256 bytes, so all the blocks would be alike; the i / 7 term makes
  // them differ, and a swapped or repeated block would show.
  for (size_t i = 0; i < conteudo.size(); ++i) conteudo[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  servir("/f/grande.gcode", conteudo);
  auto a = arquivo("/f/grande.gcode");
  a.tamanho = static_cast<int64_t>(conteudo.size());
  a.md5 = minusculas(md5De(conteudo));
  auto r = baixarDoPortal(a);
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_TRUE(Ambiente::ler(*r) == conteudo);
  ::unlink(r->c_str());

  // The first file was removed by hand just above, since a successful download belongs to its
  // caller; the check for leftovers below then speaks only of the failed one.
  std::string outro = conteudo;
  // Flips one bit in the third block. The portal still serves the original and the size still
  // matches, so only the digest can tell them apart.
  outro[(2u << 20) + 5] ^= 1;
  a.md5 = minusculas(md5De(outro));
  r = baixarDoPortal(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "o arquivo veio diferente do portal (md5 não bateu)");
  EXPECT_TRUE(sobras().empty());
}

TEST_F(Imprimir, FalhasDoDownloadApagamOArquivo) {
  impressoras({});
  // A second server on another port is another origin, even on the same address, so the redirect
  // to it must be refused.
  PortalFalso outro;
  outro.responder("GET", "/roubo", corpoFalso(200, "G28"));
  portal.responder("GET", "/redir", RespostaFalsa::redirecionar(302, outro.url() + "/roubo"));
  // 403 bytes, of which 300 are kept: three of white space, trimmed away, and 297 letters. Hence
  // the 300 - 3 in the expected sentence.
  portal.responder("GET", "/erro", corpoFalso(500, "  \n" + std::string(400, 'e')));
  // 204 is a success in HTTP, but only 200 brings a file. The empty body leaves nothing after the
  // number.
  portal.responder("GET", "/vazio", corpoFalso(204, ""));
  portal.responder("GET", "/cortado", corpoFalso(200, std::string(1 << 20, 'g'), true));
  // Far larger than announced: read up to one byte past the size, no further.
  portal.responder("GET", "/maior", corpoFalso(200, std::string(8 << 20, 'g')));
  // The body itself is right; the cases that use it announce a wrong size or a wrong digest.
  servir("/certo", "G28");
  struct Caso {
    std::string url;
    int64_t tamanho = 0;
    std::string md5;
    std::string texto;
  } casos[] = {
      {"/redir", 0, "", "não deu para baixar o arquivo do portal: "},
      {"/erro", 0, "", "o portal não entregou o arquivo (500 " + std::string(300 - 3, 'e') + ")"},
      {"/vazio", 0, "", "o portal não entregou o arquivo (204 )"},
      {"/cortado", 0, "", "o download do arquivo parou no meio: "},
      {"/certo", 4, "", "o arquivo veio com 3 bytes e devia ter 4"},
      {"/maior", 4, "", "o arquivo veio com 5 bytes e devia ter 4"},
      {"/certo", 0, "00", "o arquivo veio diferente do portal (md5 não bateu)"},
  };
  for (const auto& c : casos) {
    auto a = arquivo(c.url);
    a.tamanho = c.tamanho;
    a.md5 = c.md5;
    auto r = baixarDoPortal(a);
    ASSERT_FALSE(r) << c.url;
    // A prefix is enough: the transport's own words may follow the sentence.
    EXPECT_TRUE(r.error().texto.starts_with(c.texto)) << r.error().texto;
    // Checked in each round, so a leftover points at the case that made it.
    EXPECT_TRUE(sobras().empty()) << c.url;
  }
  // The station key never went to the other host.
  EXPECT_TRUE(outro.pedidos().empty());
}

TEST_F(Imprimir, PortalComCertificadoQueNaoConfere) {
  teste::Certificado cert("127.0.0.1");
  PortalFalso tls(0, cert.gravar(), cert.gravarChave());
  ASSERT_TRUE(tls.ok());
  tls.responder("GET", "/f/peca.gcode", corpoFalso(200, "G28"));
  // Takes the place of the fixture's portal for this test; declared after tls for the same reason
  // as in the fixture.
  NoPortalFalso noTls{tls};
  auto r = baixarDoPortal(arquivo());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().texto.starts_with("não deu para baixar o arquivo do portal: ")) << r.error().texto;
  // No request arrived, so the connection was dropped before the station key could be sent over
  // it.
  EXPECT_TRUE(tls.pedidos().empty());
  EXPECT_TRUE(sobras().empty());
}

TEST_F(Imprimir, LimpezaDoInicioTiraSoAsSobrasVelhas) {
  ASSERT_TRUE(criarPastas(pastaParaImprimir()));
  const std::string velho = pastaParaImprimir() + "/arq-velho", novo = pastaParaImprimir() + "/arq-novo",
                    outro = pastaParaImprimir() + "/guardado";
  // escrever is given the path inside the environment, so the root and its slash are cut off
  // first.
  for (const auto& c : {velho, novo, outro}) amb.escrever(c.substr(amb.raiz().size() + 1), "x");
  // One minute past the limit of 35. The two entries are the access and the modification time; the
  // cleaning reads the second.
  struct timespec t[2] = {{.tv_sec = ::time(nullptr) - 36 * 60, .tv_nsec = 0},
                          {.tv_sec = ::time(nullptr) - 36 * 60, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, velho.c_str(), t, 0), 0);
  // Just as old as the one to be removed, but without the "arq-" prefix, so it must stay.
  ASSERT_EQ(::utimensat(AT_FDCWD, outro.c_str(), t, 0), 0);
  limparParaImprimir();
  EXPECT_EQ(sobras(), (std::vector<std::string>{"arq-novo", "guardado"}));
}

// --- the brands ------------------------------------------------------------------

class ImprimirNaMarca : public Imprimir {
 protected:
  // The base part has to run first: it checks that the portal is up before a file is registered on
  // it.
  void SetUp() override {
    Imprimir::SetUp();
    ASSERT_TRUE(imp.ok());
    servir("/f/peca.gcode", conteudo);
  }
  // The one file part of the single upload to `caminho`, with its request.
  teste::PedidoRecebido umEnvio(const std::string& caminho) {
    // EXPECT and not ASSERT, because ASSERT needs a function that returns nothing. An empty
    // request is returned so that a missing upload fails the later checks without reading past the
    // list.
    auto p = imp.pedidos("POST", caminho);
    EXPECT_EQ(p.size(), 1u);
    return p.empty() ? teste::PedidoRecebido{} : p[0];
  }
  // The pointer leads into `p`, so the request must be kept in a variable while it is used; null
  // means there is no such part.
  static const teste::ParteRecebida* parte(const teste::PedidoRecebido& p, const std::string& nome) {
    for (const auto& x : p.partes)
      if (x.nome == nome) return &x;
    return nullptr;
  }
  void conferirArquivo(const teste::PedidoRecebido& p, const std::string& campo, const std::string& nome) {
    auto f = parte(p, campo);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->arquivo, nome);
    EXPECT_EQ(f->tipo, "application/octet-stream");
    EXPECT_EQ(f->dados, conteudo);
    // Sent with its exact length up front: the file plus a small head and trailer.
    auto n = std::stoull("0" + p.cabecalho("Content-Length"));
    // The "0" put before the header's text turns a missing header into 0, which fails here instead
    // of throwing. The 1,024 bytes below leave room for the multipart wrapping.
    EXPECT_GT(n, conteudo.size());
    EXPECT_LT(n, conteudo.size() + 1024);
    EXPECT_FALSE(p.temCabecalho("Transfer-Encoding"));
  }

  const std::string conteudo = "G28\n" + std::string(200000, ';') + "\nM84\n";
  ImpressoraFalsa imp;
};

TEST_F(ImprimirNaMarca, OctoPrintSobeEComecaComAChaveMesmoVazia) {
  impressoras({impressora("oc", "octoprint", "127.0.0.1", imp.porta())});
  comSinal("oc", "pronta");
  imp.responder("POST", "/api/files/local", RespostaDaImpressora::json(201, {{"done", true}}));
  // The name goes through the cleaning on its way: the folder is dropped and "#" becomes "_", as
  // the check below expects.
  auto r = imprimirDoPortal("oc", arquivo("/f/peca.gcode", "pasta\\Peça #1.gcode"), "Ana pelo portal");
  ASSERT_TRUE(r) << r.error().texto;
  auto p = umEnvio("/api/files/local");
  conferirArquivo(p, "file", "Peça _1.gcode");
  ASSERT_TRUE(parte(p, "select") && parte(p, "print"));
  EXPECT_EQ(parte(p, "select")->dados, "true");
  EXPECT_EQ(parte(p, "print")->dados, "true");
  EXPECT_TRUE(sobras().empty());
}

TEST_F(Imprimir, OctoPrintSemChaveRecebeOCabecalhoVazio) {
  // A raw listener, because the exact bytes of the head matter here: the header must be present
  // with nothing after its colon.
  teste::EscutaCrua crua("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  servir("/f/peca.gcode", "G28\n");
  impressoras({impressora("oc", "octoprint", "127.0.0.1", crua.porta())});
  comSinal("oc", "pronta");
  auto r = imprimirDoPortal("oc", arquivo(), "Ana pelo portal");
  auto cabeca = crua.cabeca();
  EXPECT_NE(cabeca.find("\r\nX-Api-Key:\r\n"), std::string::npos) << cabeca;
  EXPECT_EQ(cabeca.find("Transfer-Encoding"), std::string::npos) << cabeca;
  EXPECT_NE(cabeca.find("Content-Length: "), std::string::npos) << cabeca;
}

TEST_F(ImprimirNaMarca, KlipperMandaAChaveSoQuandoHa) {
  auto com = impressora("k1", "klipper", "127.0.0.1", imp.porta());
  com.senha = "segredo";
  // Both printers share one fake and differ only in the key. The uploads run one after the other,
  // so the first request is that of "k0".
  impressoras({impressora("k0", "klipper", "127.0.0.1", imp.porta()), com});
  comSinal("k0", "pronta");
  // A finished printer counts as free, just like a ready one.
  comSinal("k1", "terminada");
  imp.responder("POST", "/server/files/upload", RespostaDaImpressora::json(201, {{"result", {}}}));
  ASSERT_TRUE(imprimirDoPortal("k0", arquivo(), "Ana pelo portal"));
  ASSERT_TRUE(imprimirDoPortal("k1", arquivo(), "Ana pelo portal"));
  auto p = imp.pedidos("POST", "/server/files/upload");
  ASSERT_EQ(p.size(), 2u);
  conferirArquivo(p[0], "file", "peca.gcode");
  EXPECT_EQ(parte(p[0], "root")->dados, "gcodes");
  EXPECT_EQ(parte(p[0], "print")->dados, "true");
  EXPECT_FALSE(p[0].temCabecalho("X-Api-Key"));
  EXPECT_EQ(p[1].cabecalho("X-Api-Key"), "segredo");
  EXPECT_TRUE(sobras().empty());
}

TEST_F(ImprimirNaMarca, RespostasRuinsDaImpressora) {
  impressoras({impressora("oc", "octoprint", "127.0.0.1", imp.porta())});
  comSinal("oc", "pronta");
  struct Caso {
    RespostaDaImpressora resposta;
    std::string texto;
  } casos[] = {
      {RespostaDaImpressora::texto(403, "no"), "a impressora recusou a chave (confira a chave da API ou o código)"},
      {RespostaDaImpressora::texto(401, "no"), "a impressora recusou a chave (confira a chave da API ou o código)"},
      {RespostaDaImpressora::texto(500, "\n  disco cheio  \n"),
       "a impressora respondeu 500 ao receber o arquivo: disco cheio"},
      {RespostaDaImpressora::redirecionar(307, "http://127.0.0.2:1/api/files/local"),
       "a impressora respondeu 307 ao receber o arquivo: "},
  };
  // The same printer serves all the cases, so this also shows that a failed upload gives the key
  // back: a kept one would answer that a file is already on its way.
  for (const auto& c : casos) {
    imp.responder("POST", "/api/files/local", c.resposta);
    auto r = imprimirDoPortal("oc", arquivo(), "Ana pelo portal");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().texto.starts_with(c.texto)) << r.error().texto;
    EXPECT_TRUE(sobras().empty());
  }
}

TEST_F(Imprimir, ImpressoraQueFechaNoMeioDoEnvio) {
  teste::EscutaCrua crua("");
  // 32 MiB, far more than a small upload, so that the listener closes while the file is still
  // being sent.
  servir("/f/grande.gcode", std::string(32 << 20, 'G'));
  impressoras({impressora("oc", "octoprint", "127.0.0.1", crua.porta())});
  comSinal("oc", "pronta");
  auto r = imprimirDoPortal("oc", arquivo("/f/grande.gcode"), "Ana pelo portal");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().texto.starts_with("a impressora fechou a conexão no meio do envio do arquivo (ela pode estar "
                                  "pedindo a chave da API, ou recusou o tamanho): "))
      << r.error().texto;
  EXPECT_TRUE(sobras().empty());
}

TEST_F(ImprimirNaMarca, FlashforgeComCabecalhosEResposta) {
  auto ff = impressora("ff", "flashforge", "127.0.0.1", imp.porta());
  // The spaces around the code and the serial are part of the test: the serial must go out as
  // "SN-9", without them.
  ff.senha = " AB12 ";
  ff.serie = "  SN-9 ";
  auto semCodigo = impressora("f0", "flashforge", "127.0.0.1", imp.porta());
  impressoras({ff, semCodigo});
  comSinal("ff", "pronta");
  comSinal("f0", "pronta");

  // No password means no check code, so the step ends before the upload and the fake printer sees
  // no request at all.
  auto r0 = imprimirDoPortal("f0", arquivo(), "Ana pelo portal");
  ASSERT_FALSE(r0);
  EXPECT_EQ(r0.error().texto,
            "para receber arquivo, a Flashforge precisa do Modo só na LAN e do código de verificação no cadastro");
  EXPECT_TRUE(imp.pedidos().empty());

  // Without a text the reply must count as success. That includes a 200 that is not JSON: only a
  // readable refusal or a reply cut at its cap is an error here.
  struct Caso {
    RespostaDaImpressora resposta;
    std::optional<std::string> texto;
  } casos[] = {
      {RespostaDaImpressora::json(200, {{"code", 0}, {"message", "Success"}}), std::nullopt},
      {RespostaDaImpressora::texto(200, "ok, não é JSON"), std::nullopt},
      {RespostaDaImpressora::json(200, {{"Code", 2}, {"MESSAGE", "sem espaço"}}),
       "a Flashforge recusou o arquivo: sem espaço"},
      // Deep, but whole: a reply that is not JSON, as any other.
      {RespostaDaImpressora::fundo(R"({"code":0,"message":)", "m", 5'000, "}"), std::nullopt},
      // Cut at the reply's cap: what came after the cut (a refusal, say) is unknown.
      {RespostaDaImpressora::texto(200, R"({"code":0,"message":")" + std::string(100u << 10, 'x') + R"("})",
                                   "application/json"),
       std::string(textoDaRespostaDoEnvioGrande)},
      {RespostaDaImpressora::texto(200, std::string(64u << 10, ' ') + R"({"code":1,"message":"sem espaço"})"),
       std::string(textoDaRespostaDoEnvioGrande)},
  };
  for (const auto& c : casos) {
    // umEnvio expects exactly one upload, so the requests of the previous case have to go.
    imp.limparPedidos();
    imp.responder("POST", "/uploadGcode", c.resposta);
    // A .3mf name, which the other brands in this document's tests refuse, has to pass for this
    // one.
    auto r = imprimirDoPortal("ff", arquivo("/f/peca.gcode", "peca.3mf"), "Ana pelo portal");
    if (c.texto) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().texto, *c.texto);
    } else {
      EXPECT_TRUE(r) << r.error().texto;
    }
    auto p = umEnvio("/uploadGcode");
    conferirArquivo(p, "gcodeFile", "peca.3mf");
    // One part only: the job's data must be in the headers and not in form fields.
    EXPECT_EQ(p.partes.size(), 1u);
    EXPECT_EQ(p.cabecalho("printNow"), "true");
    EXPECT_EQ(p.cabecalho("levelingBeforePrint"), "true");
    EXPECT_EQ(p.cabecalho("serialNumber"), "SN-9");
    EXPECT_EQ(p.cabecalho("checkCode"), codigoDaFlashforge(" AB12 "));
    EXPECT_EQ(p.cabecalho("fileSize"), std::to_string(conteudo.size()));
  }
  // Names as they went out on the wire: canonical.
  auto p = imp.pedidos("POST", "/uploadGcode");
  ASSERT_FALSE(p.empty());
  bool achou = false;
  // Compares the name as received, letter by letter: "checkCode" is expected with only its first
  // letter in upper case.
  for (const auto& [k, v] : p[0].cabecalhos) achou = achou || k == "Checkcode";
  EXPECT_TRUE(achou);
}

TEST_F(Imprimir, CrealitySobePelaPorta80EComecaPeloWebSocket) {
  // The upload goes to the host without a port, which means port 80. A loopback address of its own
  // keeps that listener apart from those on 127.0.0.1.
  const std::string ip = "127.0.111.80";
  ImpressoraFalsa http(4, ip, 80);
  teste::CrealityFalsa ws(ip, 0);
  ASSERT_TRUE(http.ok() && ws.ok());
  // A first state for the session to read: the step asks for one before it sends the start
  // command.
  ws.aoConectar({R"({"nozzleTemp": 200, "state": 0})"});
  http.responder("POST", "/upload/Peça a.gcode", RespostaDaImpressora::json(200, {{"code", 200}}));
  servir("/f/peca.gcode", "G28\n");
  // The configured port is that of the WebSocket; the upload does not use it.
  impressoras({impressora("cr", "creality", ip, ws.porta())});
  comSinal("cr", "pronta");
  auto r = imprimirDoPortal("cr", arquivo("/f/peca.gcode", "Peça a.gcode"), "Ana pelo portal");
  ASSERT_TRUE(r) << r.error().texto;
  auto p = http.pedidos("POST", "/upload/Peça a.gcode");
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].partes.size(), 1u);
  EXPECT_EQ(p[0].partes[0].nome, "file");
  EXPECT_EQ(p[0].partes[0].dados, "G28\n");
  // Waits, because the command reaches the fake on another thread. The whole text is compared, so
  // the order of the keys counts, and the name must be unescaped.
  EXPECT_TRUE(ws.esperarRecebida([](const std::string& t) {
    return t == R"({"method":"set","params":{"opGcodeFile":"printprt:/usr/data/printer_data/gcodes/Peça a.gcode"}})";
  })) << (ws.recebidas().empty() ? "" : ws.recebidas().back());

  // A refused upload keeps the printer's words inside the brand's sentence.
  http.responder("POST", "/upload/Peça a.gcode", RespostaDaImpressora::texto(500, "cheio"));
  // The upload now fails, so the step returns before its WebSocket part and the inner sentence is
  // the one from the HTTP reply.
  auto f = imprimirDoPortal("cr", arquivo("/f/peca.gcode", "Peça a.gcode"), "Ana pelo portal");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().texto,
            "a Creality não recebeu o arquivo (a impressora respondeu 500 ao receber o arquivo: cheio)");
  EXPECT_TRUE(sobras().empty());
}

TEST_F(ImprimirNaMarca, UmArquivoPorVezParaCadaImpressora) {
  impressoras(
      {impressora("a", "klipper", "127.0.0.1", imp.porta()), impressora("b", "klipper", "127.0.0.1", imp.porta())});
  comSinal("a", "pronta");
  comSinal("b", "pronta");
  imp.responder("POST", "/server/files/upload", RespostaDaImpressora::json(201, {}));
  // Holds the portal's answer, which keeps the first command inside its download for as long as
  // the test needs.
  portal.segurar("GET", "/f/peca.gcode");
  auto primeiro = std::async(std::launch::async, [] { return imprimirDoPortal("a", arquivo(), "Ana pelo portal"); });
  // Once the request is held, the key of "a" is surely taken, since it is claimed before the
  // download; no sleep is needed.
  ASSERT_TRUE(portal.esperarSegurados(1));
  auto r = imprimirDoPortal("a", arquivo(), "Bia pelo portal");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "já tem um arquivo indo para esta impressora");
  // Another printer is not held up by the first.
  auto outro = std::async(std::launch::async, [] { return imprimirDoPortal("b", arquivo(), "Bia pelo portal"); });
  // Two requests held at once show that "b" got past its claim while "a" was still busy.
  ASSERT_TRUE(portal.esperarSegurados(2));
  portal.soltar();
  EXPECT_TRUE(primeiro.get());
  EXPECT_TRUE(outro.get());
  portal.naoSegurar("GET", "/f/peca.gcode");
  // A new command for "a" must be taken again: the first one gave its key back when it ended.
  EXPECT_TRUE(imprimirDoPortal("a", arquivo(), "Ana pelo portal"));
  // Two uploads for "a" and one for "b"; the refused command sent nothing.
  EXPECT_EQ(imp.pedidos("POST", "/server/files/upload").size(), 3u);
}

}  // namespace
}  // namespace zarvelo
