/*
 * Turns the system's raw port names into the ordered, labelled list that people pick from, and
 * opens a port by name within a time limit. Names and details meet in montarPortas, which also
 * settles what counts as USB or Bluetooth and sorts by pesoDaPorta. Opening goes the other way:
 * abrirComPrazo runs abrirPorta on a thread of its own, and abrirPorta checks the name against a
 * fresh listing before the device is touched.
 */
#include "zarvelo/scale/portas_nomes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

// Read anew on each call; unset and empty both mean that there is no test port.
std::string portaDeTeste() {
  const char* v = std::getenv("BALANCA_PORTA_TESTE");
  return v ? std::string(v) : std::string();
}

bool contem(std::string_view s, std::string_view parte) { return s.find(parte) != std::string_view::npos; }

}  // namespace

bool ehBluetooth(std::string_view texto) {
  std::string t = minusculas(texto);
  return contem(t, "bluetooth") || contem(t, "rfcomm");
}

// Lower ranks come first, and USB wins when both flags are set. COM3 gives 13; "com" with no clean
// number after it gives 10, ahead of COM1 at 11.
int pesoDaPorta(const Porta& p) {
  if (p.usb) return 0;
  if (p.bt) return 1000;
  std::string n = minusculas(p.porta);
  if (!comecaCom(n, "com")) return 500;
  int numero = 0;
  const char* fim = n.data() + n.size();
  auto [resto, ec] = std::from_chars(n.data() + 3, fim, numero);
  if (ec != std::errc() || resto != fim) numero = 0;
  return numero + 10;
}

std::vector<Porta> montarPortas(const std::vector<std::string>& nomes,
                                const std::map<std::string, PortaInfo>& detalhes) {
  std::vector<Porta> r;
  for (const auto& n : nomes) {
    // The test port can also be in the system's list; the first copy stays.
    if (std::any_of(r.begin(), r.end(), [&](const Porta& p) { return p.porta == n; })) continue;
    Porta p;
    p.porta = n;
    auto it = detalhes.find(n);
    if (it != detalhes.end()) p.nome = it->second.nome;
    // The name alone is enough, so ttyACM0 counts as USB even without an entry in the details.
    p.usb = (it != detalhes.end() && it->second.usb) || contem(minusculas(n), "usb") || contem(n, "ACM");
    p.bt = ehBluetooth(n) || ehBluetooth(p.nome);
    r.push_back(std::move(p));
  }
  // Stable because all USB ports tie at 0: they keep the natural order they came in.
  std::stable_sort(r.begin(), r.end(), [](const Porta& a, const Porta& b) { return pesoDaPorta(a) < pesoDaPorta(b); });
  return r;
}

std::map<std::string, PortaInfo> nomesDasPortas() { return detalhesDoSistema(); }

std::vector<Porta> listarPortas() {
  std::vector<std::string> nomes = portasDoSistema();
  if (std::string t = portaDeTeste(); !t.empty()) nomes.insert(nomes.begin(), t);
  return montarPortas(nomes, nomesDasPortas());
}

std::string rotuloDaPorta(const Porta& p) {
  if (p.nome.empty()) return p.porta;
  // A product text that already holds the port's name is not given it twice.
  if (contem(p.nome, p.porta)) return p.nome;
  return p.porta + " (" + p.nome + ")";
}

std::string descreverErro(std::string_view rotulo, const Erro& e) {
  std::string r(rotulo);
  switch (e.tipo) {
    case TipoDeErro::ocupado:
      return r + " está em uso por outro programa (o PDV, outro leitor?). Feche ele ou escolha a porta à mão.";
    case TipoDeErro::naoExiste:
      return r + " sumiu (o cabo saiu?).";
    case TipoDeErro::proibido:
      return r + ": sem permissão para abrir a porta.";
    default:
      return r + ": " + e.texto;
  }
}

AjusteSerial ajusteDoModo(const Modo& m) {
  AjusteSerial a;
  a.baud = m.baud;
  a.bits = m.bits;
  // Any text other than "E" or "O" means no parity.
  a.paridade = m.paridade == "E" ? Paridade::par : m.paridade == "O" ? Paridade::impar : Paridade::nenhuma;
  return a;
}

Resultado<PortaSerial> abrirPorta(const std::string& nome, const Modo& modo) {
  // Names come from screens and the portal: only what this computer listed is opened.
  bool listada = !nome.empty() && nome == portaDeTeste();
  if (!listada) {
    auto nomes = portasDoSistema();
    listada = std::find(nomes.begin(), nomes.end(), nome) != nomes.end();
  }
  if (!listada) return falha(Erro(TipoDeErro::naoExiste, "a porta não está na lista deste computador"));
  auto p = PortaSerial::abrir(nome, ajusteDoModo(modo));
  if (p) p->prazoDeLeitura(std::chrono::milliseconds(60));
  return p;
}

Resultado<PortaSerial> esperarAbertura(std::function<Resultado<PortaSerial>()> abrir,
                                       std::chrono::milliseconds limite) {
  // Owned by both the thread and the waiter, since either may finish last.
  struct Encontro {
    Mutex m;
    std::condition_variable_any cv;
    std::optional<Resultado<PortaSerial>> valor GUARDED_BY(m);
    bool desistiu GUARDED_BY(m) = false;
  };
  auto e = std::make_shared<Encontro>();
  std::thread([e, abrir = std::move(abrir)] {
    Resultado<PortaSerial> r = abrir();
    TravaMovel lk(e->m);
    if (e->desistiu) {
      lk.unlock();
      return;  // nobody waits any more: `r` closes the late port on the way out
    }
    e->valor.emplace(std::move(r));
    e->cv.notify_all();
  }).detach();

  TravaMovel lk(e->m);
  relogio().esperarAte(lk, e->cv, relogio().monotono() + limite, {},
                       [&]() REQUIRES(e->m) { return e->valor.has_value(); });
  // Looks at the value, not at how the wait ended, so an open that finishes right at the limit is
  // still delivered. Value and surrender change under one lock, so a late port always has an owner
  // to close it.
  if (e->valor) return std::move(*e->valor);
  e->desistiu = true;
  auto segundos = std::chrono::duration_cast<std::chrono::seconds>(limite).count();
  return falha(Erro(TipoDeErro::prazo, fmt::format("não abriu em {} segundos", segundos)));
}

Resultado<PortaSerial> abrirComPrazo(const std::string& nome, const Modo& modo, std::chrono::milliseconds limite) {
  // Captured by copy: the thread may outlive the caller's strings.
  return esperarAbertura([nome, modo] { return abrirPorta(nome, modo); }, limite);
}

}  // namespace zarvelo
