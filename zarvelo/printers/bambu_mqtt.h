#pragma once
// The few MQTT 3.1.1 packets a printer's own broker needs, byte by byte:
// CONNECT, SUBSCRIBE, PUBLISH at QoS 0 and PINGREQ are written; every packet
// is read, and CONNACK and PUBLISH are understood.
//
// A packet is its type byte, the remaining length (seven bits a byte, least
// significant group first, the high bit on every byte but the last) and that
// many bytes. Texts inside are a two-byte big-endian length and the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {

// The largest remaining length read; one byte more is refused before any of
// the body is read, which ends the link. A printer's reports are tens of KB;
// each one read costs a few times its size on its way into the state (the
// body, its payload, the parsed text), so the cap is what bounds a hostile
// printer's memory.
inline constexpr size_t maiorPacoteMqtt = 1u << 20;
inline constexpr size_t reservaDoPacoteMqtt = 1u << 20;

inline constexpr uint8_t mqttConnack = 2;
inline constexpr uint8_t mqttPublish = 3;
inline constexpr uint8_t mqttSuback = 9;
inline constexpr uint8_t mqttPingresp = 13;

// The remaining length in its variable-length form, appended to `saida`.
void escreverComprimentoMqtt(std::string& saida, size_t n);

// CONNECT with user name, password and a clean session, no will.
std::string pacoteConnect(std::string_view cliente, std::string_view usuario, std::string_view senha,
                          uint16_t vidaEmSegundos);
// SUBSCRIBE to one filter at QoS 0.
std::string pacoteSubscribe(uint16_t id, std::string_view filtro);
// PUBLISH at QoS 0, no retain, no duplicate flag, no packet identifier.
std::string pacotePublish(std::string_view topico, std::string_view carga);
std::string pacotePingreq();

struct PacoteMqtt {
  uint8_t tipo = 0;  // the whole type byte, flags included
  std::string corpo;
  uint8_t classe() const { return tipo >> 4; }
};

// The reader of one link, through one buffer that serves the whole link; a
// packet's body up to `reservaDoPacoteMqtt` is read into one allocation of
// its exact size.
class LeitorMqtt {
 public:
  explicit LeitorMqtt(Fluxo& fluxo, size_t tamanhoDoBuffer = 64 * 1024);
  // One incoming packet within `p`. A remaining length above
  // `maiorPacoteMqtt` is "mensagem grande demais". The length is taken from
  // at most four bytes: the fourth counts whole even with its high bit set.
  Resultado<PacoteMqtt> ler(const Prazo& p);

 private:
  // Reads more into the buffer when it is used up.
  Feito encher(const Prazo& p);
  Resultado<uint8_t> byte(const Prazo& p);
  Fluxo& fluxo_;
  std::vector<char> buf_;
  size_t ini_ = 0, fim_ = 0;
};

inline Resultado<PacoteMqtt> mqttLer(LeitorMqtt& leitor, const Prazo& p) { return leitor.ler(p); }

struct PublicacaoMqtt {
  std::string_view topico;
  std::string_view carga;
};
// The topic and payload of a PUBLISH; none when the body is shorter than its
// topic says. With QoS 1 or 2 the packet identifier is skipped (nothing is
// acknowledged: the printer's broker sends QoS 0).
std::optional<PublicacaoMqtt> lerPublish(const PacoteMqtt& p);

}  // namespace zarvelo
