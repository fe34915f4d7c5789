// libFuzzer driver of what the program reads from a Tapo camera's talk port:
// the bytes are everything the camera sends on one link (the 401 answer with
// its Digest challenge and body, the answer to the signed request, then its
// multipart stream up to the talk reply), in segments of 1 to 64 bytes (the
// first byte picks the size). The readers are file-local, so their source is
// compiled into this driver.

#include <cstdint>
#include <string_view>

#include "zarvelo/cameras/tapo_fala.cpp"  // NOLINT: lerResposta, jogarCorpo, lerRespostaDaConversa
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/fluxo_de_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  fuzz::FluxoDeBytes fluxo(std::string_view(reinterpret_cast<const char*>(dados + 1), n - 1), 1 + dados[0] % 64);
  const Prazo p = Prazo::em(std::chrono::seconds(5));
  auto r = lerResposta(fluxo, p);
  if (!r) return 0;
  EXIGIR(r->cabecalhos.size() <= linhasNoMaximo);
  if (const std::string* desafio = r->cabecalho("WWW-Authenticate")) {
    auto params = lerDesafio(*desafio).second;
    (void)autorizacao(params, "admin", "senha");
  }
  if (!jogarCorpo(fluxo, *r, p)) return 0;
  if (!lerResposta(fluxo, p)) return 0;
  auto sessao = lerRespostaDaConversa(fluxo, p, [](const Erro& e) { return e; });
  if (sessao) EXIGIR(sessao->size() < n);
  return 0;
}
