#pragma once
// The connector of Flashforge printers (`flashforge` in the brands table).
// With the printer's LAN-only mode on and its check code configured, readings,
// commands and images go over its HTTP API (port 8898, JSON keyed by serial
// and check code); otherwise readings and commands go over the G-code text
// dialogue on TCP port 8899. The model comes from the printer's M115 answer,
// which the network subsystem knows how to ask; this folder sits below it, so
// the question goes through a hook that start-up fills.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/printers/conectores.h"

namespace zarvelo {

// What a Flashforge says of itself to M115 on port 8899; all empty when it
// cannot be reached.
struct FichaDaFlashforge {
  std::string modelo;  // Machine Type
  std::string nome;    // Machine Name
  std::string serie;   // SN
};

// Asks a printer at an IP for its M115 record; never fails.
using ConsultaM115 = std::function<FichaDaFlashforge(const std::string& ip)>;
// Start-up puts the network's query here; empty: every answer is empty.
void usarM115DaFlashforge(ConsultaM115 consulta);

// The printer's `senha` as its check code: no white space, lower case. Empty:
// the HTTP API is not used.
std::string codigoDaFlashforge(std::string_view senha);

// The model of the printer at `ip`, asked once per address for the life of
// the process (an empty answer is kept too).
std::string modeloDaFlashforge(const std::string& ip);

}  // namespace zarvelo
