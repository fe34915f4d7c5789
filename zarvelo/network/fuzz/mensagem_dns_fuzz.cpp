// libFuzzer driver of the DNS codec: any bytes either fail to decode or decode
// to a message that, once written again, reads back the same. The sanitizers
// catch every read outside the input.
//
// Built by zarvelo_fuzz (cmake/fuzz.cmake) as the test `fuzz_mensagem_dns`.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "zarvelo/network/mensagem_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::span<const uint8_t> bytes(dados, n);
  auto primeira = zarvelo::primeiraPerguntaDNS(bytes);
  auto m = zarvelo::decodificarDNS(bytes);
  if (!m) return 0;
  // A whole message that reads has a first question that reads, and the same one.
  if (!m->perguntas.empty() && (!primeira || !(primeira->pergunta == m->perguntas.front()))) std::abort();
  auto escrita = zarvelo::codificarDNS(*m);
  if (!escrita) return 0;  // a label holding "." reads but cannot be written back
  auto denovo = zarvelo::decodificarDNS(*escrita);
  if (!denovo || !(*denovo == *m)) std::abort();
  return 0;
}
