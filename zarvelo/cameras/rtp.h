#pragma once
// RTP as cameras send it: the packet header, H.264 (RFC 6184) and H.265
// (RFC 7798) payloads cut back into NAL units and gathered into access units,
// the 32-bit time stamps carried on past their wrap, and the Annex-B byte form
// decoders read. Everything here is pure: broken input is dropped, never thrown.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zarvelo {

using Nal = std::vector<uint8_t>;

struct PacoteRtp {
  uint8_t tipo = 0;  // payload type
  bool marcador = false;
  uint16_t sequencia = 0;
  uint32_t tempo = 0;
  uint32_t ssrc = 0;
  std::span<const uint8_t> carga;  // points into the packet given to lerRtp
};

// Nothing for a packet that is not RTP version 2 or whose lengths do not add up.
std::optional<PacoteRtp> lerRtp(std::span<const uint8_t> bytes);

enum class CodecDeVideo { h264, h265 };

// Bytes that may grow to a whole key frame. Small ones live on the heap; past
// `emPaginasDesde` they move once into pages of their own, which grow in place
// (never two copies at once), cost only what was written, and go back to the
// system the moment the bytes are freed: a large frame dropped leaves nothing
// behind. Paged bytes keep `folgaNaFrente` unwritten bytes before the first,
// so that `naFrente` puts a key frame's parameter sets in front without a
// copy. Move-only: a frame is shared through a pointer, never copied.
class BytesDoQuadro {
 public:
  static constexpr size_t emPaginasDesde = 256 * 1024;
  static constexpr size_t folgaNaFrente = 16 * 1024;

  BytesDoQuadro() = default;
  explicit BytesDoQuadro(std::span<const uint8_t> b) { juntar(b); }
  BytesDoQuadro(BytesDoQuadro&& o) noexcept { trocar(o); }
  BytesDoQuadro& operator=(BytesDoQuadro&& o) noexcept {
    BytesDoQuadro(std::move(o)).trocar(*this);
    return *this;
  }
  BytesDoQuadro(const BytesDoQuadro&) = delete;
  BytesDoQuadro& operator=(const BytesDoQuadro&) = delete;
  ~BytesDoQuadro() { soltar(); }

  const uint8_t* data() const { return p_ + ini_; }
  size_t size() const { return fim_ - ini_; }
  bool empty() const { return fim_ == ini_; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return p_ + fim_; }
  // Room for `n` bytes in all, without moving them again.
  void reservar(size_t n);
  size_t capacidade() const { return cap_ - ini_; }
  void juntar(std::span<const uint8_t> b);
  // Back to the first `n` bytes.
  void encurtar(size_t n) { fim_ = std::min(fim_, ini_ + n); }
  // `b` before the first byte: in the room there when it fits, else by a copy.
  void naFrente(std::span<const uint8_t> b);
  // Whether the bytes are in pages of their own (for tests).
  bool emPaginas() const { return paginas_; }

  friend bool operator==(const BytesDoQuadro& a, const std::vector<uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void trocar(BytesDoQuadro& o) noexcept;
  void soltar() noexcept;
  void mudar(size_t cabe, size_t folga);  // into a new block of `cabe` bytes after `folga`

  uint8_t* p_ = nullptr;
  size_t cap_ = 0, ini_ = 0, fim_ = 0;  // the block's size; the bytes lie in [ini_, fim_)
  bool paginas_ = false;
};

// Where one NAL unit lies in its access unit's bytes (after its start code).
struct TrechoDoNal {
  uint32_t inicio = 0, tamanho = 0;
};
using Nals = std::vector<std::span<const uint8_t>>;

// An access unit as decoders read it: each NAL unit after the start code
// 00 00 00 01, gathered in one block that is handed on as it stands.
struct UnidadeDeAcesso {
  BytesDoQuadro bytes;
  std::vector<TrechoDoNal> trechos;  // never empty, no empty NAL unit inside
  uint32_t tempo = 0;                // the RTP time stamp of its packets
  // The NAL units, as views into `bytes` (valid until something goes in front of them).
  Nals nals() const;
};

// Gathers one video track's packets into access units. An access unit ends at
// the packet with the marker bit, or when a packet with another time stamp
// arrives. A fragment that lost a piece (a gap in the sequence numbers, or
// another packet between its pieces), an aggregate whose sizes overrun the
// packet and the packet kinds we do not read are dropped silently.
class Despacotador {
 public:
  explicit Despacotador(CodecDeVideo codec) : codec_(codec) {}
  // The access units this packet completed: none, one, or two (the one its new
  // time stamp closed and its own, when it also carries the marker).
  std::vector<UnidadeDeAcesso> receber(const PacoteRtp& p);

