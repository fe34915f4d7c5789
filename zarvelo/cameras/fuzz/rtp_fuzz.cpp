// libFuzzer driver of RTP depacketising: the bytes are a camera's packets on
// one video track, each after a two-byte big-endian length; the first byte
// picks the codec (even H.264, odd H.265).
//
// Checked: a payload lies inside its packet; every access unit holds NAL
// units, none empty, within the unit cap; the unit's bytes are its NAL units
// in Annex-B form, each view lying inside them.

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
      const Nals nals = u.nals();
      EXIGIR(!nals.empty());
      size_t total = 0;
      std::vector<Nal> copias;
      for (const auto& nal : nals) {
        EXIGIR(!nal.empty());
        EXIGIR(nal.data() >= u.bytes.data() + 4 && nal.data() + nal.size() <= u.bytes.end());
        total += nal.size();
        (void)tipoDoNal(codec, nal);
        copias.emplace_back(nal.begin(), nal.end());
      }
      EXIGIR(total <= Despacotador::maximo);
      (void)eQuadroChave(codec, nals);
      if (const auto conjuntos = conjuntosDoH264(nals)) EXIGIR(tamanhoNoAnexoB(*conjuntos) <= bytesMaximosDosConjuntos);
      EXIGIR(u.bytes == anexoB({}, copias));
    }
  }
  return 0;
}
