// libFuzzer driver of the network controller's answers: the parts (see
// partes.h) are the /api/info answer, the token request's answer and the
// answer to a request made with the token (its first byte picks the status).
//
// Checked: a controller's record carries its id and only the five fields a
// scan shows; a token that reads is not empty and is used for at least a minute.

#include <cstdint>
#include <string>

#include "zarvelo/core/json.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/partes.h"
#include "zarvelo/network/omada.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  auto p = fuzz::partes(dados, n, 3);
  (void)omadaIdDaInfo(p[0]);
  if (auto ficha = omadaFichaDaInfo(p[0])) {
    EXIGIR(ficha->contains("omadacId"));
    EXIGIR(ficha->size() <= 5);
  }
  if (auto t = omadaLerToken(p[1])) {
    EXIGIR(!t->texto.empty());
    EXIGIR(t->dura >= std::chrono::seconds(60));
  }
  const int status = p[2].empty() ? 200 : 200 + static_cast<uint8_t>(p[2][0]);
  (void)omadaTokenVencido(status, p[2]);
  return 0;
}
