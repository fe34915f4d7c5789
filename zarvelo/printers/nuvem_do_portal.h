#pragma once
// The printers that the portal reads through their makers' clouds, as the last
// farm sync answered with status 200 listed them. The farm sync is its only
// writer; the farm screens and the network's MAC list read whole copies.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/printers/conectores.h"

namespace zarvelo {

struct DaNuvem {
  std::string chave;
  std::string nome;
  std::string codigo;
  std::string marca;
  std::string localizacao;
  LeituraDaImpressora leitura;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &DaNuvem::chave),
                      campo("nome", &DaNuvem::nome),
                      campo("codigo", &DaNuvem::codigo),
                      campo("marca", &DaNuvem::marca),
                      campo("localizacao", &DaNuvem::localizacao),
                      campo("leitura", &DaNuvem::leitura)};
  }
};

// A copy of the list, taken under its lock. Empty at start.
std::vector<DaNuvem> nuvemDoPortal();
// Replaces the whole list under its lock (an empty list empties it).
void guardarNuvemDoPortal(std::vector<DaNuvem> lista);
// A number that changes whenever the list is replaced.
uint64_t geracaoDaNuvemDoPortal();

}  // namespace zarvelo
