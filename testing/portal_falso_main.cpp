// The fake portal on its own, for end-to-end tests and for trying the agent by
// hand: `portal_falso [porta]`, then start the agent with
// BALANCA_PORTAL=http://127.0.0.1:<porta>. A pairing code is confirmed by
// opening the link the agent shows (it points back here).
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/portal_falso.h"

namespace {
volatile std::sig_atomic_t parar = 0;
void aoSinal(int) { parar = 1; }
}  // namespace

int main(int argc, char** argv) {
  int porta = 0;
  if (argc > 1) {
    char* fim = nullptr;
    long p = std::strtol(argv[1], &fim, 10);
    if (!fim || *fim || p < 0 || p > 65535) {
      std::fprintf(stderr, "uso: %s [porta]\n", argv[0]);
      return 2;
    }
    porta = static_cast<int>(p);
  }
  zarvelo::teste::PortalFalso portal(porta);
  if (!portal.ok()) {
    std::fprintf(stderr, "portal falso: não consegui abrir a porta %d em 127.0.0.1\n", porta);
    return 1;
  }
  std::signal(SIGINT, aoSinal);
  std::signal(SIGTERM, aoSinal);
  std::printf("%s\n", portal.url().c_str());
  std::fflush(stdout);
  while (!parar) ::pause();
  return 0;
}
