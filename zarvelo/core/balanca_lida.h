#pragma once
// The scale reader as core sees it. The reader lives in the scale folder,
// above core, so core reads it through this one record of functions, which
// start-up fills with the scale's own adapter (`leitorParaOCore`) and tests
// fill with fakes. Until it is filled there is no reading and nothing reads fast.

#include <chrono>
#include <functional>
#include <string>

#include "zarvelo/core/config.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

// One consistent copy of the reader's state.
struct BalancaLida {
  double peso = 0;
  bool estavel = false;
  std::string situacao;
  std::string bruto;            // the printable text that was parsed
  Parede::time_point quando{};  // the epoch: the reader has produced no reading yet
  std::string cru;              // the last exchange's bytes, in hexadecimal
  std::string erro;             // what is wrong, in the user's words; empty when nothing is
  std::string porta;            // empty while the reader has no port
  Modo modo;
  std::string ajuste;  // the text form of `modo`, empty without a port
};

struct LeitorNoCore {
  std::function<BalancaLida()> agora;
  std::function<void(std::chrono::nanoseconds)> rapido;  // read fast for that long
};

// Start-up and tests; an empty record takes the reader away again.
void usarLeitorNoCore(LeitorNoCore leitor);
BalancaLida balancaLida();
void lerRapido(std::chrono::nanoseconds d);

}  // namespace zarvelo
