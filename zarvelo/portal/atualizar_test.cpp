#include "zarvelo/portal/atualizar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/selo.h"
#include "zarvelo/core/sistema.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using teste::PortalFalso;
using teste::RespostaFalsa;

// A smallest Windows executable: a DOS header, the PE headers and one section.
std::string executavelMinimo() {
  std::string b(0x400, '\0');
  auto p16 = [&](size_t o, uint16_t v) { std::memcpy(&b[o], &v, 2); };
  auto p32 = [&](size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); };
  b[0] = 'M', b[1] = 'Z';
  p32(0x3c, 0x40);
  std::memcpy(&b[0x40], "PE\0\0", 4);
  size_t c = 0x44;  // COFF header
  p16(c, 0x14c), p16(c + 2, 1), p16(c + 16, 0xE0), p16(c + 18, 0x0102);
  size_t o = c + 20;  // optional header, PE32
  p16(o, 0x10b), p32(o + 4, 0x200), p32(o + 16, 0x1000), p32(o + 20, 0x1000), p32(o + 24, 0x1000);
  p32(o + 28, 0x400000), p32(o + 32, 0x1000), p32(o + 36, 0x200), p16(o + 40, 4), p16(o + 48, 4);
  p32(o + 56, 0x2000), p32(o + 60, 0x200), p16(o + 68, 2);
  p32(o + 72, 0x100000), p32(o + 76, 0x1000), p32(o + 80, 0x100000), p32(o + 84, 0x1000), p32(o + 92, 16);
  size_t s = o + 0xE0;  // section table
  std::memcpy(&b[s], ".text", 5);
  p32(s + 8, 0x200), p32(s + 12, 0x1000), p32(s + 16, 0x200), p32(s + 20, 0x200), p32(s + 36, 0x60000020);
  b[0x200] = char(0xc3);
  return b;
}

void rodar(const std::vector<std::string>& argv) {
  auto r = rodarComando(argv, Prazo::em(60s));
  ASSERT_TRUE(r) << r.error().texto;
  ASSERT_EQ(r->status, 0) << argv[0] << " " << argv[1] << ": " << r->texto;
}

// A throwaway CA, the publisher's certificate under it, and signed fixtures.
class Fixtures {
 public:
  explicit Fixtures(std::string pasta) : d_(std::move(pasta)) {
    fs::create_directories(d_);
    ca("ca", "Teste CA");
    ca("outra", "Outra CA");
    folha("editor", "ca", "Oficina Zarvelo");
    folha("impostor", "outra", "Oficina Zarvelo");  // the right name under another anchor
    folha("vizinho", "ca", "Oficina Vizinha");      // the right anchor, another publisher
    teste::Ambiente::ler(d_ + "/ca.pem");
    std::ofstream(d_ + "/cru.exe", std::ios::binary) << executavelMinimo();
  }
  std::string ancora() const { return teste::Ambiente::ler(d_ + "/ca.pem"); }
  std::string cru() const { return teste::Ambiente::ler(d_ + "/cru.exe"); }
  std::string assinado(const std::string& por) const {
    const std::string saida = d_ + "/" + por + ".exe";
    if (!fs::exists(saida))
      rodar({"osslsigncode", "sign", "-certs", d_ + "/" + por + ".pem", "-key", d_ + "/" + por + ".key", "-in",
             d_ + "/cru.exe", "-out", saida});
    return teste::Ambiente::ler(saida);
  }

 private:
  void ca(const std::string& n, const std::string& cn) {
    rodar({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d_ + "/" + n + ".key", "-out",
           d_ + "/" + n + ".pem", "-days", "2", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign"});
  }
  void folha(const std::string& n, const std::string& ca, const std::string& cn) {
    std::ofstream(d_ + "/ext.cnf") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                      "extendedKeyUsage=codeSigning\n";
    rodar({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d_ + "/" + n + ".key", "-out",
           d_ + "/" + n + ".csr", "-subj", "/O=Oficina/CN=" + cn});
    rodar({"openssl", "x509", "-req", "-in", d_ + "/" + n + ".csr", "-CA", d_ + "/" + ca + ".pem", "-CAkey",
           d_ + "/" + ca + ".key", "-CAcreateserial", "-out", d_ + "/" + n + ".pem", "-days", "2", "-extfile",
           d_ + "/ext.cnf"});
  }
  std::string d_;
};

class AtualizarTeste : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures = new Fixtures(fs::temp_directory_path() / ("zv-assin-" + std::to_string(::getpid())));
  }
  static void TearDownTestSuite() {
    delete fixtures;
    fs::remove_all(fs::temp_directory_path() / ("zv-assin-" + std::to_string(::getpid())));
  }
  void SetUp() override {
    esquecerVersaoCacheada();
    reiniciarAtualizacao();
    usarConferenciaDoInstaladorParaTeste({fixtures->ancora(), "Oficina Zarvelo"});
    usarSaidaDaAtualizacaoParaTeste({[this](const std::string& arq) -> Feito {
                                       std::lock_guard g(m);
                                       trocados.push_back(arq);
                                       sessoesNaTroca = fs::exists(arquivoDasSessoesGuardadas());
                                       bytesNaTroca = teste::Ambiente::ler(arq);
                                       if (falharTroca) return falha(Erro("não consegui abrir " + arq));
                                       return {};
                                     },
                                     [this](std::chrono::milliseconds d) {
                                       std::lock_guard g(m);
                                       saidas.push_back(d);
                                     }});
  }
  void TearDown() override {
    usarConferenciaDoInstaladorParaTeste({});
    usarSaidaDaAtualizacaoParaTeste({});
    usarSessoesParaATroca({});
  }
  void publicar(int64_t numero) { f.versaoPublicada({{"versao", "2.0.1"}, {"numero", numero}}); }

