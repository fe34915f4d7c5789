#pragma once
// The serial ports as people and the scale's code see them: the list in the
// order the search tries it, each port's label, the errors in the user's words,
// and opening a port in a scale mode (with or without a time limit).
//
// BALANCA_PORTA_TESTE names one more port, put in front of the system's list.
// Only a name of that list can be opened.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/scale/portas.h"

namespace zarvelo {

struct Porta {
  std::string porta;  // the system's name of the port
  std::string nome;   // the system's description; empty when it gives none
  bool usb = false;
  bool bt = false;
  static constexpr auto camposJson() {
    return std::tuple{campo("porta", &Porta::porta), campo("nome", &Porta::nome), campo("usb", &Porta::usb),
                      campo("bt", &Porta::bt)};
  }
  bool operator==(const Porta&) const = default;
};

// The system's ports plus the test port, each once, in search order.
std::vector<Porta> listarPortas();
// The same from a given list of names and details (what listarPortas does with the system's).
std::vector<Porta> montarPortas(const std::vector<std::string>& nomes,
                                const std::map<std::string, PortaInfo>& detalhes);
// Details of the system's ports by name; empty when the system gives none.
std::map<std::string, PortaInfo> nomesDasPortas();
bool ehBluetooth(std::string_view texto);
int pesoDaPorta(const Porta& p);
// The label people see: "COM3 (Porta de comunicação)", "USB-SERIAL CH340 (COM3)" or "COM3".
std::string rotuloDaPorta(const Porta& p);
// The error in the user's words, `rotulo` first.
std::string descreverErro(std::string_view rotulo, const Erro& e);

// The line settings of a scale mode: "E" even, "O" odd, anything else no parity.
AjusteSerial ajusteDoModo(const Modo& m);
// Opens a port of listarPortas (or the test port) with the 60 ms read time-out.
Resultado<PortaSerial> abrirPorta(const std::string& nome, const Modo& modo);
// Gives up after `limite` with "não abriu em N segundos"; a port that opens
// later is closed at once.
Resultado<PortaSerial> abrirComPrazo(const std::string& nome, const Modo& modo, std::chrono::milliseconds limite);
// The waiting half of abrirComPrazo, for any way of opening.
Resultado<PortaSerial> esperarAbertura(std::function<Resultado<PortaSerial>()> abrir, std::chrono::milliseconds limite);

}  // namespace zarvelo
