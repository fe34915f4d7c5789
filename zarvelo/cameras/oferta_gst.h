#pragma once
// The browser's SDP offer as live view and talk read it, on GStreamer's SDP
// parser: taken as an offer only when it is small enough and has a version
// and a media section, then searched for the payload type of the codec a
// connection sends. The look-ups find a payload type's rtpmap at once, so an
// offer costs about what its bytes do, whatever it lists. Pure: nothing here
// touches a connection.

#include <gst/sdp/sdp.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelo {

// A browser's offer is a few kilobytes; one larger than this is refused unread.
inline constexpr size_t ofertaMaxima = 64 * 1024;
// Payload types are 7 bits: a media line listing more formats than there are
// types repeats them, which no browser does, and costs the parser one string
// per word.
inline constexpr size_t formatosMaximosDaOferta = 128;

// The offer parsed, or null when it is larger than `ofertaMaxima`, has a media
// line of more than `formatosMaximosDaOferta` formats, or has no version line
// or no media section. The caller frees it (gst_sdp_message_free).
GstSDPMessage* lerOferta(std::string_view sdp);

// The value of one fmtp parameter ("" when absent).
std::string parametroDoFmtp(std::string_view fmtp, std::string_view nome);

// One rtpmap of a media: payload type, encoding name, clock rate, and the fmtp
// of that payload type. The first rtpmap of a payload type counts, and the
// last fmtp.
struct Rtpmap {
  int pt;
  std::string nome;
  int taxa;
  std::string fmtp;
};
std::vector<Rtpmap> rtpmapsDaMidia(const GstSDPMedia* m);

struct FormatoDaOferta {
  int mline = -1;
  int pt = -1;
};
// The first media of `tipo` in the offer, and its payload type for the codec
// that `nota` rates highest (above 0; at a tie, the first in the offer's order
// of preference). A static G.711 type without an rtpmap is rated as PCMU or
// PCMA at 8000 Hz.
FormatoDaOferta procurarNaOferta(const GstSDPMessage* sdp, std::string_view tipo,
                                 const std::function<int(const Rtpmap&)>& nota);

// Encoding names compare without regard to case.
bool mesmoNome(std::string_view a, std::string_view b);
// Live view's rating: H.264 at 90 kHz in packetization mode 1; constrained
// baseline 3.1 best, any baseline next, any other profile last.
int notaH264(const Rtpmap& x);

}  // namespace zarvelo
