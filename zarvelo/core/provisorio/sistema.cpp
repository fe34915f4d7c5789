// Stand-in until the process helpers land.
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "zarvelo/core/sistema.h"

extern char** environ;

namespace zarvelo {

void abrirNavegador(std::string_view endereco) {
  std::string e(endereco);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), e.data(), nullptr};
  pid_t p;
  if (::posix_spawnp(&p, "xdg-open", nullptr, nullptr, argv, environ) == 0) ::waitpid(p, nullptr, WNOHANG);
}

}  // namespace zarvelo
