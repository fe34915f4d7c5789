#pragma once
// The serial layer: the system's serial ports and one open port. Everything
// about the platform (device folders, termios, locks) stays behind this header.
//
// Where the system looks (tests point both elsewhere):
//   ZARVELO_DEV    the device folder, /dev by default
//   ZARVELO_SYSFS  the sysfs root, /sys by default
//
// A port is opened only when it is a character device that is a terminal, is
// never created, and is held under an exclusive flock for as long as it is open:
// a second opener (the search, another reader, another program that locks)
// gets the busy kind. Root ignores TIOCEXCL, so the lock is what keeps two of
// our own openers from stealing each other's bytes.

#include <chrono>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"

namespace zarvelo {

enum class Paridade { nenhuma, par, impar };

// Line settings of an open port; there is always one stop bit.
struct AjusteSerial {
  int baud = 9600;
  int bits = 8;
  Paridade paridade = Paridade::nenhuma;
};

// What the system says about one port.
struct PortaInfo {
  std::string nome;  // the product text; empty when the system gives none
  bool usb = false;
};

// The two roots above, as they stand now.
std::string pastaDosAparelhos();
std::string raizDoSysfs();
// The first line of a small system file, trimmed; empty when it cannot be read.
std::string primeiraLinhaDe(const std::string& arquivo);

// Names of the present serial ports (full paths), in natural order (ttyS2 before
// ttyS10). ttyS ports count only when the UART behind them is real.
std::vector<std::string> portasDoSistema();
// Details of the ports of portasDoSistema, keyed by the same names.
std::map<std::string, PortaInfo> detalhesDoSistema();

// One open port. Move-only; closing (or destroying) releases the lock.
class PortaSerial {
 public:
  PortaSerial() = default;
  ~PortaSerial();
  PortaSerial(PortaSerial&& o) noexcept;
  PortaSerial& operator=(PortaSerial&& o) noexcept;
  PortaSerial(const PortaSerial&) = delete;
  PortaSerial& operator=(const PortaSerial&) = delete;

  // Opens `caminho` in `ajuste` and raises DTR and RTS (a pty has neither, which
  // is ignored). Error kinds: ocupado (another open holds the lock), naoExiste,
  // proibido; anything else with its own text.
  static Resultado<PortaSerial> abrir(const std::string& caminho, const AjusteSerial& ajuste);

  bool aberta() const { return fd_ >= 0; }
  const std::string& caminho() const { return caminho_; }

  Feito mudarAjuste(const AjusteSerial& ajuste);
  // How long a read waits for the first byte; 60 ms unless changed.
  void prazoDeLeitura(std::chrono::milliseconds d) { prazo_ = d; }
  // Drops what arrived and was not read.
  Feito limparEntrada();
  // Up to destino.size() bytes; 0 when nothing came within the read time-out.
  // A hang-up (device unplugged, pty master closed) is an error, not 0 bytes.
  Resultado<size_t> ler(std::span<char> destino);
  Feito escrever(std::string_view bytes);
  void fechar();

 private:
  int fd_ = -1;
  std::string caminho_;
  std::chrono::milliseconds prazo_{60};
};

}  // namespace zarvelo
