#include "zarvelo/printers/flashforge.h"

#include <cctype>
#include <map>
#include <mutex>

namespace zarvelo {

namespace {

std::mutex mDaConsulta;
ConsultaM115& consultaM115() {
  static ConsultaM115 c;
  return c;
}

std::mutex mDosModelos;
std::map<std::string, std::string>& modelosDaFlashforge() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

void usarM115DaFlashforge(ConsultaM115 consulta) {
  std::lock_guard g(mDaConsulta);
  consultaM115() = std::move(consulta);
}

std::string codigoDaFlashforge(std::string_view senha) {
  std::string c;
  for (char ch : senha) {
    auto u = static_cast<unsigned char>(ch);
    if (std::isspace(u)) continue;
    c += static_cast<char>(std::tolower(u));
  }
  return c;
}

std::string modeloDaFlashforge(const std::string& ip) {
  {
    std::lock_guard g(mDosModelos);
    auto it = modelosDaFlashforge().find(ip);
    if (it != modelosDaFlashforge().end()) return it->second;
  }
  ConsultaM115 c;
  {
    std::lock_guard g(mDaConsulta);
    c = consultaM115();
  }
  // Asked without the cache's lock: the question goes over the network.
  std::string modelo = c ? c(ip).modelo : std::string();
  std::lock_guard g(mDosModelos);
  modelosDaFlashforge()[ip] = modelo;
  return modelo;
}

}  // namespace zarvelo
