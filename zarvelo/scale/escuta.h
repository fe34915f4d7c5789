#pragma once
// The listening test: 20 s on one port at one baud rate (8N1), ENQ every
// 500 ms, everything that arrives shown live; the first thing that parses as a
// scale answer is stored as the scale's port and mode, like a search's find.
//
// What the local screen calls:
//   escutarPorta(porta, baud)   starts the test; nothing when one runs. A port
//                               that is not in listarPortas() is refused (show
//                               the error's text, e.g. as a 400) and nothing is
//                               opened. The screen turns a baud of 0 into 9600.
//   estadoDaEscuta()            the record, served whole under the key `escuta`

#include <functional>
#include <string>
#include <string_view>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

struct Escuta {
  bool ativa = false;
  std::string porta;
  int restante = 0;   // seconds left while it runs, 20 down to 1; 0 once it ended after opening
  int bytes = 0;      // the size of the buffer
  std::string hex;    // hexDe of the buffer
  std::string texto;  // its last 60 bytes, unprintable characters as "·"
  std::string achou;  // the mode found, in its text form
  std::string erro;   // why opening or reading failed
  bool fim = false;
  static constexpr auto camposJson() {
    return std::tuple{
        campo("ativa", &Escuta::ativa), campo("porta", &Escuta::porta), campo("restante", &Escuta::restante),
        campo("bytes", &Escuta::bytes), campo("hex", &Escuta::hex),     campo("texto", &Escuta::texto),
        campo("achou", &Escuta::achou), campo("erro", &Escuta::erro),   campo("fim", &Escuta::fim)};
  }
  bool operator==(const Escuta&) const = default;
};

Feito escutarPorta(const std::string& porta, int baud);
Escuta estadoDaEscuta();
// Every update of the test goes through here, under the record's lock.
void mudarEscuta(const std::function<void(Escuta&)>& mudar);

// The last 60 bytes as text: every character outside 32..126 becomes "·", and
// a byte that is no valid UTF-8 counts as one character.
std::string textoVisivel(std::string_view bytes);

// For tests: stops a running test, waits for it and empties the record.
void reiniciarEscuta();

}  // namespace zarvelo
