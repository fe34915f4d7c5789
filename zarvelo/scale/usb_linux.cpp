// The USB devices from sysfs: every /sys/bus/usb/devices entry of type
// usb_device, with its interfaces, their drivers and the ttys below them, made
// into the rows the rest of the list works on. No child process runs.

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "zarvelo/core/texto.h"
#include "zarvelo/scale/portas.h"
#include "zarvelo/scale/usb.h"

namespace zarvelo {

namespace fs = std::filesystem;

namespace {

std::string primeiraLinha(const fs::path& arquivo) { return primeiraLinhaDe(arquivo.string()); }

// Interfaces sit in the same bus folder with another DEVTYPE, so this line tells the two apart. A
// uevent that cannot be opened gives no lines and so false.
bool ehAparelho(const fs::path& d) {
  std::ifstream f(d / "uevent");
  for (std::string l; std::getline(f, l);)
    if (aparar(l) == "DEVTYPE=usb_device") return true;
  return false;
}

// At least one digit must follow the prefix; the plain "tty" folder below an interface is
// therefore not taken for a port.
bool nomeDeTty(std::string_view n) {
  for (std::string_view p : {"ttyUSB", "ttyACM"})
    if (comecaCom(n, p) && n.size() > p.size() &&
        std::all_of(n.begin() + p.size(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return true;
  return false;
}

struct Interface {
  std::string classe, subclasse, protocolo;  // two hexadecimal digits each, lower case
  bool comDriver = false;
  std::vector<std::string> ttys;
};

// usb-serial drivers put <if>/ttyUSB0, cdc_acm puts <if>/tty/ttyACM0.
std::vector<std::string> ttysDe(const fs::path& interface) {
  std::vector<std::string> r;
  // A folder that does not exist sets ec and its loop is skipped; the next iterator's constructor
  // resets ec, so one missing layout does not hide the other.
  std::error_code ec;
  for (const fs::path& pasta : {interface, interface / "tty"})
    for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec))
      if (std::string n = it->path().filename().string(); nomeDeTty(n)) r.push_back(n);
  std::sort(r.begin(), r.end());
  return r;
}

std::vector<Interface> interfacesDe(const fs::path& aparelho, const std::string& nome) {
  std::vector<std::pair<std::string, Interface>> r;
  std::error_code ec;
  for (fs::directory_iterator it(aparelho, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    // Interfaces of 1-1 are named like 1-1:1.0. The colon keeps out devices plugged into a hub,
    // such as 1-1.2, which lie in the same folder.
    if (!comecaCom(n, nome + ":") || !fs::exists(it->path() / "bInterfaceClass")) continue;
    Interface i;
    i.classe = minusculas(primeiraLinha(it->path() / "bInterfaceClass"));
    i.subclasse = minusculas(primeiraLinha(it->path() / "bInterfaceSubClass"));
    i.protocolo = minusculas(primeiraLinha(it->path() / "bInterfaceProtocol"));
    std::error_code e2;
    i.comDriver = fs::is_symlink(it->path() / "driver", e2);
    i.ttys = ttysDe(it->path());
    r.emplace_back(n, std::move(i));
  }
  // Directory order is unspecified, and classeDe and the choice of tty both go by the first
  // fitting interface, so the order must be fixed.
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Interface> s;
  for (auto& [n, i] : r) s.push_back(std::move(i));
  return s;
}

// The device class as the screen's rules know them, from what its interfaces are.
std::string classeDe(const std::string& classeDoAparelho, const std::vector<Interface>& is) {
  // A tty settles it before any class code, so a device that made a port is listed as serial
  // whatever else it offers.
  for (const auto& i : is)
    if (!i.ttys.empty()) return "Ports";
  if (classeDoAparelho == "09") return "USB";
  if (classeDoAparelho == "e0") return "Bluetooth";
  for (const auto& i : is) {
    // The first interface with a known class decides: a keyboard with a second, plain HID
    // interface (protocol 01, then 00) stays "Keyboard".
    if (i.classe == "03") return i.protocolo == "01" ? "Keyboard" : i.protocolo == "02" ? "Mouse" : "HIDClass";
    if (i.classe == "0e") return "Camera";
    if (i.classe == "06") return "Image";
    if (i.classe == "01") return "Media";
    if (i.classe == "e0") return "Bluetooth";
    if (i.classe == "09") return "USB";
    if (i.classe == "02") {
      // Class 02 with subclass 02 is a CDC modem-style port, so it counts as "Ports" even when no
      // driver has made a tty.
      if (i.subclasse == "02") return "Ports";
      return "Net";
    }
  }
  // Vendor-specific interfaces (ff) end here. As "USB" they stay in the list unless named a hub,
  // which keeps an adapter without a driver visible.
  return "USB";
}

}  // namespace

std::vector<LinhaDoSistema> lerDispositivosDoSistema() {
  const fs::path sys = raizDoSysfs();
  const fs::path dev = pastaDosAparelhos();
  std::vector<std::string> nomes;
  std::error_code ec;
  for (fs::directory_iterator it(sys / "bus/usb/devices", ec), fim; !ec && it != fim; it.increment(ec))
    nomes.push_back(it->path().filename().string());
  std::sort(nomes.begin(), nomes.end());

  std::vector<LinhaDoSistema> linhas;
  for (const auto& nome : nomes) {
    std::error_code e2;
    // Bus entries are links, resolved here to the real device folder. A device pulled out since
    // the names were read sets e2 and is skipped.
    const fs::path d = fs::canonical(sys / "bus/usb/devices" / nome, e2);
    if (e2 || !ehAparelho(d)) continue;
    const auto interfaces = interfacesDe(d, nome);
    const std::string classeDoAparelho = minusculas(primeiraLinha(d / "bDeviceClass"));
    const std::string classe = classeDe(classeDoAparelho, interfaces);

    std::string amigavel = primeiraLinha(d / "product");
    if (amigavel.empty()) amigavel = primeiraLinha(d / "manufacturer");
    // montarDispositivos drops hubs by finding "hub" in the name. A root hub called "xHCI Host
    // Controller" would slip through, so it is renamed.
    if (classe == "USB" && classeDoAparelho == "09" && minusculas(amigavel).find("hub") == std::string::npos)
      amigavel = "Hub USB";
    std::string tty;
    for (const auto& i : interfaces)
      if (tty.empty() && !i.ttys.empty()) tty = i.ttys.front();
    // The port goes last in parentheses, the form portaNoNome looks for: "FT232R USB UART
    // (/dev/ttyUSB0)".
    if (!tty.empty()) amigavel = (amigavel.empty() ? "Porta serial USB" : amigavel) + " (" + (dev / tty).string() + ")";

    // Without a serial number the socket name, such as 1-2, stands in, so the same device in
    // another socket then counts as a different one.
    std::string serie = primeiraLinha(d / "serial");
    LinhaDoSistema l;
    l["FriendlyName"] = amigavel;
    l["Class"] = classe;
    // One bound interface is enough for "OK"; a device with no interfaces at all gives "Error".
    l["Status"] = std::any_of(interfaces.begin(), interfaces.end(), [](const Interface& i) { return i.comDriver; })
                      ? "OK"
                      : "Error";
    // The serial number keeps a device's identity when it moves to another socket.
    l["InstanceId"] = "USB\\VID_" + maiusculas(primeiraLinha(d / "idVendor")) + "&PID_" +
                      maiusculas(primeiraLinha(d / "idProduct")) + "\\" + (serie.empty() ? nome : serie);
    linhas.push_back(std::move(l));
  }
  return linhas;
}

}  // namespace zarvelo
