#pragma once
// The scan engine: which networks this computer sweeps, the TCP connect sweep
// of every host of them on a fixed list of ports, the reading of each host that
// answered (fingerprints and details), the printers of the discovery broadcast,
// naming and sorting; and the one progress record the screens poll.

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/network/achada.h"
#include "zarvelo/network/rede.h"  // Andamento
#include "zarvelo/network/sistema_de_rede.h"

namespace zarvelo {

// --- progress --------------------------------------------------------------------

// Moves the progress record into a stage: its work done of its total, the
// devices known (-1 leaves them as they are) and the stage's band of the
// percentage, which never falls during one scan.
void avancar(std::string_view etapa, int feitos, int total, int aparelhos, double de, double ate);
// A copy of the record, with the whole seconds since the last scan began.
Andamento verAndamento();
// For the scan task: sets a new scan going unless one runs (false then).
bool comecarAndamento();
// For the scan task: the scan ended with this result.
void fecharAndamento(Json resultado);
// For tests: the record as before the first scan.
void reiniciarAndamento();

// --- networks and order ---------------------------------------------------------

// The networks to sweep, at most four /24 texts ("192.168.0.0"), this
// computer's own first.
std::vector<std::string> redesLocais();
// The same from a given interface list and own address.
std::vector<std::string> redesDasInterfaces(const std::vector<InterfaceDeRede>& interfaces, const std::string& eu);
// A strict order of address texts: IPv4 addresses first, by value; any other
// text after them, in byte order.
bool ipMenor(std::string_view a, std::string_view b);

// --- the sweep ------------------------------------------------------------------

extern const std::array<int, 28> portasDaBusca;

struct Alvo {
  std::string ip;
  int porta = 0;
  bool operator==(const Alvo&) const = default;
};

// The sweep's targets one at a time, in order: each network, its hosts 1 to
// 254 (this computer's address left out), each port of the list. No list of
// all targets is ever built.
class AlvosDaBusca {
 public:
  AlvosDaBusca(std::vector<std::string> redes, std::string eu, std::vector<int> portas);
  std::optional<Alvo> proximo();
  int total() const { return total_; }

 private:
  std::vector<std::string> prefixos_;  // "10.0.0."
  std::string eu_;
  std::vector<int> portas_;
  size_t rede_ = 0;
  int host_ = 1;
  size_t porta_ = 0;
  int total_ = 0;
};

struct Varredura {
  std::vector<Achada> achadas;
  std::vector<std::string> redes;
};

// One whole scan of `redes` (this computer at `eu` is never probed) within
// `prazo`; the devices in their final order. Never fails.
Varredura procurarNaRede(const Prazo& prazo, const std::vector<std::string>& redes, const std::string& eu);

}  // namespace zarvelo
