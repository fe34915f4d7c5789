#pragma once
// RTP as cameras send it: the packet header, H.264 (RFC 6184) and H.265
// (RFC 7798) payloads cut back into NAL units and gathered into access units,
// the 32-bit time stamps carried on past their wrap, and the Annex-B byte form
// decoders read. Everything here is pure: broken input is dropped, never thrown.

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

struct UnidadeDeAcesso {
  std::vector<Nal> nals;  // never empty, no empty NAL unit inside
  uint32_t tempo = 0;     // the RTP time stamp of its packets
};

// Gathers one video track's packets into access units. An access unit ends at
// the packet with the marker bit, or when a packet with another time stamp
// arrives. A fragment that lost a piece (a gap in the sequence numbers), an
// aggregate whose sizes overrun the packet and the packet kinds we do not read
// are dropped silently.
class Despacotador {
 public:
  explicit Despacotador(CodecDeVideo codec) : codec_(codec) {}
  // The access units this packet completed: none, one, or two (the one its new
  // time stamp closed and its own, when it also carries the marker).
  std::vector<UnidadeDeAcesso> receber(const PacoteRtp& p);

  // An access unit is dropped, and its memory given back, once it holds more
  // NAL units or costs more bytes than a camera ever sends in one: each unit
  // costs its payload and what keeping it takes (its record and its block on
  // the heap), so a flood of tiny units is bounded as surely as one huge unit.
  static constexpr size_t maximo = 8 * 1024 * 1024;  // bytes, each unit's cost included
  static constexpr size_t maximoDeNals = 4096;
  static constexpr size_t custoDeUmNal = sizeof(Nal) + 32;
  // What one NAL unit of `n` bytes counts against `maximo`.
  static constexpr size_t custo(size_t n) { return n + custoDeUmNal; }

  // The heap bytes the unit being gathered holds now, records and spare
  // capacity included (for tests and measurements).
  size_t memoria() const;

 private:
  void fechar(std::vector<UnidadeDeAcesso>& saida);
  bool cabe(size_t n) const;
  void estragar();
  void soltarFragmento();
  void juntar(std::span<const uint8_t> nal);
  void juntar(Nal&& nal);
  void lerH264(std::span<const uint8_t> c);
  void lerH265(std::span<const uint8_t> c);
  void pedaco(bool inicio, bool fim, std::span<const uint8_t> cabeca, std::span<const uint8_t> resto);

  CodecDeVideo codec_;
  UnidadeDeAcesso atual_;
  size_t tamanho_ = 0;  // the current unit's cost so far
  bool temAtual_ = false;
  bool estragada_ = false;  // the current unit grew too large: dropped at its end
  Nal fragmento_;
  bool noFragmento_ = false;
  std::optional<uint16_t> ultimaSequencia_;
  bool lacuna_ = false;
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
bool eQuadroChave(CodecDeVideo codec, const std::vector<Nal>& nals);
// H.264: copies of the last SPS and the last PPS of the unit, when it holds both.
std::optional<std::vector<Nal>> conjuntosDoH264(const std::vector<Nal>& nals);

// Each NAL unit after the start code 00 00 00 01: first `frente`, then `nals`.
std::vector<uint8_t> anexoB(const std::vector<Nal>& frente, const std::vector<Nal>& nals);

}  // namespace zarvelo
