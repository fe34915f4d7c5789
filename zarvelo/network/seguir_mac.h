#pragma once
// Following printers and cameras by their network card: once a minute the ARP
// table tells where each registered MAC shows now; an entry whose MAC shows at
// exactly one other address of our networks moves there, an entry without a
// MAC that answers learns the one at its address, and Bambu entries that
// another printer took over are split back. A device that seems lost first
// wakes the ARP table with a sweep of the local networks.

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/config.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

// IPv4 address → MAC, as tabelaARP gives it.
using VistaARP = std::map<std::string, std::string>;

// Where the following reads the network. By default tabelaARP, redesLocais,
// ipDaRede and one UDP byte to port 9; tests hand their own (only ever
// loopback or the test bed's networks).
struct FontesDoMAC {
  std::function<VistaARP()> arp;
  std::function<std::vector<std::string>()> redes;
  std::function<std::string()> eu;
  std::function<void(const std::string& ip)> bater;
};
// Empty members take the defaults back.
void usarFontesDoMACParaTeste(FontesDoMAC f);
VistaARP lerVistaARP();
std::vector<std::string> redesDoMAC();

// "3c52.a107.9eb4" → "3C:52:A1:07:9E:B4"; empty when the text is no MAC.
std::string normalizarMAC(std::string_view texto);
// A group address (the low bit of the first octet): never a device's own card.
bool macDeGrupo(std::string_view mac);
// Whether `ip` lies in one of `redes` (each a /24 ending in ".0").
bool naRede(const std::string& ip, const std::vector<std::string>& redes);

// The addresses the wake-up sweep aims at: hosts 1 to 254 of each ".0"
// network, this computer's address left out.
std::vector<std::string> alvosDoDespertar(const std::vector<std::string>& redes, const std::string& eu);
// One UDP byte to port 9 of every target (64 at a time) so that the kernel
// resolves them, then 3 s for the answers to reach the table.
void acordarARP();

// Whether some printer or camera with a MAC seems to have left its address.
bool algumPerdido(const VistaARP& arp, const Config& config);
// Moves and learns from this ARP view.
void acertarPeloMAC(const VistaARP& arp);
// Splits Bambu account entries that another printer's data overwrote.
void consertarBambuSobrescrita();

// One cycle of the loop (after its minute's sleep); `ultimoDespertar` is the
// loop's only state from one cycle to the next.
void cicloDoMAC(std::optional<Monotono::time_point>& ultimoDespertar);
// The loop: a cycle every 60 s, the first 60 s after start.
void seguirPeloMAC(std::stop_token st);

}  // namespace zarvelo
