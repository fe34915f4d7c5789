#pragma once
// The scale reader as the rest of the program reads it (the relay, pairing,
// the screens): one consistent copy of its state, and reading fast for a
// while. It is the program's reader (leitorDaBalanca) unless a test puts in a
// record of its own.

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

struct VistaDoLeitor {
  std::function<BalancaLida()> agora;
  std::function<void(std::chrono::nanoseconds)> rapido;  // read fast for that long
};

// For tests: reads through `leitor` instead; an empty record reads nothing.
void usarVistaDoLeitorParaTeste(VistaDoLeitor leitor);
BalancaLida balancaLida();
void lerRapido(std::chrono::nanoseconds d);

}  // namespace zarvelo
