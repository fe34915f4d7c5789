// The guardian end to end: real processes, the real child start, real signals.
// The stand-in program `guardado` runs the guardian's and the child's code with
// a clock 200 times faster, so that the guardian's minutes pass in milliseconds.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/tomada.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"

extern char** environ;

namespace zarvelo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class GuardiaoDeVerdade : public ::testing::Test {
 protected:
  void TearDown() override {
    // Its children die with it (they asked the system for that).
    if (guardiao_ > 0 && !acabou_) {
      ::kill(guardiao_, SIGKILL);
      ::waitpid(guardiao_, nullptr, 0);
    }
  }

  void ordens(const std::string& texto) { ambiente_.escrever("comum/Zarvelo/ordens", texto); }

  void comecar(const std::vector<std::string>& args, const std::vector<std::string>& ambienteExtra = {}) {
    std::string programa = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "guardado";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!comecaCom(*e, "ZARVELO_FILHO=") && !comecaCom(*e, "ZARVELO_TELA_PORTA=") &&
          !comecaCom(*e, "BALANCA_PORTAL="))
        env.emplace_back(*e);
    // Each child takes any free port and writes it down for its guardian; no portal is wanted.
    env.push_back("ZARVELO_TELA_PORTA=0");
    env.push_back("BALANCA_PORTAL=" + portal_.url(""));
    for (auto& e : ambienteExtra) env.push_back(e);
    std::vector<char*> argv{programa.data()}, envp;
    for (auto& a : const_cast<std::vector<std::string>&>(args)) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&guardiao_, programa.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  }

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
  pid_t guardiao_ = -1;
  bool acabou_ = false;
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

TEST_F(GuardiaoDeVerdade, CleanExitOfTheChildEndsTheGuardian) {
  ordens("sair0\n");
  comecar({});
  int status = -1;
  auto prazo = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < prazo && ::waitpid(guardiao_, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(10ms);
  acabou_ = WIFEXITED(status);
  ASSERT_TRUE(acabou_) << log();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(filhos(1).size(), 1u);
  EXPECT_THAT(log(), ::testing::Not(HasSubstr("fechou sozinho")));
}

}  // namespace
}  // namespace zarvelo
