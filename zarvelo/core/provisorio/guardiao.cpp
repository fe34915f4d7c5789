// Stand-in until the guardian's unit lands: the child runs once, unwatched.
#include "zarvelo/core/guardiao.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace zarvelo {

void prepararFilho() {}
void pulso() {}
std::string respostaDoPulso() { return "0"; }
std::string respostaDasPilhas() { return ""; }
LacoRegistrado::LacoRegistrado(std::string_view) : id_(0) {}
LacoRegistrado::~LacoRegistrado() = default;
void LacoRegistrado::passo(std::string_view) {}

void guardarOPrograma(const std::vector<std::string>& argumentos) {
  std::vector<char*> argv;
  std::string eu = "/proc/self/exe";
  argv.push_back(eu.data());
  for (auto& a : const_cast<std::vector<std::string>&>(argumentos)) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t p = ::fork();
  if (p == 0) {
    ::setenv("ZARVELO_FILHO", "1", 1);
    ::execv(eu.c_str(), argv.data());
    ::_exit(127);
  }
  int st = 0;
  if (p > 0) ::waitpid(p, &st, 0);
}

}  // namespace zarvelo
