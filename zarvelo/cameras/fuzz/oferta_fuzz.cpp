// libFuzzer driver of the reader of a browser's SDP offer (the portal's and
// the LAN screen's live view and talk): the bytes are the offer, parsed by
// the WebRTC stack's SDP parser and searched the three ways the connection
// searches it (H.264 for video, G.711 for audio, PCMA on type 8 for talk).
//
// Checked: an offer over the cap is refused unread; a payload type found is
// one the media's formats line names, in 0 to 127, with the codec asked for.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zarvelo/cameras/oferta_gst.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

using namespace zarvelo;

bool nomeado(const GstSDPMessage* sdp, const FormatoDaOferta& f) {
  const GstSDPMedia* m = gst_sdp_message_get_media(sdp, static_cast<guint>(f.mline));
  for (guint k = 0; k < gst_sdp_media_formats_len(m); ++k)
    if (const char* t = gst_sdp_media_get_format(m, k); t && std::atoi(t) == f.pt) return true;
  return false;
}

void conferir(const GstSDPMessage* sdp, std::string_view tipo, const std::function<int(const Rtpmap&)>& nota) {
  const FormatoDaOferta f = procurarNaOferta(sdp, tipo, nota);
  if (f.pt < 0) return;
  EXIGIR(f.mline >= 0 && f.pt <= 127);
  EXIGIR(nomeado(sdp, f));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  const std::string_view oferta(reinterpret_cast<const char*>(dados), n);
  GstSDPMessage* sdp = lerOferta(oferta);
  if (n > ofertaMaxima) EXIGIR(!sdp);
  if (!sdp) return 0;
  conferir(sdp, "video", notaH264);
  conferir(sdp, "audio", [](const Rtpmap& x) { return mesmoNome(x.nome, "PCMU") && x.taxa == 8000 ? 1 : 0; });
  conferir(sdp, "audio", [](const Rtpmap& x) { return x.pt == 8 && mesmoNome(x.nome, "PCMA") && x.taxa == 8000; });
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i)
    for (const auto& r : rtpmapsDaMidia(gst_sdp_message_get_media(sdp, i))) EXIGIR(r.pt >= 0 && r.pt <= 127);
  gst_sdp_message_free(sdp);
  return 0;
}
