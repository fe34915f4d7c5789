/*
 * Turns RTP packets into H.264 or H.265 access units and answers questions about the NAL units
 * inside them. A packet read by lerRtp goes to Despacotador::receber, which passes its payload to
 * lerH264 or lerH265; both end in juntar for whole NAL units or pedaco for fragments. Bytes gather
 * in one growable buffer with a start code before each NAL unit, while trechos records where each
 * finished one lies. Packets must be fed in arrival order, since the sequence number, timestamp
 * and open fragment carry over between calls. The free functions at the end work on finished NAL
 * units.
 */
#include "zarvelo/cameras/rtp.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zarvelo {

// The payload is a view into `b`, so the packet's bytes must outlive the result. Each length read
// from the packet is checked before it moves an offset.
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
  // Each CSRC entry takes 4 bytes: with two of them the header ends at 20.
  size_t ini = 12 + 4 * csrc;
  if (ini > b.size()) return std::nullopt;
  if (extensao) {
    if (ini + 4 > b.size()) return std::nullopt;
    // The extension length counts 32-bit words after its own 4-byte header: a length of 2 moves
    // ini from 12 to 24.
    ini += 4 + 4 * size_t(b[ini + 2] << 8 | b[ini + 3]);
    if (ini > b.size()) return std::nullopt;
  }
  size_t fim = b.size();
  if (enchimento) {
    size_t n = b.back();
    // The last byte counts the padding including itself, so 0 is invalid. Padding may fill all
    // that remains, which leaves an empty payload.
    if (n == 0 || n > fim - ini) return std::nullopt;
    fim -= n;
  }
  p.carga = b.subspan(ini, fim - ini);
  return p;
}

// ---- frame bytes ----

namespace {

size_t emPaginasInteiras(size_t n) {
  static const size_t pagina = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 4097 becomes 8192 and 4096 stays as it is.
  return (n + pagina - 1) / pagina * pagina;
}

}  // namespace

void BytesDoQuadro::trocar(BytesDoQuadro& o) noexcept {
  std::swap(p_, o.p_);
  std::swap(cap_, o.cap_);
  std::swap(ini_, o.ini_);
  std::swap(fim_, o.fim_);
  std::swap(paginas_, o.paginas_);
}

void BytesDoQuadro::soltar() noexcept {
  // paginas_ remembers which allocator made the block; each must be released by its own call.
  if (paginas_)
    ::munmap(p_, cap_);
  else
    std::free(p_);
  p_ = nullptr;
  cap_ = ini_ = fim_ = 0;
  paginas_ = false;
}

// Moves the bytes to a new block with at least `folga` free bytes in front and room for `cabe`
// after them; `cabe` must not be below size(). A failed allocation throws before the old block is
// touched.
void BytesDoQuadro::mudar(size_t cabe, size_t folga) {
  const size_t n = size();
  uint8_t* novo;
  size_t cap;
  bool paginas = folga + cabe > emPaginasDesde;
  if (paginas) {
    folga = std::max(folga, folgaNaFrente);
    cap = emPaginasInteiras(folga + cabe);
    void* m = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    novo = static_cast<uint8_t*>(m);
  } else {
    cap = folga + cabe;
    // malloc(0) may return null, which would be taken for a failure.
    novo = static_cast<uint8_t*>(std::malloc(std::max<size_t>(cap, 1)));
    if (!novo) throw std::bad_alloc();
  }
  if (n) std::memcpy(novo + folga, data(), n);
  // Only after the copy, as data() still points into the old block; soltar also zeroes the
  // offsets, hence the saved `n`.
  soltar();
  p_ = novo;
  cap_ = cap;
  ini_ = folga;
  fim_ = folga + n;
  paginas_ = paginas;
}

