#include "zarvelo/printers/bambu.h"

#include <mutex>

#include "zarvelo/core/soquete.h"

namespace zarvelo {

namespace {

struct Enderecos {
  std::mutex m;
  std::map<std::string, std::string> porSerie;
};

Enderecos& enderecos() {
  static Enderecos e;
  return e;
}

}  // namespace

void anotarIPDaBambu(std::string_view serie, std::string_view ip) {
  // A bare address only: "[::1]" or "10.0.0.5:8883" is not one.
  if (serie.empty() || ip.empty() || ip.front() == '[' || !ehIpLiteral(ip)) return;
  auto& e = enderecos();
  std::lock_guard g(e.m);
  e.porSerie[std::string(serie)] = std::string(ip);
}

std::map<std::string, std::string> ipsDasBambus() {
  auto& e = enderecos();
  std::lock_guard g(e.m);
  return e.porSerie;
}

void esquecerIPsDasBambus() {
  auto& e = enderecos();
  std::lock_guard g(e.m);
  e.porSerie.clear();
}

}  // namespace zarvelo
