// libFuzzer driver of RTP depacketising: the bytes are a camera's packets on
// one video track, each after a two-byte big-endian length; the first byte
// picks the codec (even H.264, odd H.265).
//
// Checked: a payload lies inside its packet; every access unit holds NAL
// units, none empty, within the unit cap; the Annex-B form is the units with
// their start codes.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "zarvelo/cameras/rtp.h"
#include "zarvelo/fuzz/exigir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  const CodecDeVideo codec = dados[0] & 1 ? CodecDeVideo::h265 : CodecDeVideo::h264;
  Despacotador despacotador(codec);
  TempoRtp tempo;
  std::span<const uint8_t> resto(dados + 1, n - 1);
  while (resto.size() >= 2) {
    size_t k = std::min<size_t>(size_t{resto[0]} << 8 | resto[1], resto.size() - 2);
    auto pacote = resto.subspan(2, k);
    resto = resto.subspan(2 + k);
    auto p = lerRtp(pacote);
    if (!p) continue;
    EXIGIR(p->carga.data() >= pacote.data() && p->carga.data() + p->carga.size() <= pacote.data() + pacote.size());
    tempo.ticks(p->tempo);
    for (const auto& u : despacotador.receber(*p)) {
      EXIGIR(!u.nals.empty());
      size_t total = 0;
      for (const auto& nal : u.nals) {
        EXIGIR(!nal.empty());
        total += nal.size();
        (void)tipoDoNal(codec, nal);
      }
      EXIGIR(total <= Despacotador::maximo);
      (void)eQuadroChave(codec, u.nals);
      const auto conjuntos = conjuntosDoH264(u.nals);
      const std::vector<Nal> frente = conjuntos ? *conjuntos : std::vector<Nal>{};
      EXIGIR(anexoB(frente, u.nals).size() == total + 4 * (frente.size() + u.nals.size()) + [&] {
        size_t f = 0;
        for (const auto& nal : frente) f += nal.size();
        return f;
      }());
    }
  }
  return 0;
}