void BytesDoQuadro::reservar(size_t n) {
  if (n <= capacidade()) return;
  if (!paginas_) {
    // Small bytes are copied when they grow; from the first page block on, never again.
    if (n <= emPaginasDesde) {
      // `n` counts from ini_, so the front gap is added to keep it. The result goes to `m` first:
      // when realloc fails, p_ still owns the old block.
      void* m = std::realloc(p_, ini_ + n);
      if (!m) throw std::bad_alloc();
      p_ = static_cast<uint8_t*>(m);
      cap_ = ini_ + n;
      return;
    }
    return mudar(n, folgaNaFrente);
  }
  const size_t cap = emPaginasInteiras(ini_ + n);
  // Moves the page mappings instead of copying bytes, so growing a large frame stays cheap. The
  // address may change, which ends any view into the block.
  void* m = ::mremap(p_, cap_, cap, MREMAP_MAYMOVE);
  if (m == MAP_FAILED) throw std::bad_alloc();
  p_ = static_cast<uint8_t*>(m);
  cap_ = cap;
}

void BytesDoQuadro::juntar(std::span<const uint8_t> b) {
  if (b.empty()) return;
  // Doubling keeps the number of moves low over many small appends. `b` must not point into this
  // buffer, as growing may release the old block.
  if (b.size() > capacidade() - size()) reservar(std::max(size() + b.size(), 2 * capacidade()));
  std::memcpy(p_ + fim_, b.data(), b.size());
  fim_ += b.size();
}

void BytesDoQuadro::naFrente(std::span<const uint8_t> b) {
  if (b.empty()) return;
  // Bytes go into the front gap without moving the rest; only when the gap is too short is
  // everything copied to a block with a wider one.
  if (b.size() > ini_) mudar(size(), b.size());
  ini_ -= b.size();
  std::memcpy(p_ + ini_, b.data(), b.size());
}

// The views last only while `bytes` keeps its block. Offsets are stored rather than pointers
// because that block can move as it grows.
Nals UnidadeDeAcesso::nals() const {
  Nals r;
  r.reserve(trechos.size());
  for (const auto& t : trechos) r.emplace_back(bytes.data() + t.inicio, t.tamanho);
  return r;
}

// ---- access units ----

std::vector<UnidadeDeAcesso> Despacotador::receber(const PacoteRtp& p) {
  std::vector<UnidadeDeAcesso> saida;
  // The cast wraps the expected number, so 0 after 65535 is no gap. A repeated or late packet does
  // count as one.
  bool lacuna = ultimaSequencia_ && uint16_t(*ultimaSequencia_ + 1) != p.sequencia;
  ultimaSequencia_ = p.sequencia;
  // Covers a unit whose marker packet never came.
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
  // A fragment still open at the unit's end lost its last piece.
  soltarFragmento();
  // A unit without a single complete NAL unit is not handed out.
  if (temAtual_ && !estragada_ && !atual_.trechos.empty()) saida.push_back(std::move(atual_));
  atual_ = {};
  tamanho_ = 0;
  temAtual_ = false;
  estragada_ = false;
}

size_t Despacotador::memoria() const {
  return atual_.bytes.capacidade() + atual_.trechos.capacity() * sizeof(TrechoDoNal);
}

// tamanho_ holds the cost of finished NAL units only; an open fragment is passed in as `n` with
// its whole length so far.
bool Despacotador::cabe(size_t n) const {
  return atual_.trechos.size() < maximoDeNals && tamanho_ + custo(n) <= maximo;
}

// Drops the current unit but leaves temAtual_ set, so the remaining packets with its timestamp are
// skipped until fechar resets the state. noFragmento_ must be cleared, or soltarFragmento would
// cut the emptied buffer at a stale offset.
void Despacotador::estragar() {
  estragada_ = true;
  noFragmento_ = false;
  // Cleared is not enough: the blocks would stay as large as the flood made them.
  atual_.bytes = {};
  std::vector<TrechoDoNal>().swap(atual_.trechos);
}

void Despacotador::soltarFragmento() {
  // inicioDoFragmento_ lies before the start code, so that goes too and earlier NAL units stay
  // whole.
  if (noFragmento_) atual_.bytes.encurtar(inicioDoFragmento_);
  noFragmento_ = false;
}

