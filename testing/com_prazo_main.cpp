// Runs a command under a time limit and leaves no process behind: the whole
// tree the command started (also what it put in sessions of its own, as the
// page tests do with the agent, and the browser) is killed when the limit
// passes, when this program is told to stop, and after the command ends.
//
// Use: com_prazo <seconds> <program> [arguments...]
// Exit: the command's status; 124 when the limit passed; 128 + the signal when told to stop.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/processo.h"

namespace {

volatile std::sig_atomic_t sinal = 0;

void aoSinal(int s) { sinal = s; }

// Every live process below this one, from the parent links in /proc.
std::vector<pid_t> descendentes() {
  std::multimap<pid_t, pid_t> filhos;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
      std::string linha;
      std::getline(f, linha);
      // pid (name) state ppid ...: the name may hold blanks and parentheses.
      size_t fim = linha.rfind(')');
      if (fim == std::string::npos || fim + 4 >= linha.size()) continue;
      if (linha[fim + 2] == 'Z') continue;
      filhos.emplace(std::atoi(linha.c_str() + fim + 4), pid);
    }
    ::closedir(d);
  }
  std::vector<pid_t> r;
  std::vector<pid_t> fila{::getpid()};
  while (!fila.empty()) {
    pid_t p = fila.back();
    fila.pop_back();
    auto [a, b] = filhos.equal_range(p);
    for (auto i = a; i != b; ++i) {
      r.push_back(i->second);
      fila.push_back(i->second);
    }
  }
  return r;
}

void recolher() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Reaps every child left, up to `limite`: one killed just after the last look
// is a zombie still, and once this process ends it would go to init, which in
// some containers never reaps, so it stays in the process table for good.
void recolherTodos(std::chrono::milliseconds limite) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (;;) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0) continue;
    if (r < 0 && errno != EINTR) return;  // ECHILD: none left
    if (std::chrono::steady_clock::now() > fim) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Stopped first, so that none forks while the tree is read; then killed.
// Orphans come to this process (it is their subreaper) and are reaped here.
int matarTudo() {
  std::set<pid_t> vistos;
  for (int volta = 0; volta < 100; ++volta) {
    auto d = descendentes();
    if (d.empty()) break;
    for (pid_t p : d) {
      ::kill(p, SIGSTOP);
      vistos.insert(p);
    }
    for (pid_t p : descendentes()) ::kill(p, SIGKILL);
    recolher();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    recolher();
  }
  recolherTodos(std::chrono::seconds(5));
  return static_cast<int>(vistos.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: com_prazo <segundos> <programa> [argumentos...]\n");
    return 2;
  }
  const auto limite = std::chrono::seconds(std::atoi(argv[1]));
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) std::signal(s, aoSinal);

  std::vector<std::string> args(argv + 3, argv + argc);
  zarvelo::teste::Processo comando(argv[2], args, {}, "");
  const auto fim = std::chrono::steady_clock::now() + limite;
  int status = -1;
  while (status < 0 && !sinal && std::chrono::steady_clock::now() < fim)
    status = comando.esperar(std::chrono::milliseconds(50));

  if (sinal) {
    std::fprintf(stderr, "com_prazo: mandaram parar: fim de todos os processos do teste\n");
    status = 128 + sinal;
  } else if (status < 0) {
    std::fprintf(stderr, "com_prazo: passou de %s s: fim de todos os processos do teste\n", argv[1]);
    status = 124;
  }
  comando.matar();
  if (int n = matarTudo(); n > 0) std::fprintf(stderr, "com_prazo: %d processos ficaram para trás e foram mortos\n", n);
  return status;
}
