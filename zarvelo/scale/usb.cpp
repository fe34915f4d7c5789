/*
 * Turns the system's device rows into the list shown for a scale, working out the port, the chip
 * and what is new, and dropping devices that cannot matter. dispositivosUSB serves a cached list
 * and, when it is too old, passes fresh rows to montarDispositivos, which compares them with the
 * instance ids remembered from its first call. Cache and known ids are process-wide, each behind
 * its own mutex. A rebuild takes the cache lock first and the ids lock inside it, so new code must
 * keep that order.
 */
#include "zarvelo/scale/usb.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

struct Conhecidos {
  Mutex m;
  std::optional<std::set<std::string>> ids GUARDED_BY(m);  // none until the first listing
};

Conhecidos& conhecidos() {
  static Conhecidos c;
  return c;
}

struct Cache {
  Mutex m;
  std::vector<DispositivoUSB> lista GUARDED_BY(m);
  std::optional<Monotono::time_point> quando GUARDED_BY(m);
};

Cache& cache() {
  static Cache c;
  return c;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool digito(char c) { return c >= '0' && c <= '9'; }

// The length is checked before any iterator is formed, so an id cut short gives false instead of a
// read past the end.
bool hexDeQuatro(std::string_view s, size_t i) {
  return i + 4 <= s.size() && std::all_of(s.begin() + i, s.begin() + i + 4, hex);
}

// VID_xxxx&PID_xxxx anywhere in the instance id, in any case.
std::string idNoInstanceId(std::string_view instancia) {
  const std::string alto = maiusculas(instancia);
  for (size_t i = alto.find("VID_"); i != std::string::npos; i = alto.find("VID_", i + 1)) {
    // In USB\VID_0403&PID_6001 the match is at i = 4, the vendor at 8, "&PID_" at 12 and the
    // product at 17, giving "0403:6001". The first test also guarantees i + 8 <= size, without
    // which compare could throw.
    if (hexDeQuatro(alto, i + 4) && alto.compare(i + 8, 5, "&PID_") == 0 && hexDeQuatro(alto, i + 13))
      return alto.substr(i + 4, 4) + ":" + alto.substr(i + 13, 4);
  }
  return {};
}

bool terminaEmNumero(std::string_view s, std::string_view prefixo) {
  return comecaCom(s, prefixo) && s.size() > prefixo.size() && std::all_of(s.begin() + prefixo.size(), s.end(), digito);
}

bool nomeDePorta(std::string_view dentro) {
  if (terminaEmNumero(dentro, "COM")) return true;
  if (!comecaCom(dentro, "/")) return false;
  std::string_view ultimo = dentro.substr(dentro.rfind('/') + 1);
  for (std::string_view p : {"ttyUSB", "ttyACM", "ttyS", "rfcomm"})
    if (terminaEmNumero(ultimo, p)) return true;
  return false;
}

// A missing key reads as empty text, so rows need not carry all the fields.
std::string campoDe(const LinhaDoSistema& l, const std::string& nome) {
  auto it = l.find(nome);
  return it == l.end() ? std::string() : it->second;
}

}  // namespace

const std::map<std::string, ChipUSB>& chipsUSB() {
  static const std::map<std::string, ChipUSB> chips{
      {"067B", {"Prolific PL2303", "https://www.prolific.com.tw/US/ShowProduct.aspx?p_id=225&pcid=41"}},
      {"0403", {"FTDI", "https://ftdichip.com/drivers/vcp-drivers/"}},
      {"1A86", {"CH340/CH341", "https://www.wch-ic.com/downloads/CH341SER_EXE.html"}},
      {"10C4", {"Silicon Labs CP210x", "https://www.silabs.com/developers/usb-to-uart-bridge-vcp-drivers"}},
      {"0557", {"ATEN", "https://www.aten.com/global/en/supportcenter/"}},
  };
  return chips;
}

std::vector<std::string> paginasDosDrivers() {
  std::vector<std::string> r;
  for (const auto& [vendor, chip] : chipsUSB()) r.push_back(chip.driver);
  return r;
}

