#include "testing/processo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace zarvelo::teste {

Processo::Processo(const std::string& exe, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& saida) {
  pid_ = ::fork();
  if (pid_ != 0) return;
  ::setpgid(0, 0);
  for (const auto& [k, v] : env) {
    if (v.empty())
      ::unsetenv(k.c_str());
    else
      ::setenv(k.c_str(), v.c_str(), 1);
  }
  if (!saida.empty()) {
    int fd = ::open(saida.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(exe.c_str(), argv.data());
  ::_exit(127);
}

Processo::~Processo() { matar(); }

int Processo::esperar(std::chrono::milliseconds limite) {
  if (status_ >= 0) return status_;
  auto fim = std::chrono::steady_clock::now() + limite;
  do {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < fim);
  return -1;
}

bool Processo::rodando() { return esperar(std::chrono::milliseconds(0)) < 0; }

void Processo::matar() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (status_ < 0) esperar(std::chrono::seconds(5));
}

}  // namespace zarvelo::teste
