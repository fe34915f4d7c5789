#pragma once
// The program's own DNS message codec (RFC 1035, with the mDNS habits of RFC
// 6762): mDNS queries and answers here, the monitor's queries in the DNS
// forwarder. Decoding never reads past the bytes it was given and refuses a
// message it cannot read whole; encoding compresses names.
//
// Standard library only, so that the fuzz driver builds with any compiler.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelo {

namespace tipoDNS {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t NS = 2;
inline constexpr uint16_t CNAME = 5;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t HTTPS = 65;
}  // namespace tipoDNS

// Class IN with the top bit set: in a question, mDNS's "answer me by unicast".
inline constexpr uint16_t classeINUnicast = 0x8001;

// Names are texts of labels joined by ".", with a final "." ("printer.local.");
// the root is ".". Label bytes are kept as they came: a caller that stores a
// name makes it valid UTF-8 itself.
struct PerguntaDNS {
  std::string nome;
  uint16_t tipo = 0;
  uint16_t classe = 1;
  bool operator==(const PerguntaDNS&) const = default;
};

struct RegistroDNS {
  std::string nome;
  uint16_t tipo = 0;
  uint16_t classe = 1;
  uint32_t ttl = 0;
  // The data, read by type: PTR, CNAME and NS fill `alvo`; SRV fills
  // `prioridade`, `peso`, `porta` and `alvo`; TXT fills `textos`. Any other
  // type keeps its raw bytes in `dados` (for A and AAAA, the address).
  std::string alvo;
  std::vector<std::string> textos;
  uint16_t prioridade = 0, peso = 0, porta = 0;
  std::vector<uint8_t> dados;
  bool operator==(const RegistroDNS&) const = default;
};

struct MensagemDNS {
  uint16_t id = 0;
  uint16_t flags = 0;  // the header's second word as sent (QR, opcode, AA, TC, RD, RA, Z, RCODE)
  std::vector<PerguntaDNS> perguntas;
  std::vector<RegistroDNS> respostas, autoridade, adicionais;
  bool operator==(const MensagemDNS&) const = default;
};

struct CabecalhoDNS {
  uint16_t id = 0, flags = 0;
  uint16_t perguntas = 0, respostas = 0, autoridade = 0, adicionais = 0;
};

// Empty when a name cannot be written (an empty or over-long label, a name
// over 255 bytes), a TXT string is over 255 bytes or a record's data is over
// 65,535 bytes.
std::optional<std::vector<uint8_t>> codificarDNS(const MensagemDNS& m);

// Empty when the bytes are not one whole DNS message: short header, a name or
// record that runs past the end, a compression pointer that does not point
// back to an earlier name, a name over 255 bytes, the data of a PTR, CNAME,
// NS, SRV or TXT record that does not fill its length exactly. Bytes after the
// last record are ignored.
std::optional<MensagemDNS> decodificarDNS(std::span<const uint8_t> bytes);

// The header and the first question only, for a reader that needs no more:
// the rest of the message is not looked at. Empty when either cannot be read
// or the message holds no question.
struct PrimeiraPerguntaDNS {
  CabecalhoDNS cabecalho;
  PerguntaDNS pergunta;
};
std::optional<PrimeiraPerguntaDNS> primeiraPerguntaDNS(std::span<const uint8_t> bytes);

}  // namespace zarvelo
