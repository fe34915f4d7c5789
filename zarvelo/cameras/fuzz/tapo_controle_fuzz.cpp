// libFuzzer driver of what the program reads from a Tapo camera's control
// link: the bytes are the camera's HTTP answer (status line, headers, a body
// by length, in chunks or to the end), arriving in segments of 1 to 64 bytes
// (the first byte picks the size). A body then goes through the JSON reader,
// the answer's error code and the decryption of a secure answer. The
// exchange is file-local, so its source is compiled into this driver.
//
// Checked: the body never passes its cap; whatever came, the exchange ends.

#include <cstdint>
#include <string_view>

#include "zarvelo/cameras/tapo_controle.cpp"  // NOLINT: trocar, codigoDe, aes
#include "zarvelo/core/json.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/fluxo_de_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  fuzz::FluxoDeBytes fluxo(std::string_view(reinterpret_cast<const char*>(dados + 1), n - 1), 1 + dados[0] % 64);
  auto t = trocar(fluxo, "POST / HTTP/1.1\r\n\r\n", Prazo::em(std::chrono::seconds(5)));
  if (!t.r) return 0;
  EXIGIR(t.algoLido && t.r->corpo.size() <= corpoMaximo);
  auto j = analisarJson(t.r->corpo);
  if (!j || !j->is_object()) return 0;
  (void)codigoDe(*j);
  (void)em(*j, {"result", "responses"});
  std::vector<uint8_t> bytes;
  if (!deBase64(textoEm(*j, {"result", "response"}), bytes)) return 0;
  const Bloco chave = primeiros16("chave da sessão"), iv = primeiros16("vetor");
  if (auto claro = aes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), chave, iv, false))
    (void)analisarJson(*claro);
  return 0;
}
