/*
 * Keeps the result of the last saved scan and serves it in two forms: an upload to the portal and
 * a JSON answer for the screen. Two independent pieces of state, each with its own mutex, hold the
 * saved view and the time of the last map. guardarRedeVista fills the first and redeParaATelaCom
 * copies it out before joining it with the ARP table and the configuration. The second paces
 * mapaDaRedeDoDia, and an accepted upload in enviarRedeAoPortal also moves it forward.
 */
#include "zarvelo/network/mapa_da_rede.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/busca_na_rede.h"
#include "zarvelo/network/identificar.h"
#include "zarvelo/network/omada.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/network/varredura.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr size_t fatosParaOPortal = 30;
constexpr auto carenciaDoDia = 600s;
constexpr auto umDia = 86400s;

// The three data fields change and are copied under one lock, so a reader cannot pair the devices
// of one scan with the time of another. A default `quando` reads as "no scan yet".
struct RedeVista {
  Mutex m;
  std::vector<Achada> achadas GUARDED_BY(m);
  std::vector<std::string> redes GUARDED_BY(m);
  Parede::time_point quando GUARDED_BY(m){};
};
RedeVista& redeVista() {
  static RedeVista r;
  return r;
}

// Set both when the daily scan is about to start and when the portal accepts an upload. While it
// is empty, only the grace period after the start holds the daily scan back.
struct UltimoMapa {
  Mutex m;
  std::optional<Parede::time_point> quando GUARDED_BY(m);
};
UltimoMapa& ultimoMapa() {
  static UltimoMapa u;
  return u;
}

// Keeps the first `maximo` facts in order: 45 facts with a limit of 30 give 30. The screen passes
// the list's own size and so gets them all.
Json fatos(const std::vector<Fato>& f, size_t maximo) {
  Json r = Json::array();
  for (size_t i = 0; i < f.size() && i < maximo; ++i) r.push_back({{"rotulo", f[i].rotulo}, {"valor", f[i].valor}});
  return r;
}

// An empty list of networks goes out as JSON null, not as [].
Json redesOuNulo(const std::vector<std::string>& redes) { return redes.empty() ? Json(nullptr) : Json(redes); }

}  // namespace

void guardarRedeVista(const std::vector<Achada>& achadas, const std::vector<std::string>& redes,
                      Parede::time_point quando) {
  auto& v = redeVista();
  Trava g(v.m);
  v.achadas = achadas;
  v.redes = redes;
  v.quando = quando;
}

void enviarRedeAoPortal(const std::vector<Achada>& achadas, const std::vector<std::string>& redes) {
  const Config c = copiaDaConfig();
  if (c.papel != "servidor" || c.chave.empty()) return;
  JsonOrdenado aparelhos = JsonOrdenado::array();
  for (const auto& a : achadas) {
    JsonOrdenado o = {{"ip", a.ip},
                      {"mac", a.mac},
                      {"fabricante", a.fabricante},
                      {"nome", a.nome},
                      {"nome_na_rede", a.nome_na_rede},
                      {"marca", a.marca},
                      {"marca_nome", a.marca_nome},
                      {"modelo", a.modelo},
                      {"serie", a.serie},
                      {"anuncia", a.anuncia},
                      {"portas", a.portas},
                      {"cadastrada", a.cadastrada},
                      {"detalhes", JsonOrdenado(fatos(a.detalhes, fatosParaOPortal))}};
    if (auto omada = omadaNaRede(a.ip, a.portas)) o["omada"] = *omada;
    aparelhos.push_back(std::move(o));
  }
  JsonOrdenado corpo = {{"gateway", gatewayPadrao()},
                        {"eu", ipDaRede()},
                        {"redes", JsonOrdenado(redesOuNulo(redes))},
                        {"aparelhos", std::move(aparelhos)}};
  auto st = chamar(clienteDoPortal(), "POST", "/farm-api/rede", corpo);
  // Only an accepted upload counts as a sent map; after any other outcome the recorded time stays
  // as it was.
  if (st && *st == 200) {
    Trava g(ultimoMapa().m);
    ultimoMapa().quando = agora();
  }
}

void mapaDaRedeDoDia(Parede::time_point inicioDaFarm) {
  const auto agoraMesmo = agora();
  {
    Trava g(ultimoMapa().m);
    if (agoraMesmo - inicioDaFarm <= carenciaDoDia) return;
    // With the farm started at 0 s and no upload since, a call at 600 s returns, one at 601 s
    // starts a scan, and the next scan can start only after 87,001 s (601 + 86,400).
    if (ultimoMapa().quando && agoraMesmo - *ultimoMapa().quando <= umDia) return;
    // Marked before the scan starts and under the same lock as the checks, so two callers cannot
    // both pass. A scan that brings no upload therefore also waits a day for the next try.
    ultimoMapa().quando = agoraMesmo;
  }
  comecarBusca(false);
}

