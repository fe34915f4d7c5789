#include "zarvelo/printers/bambu.h"

#include <list>
#include <mutex>

#include "zarvelo/core/soquete.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

struct Enderecos {
  Mutex m;
  std::map<std::string, std::pair<std::string, std::list<std::string>::iterator>> porSerie GUARDED_BY(m);
  std::list<std::string> ordem GUARDED_BY(m);  // serials, the one heard longest ago first
};

Enderecos& enderecos() {
  static Enderecos e;
  return e;
}

}  // namespace

void anotarIPDaBambu(std::string_view serie, std::string_view ip) {
  // A bare address only: "[::1]" or "10.0.0.5:8883" is not one.
  if (serie.empty() || ip.empty() || ip.front() == '[' || !ehIpLiteral(ip)) return;
  // Anyone on the network can announce: no serial is that long, and a flood of
  // new ones pushes out the oldest instead of growing the map.
  if (serie.size() > serieMaximaDaBambu) return;
  auto& e = enderecos();
  Trava g(e.m);
  auto [it, nova] = e.porSerie.try_emplace(std::string(serie));
  if (!nova) e.ordem.erase(it->second.second);
  it->second.first = std::string(ip);
  it->second.second = e.ordem.insert(e.ordem.end(), it->first);
  while (e.porSerie.size() > bambusNoMaximo) {
    e.porSerie.erase(e.ordem.front());
    e.ordem.pop_front();
  }
}

std::map<std::string, std::string> ipsDasBambus() {
  auto& e = enderecos();
  Trava g(e.m);
  std::map<std::string, std::string> r;
  for (const auto& [serie, v] : e.porSerie) r.emplace(serie, v.first);
  return r;
}

void esquecerIPsDasBambus() {
  auto& e = enderecos();
  Trava g(e.m);
  e.porSerie.clear();
  e.ordem.clear();
}

}  // namespace zarvelo
