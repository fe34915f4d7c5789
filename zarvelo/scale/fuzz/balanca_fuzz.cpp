// libFuzzer driver of the scale's frame parser: the bytes are what arrived on
// the serial port in one exchange; the first byte picks the decimal places
// the configuration gives (0 to 4).
//
// Checked: a reading that is not "ok" weighs 0; a weight is finite and
// rounded to 4 decimals (where a double can hold them); a frame that reads has a situation.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/scale/balanca.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  const int casas = dados[0] % 5;
  std::string_view bytes(reinterpret_cast<const char*>(dados + 1), n - 1);
  Leitura l;
  const bool leu = interpretar(bytes, casas, l);
  EXIGIR(std::isfinite(l.peso));
  if (l.situacao != "ok") EXIGIR(l.peso == 0);
  // Past 1e9 a double holds no 4 decimals to check (a frame of 300 digits reads as 1e300).
  if (std::abs(l.peso) < 1e9) EXIGIR(std::abs(l.peso * 1e4 - std::round(l.peso * 1e4)) < 1e-3);
  if (leu) EXIGIR(!l.situacao.empty());
  (void)hexDe(bytes);
  return 0;
}