void Despacotador::escrever(std::span<const uint8_t> b) {
  // Grown as a vector grows, but never past what the unit may cost: each unit's
  // cost is more than its start code, so the cap holds every byte the unit may get.
  const size_t precisa = atual_.bytes.size() + b.size();
  // Reserving here first leaves BytesDoQuadro::juntar enough room, so its own doubling, which
  // knows no maximum, does not run.
  if (precisa > atual_.bytes.capacidade())
    atual_.bytes.reservar(std::min(std::max(precisa, 2 * atual_.bytes.capacidade()), maximo));
  atual_.bytes.juntar(b);
}

namespace {
constexpr uint8_t codigoDeInicio[4] = {0, 0, 0, 1};
}  // namespace

void Despacotador::juntar(std::span<const uint8_t> nal) {
  if (nal.empty() || estragada_) return;
  // Fragments come in consecutive packets: another packet between them broke it.
  soltarFragmento();
  if (!cabe(nal.size())) return estragar();
  tamanho_ += custo(nal.size());
  escrever(codigoDeInicio);
  // Taken between the two writes so the offset skips the start code: a first NAL unit of 10 bytes
  // is {4, 10}, and the next starts at 18.
  atual_.trechos.push_back({static_cast<uint32_t>(atual_.bytes.size()), static_cast<uint32_t>(nal.size())});
  escrever(nal);
}

namespace {

// Each NAL unit of an aggregate (a 16-bit size before each) to `f`, once the
// sizes were seen to add up to the payload exactly: a broken aggregate is
// dropped whole.
template <class F>
void lerAgregado(std::span<const uint8_t> c, F&& f) {
  size_t i = 0;
  while (i + 2 <= c.size()) i += 2 + (size_t(c[i]) << 8 | c[i + 1]);
  // A size that overruns the payload leaves i past the end, and a stray last byte leaves it one
  // short. Passing this test is what lets the second loop go without bounds checks.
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
    // Rebuilds the NAL header, with its top three bits from the first byte and the type from the
    // second: 0x7C and 0x85 give 0x65.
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
    // The type moves from the third byte into bits 1 to 6 of the first: 0x62 with 0x93 gives 0x26,
    // type 19. The second header byte is kept.
    uint8_t cabeca[2] = {static_cast<uint8_t>((c[0] & 0x81) | ((c[2] & 0x3F) << 1)), c[1]};
    pedaco(c[2] & 0x80, c[2] & 0x40, std::span<const uint8_t>(cabeca, 2), c.subspan(3));
  }
}

// The start piece writes start code and rebuilt header, later pieces append, and the last one
// records the NAL unit. A piece with both flags set does all of this in one call.
void Despacotador::pedaco(bool inicio, bool fim, std::span<const uint8_t> cabeca, std::span<const uint8_t> resto) {
  if (inicio) {
    soltarFragmento();
    if (!cabe(cabeca.size())) return estragar();
    inicioDoFragmento_ = atual_.bytes.size();
    escrever(codigoDeInicio);
    escrever(cabeca);
    noFragmento_ = true;
  } else if (!noFragmento_) {
    return;  // its start was lost
  }
  const size_t ini = inicioDoFragmento_ + sizeof codigoDeInicio;
  // Header and all pieces so far, without the start code: a 1-byte header, 1000 bytes and now 500
  // make 1501.
  const size_t tamanho = atual_.bytes.size() - ini + resto.size();
  if (!cabe(tamanho)) return estragar();
  escrever(resto);
  if (fim) {
    noFragmento_ = false;
    // Cost and trecho are added only now, so a fragment dropped earlier has neither to undo.
    tamanho_ += custo(tamanho);
    atual_.trechos.push_back({static_cast<uint32_t>(ini), static_cast<uint32_t>(tamanho)});
  }
}

