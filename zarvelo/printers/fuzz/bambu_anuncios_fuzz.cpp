// libFuzzer driver of the reader of the announcements Bambu printers broadcast
// on UDP 2021: the bytes are one datagram.
//
// Checked: without a Location line the address is the sender's; the serial
// and the address carry no line end, as they came from one line each.

#include <cstdint>
#include <string_view>

#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/printers/bambu_anuncios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view datagrama(reinterpret_cast<const char*>(dados), n);
  auto a = zarvelo::lerAnuncioDaBambu(datagrama, "192.0.2.7");
  EXIGIR(a.serie.find('\n') == std::string::npos && a.endereco.find('\n') == std::string::npos);
  if (!a.endereco.empty() && a.endereco != "192.0.2.7") EXIGIR(datagrama.find(a.endereco) != std::string_view::npos);
  if (!a.serie.empty()) EXIGIR(datagrama.find(a.serie) != std::string_view::npos);
  return 0;
}
