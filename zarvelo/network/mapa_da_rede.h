#pragma once
// The network map: the devices of the last fresh scan, kept for the farm
// screen (joined there with the neighbours only the ARP table knows and with
// this computer) and uploaded to the portal by the paired farm server; and the
// daily scan that keeps the portal's map from growing old.
//
// mapaDaRedeDoDia and redeParaATela are declared in rede.h.

#include <map>
#include <string>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/network/achada.h"

namespace zarvelo {

// Saves copies of a fresh scan's devices, networks and time for the map.
void guardarRedeVista(const std::vector<Achada>& achadas, const std::vector<std::string>& redes,
                      Parede::time_point quando);
// POST /farm-api/rede when this computer is the paired farm server.
void enviarRedeAoPortal(const std::vector<Achada>& achadas, const std::vector<std::string>& redes);
// "computador", "roteador", "camera", "impressora" or "outro".
std::string tipoNaRede(const Achada& a, const std::string& gateway, const std::string& eu);

// The map answer from given sources of the gateway, this computer's address
// and the ARP table; redeParaATela uses the system's.
Json redeParaATelaCom(const std::string& gateway, const std::string& eu, const std::map<std::string, std::string>& arp);

// For tests: no saved view and no map sent.
void reiniciarOMapa();

}  // namespace zarvelo
