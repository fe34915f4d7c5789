#include "zarvelo/core/sistema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "testing/ambiente.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Firewall, TextosDosComandos) {
  struct Caso {
    std::string feito, esperado;
  } casos[] = {
      {linhaApagarRegra("Zarvelo - rede"), R"(netsh advfirewall firewall delete rule name="Zarvelo - rede")"},
      {linhaCriarRegra("Zarvelo - rede", "TCP", "47821", true),
       R"(netsh advfirewall firewall add rule name="Zarvelo - rede" dir=in action=allow protocol=TCP localport=47821 profile=any remoteip=localsubnet)"},
      {linhaApagarRegra("Zarvelo - video"), R"(netsh advfirewall firewall delete rule name="Zarvelo - video")"},
      {linhaCriarRegra("Zarvelo - video", "UDP", "47830-47849", false),
       R"(netsh advfirewall firewall add rule name="Zarvelo - video" dir=in action=allow protocol=UDP localport=47830-47849 profile=any)"},
      {comandoElevadoDaRede(),
       R"(Start-Process cmd -Verb RunAs -WindowStyle Hidden -Wait -ArgumentList '/c netsh advfirewall firewall delete rule name="Zarvelo - rede" & netsh advfirewall firewall add rule name="Zarvelo - rede" dir=in action=allow protocol=TCP localport=47821 profile=any remoteip=localsubnet')"},
  };
  for (const auto& c : casos) EXPECT_EQ(c.feito, c.esperado);

  auto partes = partesDaLinha(casos[1].esperado);
  EXPECT_EQ(partes[0], "netsh");
  EXPECT_EQ(partes[5], R"(name="Zarvelo - rede")");
  std::string junto;
  for (const auto& p : partes) junto += (junto.empty() ? "" : " ") + p;
  EXPECT_EQ(junto, casos[1].esperado);
}

// A firewall that keeps its rules by name, as the real one does.
struct FirewallFalso {
  std::vector<std::string> linhas;
  std::multimap<std::string, std::string> regras;
  int status = 0;

  Executor executor() {
    return {[this](const std::vector<std::string>& argv) -> Resultado<SaidaDeComando> {
              std::string linha;
              for (const auto& a : argv) linha += (linha.empty() ? "" : " ") + a;
              linhas.push_back(linha);
              std::string nome = argv.size() > 5 ? argv[5] : "";
              if (argv.size() > 3 && argv[3] == "delete") regras.erase(nome);
              if (argv.size() > 3 && argv[3] == "add") regras.emplace(nome, linha);
              return SaidaDeComando{status, " acesso negado \r\n"};
            },
            nullptr};
  }
};

class ComFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    limparDiario();
    usarExecutorParaTeste(fw_.executor());
  }
  void TearDown() override { usarExecutorParaTeste({}); }
  bool disse(std::string_view t) {
    for (const auto& l : linhasDoDiario())
      if (l.find(t) != std::string::npos) return true;
    return false;
  }
  FirewallFalso fw_;
};

TEST_F(ComFirewall, RegrasApagamAntesDeCriar) {
  liberarNaRedeSozinho();
  liberarNaRedeSozinho();
  liberarVideoNoFirewall();
  liberarDNSNoFirewall();
  EXPECT_EQ(fw_.regras.count(R"(name="Zarvelo - rede")"), 1u);
  EXPECT_EQ(fw_.regras.count(R"(name="Zarvelo - video")"), 1u);
  EXPECT_EQ(fw_.regras.size(), 4u);
  EXPECT_EQ(
      fw_.linhas.back(),
      R"(netsh advfirewall firewall add rule name="Zarvelo - DNS TCP" dir=in action=allow protocol=TCP localport=53 profile=any remoteip=localsubnet)");
  EXPECT_EQ(
      fw_.linhas[fw_.linhas.size() - 3],
      R"(netsh advfirewall firewall add rule name="Zarvelo - DNS UDP" dir=in action=allow protocol=UDP localport=53 profile=any remoteip=localsubnet)");
  EXPECT_TRUE(disse("Firewall do Windows: a porta 47821 está liberada para a rede local."));
  EXPECT_TRUE(disse("Firewall do Windows: vídeo das câmeras liberado (UDP 47830-47849)."));
  // The second opening of the port folds into the first line; the DNS rules log nothing.
  EXPECT_TRUE(disse("Firewall do Windows: a porta 47821 está liberada para a rede local. (repetido 2 vezes)"));
  EXPECT_EQ(linhasDoDiario().size(), 2u);
}

TEST_F(ComFirewall, FalhasNaoDizemNadaEAElevacaoRecusadaVoltaComASaida) {
  fw_.status = 1;
  liberarNaRedeSozinho();
  liberarVideoNoFirewall();
  EXPECT_TRUE(linhasDoDiario().empty());
  auto r = liberarNaRede();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "o Windows não liberou (acesso negado)");
  EXPECT_EQ(fw_.linhas.back(), "powershell -NoProfile -NonInteractive -Command " + comandoElevadoDaRede());
  fw_.status = 0;
  EXPECT_TRUE(liberarNaRede());
}

