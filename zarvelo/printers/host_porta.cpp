/*
 * Splits a device address into host and port and joins them back, with brackets telling an IPv6
 * literal's colons from the port's; splitting drops the brackets and joining restores them.
 */
#include "zarvelo/printers/host_porta.h"

namespace zarvelo {

namespace {

// 1 to 65535 in decimal digits only; -1 otherwise.
int lerPorta(std::string_view s) {
  // Five digits keep `p` at 99999 at most, so the sum cannot overflow; "00080" reads as 80,
  // "000080" is refused.
  if (s.empty() || s.size() > 5) return -1;
  int p = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    p = p * 10 + (c - '0');
  }
  return p >= 1 && p <= 65535 ? p : -1;
}

}  // namespace

std::string juntarHostPorta(std::string_view host, int porta) {
  std::string h(host);
  // A host already in brackets is not wrapped twice.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  return h + ":" + std::to_string(porta);
}

Resultado<HostPorta> separarHostPorta(std::string_view ip, int portaPadrao) {
  auto ruim = [&] { return falha(Erro(TipoDeErro::formato, "endereço que não entendi: " + std::string(ip))); };
  if (ip.empty()) return ruim();
  if (ip.front() == '[') {
    auto fecha = ip.find(']');
    if (fecha == std::string_view::npos || fecha == 1) return ruim();
    HostPorta r{std::string(ip.substr(1, fecha - 1)), portaPadrao};
    auto resto = ip.substr(fecha + 1);
    if (resto.empty()) return r;
    // "[fe80::1]80" fails for lack of the colon.
    if (resto.front() != ':' || (r.porta = lerPorta(resto.substr(1))) < 0) return ruim();
    return r;
  }
  auto dois = ip.find(':');
  if (dois == std::string_view::npos) return HostPorta{std::string(ip), portaPadrao};
  // More than one ':' without brackets: a bare IPv6 address, no port of its own.
  if (ip.find(':', dois + 1) != std::string_view::npos) return HostPorta{std::string(ip), portaPadrao};
  HostPorta r{std::string(ip.substr(0, dois)), lerPorta(ip.substr(dois + 1))};
  if (r.host.empty() || r.porta < 0) return ruim();
  return r;
}

}  // namespace zarvelo
