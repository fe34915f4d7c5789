// The fake portal on its own, for end-to-end tests and for trying the agent by
// hand: `portal_falso [porta]`, then start the agent with
// BALANCA_PORTAL=http://127.0.0.1:<porta>. A pairing code is confirmed by
// opening the link the agent shows (it points back here).
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/portal_falso.h"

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
  // The end signals are taken by sigwait, blocked before any thread exists so
  // that every thread inherits the mask: a handler and a pause() could miss a
  // signal that came between the check and the wait.
  sigset_t fim;
  sigemptyset(&fim);
  sigaddset(&fim, SIGINT);
  sigaddset(&fim, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &fim, nullptr);
  zarvelo::teste::PortalFalso portal(porta);
  if (!portal.ok()) {
    std::fprintf(stderr, "portal falso: não consegui abrir a porta %d em 127.0.0.1\n", porta);
    return 1;
  }
  std::printf("%s\n", portal.url().c_str());
  std::fflush(stdout);
  int sinal = 0;
  while (sigwait(&fim, &sinal) != 0) {
  }
  return 0;
}
