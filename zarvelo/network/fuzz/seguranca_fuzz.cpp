// libFuzzer driver of what the security devices and alarm panels answer: the
// parts (see partes.h) are a WWW-Authenticate challenge (Basic or Digest), a
// path and an address the portal asks for, and the bytes an alarm panel sends
// back (read as the frames of one conversation, in segments of the first
// byte's size; last, as frames hold NULs).
//
// Checked: the Authorization value is one header line; a frame read is whole
// (its length field plus the 6 bytes before it and its check byte) and the
// bytes counted never pass what came.

#include <cstdint>
#include <string>

#include "zarvelo/core/texto.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/fluxo_de_bytes.h"
#include "zarvelo/fuzz/partes.h"
#include "zarvelo/network/alarme.h"
#include "zarvelo/network/seguranca.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  auto p = fuzz::partes(dados, n, 4);
  for (const char* campo : {"realm", "nonce", "opaque", "qop"}) (void)segCampoDigest(p[0], campo);
  // What the challenge brings goes into a header: only a challenge without
  // line ends may keep its texts, so those are the ones checked.
  if (p[0].find_first_of("\r\n") == std::string_view::npos) {
    const std::string a = segAutorizacao(p[0], "GET", "/cgi-bin/x", "admin", "senha");
    EXIGIR(a.find_first_of("\r\n") == std::string::npos);
  }

  const size_t pedaco = p[3].empty() ? 1 : static_cast<uint8_t>(p[3][0]) + 1;
  fuzz::FluxoDeBytes fluxo(p[3], pedaco);
  for (int i = 0; i < 4; ++i) {
    size_t chegou = 0;
    auto q = segLerQuadro(fluxo, &chegou);
    EXIGIR(chegou <= p[3].size());
    if (!q) break;
    EXIGIR(q->size() >= 7);
    const size_t l = static_cast<uint8_t>((*q)[4]) * 256u + static_cast<uint8_t>((*q)[5]);
    EXIGIR(q->size() == 6 + l + 1);
  }

  (void)segCaminhoAceito(p[1]);
  (void)segIpLocal(p[2]);
  (void)segSenhaDoAlarme(p[2]);
  return 0;
}
