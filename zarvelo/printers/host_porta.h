#pragma once
// Host and port of a device address. Until the network layer's socket unit
// carries these two, the printers keep them here.

#include <string>
#include <string_view>

#include "zarvelo/core/erro.h"

namespace zarvelo {

// "host:porta", with an IPv6 literal in brackets ("[fe80::1]:80").
std::string juntarHostPorta(std::string_view host, int porta);

struct HostPorta {
  std::string host;
  int porta = 0;
};
// An address as a device's configuration holds it, which may carry its own
// port: "10.0.0.5", "10.0.0.5:8080", "[fe80::1]:80", "[fe80::1]" or a bare
// "fe80::1". Its own port comes before `portaPadrao`; a port that is not a
// number from 1 to 65535 is an error.
Resultado<HostPorta> separarHostPorta(std::string_view ip, int portaPadrao);

}  // namespace zarvelo