  static inline Fixtures* fixtures = nullptr;
  teste::Ambiente amb;
  PortalFalso f;
  teste::NoPortalFalso no{f};
  std::mutex m;
  std::vector<std::string> trocados;
  std::vector<std::chrono::milliseconds> saidas;
  bool sessoesNaTroca = false;
  std::string bytesNaTroca;
  bool falharTroca = false;
};

TEST_F(AtualizarTeste, VersaoPublicadaEONumeroQueContaComoNova) {
  struct Caso {
    Json arquivo;
    Json esperado;
  };
  for (const Caso& k : {
           Caso{{{"versao", "2.0.1"}, {"numero", 49}}, {{"programa", "1.12.28"}, {"nova", ""}, {"publicada", "2.0.1"}}},
           Caso{{{"versao", "2.0.1"}, {"numero", 50}},
                {{"programa", "1.12.28"}, {"nova", "2.0.1"}, {"publicada", "2.0.1"}}},
           Caso{nullptr, {{"programa", "1.12.28"}, {"nova", ""}}},  // 404: no `publicada`
       }) {
    f.versaoPublicada(k.arquivo);
    EXPECT_EQ(versoes(), k.esperado) << k.arquivo;
  }
  // The version file goes out without the program's headers.
  auto p = f.pedidos("GET", "/downloads/brontel/versao.json");
  ASSERT_FALSE(p.empty());
  EXPECT_FALSE(p.back().temCabecalho("User-Agent"));
  EXPECT_FALSE(p.back().temCabecalho("X-Estacao"));
}

TEST_F(AtualizarTeste, CacheDeDezMinutosForcadoEFalhaQueGuardaOBom) {
  RelogioFalso r(Parede::time_point(std::chrono::seconds(1741194429)));  // 05/03/2025 14:07:09 UTC-3
  teste::NoRelogio noRelogio(r);
  publicar(50);
  auto v = versaoCacheada(false);
  EXPECT_EQ(v["publicada"], "2.0.1");
  EXPECT_EQ(v["conferida_em"], "05/03/2025 14:07");
  EXPECT_EQ(v["sistema"], "windows");
  f.limparPedidos();
  r.avancar(599s);
  EXPECT_EQ(versaoCacheada(false)["publicada"], "2.0.1");
  EXPECT_TRUE(f.pedidos("GET", "/downloads/brontel/versao.json").empty());

  f.versaoPublicada(nullptr);  // the portal stops answering: the last good one stays
  auto forcada = versaoCacheada(true);
  EXPECT_EQ(forcada["publicada"], "2.0.1");
  EXPECT_EQ(forcada["conferida_em"], "05/03/2025 14:07");
  EXPECT_EQ(f.pedidos("GET", "/downloads/brontel/versao.json").size(), 1u);

  publicar(51);
  r.avancar(2s);  // past 600 s: fetched again
  EXPECT_EQ(versaoCacheada(false)["conferida_em"], "05/03/2025 14:17");
}

