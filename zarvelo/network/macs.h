#pragma once
// The farm screen's list of the network cards the ARP table shows, and the
// manual tie of a printer, a camera or a cloud printer to one of them, so that
// the MAC following can find the device again when its address changes.
// macsNaRede and associarMAC (rede.h) are this unit's.

#include <string>

#include "zarvelo/core/campos.h"
#include "zarvelo/network/seguir_mac.h"

namespace zarvelo {

// The neighbours of this ARP view with the names of the entries of `config`
// (and of the portal's cloud printers) that hold each MAC, sorted by address;
// null when the view is empty.
Json vizinhosDaVista(const VistaARP& arp, const Config& config);

}  // namespace zarvelo
