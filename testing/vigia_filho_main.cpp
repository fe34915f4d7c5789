// The farm's temperature watch in a process of its own, for the tests that
// kill it. It feeds one printing printer a reading every 5 s of a fake clock,
// as fast as it can, into the store at argv[1], and writes the number of each
// reading it finished on a line of its own. With argv[2] "parar" it stops
// after argv[3] readings, says "pronto" and waits: SIGTERM then ends it in order.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "testing/relogio_falso.h"
#include "zarvelo/core/encerrar.h"
#include "zarvelo/farm/vigia.h"

using namespace zarvelo;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool parar = argc > 3 && std::string_view(argv[2]) == "parar";
  const long ate = parar ? std::atol(argv[3]) : -1;
  // 2025-03-05 14:05:00 in Brasília: a slot starts with the first reading.
  const Parede::time_point t0{std::chrono::seconds(1741194300)};
  RelogioFalso relogio(t0);
  usarRelogioParaTeste(&relogio);
  bancoLocal banco(argv[1]);
  Despertador acordar;
  Vigia vigia(banco, acordar, nullptr);
  aoEncerrar([&] { vigia.guardarAbertos(); });
  encerrarNosSinais();

  LeituraDaImpressora l;
  l.sinal = "imprimindo";
  l.bico = l.bico_alvo = 210;
  l.mesa = l.mesa_alvo = 60;
  for (long i = 0;; ++i) {
    if (i == ate) {
      std::printf("pronto\n");
      std::fflush(stdout);
      for (;;) ::pause();
    }
    relogio.avancar(5s);
    vigia.vigiar("p1", t0 + i * 5s, i == 0 ? "" : "imprimindo", l, std::nullopt);
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
}
