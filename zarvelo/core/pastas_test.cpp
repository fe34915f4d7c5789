#include "zarvelo/core/pastas.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "testing/ambiente.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using teste::Ambiente;

void envelhecer(const std::string& p, long segundos) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(segundos));
}

TEST(Pastas, DadosSeguemAPastaComum) {
  Ambiente amb(false);
  EXPECT_EQ(pastaDados(), pastaDoUsuario());
  fs::create_directories(pastaComum());
  EXPECT_EQ(pastaDados(), pastaComum());
  EXPECT_EQ(pastaComum(), amb.raiz() + "/comum/Zarvelo");
  EXPECT_EQ(pastaDoUsuario(), amb.raiz() + "/usuario/Zarvelo");
}

TEST(Pastas, PastasAntigasComOUsuarioPrimeiro) {
  Ambiente amb;
  EXPECT_EQ(pastasAntigas(), std::vector<std::string>{pastaDoUsuario()});
  fs::create_directories(amb.raiz() + "/casas/zeca/.local/share/Zarvelo");
  fs::create_directories(amb.raiz() + "/casas/ana/.local/share/Zarvelo");
  fs::create_directories(amb.raiz() + "/casas/sem/.local/share");
  fs::create_directories(amb.raiz() + "/casas/.oculta/.local/share/Zarvelo");
  EXPECT_EQ(pastasAntigas(), (std::vector<std::string>{pastaDoUsuario(), amb.raiz() + "/casas/ana/.local/share/Zarvelo",
                                                       amb.raiz() + "/casas/zeca/.local/share/Zarvelo"}));
  ::setenv("ZARVELO_CASAS", (amb.raiz() + "/nao-existe").c_str(), 1);
  EXPECT_EQ(pastasAntigas(), std::vector<std::string>{pastaDoUsuario()});
}

