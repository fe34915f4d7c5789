#pragma once
// WebSocket frames (RFC 6455) on the client's side: the reader of what a
// server sends, and the writer of what a client sends.
//
// The reader takes the bytes as they arrive, in pieces of any size, and looks
// at each byte once. A text message is put together from its fragments in a
// string of its own, which is handed over whole (moved, never copied); pings,
// pongs and the close come out with their payloads, also between the
// fragments of a message. Its bytes are not checked as UTF-8: what a device
// sends is read by the lenient JSON reader, which replaces bad bytes, so one
// Latin-1 file name costs nothing more than its own characters.
//
// What ends the reading, for good: a message above its cap (known from a
// frame's header, before its payload is read), a binary message, and
// anything that is not WebSocket from a server: a masked frame, a reserved
// bit or opcode, a control frame that is fragmented or above 125 bytes, a
// length with its top bit set, a continuation with no message open, a new
// message in the middle of another.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarvelo {

// Every frame of a message after its first is charged this many bytes beside
// its payload: a message sent as endless empty continuations reaches the cap
// like one sent as bytes.
inline constexpr size_t custoDoQuadroWs = 16;
// The most a control frame carries.
inline constexpr size_t controleMaximoWs = 125;

class LeitorDeQuadrosWs {
 public:
  enum class Tipo {
    nada,      // the bytes ran out before anything was complete
    texto,     // one whole text message
    ping,      // a ping and its payload, to be answered
    pong,      // a pong and its payload
    fim,       // the server's close frame and its payload (code and reason)
    grande,    // a message above the cap began
    binaria,   // a binary message began
    quebrado,  // not WebSocket; `dados` says why
  };
  struct Evento {
    Tipo tipo = Tipo::nada;
    std::string dados;
  };

  explicit LeitorDeQuadrosWs(size_t mensagemMaxima) : maximo_(mensagemMaxima) {}

  // Takes bytes from `bytes` until one event is complete and says how many it
  // took; the rest is for the next call. After `grande`, `binaria` or
  // `quebrado` it takes nothing more.
  size_t ler(std::string_view bytes, Evento& ev);
  bool parado() const { return parado_; }

 private:
  bool cabecaDeDois(Evento& ev);
  bool cabecaInteira(Evento& ev);
  bool fimDoQuadro(Evento& ev);
  bool parar(Evento& ev, Tipo t, std::string_view porque = {});

  const size_t maximo_;
  bool parado_ = false;

  // The frame under way.
  uint8_t cabeca_[10] = {};
  size_t cabecaLida_ = 0;
  size_t cabecaPrecisa_ = 2;
  bool naCarga_ = false;
  uint8_t opcode_ = 0;
  bool final_ = false;
  uint64_t restante_ = 0;  // payload bytes still to come
  std::string controle_;   // a control frame's payload

  // The message under way.
  bool emMensagem_ = false;
  size_t custo_ = 0;  // its payload so far plus the frames' charge
  std::string mensagem_;
};

// One client frame, final and masked with `mascara`: `opcode` 1 text, 8 close,
// 9 ping, 10 pong.
std::string quadroDoCliente(uint8_t opcode, std::string_view carga, const uint8_t (&mascara)[4]);

}  // namespace zarvelo