std::string portaNoNome(std::string_view nome) {
  for (size_t a = nome.find('('); a != std::string_view::npos; a = nome.find('(', a + 1)) {
    size_t f = nome.find(')', a + 1);
    // With no closing parenthesis after this point, no later opening one can have a partner
    // either.
    if (f == std::string_view::npos) break;
    std::string_view dentro = nome.substr(a + 1, f - a - 1);
    // Text holding another "(" is passed over, because the inner one gets its own turn: "a (b
    // (COM3)" yields COM3 on the second round.
    if (dentro.find('(') == std::string_view::npos && nomeDePorta(dentro)) return std::string(dentro);
  }
  return {};
}

std::vector<DispositivoUSB> montarDispositivos(const std::vector<LinhaDoSistema>& linhas) {
  auto& k = conhecidos();
  Trava g(k.m);
  // The set is created even when there are no rows, so an empty first listing still counts as the
  // first. The lock covers the whole call, so two callers cannot both be first.
  const bool primeira = !k.ids.has_value();
  if (primeira) k.ids.emplace();

  static const std::set<std::string> descartadas{"hidclass",  "keyboard", "mouse",         "camera", "image",
                                                 "bluetooth", "media",    "audioendpoint", "net",    "biometric"};
  std::vector<DispositivoUSB> r;
  for (const auto& l : linhas) {
    const std::string instancia = campoDe(l, "InstanceId");
    const std::string status = campoDe(l, "Status");
    DispositivoUSB d;
    d.nome = campoDe(l, "FriendlyName");
    if (d.nome.empty()) d.nome = "Aparelho USB sem nome";
    d.ok = minusculas(status) == "ok";
    d.situacao = status;
    d.id = idNoInstanceId(instancia);
    if (!d.id.empty()) {
      auto chip = chipsUSB().find(d.id.substr(0, 4));
      if (chip != chipsUSB().end()) {
        d.chip = chip->second.nome;
        d.driver = chip->second.driver;
        d.serial = true;
      }
    }
    d.porta = portaNoNome(d.nome);
    if (!d.porta.empty()) d.serial = true;
    const std::string classe = minusculas(campoDe(l, "Class"));
    const std::string nomeBaixo = minusculas(d.nome);
    if (classe == "ports" || nomeBaixo.find("serial") != std::string::npos) d.serial = true;

    // Later calls never add to the set: a device that arrived after the first listing stays new,
    // even when unplugged and plugged in again.
    if (primeira)
      k.ids->insert(instancia);
    else
      d.novo = !k.ids->contains(instancia);

    // This must come before the discard below, whose set also holds hidclass and keyboard. Hubs
    // are recognised by name, because class "usb" alone also covers adapters without a driver.
    if (d.novo && !d.serial && (classe == "hidclass" || classe == "keyboard")) {
      d.teclado = true;
    } else if (!d.serial &&
               (descartadas.contains(classe) || (classe == "usb" && nomeBaixo.find("hub") != std::string::npos))) {
      continue;
    }
    r.push_back(std::move(d));
  }
  return r;
}

std::vector<DispositivoUSB> dispositivosUSB() {
  auto& c = cache();
  // Held through the query: callers that come meanwhile get the fresh list.
  Trava g(c.m);
  if (c.quando && monotono() - *c.quando < 2s) return c.lista;
  c.lista = montarDispositivos(lerDispositivosDoSistema());
  // Read again after the query, so a slow query does not shorten the life of the list.
  c.quando = monotono();
  return c.lista;
}

// Both states go together, or a cached list would survive with its old "new" marks. The first lock
// is released before the second is taken.
void reiniciarUSB() {
  {
    auto& c = cache();
    Trava g(c.m);
    c.lista.clear();
    c.quando.reset();
  }
  auto& k = conhecidos();
  Trava g(k.m);
  k.ids.reset();
}

}  // namespace zarvelo
