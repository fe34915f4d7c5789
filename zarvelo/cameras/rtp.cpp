#include "zarvelo/cameras/rtp.h"

#include <algorithm>

namespace zarvelo {

std::optional<PacoteRtp> lerRtp(std::span<const uint8_t> b) {
  if (b.size() < 12 || (b[0] >> 6) != 2) return std::nullopt;
  PacoteRtp p;
  bool enchimento = b[0] & 0x20, extensao = b[0] & 0x10;
  size_t csrc = b[0] & 0x0F;
  p.marcador = b[1] & 0x80;
  p.tipo = b[1] & 0x7F;
  p.sequencia = static_cast<uint16_t>(b[2] << 8 | b[3]);
  p.tempo = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
  p.ssrc = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
  size_t ini = 12 + 4 * csrc;
  if (ini > b.size()) return std::nullopt;
  if (extensao) {
    if (ini + 4 > b.size()) return std::nullopt;
    ini += 4 + 4 * size_t(b[ini + 2] << 8 | b[ini + 3]);
    if (ini > b.size()) return std::nullopt;
  }
  size_t fim = b.size();
  if (enchimento) {
    size_t n = b.back();
    if (n == 0 || n > fim - ini) return std::nullopt;
    fim -= n;
  }
  p.carga = b.subspan(ini, fim - ini);
  return p;
}

std::vector<UnidadeDeAcesso> Despacotador::receber(const PacoteRtp& p) {
  std::vector<UnidadeDeAcesso> saida;
  bool lacuna = ultimaSequencia_ && uint16_t(*ultimaSequencia_ + 1) != p.sequencia;
  ultimaSequencia_ = p.sequencia;
  if (temAtual_ && p.tempo != atual_.tempo) fechar(saida);
  // The missing piece may have been part of a fragment: that NAL unit is lost.
  if (lacuna) soltarFragmento();
  if (!temAtual_) {
    atual_.tempo = p.tempo;
    temAtual_ = true;
  }
  // A unit already dropped reads nothing more until it ends.
  if (!estragada_) {
    if (codec_ == CodecDeVideo::h264)
      lerH264(p.carga);
    else
      lerH265(p.carga);
  }
  if (p.marcador) fechar(saida);
  return saida;
}

void Despacotador::fechar(std::vector<UnidadeDeAcesso>& saida) {
  if (temAtual_ && !estragada_ && !atual_.nals.empty()) saida.push_back(std::move(atual_));
  atual_ = {};
  tamanho_ = 0;
  temAtual_ = false;
  estragada_ = false;
  soltarFragmento();
}

size_t Despacotador::memoria() const {
  size_t r = atual_.nals.capacity() * sizeof(Nal) + fragmento_.capacity();
  for (const auto& n : atual_.nals) r += n.capacity();
  return r;
}

bool Despacotador::cabe(size_t n) const { return atual_.nals.size() < maximoDeNals && tamanho_ + custo(n) <= maximo; }

void Despacotador::estragar() {
  estragada_ = true;
  // Cleared is not enough: the records' block would stay as large as the flood made it.
  std::vector<Nal>().swap(atual_.nals);
  soltarFragmento();
}

void Despacotador::soltarFragmento() {
  Nal().swap(fragmento_);
  noFragmento_ = false;
}

void Despacotador::juntar(std::span<const uint8_t> nal) {
  if (nal.empty() || estragada_) return;
  if (!cabe(nal.size())) return estragar();
  tamanho_ += custo(nal.size());
  atual_.nals.emplace_back(nal.begin(), nal.end());
}

void Despacotador::juntar(Nal&& nal) {
  if (nal.empty() || estragada_) return;
  // A gathered fragment keeps the room it grew into.
  if (!cabe(nal.capacity())) return estragar();
  tamanho_ += custo(nal.capacity());
  atual_.nals.push_back(std::move(nal));
}

namespace {

// Each NAL unit of an aggregate (a 16-bit size before each) to `f`, once the
// sizes were seen to add up to the payload exactly: a broken aggregate is
// dropped whole.
template <class F>
void lerAgregado(std::span<const uint8_t> c, F&& f) {
  size_t i = 0;
  while (i + 2 <= c.size()) i += 2 + (size_t(c[i]) << 8 | c[i + 1]);
  if (i != c.size()) return;
  for (i = 0; i < c.size();) {
    size_t n = size_t(c[i]) << 8 | c[i + 1];
    f(c.subspan(i + 2, n));
    i += 2 + n;
  }
}

}  // namespace

void Despacotador::lerH264(std::span<const uint8_t> c) {
  if (c.empty()) return;
  int t = c[0] & 0x1F;
  if (t >= 1 && t <= 23) {
    juntar(c);
  } else if (t == 24) {  // STAP-A
    lerAgregado(c.subspan(1), [this](std::span<const uint8_t> n) { juntar(n); });
  } else if (t == 28) {  // FU-A
    if (c.size() < 2) return;
    uint8_t cabeca = (c[0] & 0xE0) | (c[1] & 0x1F);
    pedaco(c[1] & 0x80, c[1] & 0x40, std::span<const uint8_t>(&cabeca, 1), c.subspan(2));
  }
}

void Despacotador::lerH265(std::span<const uint8_t> c) {
  if (c.size() < 2) return;
  int t = (c[0] >> 1) & 0x3F;
  if (t < 48) {
    juntar(c);
  } else if (t == 48) {  // aggregation packet
    lerAgregado(c.subspan(2), [this](std::span<const uint8_t> n) { juntar(n); });
  } else if (t == 49) {  // fragmentation unit
    if (c.size() < 3) return;
    uint8_t cabeca[2] = {static_cast<uint8_t>((c[0] & 0x81) | ((c[2] & 0x3F) << 1)), c[1]};
    pedaco(c[2] & 0x80, c[2] & 0x40, std::span<const uint8_t>(cabeca, 2), c.subspan(3));
  }
}

void Despacotador::pedaco(bool inicio, bool fim, std::span<const uint8_t> cabeca, std::span<const uint8_t> resto) {
  if (inicio) {
    fragmento_.assign(cabeca.begin(), cabeca.end());
    noFragmento_ = true;
  } else if (!noFragmento_) {
    return;  // its start was lost
  }
  const size_t precisa = fragmento_.size() + resto.size();
  if (!cabe(precisa)) return estragar();
  // Grown as a vector grows, but never past what the unit may cost.
  if (precisa > fragmento_.capacity())
    fragmento_.reserve(std::min(std::max(precisa, 2 * fragmento_.capacity()), maximo - tamanho_ - custoDeUmNal));
  fragmento_.insert(fragmento_.end(), resto.begin(), resto.end());
  if (fim) {
    juntar(std::move(fragmento_));
    soltarFragmento();
  }
}

int64_t TempoRtp::ticks(uint32_t tempo) {
  if (primeiro_) {
    primeiro_ = false;
    ultimo_ = tempo;
    return total_ = 0;
  }
  total_ += static_cast<int32_t>(tempo - ultimo_);
  ultimo_ = tempo;
  return total_;
}

int tipoDoNal(CodecDeVideo codec, std::span<const uint8_t> nal) {
  if (nal.empty()) return -1;
  return codec == CodecDeVideo::h264 ? (nal[0] & 0x1F) : ((nal[0] >> 1) & 0x3F);
}

namespace {

// Whether an H.264 SEI unit carries a recovery point message (payload type 6).
bool temPontoDeRecuperacao(const Nal& nal) {
  // The message headers are read from the unit without its emulation prevention bytes.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  for (size_t i = 1; i < nal.size(); ++i) {
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  size_t i = 0;
  auto numero = [&](size_t& v) {
    v = 0;
    while (i < rbsp.size() && rbsp[i] == 0xFF) {
      v += 255;
      ++i;
    }
    if (i >= rbsp.size()) return false;
    v += rbsp[i++];
    return true;
  };
  while (i < rbsp.size() && !(rbsp[i] == 0x80 && i + 1 == rbsp.size())) {
    size_t tipo, tamanho;
    if (!numero(tipo) || !numero(tamanho)) return false;
    if (tipo == 6) return true;
    if (tamanho > rbsp.size() - i) return false;
    i += tamanho;
  }
  return false;
}

}  // namespace

bool eQuadroChave(CodecDeVideo codec, const std::vector<Nal>& nals) {
  if (codec == CodecDeVideo::h265) {
    for (const auto& n : nals) {
      int t = tipoDoNal(codec, n);
      if (t == 19 || t == 20 || t == 21) return true;
    }
    return false;
  }
  for (const auto& n : nals)
    if (tipoDoNal(codec, n) == 5) return true;
  for (const auto& n : nals) {
    int t = tipoDoNal(codec, n);
    if (t == 1) break;
    if (t == 6 && temPontoDeRecuperacao(n)) return true;
  }
  return false;
}

std::optional<std::vector<Nal>> conjuntosDoH264(const std::vector<Nal>& nals) {
  const Nal *sps = nullptr, *pps = nullptr;
  for (const auto& n : nals) {
    int t = tipoDoNal(CodecDeVideo::h264, n);
    if (t == 7) sps = &n;
    if (t == 8) pps = &n;
  }
  if (!sps || !pps) return std::nullopt;
  return std::vector<Nal>{*sps, *pps};
}

std::vector<uint8_t> anexoB(const std::vector<Nal>& frente, const std::vector<Nal>& nals) {
  size_t total = 0;
  for (const auto* lista : {&frente, &nals})
    for (const auto& n : *lista) total += 4 + n.size();
  std::vector<uint8_t> r;
  r.reserve(total);
  for (const auto* lista : {&frente, &nals})
    for (const auto& n : *lista) {
      r.insert(r.end(), {0, 0, 0, 1});
      r.insert(r.end(), n.begin(), n.end());
    }
  return r;
}

}  // namespace zarvelo
