#pragma once
// A counter scale on a pty pair, speaking the scale's serial protocol as a real
// one does: it answers ENQ with STX text ETX in request mode, and sends frames or
// CR LF lines by itself in continuous mode.
//
// The line is modelled: the fake reads back (tcgetattr on the master) the mode
// our side set on the slave and passes every character through what a receiver
// in that mode would make of it, bit by bit. A different baud rate gives silence
// in request mode (our ENQ is noise to the scale) and noise in continuous mode; a
// seven-bit scale read at eight bits shows its parity bits as bytes of 0x80 and
// up; a parity error on a receiver that checks parity gives NUL (or, on the
// scale's side, an ENQ it ignores).
// A pty keeps no character size or parity of its own: the fake takes seven bits
// from ISTRIP and parity from INPCK and PARODD, which our serial layer sets with them.
//
// Its own timing (answers, streaming) runs on the real clock: it is a device.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "zarvelo/core/config.h"

namespace zarvelo {
// How a Modo shows in test failures.
void PrintTo(const Modo& m, std::ostream* os);
}  // namespace zarvelo

namespace zarvelo::teste {

class BalancaFalsa {
 public:
  enum class Estado { ok, instavel, negativo, sobrecarga };
  enum class Formato { quadro, linha };  // STX text ETX, or text CR LF

  explicit BalancaFalsa(Modo modo);
  ~BalancaFalsa();
  BalancaFalsa(const BalancaFalsa&) = delete;
  BalancaFalsa& operator=(const BalancaFalsa&) = delete;

  // The slave's path, to open as the scale's port.
  const std::string& porta() const { return porta_; }

  void modo(Modo m);
  void peso(std::string texto);  // the text of a steady weight, as sent: "01250", " 1,250 kg"
  void estado(Estado e);
  void formato(Formato f);
  void calada(bool sim);                        // says nothing at all
  void segurar(bool sim);                       // keeps its answers back until let go, then sends them
  void semFim(bool sim);                        // sends digits without ever ending a frame or line
  void intervalo(std::chrono::milliseconds d);  // continuous mode: time between frames
  void soNaTecla(bool sim);                     // continuous mode: sends only when the print key is pressed
  void tecla();                                 // presses the print key: one frame
  void enviar(std::string bytes);               // raw bytes onto the line, as they would arrive
  void desligar();                              // pulls the cable: the master is closed

  int perguntas() const { return perguntas_.load(); }  // ENQs the scale understood (silent or not)
  // Bytes on their way: a question our side wrote that the scale has not read
  // yet, or, in request mode, an answer our side has not read yet. A test that
  // drives a fake clock holds it meanwhile, so that the scale answers at once
  // in the program's time however slow the machine is.
  bool emTransito() const;
  Modo modoLido() const;  // the mode our side set, as read back from the pty

  // What a receiver in mode `rx` makes of character `c` sent in mode `tx` at the
  // same baud rate; `erro` tells a parity or framing error.
  struct Recebido {
    unsigned char byte;
    bool erro;
  };
  static Recebido pelaLinha(unsigned char c, const Modo& tx, const Modo& rx);

 private:
  void laco(std::stop_token st);
  std::string resposta();  // one frame or line of the current state
  void mandar(const std::string& bytes, const Modo& nosso);
  static std::optional<Modo> lerModo(int fd);

  int mestre_ = -1;
  int escravo_ = -1;  // held open so that the master never sees our side's closes as a hang-up
  std::string porta_;
  mutable std::mutex mu_;
  Modo modo_;
  std::string peso_ = "01250";
  Estado estado_ = Estado::ok;
  Formato formato_ = Formato::quadro;
  bool calada_ = false;
  bool semFim_ = false;
  bool soNaTecla_ = false;
  bool segurar_ = false;
  int retidas_ = 0;  // answers owed while held
  int teclas_ = 0;
  std::string pendente_;
  std::chrono::milliseconds intervalo_{100};
  std::atomic<int> perguntas_{0};
  std::jthread fio_;
};

// An environment variable set for the life of the object, put back afterwards.
class Variavel {
 public:
  Variavel(std::string nome, const std::string& valor);
  ~Variavel();
  Variavel(const Variavel&) = delete;
  Variavel& operator=(const Variavel&) = delete;

 private:
  std::string nome_;
  std::optional<std::string> antes_;
};

// A device folder and a sysfs tree of our own, pointed at by ZARVELO_DEV and
// ZARVELO_SYSFS for the life of the object.
class PortasFalsas {
 public:
  PortasFalsas();
  ~PortasFalsas();
  PortasFalsas(const PortasFalsas&) = delete;
  PortasFalsas& operator=(const PortasFalsas&) = delete;

  struct Usb {
    std::string produto;
    std::string fabricante;
  };
  // Adds /dev/<nome>: a link to `alvo` (a pty slave), or a plain file when `alvo`
  // is empty; with `usb` its sysfs entry sits below a USB device. Returns the path.
  std::string ligar(const std::string& nome, const std::string& alvo = "", std::optional<Usb> usb = {});
  // A ttyS slot with a UART type in sysfs (0: no chip behind it).
  std::string serial(const std::string& nome, int tipo);
  // Removes the device node, as the system does when a USB adapter is pulled.
  void tirar(const std::string& nome);
  std::string dev() const { return raiz_ + "/dev"; }
  std::string sys() const { return raiz_ + "/sys"; }

 private:
  std::string raiz_;
  Variavel dev_, sys_;
};

}  // namespace zarvelo::teste