// The order of the tests decides: addresses come before brands, so a gateway that is this computer
// is "computador". Port 554 is looked at only when the brand is empty or unknown, so a printer of
// a known brand with that port open stays "impressora".
std::string tipoNaRede(const Achada& a, const std::string& gateway, const std::string& eu) {
  if (a.ip == eu) return "computador";
  if (a.ip == gateway) return "roteador";
  if (a.marca == "camera") return "camera";
  if (!a.marca.empty() && a.marca != marcaDesconhecida) return "impressora";
  if (std::find(a.portas.begin(), a.portas.end(), 554) != a.portas.end()) return "camera";
  return "outro";
}

Json redeParaATelaCom(const std::string& gateway, const std::string& eu,
                      const std::map<std::string, std::string>& arp) {
  std::vector<Achada> achadas;
  std::vector<std::string> redes;
  Parede::time_point quando{};
  {
    // Copies under the lock and releases it, so the joining below does not hold up a scan that
    // wants to save.
    auto& v = redeVista();
    Trava g(v.m);
    achadas = v.achadas;
    redes = v.redes;
    quando = v.quando;
  }
  const Config c = copiaDaConfig();
  std::map<std::string, std::string> naFarm;
  for (const auto& p : c.impressoras) naFarm[p.ip] = p.nome;
  // Cameras go in after printers, so on a shared address the camera's name wins.
  for (const auto& cam : c.cameras) naFarm[cam.ip] = cam.nome;
  auto nomeNaFarm = [&](const std::string& ip) {
    auto it = naFarm.find(ip);
    return it == naFarm.end() ? std::string() : it->second;
  };

  std::vector<Json> entradas;
  std::set<std::string> vistos;
  for (const auto& a : achadas) {
    vistos.insert(a.ip);
    entradas.push_back({{"ip", a.ip},
                        {"mac", a.mac},
                        {"fabricante", a.fabricante},
                        {"nome", a.nome},
                        {"nome_na_rede", a.nome_na_rede},
                        {"na_farm", nomeNaFarm(a.ip)},
                        {"marca", a.marca},
                        {"marca_nome", a.marca_nome},
                        {"modelo", a.modelo},
                        {"anuncia", a.anuncia},
                        {"cadastrada", a.cadastrada},
                        {"portas", a.portas},
                        {"detalhes", fatos(a.detalhes, a.detalhes.size())},
                        {"tipo", tipoNaRede(a, gateway, eu)}});
  }
  std::vector<std::string> prefixos;
  for (const auto& r : redes) prefixos.push_back(r.substr(0, r.rfind('.') + 1));
  for (const auto& [ip, mac] : arp) {
    if (vistos.count(ip) || terminaCom(ip, ".255")) continue;
    // Without saved networks there is nothing to filter by, and the ARP neighbours stay in.
    if (!prefixos.empty() &&
        std::none_of(prefixos.begin(), prefixos.end(), [&ip = ip](const std::string& p) { return comecaCom(ip, p); }))
      continue;
    vistos.insert(ip);
    // Carries just the address, so that neighbours known only by ARP go through the same
    // classification as scanned devices.
    Achada so;
    so.ip = ip;
    // These entries lack keys that scanned ones have, such as "marca" and "modelo"; `so_arp` tells
    // the two kinds apart.
    entradas.push_back({{"ip", ip},
                        {"mac", mac},
                        {"fabricante", fabricanteDoMAC(mac)},
                        {"nome", ""},
                        {"na_farm", nomeNaFarm(ip)},
                        {"portas", Json::array()},
                        {"tipo", tipoNaRede(so, gateway, eu)},
                        {"so_arp", true}});
  }
  // The ARP table lists neighbours, not this computer, so it is added here unless the scan already
  // saw it.
  if (!eu.empty() && !vistos.count(eu))
    entradas.push_back({{"ip", eu}, {"nome", "Este computador"}, {"tipo", "computador"}, {"portas", Json::array()}});
  // The comparison reads "ip" from both sides, so an entry of any kind added above must carry it.
  std::stable_sort(entradas.begin(), entradas.end(), [](const Json& a, const Json& b) {
    return ipMenor(a["ip"].get<std::string>(), b["ip"].get<std::string>());
  });

  Json r = Json::object();
  r["aparelhos"] = entradas;
  r["gateway"] = gateway;
  r["eu"] = eu;
  r["redes"] = redesOuNulo(redes);
  r["quando"] = quando == Parede::time_point{} ? std::string() : horaRFC3339(quando);
  r["andamento"] = Json(paraJson(verAndamento()));
  return r;
}

Json redeParaATela() { return redeParaATelaCom(gatewayPadrao(), ipDaRede(), tabelaARP()); }

void reiniciarOMapa() {
  {
    auto& v = redeVista();
    Trava g(v.m);
    v.achadas.clear();
    v.redes.clear();
    v.quando = {};
  }
  // The first lock is already released here; the two mutexes are not held together.
  Trava g(ultimoMapa().m);
  ultimoMapa().quando.reset();
}

}  // namespace zarvelo
