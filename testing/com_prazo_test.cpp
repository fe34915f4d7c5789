// The time limit of the page tests: whatever way the run ends, no process of
// it is left, not even one in a session of its own (as the agent is started).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/processo.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

class ComPrazo : public ::testing::Test {
 protected:
  std::unique_ptr<teste::Processo> comecar(const std::string& segundos) {
    std::string programa = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "com_prazo";
    // One child in a session of its own, one in the shell's group, and the shell waiting for both.
    std::string roteiro = "setsid sleep 300 & echo $! >> '" + pids_ + "'; sleep 300 & echo $! >> '" + pids_ + "'; wait";
    return std::make_unique<teste::Processo>(programa, std::vector<std::string>{segundos, "/bin/sh", "-c", roteiro},
                                             std::map<std::string, std::string>{}, amb_.raiz() + "/saida");
  }
  std::vector<pid_t> pids(size_t n) {
    std::vector<pid_t> r;
    for (int i = 0; i < 500 && r.size() < n; ++i) {
      r.clear();
      for (auto& l : dividir(teste::Ambiente::ler(pids_), '\n'))
        if (!l.empty()) r.push_back(std::atoi(l.c_str()));
      if (r.size() < n) std::this_thread::sleep_for(10ms);
    }
    return r;
  }
  static bool sumiu(pid_t p) {
    for (int i = 0; i < 100; ++i) {
      if (!std::filesystem::exists("/proc/" + std::to_string(p))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  teste::Ambiente amb_;
  std::string pids_ = amb_.raiz() + "/pids";
};

TEST_F(ComPrazo, PassadoOPrazoNaoFicaNinguem) {
  auto p = comecar("1");
  auto filhos = pids(2);
  ASSERT_EQ(filhos.size(), 2u);
  EXPECT_EQ(p->esperar(10s), 124);
  for (pid_t f : filhos) EXPECT_TRUE(sumiu(f)) << f;
  EXPECT_NE(teste::Ambiente::ler(amb_.raiz() + "/saida").find("passou de 1 s"), std::string::npos);
}

TEST_F(ComPrazo, MandadoPararNoMeioNaoFicaNinguem) {
  auto p = comecar("600");
  auto filhos = pids(2);
  ASSERT_EQ(filhos.size(), 2u);
  ASSERT_EQ(::kill(p->pid(), SIGTERM), 0);
  EXPECT_EQ(p->esperar(10s), 128 + SIGTERM);
  for (pid_t f : filhos) EXPECT_TRUE(sumiu(f)) << f;
}

}  // namespace
}  // namespace zarvelo
