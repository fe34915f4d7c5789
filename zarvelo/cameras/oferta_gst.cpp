#include "zarvelo/cameras/oferta_gst.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvelo {

namespace {

// Whether some "m=" line lists more formats than `formatosMaximosDaOferta`
// (after its media, port and protocol), in one pass over the text.
bool formatosDemais(std::string_view sdp) {
  size_t i = 0;
  while (i < sdp.size()) {
    size_t fim = sdp.find('\n', i);
    if (fim == std::string_view::npos) fim = sdp.size();
    const std::string_view linha = sdp.substr(i, fim - i);
    if (linha.starts_with("m=")) {
      size_t palavras = 0;
      bool dentro = false;
      for (char c : linha) {
        const bool espaco = c == ' ' || c == '\t' || c == '\r';
        if (!espaco && !dentro) ++palavras;
        dentro = !espaco;
      }
      if (palavras > formatosMaximosDaOferta + 3) return true;
    }
    i = fim + 1;
  }
  return false;
}

}  // namespace

GstSDPMessage* lerOferta(std::string_view sdp) {
  if (sdp.empty() || sdp.size() > ofertaMaxima || formatosDemais(sdp)) return nullptr;
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new(&msg);
  // The parser takes almost anything; an offer without a version line or a
  // media section is not one.
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg) !=
          GST_SDP_OK ||
      !gst_sdp_message_get_version(msg) || gst_sdp_message_medias_len(msg) == 0) {
    gst_sdp_message_free(msg);
    return nullptr;
  }
  return msg;
}

std::string parametroDoFmtp(std::string_view fmtp, std::string_view nome) {
  size_t i = 0;
  while (i < fmtp.size()) {
    size_t fim = fmtp.find(';', i);
    if (fim == std::string_view::npos) fim = fmtp.size();
    auto par = fmtp.substr(i, fim - i);
    while (!par.empty() && par.front() == ' ') par.remove_prefix(1);
    if (par.size() > nome.size() && par.substr(0, nome.size()) == nome && par[nome.size()] == '=')
      return std::string(par.substr(nome.size() + 1));
    i = fim + 1;
  }
  return "";
}

namespace {

// Payload types are 7 bits: where each one's rtpmap sits, -1 for none.
using IndiceDeTipos = std::array<int, 128>;

int tipoDoTexto(const char* t) {
  if (!t) return -1;
  const int pt = std::atoi(t);
  return pt >= 0 && pt <= 127 ? pt : -1;
}

std::vector<Rtpmap> rtpmapsComIndice(const GstSDPMedia* m, IndiceDeTipos& onde) {
  onde.fill(-1);
  std::vector<Rtpmap> r;
  const guint n = gst_sdp_media_attributes_len(m);
  for (guint i = 0; i < n; ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (!a->key || !a->value || std::strcmp(a->key, "rtpmap") != 0) continue;
    // A type already mapped is passed over before the line is scanned: a
    // flood of repeats costs a number each.
    if (const int ja = tipoDoTexto(a->value); ja >= 0 && onde[ja] >= 0) continue;
    int pt = -1, taxa = 0;
    char nome[64] = {0};
    if (std::sscanf(a->value, "%d %63[^/]/%d", &pt, nome, &taxa) < 2) continue;
    if (pt < 0 || pt > 127 || onde[pt] >= 0) continue;
    onde[pt] = static_cast<int>(r.size());
    r.push_back({pt, nome, taxa, ""});
  }
  // The last fmtp of a type counts: read from the end, each type's is copied once.
  std::array<bool, 128> comFmtp{};
  for (guint i = n; i-- > 0;) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(m, i);
    if (!a->key || !a->value || std::strcmp(a->key, "fmtp") != 0) continue;
    std::string_view v(a->value);
    const auto esp = v.find(' ');
    if (esp == std::string_view::npos) continue;
    const int pt = tipoDoTexto(std::string(v.substr(0, esp)).c_str());
    if (pt < 0 || onde[pt] < 0 || comFmtp[pt]) continue;
    comFmtp[pt] = true;
    r[onde[pt]].fmtp = std::string(v.substr(esp + 1));
  }
  return r;
}

}  // namespace

std::vector<Rtpmap> rtpmapsDaMidia(const GstSDPMedia* m) {
  IndiceDeTipos onde;
  return rtpmapsComIndice(m, onde);
}

FormatoDaOferta procurarNaOferta(const GstSDPMessage* sdp, std::string_view tipo,
                                 const std::function<int(const Rtpmap&)>& nota) {
  FormatoDaOferta f;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    if (!m->media || tipo != m->media) continue;
    f.mline = static_cast<int>(i);
    IndiceDeTipos onde;
    const auto mapas = rtpmapsComIndice(m, onde);
    std::array<bool, 128> visto{};
    int melhor = 0;
    // The formats line holds the order of preference; a type named twice counts once.
    for (guint k = 0; k < gst_sdp_media_formats_len(m); ++k) {
      const int pt = tipoDoTexto(gst_sdp_media_get_format(m, k));
      if (pt < 0 || visto[pt]) continue;
      visto[pt] = true;
      if (onde[pt] >= 0) {
        if (int n = nota(mapas[onde[pt]]); n > melhor) melhor = n, f.pt = pt;
      } else if ((pt == 0 || pt == 8) && f.pt < 0) {
        // A static payload type may come without an rtpmap.
        const Rtpmap estatico{pt, pt == 8 ? "PCMA" : "PCMU", 8000, ""};
        if (int n = nota(estatico); n > melhor) melhor = n, f.pt = pt;
      }
    }
    return f;
  }
  return f;
}

bool mesmoNome(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), b.size()) == 0;
}

int notaH264(const Rtpmap& x) {
  if (!mesmoNome(x.nome, "H264") || x.taxa != 90000) return 0;
  if (parametroDoFmtp(x.fmtp, "packetization-mode") != "1") return 0;
  const auto perfil = parametroDoFmtp(x.fmtp, "profile-level-id");
  if (g_ascii_strcasecmp(perfil.c_str(), "42e01f") == 0) return 3;
  if (perfil.size() == 6 && g_ascii_strncasecmp(perfil.c_str(), "42", 2) == 0) return 2;
  return 1;
}

}  // namespace zarvelo