TEST(Pastas, TrazAPastaDoUsuarioParaAComum) {
  Ambiente amb;
  amb.escrever("usuario/Zarvelo/balanca.json", "{\"nome\":\"meu\"}");
  amb.escrever("usuario/Zarvelo/farm.db", "banco");
  amb.escrever("usuario/Zarvelo/para-imprimir/peca.gcode", "G28");
  amb.escrever("usuario/Zarvelo/janela/cache", "x");
  amb.escrever("fora.txt", "de outro lugar");
  fs::create_symlink(amb.raiz() + "/fora.txt", amb.raiz() + "/usuario/Zarvelo/atalho");
  ::mkfifo((amb.raiz() + "/usuario/Zarvelo/cano").c_str(), 0600);

  prepararPastaComum();
  const std::string c = pastaComum();
  EXPECT_EQ(Ambiente::ler(c + "/balanca.json"), "{\"nome\":\"meu\"}");
  EXPECT_EQ(Ambiente::ler(c + "/farm.db"), "banco");
  EXPECT_EQ(Ambiente::ler(c + "/para-imprimir/peca.gcode"), "G28");
  EXPECT_FALSE(fs::exists(c + "/janela"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c + "/atalho")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(c + "/cano")));
  struct stat st {};
  ASSERT_EQ(::stat((c + "/farm.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pastaDados(), c);
  EXPECT_NE(
      Ambiente::ler(arquivoDeErros()).find("configuração trazida de " + pastaDoUsuario() + " para a pasta comum\n"),
      std::string::npos);
}

TEST(Pastas, TrazAMaisNovaESoQuandoPrecisa) {
  struct Caso {
    const char* nome;
    bool comumExiste;
    bool comumTemConfig;
    std::string esperado;  // what the common folder's balanca.json holds after, "-" for none
  } casos[] = {
      {"a mais nova das outras", true, false, "bia"},
      {"a comum já tem", true, true, "comum"},
      {"sem pasta comum", false, false, "-"},
  };
  for (const auto& c : casos) {
    Ambiente amb(c.comumExiste);
    envelhecer(amb.escrever("usuario/Zarvelo/balanca.json", "eu"), 300);
    envelhecer(amb.escrever("casas/ana/.local/share/Zarvelo/balanca.json", "ana"), 200);
    envelhecer(amb.escrever("casas/bia/.local/share/Zarvelo/balanca.json", "bia"), 100);
    if (c.comumTemConfig) envelhecer(amb.escrever("comum/Zarvelo/balanca.json", "comum"), 1000);
    prepararPastaComum();
    const std::string p = amb.raiz() + "/comum/Zarvelo/balanca.json";
    EXPECT_EQ(fs::exists(p) ? Ambiente::ler(p) : "-", c.esperado) << c.nome;
    if (!c.comumTemConfig && c.comumExiste) {
      EXPECT_NE(Ambiente::ler(arquivoDeErros()).find("casas/bia/.local/share/Zarvelo para a pasta comum"),
                std::string::npos);
    } else {
      EXPECT_FALSE(fs::exists(amb.raiz() + "/comum/Zarvelo/erros.log")) << c.nome;
    }
  }
}

// Another user of this computer plants a configuration in their own home (or
// points a link there): a root agent must not adopt it, nor read through it.
TEST(Pastas, SoTomaDeOutrasPastasOQueESoNosso) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
  constexpr uid_t outro = 12345;
  struct Caso {
    const char* nome;
    std::function<void(const std::string& casa)> plantar;  // on a home whose folders and file are ours
  } casos[] = {
      {"tudo nosso", [](const std::string&) {}},
      {"arquivo de outro",
       [](const std::string& c) {
         ASSERT_EQ(::lchown((c + "/.local/share/Zarvelo/balanca.json").c_str(), outro, outro), 0);
       }},
      {"pasta de outro",
       [](const std::string& c) { ASSERT_EQ(::lchown((c + "/.local/share/Zarvelo").c_str(), outro, outro), 0); }},
      {"casa de outro", [](const std::string& c) { ASSERT_EQ(::lchown(c.c_str(), outro, outro), 0); }},
      {"pasta que outros escrevem", [](const std::string& c) { ::chmod((c + "/.local").c_str(), 0777); }},
      {"arquivo que o grupo escreve",
       [](const std::string& c) { ::chmod((c + "/.local/share/Zarvelo/balanca.json").c_str(), 0664); }},
      {"pasta por um atalho",
       [](const std::string& c) {
         fs::rename(c + "/.local/share/Zarvelo", c + "/escondida");
         fs::create_directory_symlink(c + "/escondida", c + "/.local/share/Zarvelo");
       }},
      {"arquivo por um atalho",
       [](const std::string& c) {
         const std::string z = c + "/.local/share/Zarvelo";
         fs::rename(z + "/balanca.json", c + "/guardado.json");
         fs::create_symlink(c + "/guardado.json", z + "/balanca.json");
       }},
  };
  for (const auto& k : casos) {
    Ambiente amb;
    const std::string casa = amb.raiz() + "/casas/zeca";
    amb.escrever("casas/zeca/.local/share/Zarvelo/balanca.json", "{\"segredo\":\"plantado\"}");
    amb.escrever("casas/zeca/.local/share/Zarvelo/farm.db", "banco");
    k.plantar(casa);
    const bool nosso = std::string_view(k.nome) == "tudo nosso";
    prepararPastaComum();
    const std::string c = pastaComum() + "/balanca.json";
    EXPECT_EQ(fs::exists(c), nosso) << k.nome;
    const auto guardadas = configsGuardadas();
    const bool listada =
        std::find(guardadas.begin(), guardadas.end(), casa + "/.local/share/Zarvelo/balanca.json") != guardadas.end();
    EXPECT_EQ(listada, nosso) << k.nome;
    // Read as a copy, a file someone else could have written is refused by what was opened.
    const std::string_view n = k.nome;
    if (nosso || n.starts_with("arquivo")) {
      EXPECT_EQ(lerConfigDoArquivo(casa + "/.local/share/Zarvelo/balanca.json").second, nosso) << k.nome;
    }
  }
}

// Inside a folder that is ours, what someone else owns is left behind.
TEST(Pastas, NaoCopiaOQueEDeOutro) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of another user";
  Ambiente amb;
  amb.escrever("casas/zeca/.local/share/Zarvelo/balanca.json", "{}");
  const std::string z = amb.raiz() + "/casas/zeca/.local/share/Zarvelo";
  ASSERT_EQ(::lchown(amb.escrever("casas/zeca/.local/share/Zarvelo/farm.db", "de outro").c_str(), 12345, 12345), 0);
  amb.escrever("casas/zeca/.local/share/Zarvelo/sub/nosso.txt", "nosso");
  amb.escrever("casas/zeca/.local/share/Zarvelo/outra/dele.txt", "dele");
  ASSERT_EQ(::lchown((z + "/outra").c_str(), 12345, 12345), 0);
  prepararPastaComum();
  EXPECT_TRUE(fs::exists(pastaComum() + "/balanca.json"));
  EXPECT_EQ(Ambiente::ler(pastaComum() + "/sub/nosso.txt"), "nosso");
  EXPECT_FALSE(fs::exists(pastaComum() + "/farm.db"));
  EXPECT_FALSE(fs::exists(pastaComum() + "/outra"));
}

TEST(Pastas, GravarArquivoTrocaInteiro) {
  Ambiente amb;
  const std::string p = pastaDados() + "/x.json";
  ASSERT_TRUE(gravarArquivo(p, "um"));
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(gravarArquivo(p, "dois", p + ".novo"));
  EXPECT_EQ(lerArquivo(p).value_or(""), "dois");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> nomes;
  nomesNaPasta(pastaDados(), nomes);
  EXPECT_EQ(nomes, std::vector<std::string>{"x.json"});
  EXPECT_FALSE(gravarArquivo(pastaDados() + "/nao/existe", "x"));
  auto r = lerArquivo(pastaDados() + "/nenhum");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().codigo, ENOENT);
}

TEST(Pastas, MesmaPasta) {
  EXPECT_TRUE(mesmaPasta("/var/lib/Zarvelo", "/var/lib/zarvelo/"));
  EXPECT_TRUE(mesmaPasta("/var/lib/./x/../Zarvelo", "/var/lib/Zarvelo"));
  EXPECT_FALSE(mesmaPasta("/var/lib/Zarvelo", "/var/lib/Zarvelo2"));
}

}  // namespace
}  // namespace zarvelo