TEST_F(AtualizarTeste, SoOInstaladorAssinadoPeloEditorEhTrocado) {
  publicar(50);
  const std::string url = f.url() + "/downloads/brontel/baixar";
  const std::string naoEsperado = "o arquivo baixado de " + url + " não é o esperado";
  const std::string bom = fixtures->assinado("editor");
  struct Caso {
    std::string nome;
    std::optional<std::string> bytes;
    std::string erro;
  };
  for (const Caso& k : {
           Caso{"outra CA", fixtures->assinado("impostor"), naoEsperado},
           Caso{"outro editor", fixtures->assinado("vizinho"), naoEsperado},
           Caso{"sem assinatura", fixtures->cru(), naoEsperado},
           Caso{"página HTML", "<html><body>erro</body></html>", naoEsperado},
           Caso{"cortado", bom.substr(0, bom.size() - 100), naoEsperado},
           Caso{"mudado depois de assinado",
                [&] {
                  std::string b = bom;
                  b[0x201] = 'X';
                  return b;
                }(),
                naoEsperado},
           Caso{"404", std::nullopt, url + " respondeu 404"},
       }) {
    SCOPED_TRACE(k.nome);
    f.instalador(k.bytes);
    std::vector<std::string> passos;
    auto r = atualizarPrograma([&](std::string_view t) { passos.emplace_back(t); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, k.erro);
    EXPECT_EQ(passos, std::vector<std::string>{"Baixando a versão 2.0.1..."});
    EXPECT_FALSE(fs::exists(arquivoDoInstalador()));
    EXPECT_FALSE(fs::exists(arquivoDoInstalador() + ".baixando"));
  }
  EXPECT_TRUE(trocados.empty());
  EXPECT_TRUE(saidas.empty());

  f.instalador(bom);
  std::vector<std::string> passos;
  ASSERT_TRUE(atualizarPrograma([&](std::string_view t) { passos.emplace_back(t); }));
  EXPECT_EQ(passos,
            (std::vector<std::string>{"Baixando a versão 2.0.1...",
                                      "Trocando a 1.12.28 pela 2.0.1. O programa fecha e abre de novo sozinho."}));
  EXPECT_EQ(trocados, std::vector<std::string>{arquivoDoInstalador()});
  EXPECT_EQ(bytesNaTroca, bom);  // the very file that was checked
  EXPECT_EQ(saidas, std::vector<std::chrono::milliseconds>{1500ms});
  struct stat st {};
  ASSERT_EQ(::stat(pastaDaAtualizacao().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The process is leaving: no second update starts meanwhile.
  auto outra = atualizarPrograma([](std::string_view) {});
  ASSERT_FALSE(outra);
  EXPECT_EQ(outra.error().texto, "já está atualizando");
}

TEST_F(AtualizarTeste, SemVersaoNovaOuSemPortalNaoBaixaNada) {
  publicar(49);
  auto r = atualizarPrograma([](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "este já é o mais novo (1.12.28)");
  f.versaoPublicada(nullptr);
  r = atualizarPrograma([](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto,
            "não consegui falar com o portal (" + f.url() + "/downloads/brontel/versao.json respondeu 404)");
  EXPECT_TRUE(f.pedidos("GET", "/downloads/brontel/baixar").empty());
}

TEST_F(AtualizarTeste, InstaladorQueNaoAbreEhApagado) {
  publicar(50);
  f.instalador(fixtures->assinado("editor"));
  falharTroca = true;
  auto r = atualizarPrograma([](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "não consegui abrir " + arquivoDoInstalador());
  EXPECT_FALSE(fs::exists(arquivoDoInstalador()));
  EXPECT_TRUE(saidas.empty());
  // A failed update leaves the way free for the next one.
  falharTroca = false;
  EXPECT_TRUE(atualizarPrograma([](std::string_view) {}));
}

TEST_F(AtualizarTeste, LinkPlantadoNoNomeTemporarioNaoEhSeguido) {
  publicar(50);
  f.instalador(fixtures->assinado("editor"));
  const std::string vitima = amb.escrever("vitima.txt", "intacta");
  ASSERT_TRUE(criarPastas(pastaDaAtualizacao(), 0700));
  fs::create_symlink(vitima, arquivoDoInstalador() + ".baixando");
  ASSERT_TRUE(atualizarPrograma([](std::string_view) {}));
  EXPECT_EQ(teste::Ambiente::ler(vitima), "intacta");
  EXPECT_FALSE(fs::is_symlink(arquivoDoInstalador()));
}

TEST_F(AtualizarTeste, PastaQueOutrosEscrevemEhRecusadaOuFechada) {
  publicar(50);
  f.instalador(fixtures->assinado("editor"));
  ASSERT_TRUE(criarPastas(pastaDaAtualizacao(), 0777));
  ::chmod(pastaDaAtualizacao().c_str(), 0777);
  ASSERT_TRUE(atualizarPrograma([](std::string_view) {}));  // ours: closed to the others again
  struct stat st {};
  ASSERT_EQ(::stat(pastaDaAtualizacao().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AtualizarTeste, DuasAtualizacoesAoMesmoTempoEAFalhaDaTelaDaFarm) {
  usarSessoesParaATroca({[] { return std::string(R"({"x":1})"); }, nullptr});
  publicar(49);
  f.segurar("GET", "/downloads/brontel/versao.json");
  ASSERT_TRUE(atualizarPelaTela("ana"));
  ASSERT_TRUE(f.esperarSegurados(1));
  EXPECT_FALSE(atualizarPelaTela("bia"));
  auto local = atualizarPrograma([](std::string_view) {});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().texto, "já está atualizando");
  auto a = verAtualizacao();
  EXPECT_TRUE(a.Rodando);
  EXPECT_EQ(a.Etapa, "Conferindo a versão no portal...");
  EXPECT_EQ(a.Quem, "ana");
  f.soltar();
  for (int i = 0; i < 400 && verAtualizacao().Rodando; i++) std::this_thread::sleep_for(5ms);
  a = verAtualizacao();
  EXPECT_FALSE(a.Rodando);
  EXPECT_EQ(a.Erro, "este já é o mais novo (1.12.28)");
  EXPECT_FALSE(fs::exists(arquivoDasSessoesGuardadas()));
  auto linhas = linhasDoDiario();
  bool pedida = false, falhou = false;
  for (const auto& l : linhas) {
    pedida |= l.find("Atualização pedida pela tela da farm por ana.") != std::string::npos;
    falhou |= l.find("Atualização: este já é o mais novo (1.12.28)") != std::string::npos;
  }
  EXPECT_TRUE(pedida);
  EXPECT_TRUE(falhou);
}

TEST_F(AtualizarTeste, PelaTelaDaFarmGuardaAsSessoesLogoAntesDeTrocar) {
  usarSessoesParaATroca({[] { return std::string(R"({"x":1})"); }, nullptr});
  publicar(50);
  f.instalador(fixtures->assinado("editor"));
  ASSERT_TRUE(atualizarPelaTela("ana"));
  for (int i = 0; i < 1000; i++) {
    {
      std::lock_guard g(m);
      if (!saidas.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard g(m);
  ASSERT_EQ(trocados.size(), 1u);
  EXPECT_TRUE(sessoesNaTroca);
  auto a = verAtualizacao();
  EXPECT_TRUE(a.Rodando);  // until the process ends
  EXPECT_EQ(a.Etapa, "Trocando a 1.12.28 pela 2.0.1. O programa fecha e abre de novo sozinho.");
  // Sealed at rest, owner-only.
  auto texto = lerArquivo(arquivoDasSessoesGuardadas());
  ASSERT_TRUE(texto);
  EXPECT_TRUE(selado(*texto));
  EXPECT_EQ(abrirSelo(*texto).value_or(""), R"({"x":1})");
  struct stat st {};
  ASSERT_EQ(::stat(arquivoDasSessoesGuardadas().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtualizarTeste, SessoesGuardadasVoltamSoNovasESeladasEOArquivoSempreSai) {
  std::vector<std::string> tomadas;
  usarSessoesParaATroca({[] { return std::string(R"({"s":1})"); },
                         [&](std::string_view j) {
                           tomadas.emplace_back(j);
                           return true;
                         }});
  const std::string arq = arquivoDasSessoesGuardadas();
  carregarSessoesGuardadas();  // no file: nothing
  EXPECT_TRUE(tomadas.empty());

  guardarSessoesDaRede();
  carregarSessoesGuardadas();
  EXPECT_EQ(tomadas, std::vector<std::string>{R"({"s":1})"});
  EXPECT_FALSE(fs::exists(arq));

  struct Caso {
    std::string nome;
    std::function<void()> preparar;
  };
  for (const Caso& k : {
           Caso{"velho",
                [&] {
                  guardarSessoesDaRede();
                  timespec t[2] = {{::time(nullptr) - 601, 0}, {::time(nullptr) - 601, 0}};
                  ::utimensat(AT_FDCWD, arq.c_str(), t, 0);
                }},
           Caso{"de outro computador",
                [&] { amb.escrever(fs::relative(arq, amb.raiz()), "zvselo1:AAAAbbbbCCCCdddd"); }},
           Caso{"sem selo", [&] { amb.escrever(fs::relative(arq, amb.raiz()), R"({"s":1})"); }},
       }) {
    SCOPED_TRACE(k.nome);
    tomadas.clear();
    k.preparar();
    ASSERT_TRUE(fs::exists(arq));
    carregarSessoesGuardadas();
    EXPECT_TRUE(tomadas.empty());
    EXPECT_FALSE(fs::exists(arq));
  }
}

}  // namespace
}  // namespace zarvelo