int64_t TempoRtp::ticks(uint32_t tempo) {
  if (primeiro_) {
    primeiro_ = false;
    ultimo_ = tempo;
    return total_ = 0;
  }
  // The signed difference carries the count across the 32-bit wrap: from 0xFFFFFFF0 to 0x10 adds
  // 32. An earlier timestamp gives a negative step, so the total can go down.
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
bool temPontoDeRecuperacao(std::span<const uint8_t> nal) {
  // The message headers are read from the unit without its emulation prevention bytes.
  std::vector<uint8_t> rbsp;
  rbsp.reserve(nal.size());
  int zeros = 0;
  // Starts at 1 to skip the NAL header.
  for (size_t i = 1; i < nal.size(); ++i) {
    // 00 00 03 01 is read as 00 00 01; the count restarts after the dropped byte.
    if (zeros >= 2 && nal[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = nal[i] == 0 ? zeros + 1 : 0;
    rbsp.push_back(nal[i]);
  }
  size_t i = 0;
  // Reads a type or size spread over bytes: FF FF 05 is 255 + 255 + 5 = 515. False means the data
  // ran out first.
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
  // A final 0x80 is the trailing stop bit, not another message.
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

bool eQuadroChave(CodecDeVideo codec, std::span<const std::span<const uint8_t>> nals) {
  if (codec == CodecDeVideo::h265) {
    for (const auto& n : nals) {
      int t = tipoDoNal(codec, n);
      // IDR pictures (19 and 20) and CRA (21), where decoding can start.
      if (t == 19 || t == 20 || t == 21) return true;
    }
    return false;
  }
  for (const auto& n : nals)
    if (tipoDoNal(codec, n) == 5) return true;
  for (const auto& n : nals) {
    int t = tipoDoNal(codec, n);
    // The recovery point must come before the first non-IDR slice to count.
    if (t == 1) break;
    if (t == 6 && temPontoDeRecuperacao(n)) return true;
  }
  return false;
}

namespace {
// Only views are built, so `nals` must outlive them.
Nals vistas(const std::vector<Nal>& nals) { return Nals(nals.begin(), nals.end()); }
}  // namespace

bool eQuadroChave(CodecDeVideo codec, const std::vector<Nal>& nals) { return eQuadroChave(codec, vistas(nals)); }

size_t tamanhoNoAnexoB(std::span<const std::span<const uint8_t>> nals) {
  size_t total = 0;
  for (const auto& n : nals) total += 4 + n.size();
  return total;
}
size_t tamanhoNoAnexoB(const std::vector<Nal>& nals) { return tamanhoNoAnexoB(vistas(nals)); }

// When a set appears more than once the last one wins. The result holds copies, SPS first, so it
// can outlive the frame it came from.
std::optional<std::vector<Nal>> conjuntosDoH264(std::span<const std::span<const uint8_t>> nals) {
  std::span<const uint8_t> sps, pps;
  for (const auto& n : nals) {
    int t = tipoDoNal(CodecDeVideo::h264, n);
    if (t == 7) sps = n;
    if (t == 8) pps = n;
  }
  // The 8 covers two 4-byte start codes, as the limit applies to the sets in Annex B form.
  if (sps.empty() || pps.empty() || 8 + sps.size() + pps.size() > bytesMaximosDosConjuntos) return std::nullopt;
  return std::vector<Nal>{Nal(sps.begin(), sps.end()), Nal(pps.begin(), pps.end())};
}
std::optional<std::vector<Nal>> conjuntosDoH264(const std::vector<Nal>& nals) { return conjuntosDoH264(vistas(nals)); }

std::vector<uint8_t> anexoB(const std::vector<Nal>& frente, const std::vector<Nal>& nals) {
  std::vector<uint8_t> r;
  // Reserving the exact size up front means the inserts never reallocate.
  r.reserve(tamanhoNoAnexoB(frente) + tamanhoNoAnexoB(nals));
  for (const auto* lista : {&frente, &nals})
    for (const auto& n : *lista) {
      r.insert(r.end(), {0, 0, 0, 1});
      r.insert(r.end(), n.begin(), n.end());
    }
  return r;
}

}  // namespace zarvelo
