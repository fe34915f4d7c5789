// libFuzzer driver of what the program reads from a Flashforge's port 8899:
// the parts (see partes.h) are the replies to ~M119, ~M105, ~M27 and ~M115.
//
// Checked: the reading's numbers are finite and its progress within 0 to 100;
// the M115 record's texts are valid UTF-8 and single lines.

#include <cmath>
#include <cstdint>
#include <string>

#include "zarvelo/core/texto.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/partes.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/printers/flashforge.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  auto p = fuzz::partes(dados, n, 4);
  auto l = leituraDa8899(std::string(p[0]), std::string(p[1]), std::string(p[2]));
  for (double v : {l.progresso, l.bico, l.bico_alvo, l.mesa, l.mesa_alvo, l.camara}) EXIGIR(std::isfinite(v));
  EXIGIR(l.progresso >= 0 && l.progresso <= 100);
  EXIGIR(!l.sinal.empty());
  (void)confirmou8899(p[3]);
  auto f = lerM115(p[3]);
  for (const auto* t : {&f.modelo, &f.nome, &f.serie}) EXIGIR(utf8EhValido(*t) && t->find('\n') == std::string::npos);
  return 0;
}