  // An access unit is dropped, and its memory given back, once it holds more
  // NAL units or costs more bytes than a camera ever sends in one: each unit
  // costs its payload and what keeping it takes, so a flood of tiny units is
  // bounded as surely as one huge unit. A 4K key frame is one or two MiB;
  // the cap leaves room to spare and keeps what one camera holds (the unit
  // being gathered and one waiting for a viewer) near twice its size.
  static constexpr size_t maximo = 6 * 1024 * 1024;  // bytes, each unit's cost included
  static constexpr size_t maximoDeNals = 4096;
  static constexpr size_t custoDeUmNal = 56;
  // What one NAL unit of `n` bytes counts against `maximo`.
  static constexpr size_t custo(size_t n) { return n + custoDeUmNal; }

  // The bytes the unit being gathered holds now, its list of units and spare
  // room included (for tests and measurements).
  size_t memoria() const;

 private:
  void fechar(std::vector<UnidadeDeAcesso>& saida);
  bool cabe(size_t n) const;
  void estragar();
  void soltarFragmento();
  void escrever(std::span<const uint8_t> b);
  void juntar(std::span<const uint8_t> nal);
  void lerH264(std::span<const uint8_t> c);
  void lerH265(std::span<const uint8_t> c);
  void pedaco(bool inicio, bool fim, std::span<const uint8_t> cabeca, std::span<const uint8_t> resto);

  CodecDeVideo codec_;
  UnidadeDeAcesso atual_;
  size_t tamanho_ = 0;  // the current unit's cost so far
  bool temAtual_ = false;
  bool estragada_ = false;        // the current unit grew too large: dropped at its end
  size_t inicioDoFragmento_ = 0;  // where the fragment's start code lies in the unit's bytes
  bool noFragmento_ = false;
  std::optional<uint16_t> ultimaSequencia_;
};

// RTP time stamps (32 bits, wrapping) as a count of ticks since the first one
// seen. A step back gives a smaller count; a wrap carries on upward.
class TempoRtp {
 public:
  int64_t ticks(uint32_t tempo);

 private:
  bool primeiro_ = true;
  uint32_t ultimo_ = 0;
  int64_t total_ = 0;
};

// The NAL unit type: the low five bits of H.264's first byte, bits 1 to 6 of H.265's.
int tipoDoNal(CodecDeVideo codec, std::span<const uint8_t> nal);

// H.264: an IDR slice, or an SEI with a recovery point before the first non-IDR slice.
// H.265: an IDR_W_RADL, IDR_N_LP or CRA unit.
bool eQuadroChave(CodecDeVideo codec, std::span<const std::span<const uint8_t>> nals);
bool eQuadroChave(CodecDeVideo codec, const std::vector<Nal>& nals);

// The parameter sets put in front of key frames, start codes included, fit in
// this: real ones are a few hundred bytes, and larger ones are not kept.
inline constexpr size_t bytesMaximosDosConjuntos = BytesDoQuadro::folgaNaFrente;
// The Annex-B size of `nals` (each after its start code).
size_t tamanhoNoAnexoB(std::span<const std::span<const uint8_t>> nals);
size_t tamanhoNoAnexoB(const std::vector<Nal>& nals);
// H.264: copies of the last SPS and the last PPS of the unit, when it holds
// both and they fit in bytesMaximosDosConjuntos.
std::optional<std::vector<Nal>> conjuntosDoH264(std::span<const std::span<const uint8_t>> nals);
std::optional<std::vector<Nal>> conjuntosDoH264(const std::vector<Nal>& nals);

// Each NAL unit after the start code 00 00 00 01: first `frente`, then `nals`.
std::vector<uint8_t> anexoB(const std::vector<Nal>& frente, const std::vector<Nal>& nals);

}  // namespace zarvelo
