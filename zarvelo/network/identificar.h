#pragma once
// Identification of the devices a scan found: what the network itself says
// about each one. Its MAC from the ARP table, the vendor of its network card,
// its names (mDNS, the router's reverse DNS, NetBIOS), what it announces over
// SSDP and UPnP and the services it announces over mDNS become fields and
// labelled facts of its record; a device no fingerprint placed gets a brand
// guessed from those words.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zarvelo/core/prazo.h"
#include "zarvelo/network/achada.h"
#include "zarvelo/network/sistema_de_rede.h"  // tabelaARP

namespace zarvelo {

// Completes every record of the list in place, in its order. Runs the
// discovery on the network probe pool; takes at most about 7 s, and no
// question is asked once `prazo` is over.
void identificar(const Prazo& prazo, std::vector<Achada>& achadas);

// The vendor's short name for a MAC (":" or "-" separators or none, either
// case), or empty when the text is too short or the prefix is unknown.
std::string fabricanteDoMAC(std::string_view mac);
// The table from the gzip of a fabricantes.tsv; empty when it cannot be unpacked.
std::unordered_map<std::string, std::string> lerFabricantes(std::string_view gz);

// IPv4 address → mDNS name, from reverse PTR questions (2 s, never past `prazo`).
std::map<std::string, std::string> nomesPorMDNS(const std::vector<std::string>& ips, const Prazo& prazo = {});
// The IPv4 address a reverse name stands for ("10.0.168.192.in-addr.arpa."
// gives 192.168.0.10), or empty.
std::string ipDoArpa(std::string_view nome);
// "d.c.b.a.in-addr.arpa." for a.b.c.d; empty when the text is no IPv4 address.
std::string nomeArpa(std::string_view ip);

struct AnunciosSSDP {
  std::map<std::string, std::string> servidor;  // address → SERVER
  std::map<std::string, std::string> local;     // address → LOCATION
};
// Who answers an SSDP search within 2.5 s (and `prazo`), and what.
AnunciosSSDP anunciosSSDP(const Prazo& prazo = {});
// The search datagram, and the reading of one answer into the maps (the
// first non-empty value of each header per sender counts).
std::string buscaSSDP();
void lerRespostaSSDP(std::string_view datagrama, const std::string& de, AnunciosSSDP& a);

// Whether a LOCATION may be fetched: http or https on an IP literal equal to
// the address that announced it.
bool localDeConfianca(std::string_view url, std::string_view remetente);

// The router's name for an address: a PTR question to the system's name
// servers (or to `servidores` when given), within `prazo`. Empty when none
// answers with a name.
std::string nomeNoRoteador(const Prazo& prazo, const std::string& ip, const std::vector<std::string>& servidores = {});

// What one identification run learned, each map keyed by the device's address.
struct Descoberta {
  std::map<std::string, std::string> arp, mdns, roteador, netbios, servidor, local, upnp;
  std::map<std::string, std::vector<std::string>> servicos;
};
// Step by step: MAC, vendor, names, announcement, the facts in their fixed
// order before the probes' own, and the brand guess.
void completarAchada(Achada& a, const Descoberta& d);
// The brand the words suggest ("Creality", ...), or empty.
std::string marcaSugerida(std::string_view textoEmMinusculas);

}  // namespace zarvelo
