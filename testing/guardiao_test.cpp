// The guardian end to end: real processes, the real child start, real signals.
// The stand-in program `guardado` runs the guardian's and the child's code with
// a clock 200 times faster, so that the guardian's minutes pass in milliseconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/texto.h"

extern char** environ;

namespace zarvelo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class GuardiaoDeVerdade : public ::testing::Test {
 protected:
  void ordens(const std::string& texto) { ambiente_.escrever("comum/Zarvelo/ordens", texto); }

  void comecar(const std::vector<std::string>& args, const std::vector<std::string>& ambienteExtra = {}) {
    OpcoesDoProcesso o;
    o.argv = {std::filesystem::read_symlink("/proc/self/exe").parent_path() / "guardado"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Entries given as they are, duplicates included: the guardian must cope.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!comecaCom(*e, "ZARVELO_FILHO=")) env.emplace_back(*e);
    env.insert(env.end(), ambienteExtra.begin(), ambienteExtra.end());
    o.ambienteBase = env;
    // Each child takes any free port and writes it down for its guardian; no portal is wanted.
    o.ambiente = {{"ZARVELO_TELA_PORTA", "0"}, {"BALANCA_PORTAL", portal_.url("")}};
    // Its children die with it: the whole group goes at the end of the test.
    guardiao_ = std::make_unique<teste::Processo>(o);
  }
  int fimDoGuardiao() { return guardiao_->esperar(10s); }

  // The children's start records, once there are `n` (waits up to 10 s).
  std::vector<std::string> filhos(size_t n) {
    auto prazo = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> r;
    while (std::chrono::steady_clock::now() < prazo) {
      r.clear();
      for (auto& l : dividir(teste::Ambiente::ler(ambiente_.dados() + "/filhos.txt"), '\n'))
        if (!l.empty()) r.push_back(l);
      if (r.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  }
  static pid_t pidDe(const std::string& linha) { return std::atoi(linha.c_str() + 4); }
  std::string log() { return teste::Ambiente::ler(arquivoDeErros()); }

  teste::Ambiente ambiente_;
  teste::Tomada portal_{teste::Tomada::recusa};
  std::unique_ptr<teste::Processo> guardiao_;
};

TEST_F(GuardiaoDeVerdade, KilledChildComesBackWithFundoAndAlwaysSeesItselfAsChild) {
  // Entries that an outer program left must not reach the child.
  comecar({"primeiro", "segundo"}, {"ZARVELO_FILHO=0", "ZARVELO_FILHO=0"});
  auto f = filhos(1);
  ASSERT_EQ(f.size(), 1u) << log();
  EXPECT_THAT(f[0], HasSubstr(" filho=1 entradas=1 args=primeiro|segundo"));
  ASSERT_EQ(::kill(pidDe(f[0]), SIGKILL), 0);
  f = filhos(2);
  ASSERT_EQ(f.size(), 2u) << log();
  EXPECT_THAT(f[1], HasSubstr(" filho=1 entradas=1 args=--fundo"));
  EXPECT_THAT(log(), HasSubstr(" 1.12.28 guardião aberto (Windows ligou, tarefa ou alguém abriu o programa)\n"));
  EXPECT_THAT(log(), HasSubstr(" 1.12.28 o programa fechou sozinho (signal: killed): abrindo de novo\n"));
}

TEST_F(GuardiaoDeVerdade, CrashesLeaveTheirBacktraceInErrosLog) {
  ordens("quebrar\nexcecao\n");
  comecar({});
  auto f = filhos(3);
  ASSERT_EQ(f.size(), 3u) << log();
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("*** o programa caiu: sinal 11 (SIGSEGV) na thread "));
  EXPECT_THAT(l, HasSubstr("guardado(+0x"));  // a frame of the program itself
  EXPECT_THAT(l, HasSubstr("o programa fechou sozinho (signal: segmentation fault): abrindo de novo\n"));
  EXPECT_THAT(l, HasSubstr("*** o programa terminou por uma falha não tratada (std::runtime_error) na thread "));
  EXPECT_THAT(l, HasSubstr("o programa fechou sozinho (signal: aborted): abrindo de novo\n"));
  EXPECT_THAT(l, ::testing::Not(HasSubstr("o texto da exceção não sai")));
  EXPECT_THAT(f[2], HasSubstr(" args=--fundo"));
}

TEST_F(GuardiaoDeVerdade, HungChildHasItsStacksLoggedAndIsStartedAgain) {
  ordens("travar\n");
  comecar({});
  auto f = filhos(2);
  ASSERT_EQ(f.size(), 2u) << log();
  std::string l = log();
  EXPECT_THAT(l,
              HasSubstr(" s sem falar com o portal. Onde cada parte estava:\nlaços registrados:\n  pulsador (thread "));
  EXPECT_THAT(l, HasSubstr("): preso de propósito, há "));
  EXPECT_THAT(l, HasSubstr("libc.so.6(pause+"));  // the stuck thread's own frames
  EXPECT_THAT(l, HasSubstr("o programa fechou sozinho (signal: killed): abrindo de novo\n"));
}

TEST_F(GuardiaoDeVerdade, SigtermOrSigintEndsTheGuardianOnlyAfterItsChild) {
  struct Caso {
    int sinal;
    std::string ordem;
  } casos[] = {{SIGTERM, ""}, {SIGINT, ""}, {SIGTERM, "surdo"}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.sinal);
    SCOPED_TRACE(c.ordem);
    std::filesystem::remove(ambiente_.dados() + "/filhos.txt");
    std::filesystem::remove(ambiente_.dados() + "/sinais.txt");
    ordens(c.ordem + "\n");
    comecar({});
    auto f = filhos(1);
    ASSERT_EQ(f.size(), 1u) << log();
    const std::string filho = "/proc/" + std::to_string(pidDe(f[0]));
    ASSERT_EQ(::kill(guardiao_->pid(), c.sinal), 0);
    // The guardian ends by the same signal, once its child is gone.
    EXPECT_EQ(fimDoGuardiao(), 128 + c.sinal) << log();
    EXPECT_FALSE(std::filesystem::exists(filho));
    // The child got the signal from the guardian (not only the kill that ends
    // a stand-in whose guardian died), even when it took no notice of it.
    EXPECT_EQ(teste::Ambiente::ler(ambiente_.dados() + "/sinais.txt"), std::to_string(c.sinal) + "\n");
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("fechou sozinho")));
    EXPECT_EQ(filhos(1).size(), 1u);  // and no second child was started: the guardian is gone
  }
}