TEST(Firewall, AquiNaoHaNetshNemPowershell) {
  teste::Ambiente amb;
  const char* antes = std::getenv("PATH");
  const std::string pathAntes = antes ? antes : "";
  ::setenv("PATH", amb.raiz().c_str(), 1);  // an empty folder: nothing can be found
  limparDiario();
  liberarNaRedeSozinho();
  liberarVideoNoFirewall();
  liberarDNSNoFirewall();
  auto r = liberarNaRede();
  ::setenv("PATH", pathAntes.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(comecaCom(r.error().texto, "o Windows não liberou ("));
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST(Processos, RodaSemShellJuntaAsSaidasEFechaOsOutrosDescritores) {
  int fd = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: it would leak without the close in the child
  ASSERT_GE(::dup2(fd, 57), 0);
  auto r = rodarComando({"/bin/sh", "-c", "echo fora; echo erro >&2; test -e /proc/self/fd/57 && echo vazou; exit 3"});
  ::close(57);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->texto, "fora\nerro\n");

  // Arguments go as they are: nothing is interpreted by a shell.
  r = rodarComando({"printf", "%s|", "a b", "$HOME", "; rm -rf /"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->texto, "a b|$HOME|; rm -rf /|");

  EXPECT_FALSE(rodarComando({"programa-que-nao-existe-aqui"}));
}

TEST(Processos, ComandoQuePassaDoPrazoVoltaComOErroDoPrazo) {
  // The grandchild holds the pipe too: the limit must not wait for it either.
  const auto inicio = std::chrono::steady_clock::now();
  auto r = rodarComando({"/bin/sh", "-c", "echo antes; sleep 30 & sleep 30"}, Prazo::em(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
}

TEST(Processos, InstaladorSoltoEmSessaoPropriaERecolhido) {
  teste::Ambiente amb;
  const std::string saida = amb.raiz() + "/saida";
  const std::string instalador = amb.escrever("instalador.sh",
                                              "#!/bin/sh\n"
                                              "echo \"$1 $(cut -d' ' -f6 /proc/$$/stat) $$\" > " +
                                                  saida + ".tmp && mv " + saida + ".tmp " + saida + "\n");
  fs::permissions(instalador, fs::perms::owner_all);
  ASSERT_TRUE(trocarPrograma(instalador));
  for (int i = 0; i < 200 && !fs::exists(saida); ++i) std::this_thread::sleep_for(5ms);
  auto partes = dividir(aparar(teste::Ambiente::ler(saida)), ' ');
  ASSERT_EQ(partes.size(), 3u);
  EXPECT_EQ(partes[0], "/S");
  EXPECT_EQ(partes[1], partes[2]);  // the session is its own
  const std::string proc = "/proc/" + partes[2];
  for (int i = 0; i < 200 && fs::exists(proc); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(proc));  // reaped, no zombie left

  EXPECT_FALSE(trocarPrograma(amb.raiz() + "/nao-existe.exe"));
}

// Another user reads every command line: xdg-open gets a page only this user
// can read, which carries the address; the address is nowhere in the arguments.
TEST(Processos, NavegadorPeloXdgOpenNumaPaginaSoNossa) {
  teste::Ambiente amb;
  std::vector<std::vector<std::string>> pedidos;
  usarExecutorParaTeste({nullptr, [&](const std::vector<std::string>& argv) -> Feito {
                           pedidos.push_back(argv);
                           return falha(Erro("sem navegador"));
                         }});
  // A folder left open to others by someone else is closed again.
  fs::create_directories(pastaDeAbrir());
  ::chmod(pastaDeAbrir().c_str(), 0777);
  const std::string velha = amb.escrever(fs::relative(pastaDeAbrir(), amb.raiz()).string() + "/abrir-velha.html", "x");
  fs::last_write_time(velha, fs::file_time_type::clock::now() - 6min);
  const std::string endereco = "http://127.0.0.1:47820/abrir/1-2-3/?a=1&b=\"2\"";
  abrirNavegador(endereco);
  abrirNavegador("https://portal.exemplo/x");
  usarExecutorParaTeste({});

  ASSERT_EQ(pedidos.size(), 2u);
  ASSERT_EQ(pedidos[0].size(), 2u);
  EXPECT_EQ(pedidos[0][0], "xdg-open");
  for (const auto& p : pedidos)
    for (const auto& a : p) EXPECT_EQ(a.find("abrir/1-2-3"), std::string::npos) << a;
  const std::string pagina = pedidos[0][1];
  EXPECT_EQ(fs::path(pagina).parent_path(), fs::path(pastaDeAbrir()));
  EXPECT_NE(pagina, pedidos[1][1]);
  struct stat st {};
  ASSERT_EQ(::lstat(pagina.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pastaDeAbrir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string html = teste::Ambiente::ler(pagina);
  const std::string escapado = "http://127.0.0.1:47820/abrir/1-2-3/?a=1&amp;b=&quot;2&quot;";
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + escapado + "\">"), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"" + escapado + "\">"), std::string::npos) << html;
  EXPECT_FALSE(fs::exists(velha)) << "pages that did their work are removed";
}

}  // namespace
}  // namespace zarvelo
