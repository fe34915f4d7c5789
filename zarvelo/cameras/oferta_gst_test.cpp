// The browser's offer as live view and talk read it, on the real SDP parser.
#include "zarvelo/cameras/oferta_gst.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace zarvelo {
namespace {

// Audio is media 0 and video media 1. Under notaH264, 96 (VP8) and 104 (mode 0) rate 0, 102 rates
// 2 and the lowercase 103 rates 3, so 103 wins although 102 is listed first. Type 8 is listed with
// no rtpmap on purpose.
const std::string navegador =
    "v=0\r\no=- 46117314 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\na=rtpmap:0 PCMU/8000\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 103 104\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:103 h264/90000\r\na=fmtp:103 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:104 H264/90000\r\na=fmtp:104 packetization-mode=0;profile-level-id=42e01f\r\n";

// Owns the message lerOferta returns and frees it at scope end; m is null for a refused offer. A
// copy would free the same message twice.
struct Oferta {
  explicit Oferta(std::string_view sdp) : m(lerOferta(sdp)) {}
  ~Oferta() {
    if (m) gst_sdp_message_free(m);
  }
  GstSDPMessage* m;
};

// Any match rates 1, so among several the first in the formats line is kept.
int g711(const Rtpmap& x, const char* nome) { return mesmoNome(x.nome, nome) && x.taxa == 8000 ? 1 : 0; }

TEST(Oferta, FormatoDoCodecPedido) {
  struct Caso {
    const char* nome;
    std::string sdp;
    const char* tipo;
    std::function<int(const Rtpmap&)> nota;
    int mline, pt;
  };
  // Media indexes count from 0. An mline of 0 with pt -1 means the media was found but no format
  // rated above 0; -1 for both means no such media.
  const Caso casos[] = {
      {"H.264 constrained baseline 3.1 before any other", navegador, "video", notaH264, 1, 103},
      {"static PCMA with no rtpmap", navegador, "audio", [](const Rtpmap& x) { return g711(x, "PCMA"); }, 0, 8},
      {"PCMU by its rtpmap", navegador, "audio", [](const Rtpmap& x) { return g711(x, "PCMU"); }, 0, 0},
      {"no media of that kind", navegador, "application", notaH264, -1, -1},
      {"the first rtpmap of a type counts",
       "v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:96 H264/90000\r\n"
       "a=fmtp:96 packetization-mode=1\r\n",
       "video", notaH264, 0, -1},
      {"the last fmtp of a type counts",
       "v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"
       "a=fmtp:96 packetization-mode=1\r\n",
       "video", notaH264, 0, 96},
      {"types out of range are none",
       "v=0\r\nm=video 9 RTP/AVP 300 96\r\na=rtpmap:300 H264/90000\r\na=fmtp:300 packetization-mode=1\r\n"
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
       "video", notaH264, 0, 96},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Oferta o(c.sdp);
    // Stops here on a refused offer, since procurarNaOferta needs a non-null message.
    ASSERT_TRUE(o.m);
    const auto f = procurarNaOferta(o.m, c.tipo, c.nota);
    EXPECT_EQ(f.mline, c.mline);
    EXPECT_EQ(f.pt, c.pt);
  }
}

// An offer is refused unread past its cap, and so is a media line of more
// formats than there are payload types; inside both, a flood of formats and
// attributes costs a look-up per format, not a scan of every rtpmap per
// format and per fmtp.
TEST(Oferta, TamanhoEEnxurradaDeFormatos) {
  std::string cheia = navegador + "a=x:";
  // The 2 leaves room for the closing line break, so the text lands exactly on the cap, which is
  // still accepted; one byte more is not.
  cheia += std::string(ofertaMaxima - cheia.size() - 2, 'y') + "\r\n";
  ASSERT_EQ(cheia.size(), ofertaMaxima);
  EXPECT_TRUE(Oferta(cheia).m);
  EXPECT_FALSE(Oferta(cheia + "z").m);
  EXPECT_FALSE(Oferta("").m);
  EXPECT_FALSE(Oferta("m=video 9 RTP/AVP 96\r\n").m);  // no version line
  EXPECT_FALSE(Oferta("v=0\r\ns=-\r\n").m);            // no media

  // The formats of the video line, the last one H.264's.
  auto linhaDe = [](size_t formatos) {
    std::string l = "m=video 9 UDP/TLS/RTP/SAVPF";
    // For 128 formats this writes 2 to 127, then 1, and the return adds 0: every payload type
    // once. With 129, type 2 comes again. The loop never writes 0, so H.264's type stays last.
    for (size_t i = 1; i < formatos; ++i) l += " " + std::to_string(i % 127 + 1);
    return l + " 0\r\n";
  };
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
  struct Caso {
    const char* nome;
    std::string linhas;
    bool lida;
  };
  const Caso casos[] = {
      {"as many formats as payload types", linhaDe(formatosMaximosDaOferta), true},
      {"one more", linhaDe(formatosMaximosDaOferta + 1), false},
      {"one more in the second media line", audio + linhaDe(formatosMaximosDaOferta + 1), false},
      {"6000 of them", linhaDe(6000), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::string sdp = "v=0\r\ns=-\r\nt=0 0\r\n" + c.linhas;
    // Stopping 100 bytes short leaves room for the last pair (at most 40 bytes) and the 54 bytes
    // of H.264 lines, so a refusal comes from the format count, not the size.
    for (int i = 0; sdp.size() < ofertaMaxima - 100; ++i) {
      const std::string pt = std::to_string(i % 127 + 1);
      sdp += "a=rtpmap:" + pt + " VP9/90000\r\na=fmtp:" + pt + " x=1\r\n";
    }
    // With no profile-level-id this rates 1, enough to win as VP9 rates 0. Its rtpmap also
    // overrides the static PCMU meaning of type 0.
    sdp += "a=rtpmap:0 H264/90000\r\na=fmtp:0 packetization-mode=1\r\n";
    Oferta o(sdp);
    ASSERT_EQ(o.m != nullptr, c.lida);
    if (!o.m) continue;
    const auto inicio = std::chrono::steady_clock::now();
    const auto f = procurarNaOferta(o.m, "video", notaH264);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(5));  // a guard: bench/ measures
    EXPECT_EQ(f.pt, 0);
    // Repeated rtpmaps are dropped, so thousands of lines leave at most one entry per payload
    // type.
    EXPECT_LE(rtpmapsDaMidia(gst_sdp_message_get_media(o.m, 0)).size(), 128u);
  }
}

}  // namespace
}  // namespace zarvelo