TEST_F(GuardiaoDeVerdade, WhatLibrariesPrintStaysOutOfErrosLog) {
  // The child writes the line before it notes its start.
  ordens("ruido\n");
  comecar({});
  ASSERT_EQ(filhos(1).size(), 1u) << log();
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr(" 1.12.28 programa aberto (processo "));
  EXPECT_THAT(l, ::testing::Not(HasSubstr("aviso de uma biblioteca")));
}

TEST_F(GuardiaoDeVerdade, CleanExitOfTheChildEndsTheGuardian) {
  ordens("sair0\n");
  comecar({});
  EXPECT_EQ(fimDoGuardiao(), 0) << log();
  EXPECT_EQ(filhos(1).size(), 1u);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("fechou sozinho")));
}

// The real executable under its guardian: no stand-in that dies with its parent.
class GuardiaoDoPrograma : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(teste::executavel().empty()) << "ZARVELO_EXE";
    // Any free port, written down by the child: the test reads it as the guardian does.
    ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  }
  void TearDown() override {
    guardiao_.reset();
    for (pid_t p : filhos()) ::kill(p, SIGKILL);
    ::unsetenv("ZARVELO_TELA_PORTA");
  }

  void comecar(Ponta saida = Ponta::nada()) {
    OpcoesDoProcesso o;
    o.argv = {teste::executavel(), "--fundo"};
    o.ambiente = {{"ZARVELO_FILHO", std::nullopt},
                  {"DISPLAY", std::nullopt},
                  {"WAYLAND_DISPLAY", std::nullopt},
                  {"BALANCA_PORTAL", portal_.url("")}};
    o.saida = saida;
    guardiao_ = std::make_unique<teste::Processo>(o);
  }
  // The children started so far, from their start lines in erros.log.
  std::vector<pid_t> filhos() {
    std::vector<pid_t> r;
    const std::string marca = "programa aberto (processo ";
    std::string log = teste::Ambiente::ler(arquivoDeErros());
    for (auto i = log.find(marca); i != std::string::npos; i = log.find(marca, i + 1))
      r.push_back(std::atoi(log.c_str() + i + marca.size()));
    return r;
  }
  bool vivo(std::chrono::milliseconds limite) {
    for (auto fim = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fim;) {
      if (auto r = pedirATela("/vivo", 2s, 100); r && comecaCom(*r, "zarvelo")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  teste::Ambiente ambiente_;
  teste::Tomada portal_{teste::Tomada::recusa};
  std::unique_ptr<teste::Processo> guardiao_;
};

TEST_F(GuardiaoDoPrograma, SigtermAoGuardiaoAcabaComOsDois) {
  comecar();
  ASSERT_TRUE(vivo(15s)) << teste::Ambiente::ler(arquivoDeErros());
  auto f = filhos();
  ASSERT_EQ(f.size(), 1u);
  const std::string filho = "/proc/" + std::to_string(f[0]);
  ASSERT_TRUE(std::filesystem::exists(filho));
  ASSERT_EQ(::kill(guardiao_->pid(), SIGTERM), 0);
  EXPECT_EQ(guardiao_->esperar(10s), 128 + SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(filho));  // reaped by the guardian before it ended
  EXPECT_FALSE(vivo(0ms));
  EXPECT_EQ(filhos().size(), 1u);
}

// Running, and not a zombie waiting for whoever reaps it.
bool processoVivo(pid_t p) {
  std::string stat = teste::Ambiente::ler("/proc/" + std::to_string(p) + "/stat");
  auto fecha = stat.rfind(')');
  return fecha != std::string::npos && fecha + 2 < stat.size() && stat[fecha + 2] != 'Z';
}

bool esperarFim(pid_t p, std::chrono::milliseconds limite) {
  for (auto fim = std::chrono::steady_clock::now() + limite; std::chrono::steady_clock::now() < fim;) {
    if (!processoVivo(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return !processoVivo(p);
}

// A guardian killed outright leaves no working instance behind: the child
// ends with it. The child runs in a session of its own, so a stop of the
// guardian's group reaches the guardian, which passes it on.
TEST_F(GuardiaoDoPrograma, SemOGuardiaoOFilhoAcaba) {
  comecar();
  ASSERT_TRUE(vivo(15s)) << teste::Ambiente::ler(arquivoDeErros());
  auto f = filhos();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(::getsid(f[0]), f[0]);
  EXPECT_NE(::getsid(f[0]), ::getsid(guardiao_->pid()));
  ASSERT_EQ(::kill(guardiao_->pid(), SIGKILL), 0);
  EXPECT_TRUE(esperarFim(f[0], 10s));
  EXPECT_FALSE(vivo(0ms));
}

// An instance of this program left holding the port without answering (hung,
// its guardian gone) is ended by the next start, which takes the port. A
// program of another executable on the port is never touched.
TEST_F(GuardiaoDoPrograma, UmaInstanciaSurdaNaPortaDaLugarAoProximo) {
  const int porta = teste::portaLivre();
  ::setenv("ZARVELO_TELA_PORTA", std::to_string(porta).c_str(), 1);
  OpcoesDoProcesso o;
  o.argv = {teste::executavel(), "--fundo"};
  o.ambiente = {{"ZARVELO_FILHO", "1"},
                {"DISPLAY", std::nullopt},
                {"WAYLAND_DISPLAY", std::nullopt},
                {"BALANCA_PORTAL", portal_.url("")}};
  teste::Processo orfao(o);
  ASSERT_TRUE(vivo(15s)) << teste::Ambiente::ler(arquivoDeErros());
  ASSERT_EQ(::kill(orfao.pid(), SIGSTOP), 0);  // holds the port, answers nothing
  EXPECT_FALSE(vivo(0ms));

  comecar();
  EXPECT_EQ(orfao.esperar(30s), 128 + SIGKILL) << teste::Ambiente::ler(arquivoDeErros());
  EXPECT_TRUE(vivo(15s)) << teste::Ambiente::ler(arquivoDeErros());
  auto f = filhos();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_THAT(teste::Ambiente::ler(arquivoDeErros()),
              HasSubstr(fmt::format("a porta {} estava com o programa de antes (processo {}), que não respondia", porta,
                                    orfao.pid())));

  // A port held by another program that answers nothing (this test itself):
  // the start waits for it and gives up, leaving it be.
  guardiao_.reset();
  ASSERT_TRUE(esperarFim(f[1], 10s));
  teste::Tomada outro{teste::Tomada::muda};
  ::setenv("ZARVELO_TELA_PORTA", std::to_string(outro.porta()).c_str(), 1);
  ::setenv("ZARVELO_TELA_ESPERA_MS", "6000", 1);
  comecar();
  EXPECT_TRUE(teste::esperarQue(
      [] {
        return teste::Ambiente::ler(arquivoDeErros()).find("continua ocupada por outro programa") != std::string::npos;
      },
      40s));
  ::unsetenv("ZARVELO_TELA_ESPERA_MS");
}

TEST_F(GuardiaoDoPrograma, NoTerminalOFilhoDizOndeEstaATela) {
  int mestre = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(mestre, 0);
  ASSERT_EQ(::grantpt(mestre), 0);
  ASSERT_EQ(::unlockpt(mestre), 0);
  int escravo = ::open(::ptsname(mestre), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(escravo, 0);
  comecar(Ponta::nosso(escravo));
  ::close(escravo);

  std::string tela;
  const RE2 linha(R"(A tela local do Zarvelo está em (http://127\.0\.0\.1:(\d+)/[0-9a-f]{32}/)\r?\n)");
  std::string endereco, porta;
  for (auto fim = std::chrono::steady_clock::now() + 15s;
       !RE2::PartialMatch(tela, linha, &endereco, &porta) && std::chrono::steady_clock::now() < fim;) {
    pollfd p{mestre, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[512];
    ssize_t n = ::read(mestre, b, sizeof b);
    if (n > 0) tela.append(b, static_cast<size_t>(n));
  }
  ::close(mestre);
  ASSERT_TRUE(RE2::PartialMatch(tela, linha, &endereco, &porta)) << tela;
  // Where it says, the screen answers, and with the page.
  EXPECT_EQ(porta, std::to_string(portaDaTela()));
  auto pagina = pedirATela(endereco.substr(endereco.find('/', 7)), 5s, 1 << 20);
  ASSERT_TRUE(pagina);
  EXPECT_THAT(*pagina, HasSubstr("Zarvelo 1.12.28"));
  // The address went to the terminal only: no process was given it on its command line.
  for (pid_t p : filhos())
    EXPECT_THAT(teste::Ambiente::ler("/proc/" + std::to_string(p) + "/cmdline"), ::testing::Not(HasSubstr(endereco)));
}

}  // namespace
}  // namespace zarvelo
