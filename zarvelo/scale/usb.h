#pragma once
// The USB devices that matter for a scale: USB-serial adapters (with or
// without a working driver) and the port each made, devices that arrived after
// the program started, and a scale that arrived as a keyboard instead of as a
// serial port.
//
// What the local screen calls:
//   dispositivosUSB()     the list, made at most once every 2 s; /api/usb answers
//                         {usb: the list, windows: false} on this system
//   paginasDosDrivers()   the only addresses "driver" may open
//
// The system's side (lerDispositivosDoSistema) lives in usb_linux.cpp: it reads
// sysfs below ZARVELO_SYSFS (default /sys) and names ports below ZARVELO_DEV.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"

namespace zarvelo {

struct DispositivoUSB {
  std::string nome;      // "Aparelho USB sem nome" when the device has none
  bool ok = false;       // its driver works
  std::string porta;     // the serial port it made; empty when none
  bool serial = false;   // a serial device
  std::string chip;      // from chipsUSB; empty when the vendor is not there
  std::string driver;    // the chip maker's driver page; empty when none
  bool novo = false;     // not present at the first listing of this process
  bool teclado = false;  // new, arrived as a keyboard or other input device, no serial port
  std::string id;        // "0403:6001"; empty when unknown
  std::string situacao;  // the status text as the system gives it
  static constexpr auto camposJson() {
    return std::tuple{campo("nome", &DispositivoUSB::nome),   campo("ok", &DispositivoUSB::ok),
                      campo("porta", &DispositivoUSB::porta), campo("serial", &DispositivoUSB::serial),
                      campo("chip", &DispositivoUSB::chip),   campo("driver", &DispositivoUSB::driver),
                      campo("novo", &DispositivoUSB::novo),   campo("teclado", &DispositivoUSB::teclado),
                      campo("id", &DispositivoUSB::id),       campo("situacao", &DispositivoUSB::situacao)};
  }
  bool operator==(const DispositivoUSB&) const = default;
};

struct ChipUSB {
  std::string nome;
  std::string driver;  // the chip maker's driver download page
};
// USB vendor id (four upper-case hexadecimal digits) to its chip.
const std::map<std::string, ChipUSB>& chipsUSB();
std::vector<std::string> paginasDosDrivers();

// One device as the system describes it: FriendlyName, Status ("OK" when its
// driver works), Class and InstanceId ("USB\VID_0403&PID_6001\<serial>"). A
// port the device made is named in FriendlyName between parentheses, as
// "(COM3)" or "(/dev/ttyUSB0)".
using LinhaDoSistema = std::map<std::string, std::string>;
// No rows on any failure.
std::vector<LinhaDoSistema> lerDispositivosDoSistema();

// The rows as the screen lists them; the first call of the process decides
// which devices count as known (never new).
std::vector<DispositivoUSB> montarDispositivos(const std::vector<LinhaDoSistema>& linhas);

// The cached list, made again when it is 2 s old.
std::vector<DispositivoUSB> dispositivosUSB();

// The serial port named between parentheses in a device's name: COM7, or a
// device path whose last part is a serial tty. Empty when none.
std::string portaNoNome(std::string_view nome);

// For tests: forgets the cache and the known devices.
void reiniciarUSB();

}  // namespace zarvelo
