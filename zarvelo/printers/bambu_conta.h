#pragma once
// The Bambu account linked on the portal, on the farm server: the account's
// printers (serial, name, LAN access code) kept in `bambu_nuvem`, the announced
// ones registered by themselves, and the address and access code of the
// registered ones kept up to date.

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/core/config.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/printers/nuvem.h"

namespace zarvelo {

// The portal's records that carry an access code, in the portal's order.
std::vector<BambuDaConta> bambusDaConta(const std::vector<NaNuvem>& lista);

// Whether a registration pass over `ips` (serial → announced address) would
// change `c`. It and aplicarBambusConhecidas follow the same rules, so a pass
// right after another finds nothing to do and writes nothing.
bool bambusPrecisamMudar(const std::map<std::string, std::string>& ips, const Config& c);
// The registration on `c`: every registered Bambu printer of an account serial
// takes the announced address (when there is one) and the account's access
// code; an announced account serial with no printer, and not removed by a user
// (`bambu_fora`), becomes a new printer. Gives the names of the new ones.
std::vector<std::string> aplicarBambusConhecidas(Config& c, const std::map<std::string, std::string>& ips);
// One pass on the live configuration, written only when something differs.
void cadastrarBambusConhecidas();

// One cycle of the account link: the account's list fetched at most once
// every 600 s (a failure is tried again next cycle) on the paired farm server,
// then a registration pass on the farm server.
class ContaBambuNaFarm {
 public:
  void ciclo();

 private:
  std::optional<Monotono::time_point> ultimaBusca_;
};

// The account link's task: a cycle at once, then one 15 s after each ended.
void bambusDaContaNaFarm(std::stop_token parar = {});

}  // namespace zarvelo
