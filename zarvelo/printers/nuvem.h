#pragma once
// The Bambu printers of the accounts linked on the portal, as the portal lists them.

#include <string>
#include <tuple>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

struct NaNuvem {
  std::string serie;
  std::string codigo;  // LAN access code; may be empty
  std::string nome;
  std::string nome_na_bambu;
  std::string modelo;
  bool online = false;
  std::string conta;
  bool equipamento = false;  // the portal has it linked to an equipment
  std::string ip;
  static constexpr auto camposJson() {
    return std::tuple{campo("serie", &NaNuvem::serie),   campo("codigo", &NaNuvem::codigo),
                      campo("nome", &NaNuvem::nome),     campo("nome_na_bambu", &NaNuvem::nome_na_bambu),
                      campo("modelo", &NaNuvem::modelo), campo("online", &NaNuvem::online),
                      campo("conta", &NaNuvem::conta),   campo("equipamento", &NaNuvem::equipamento),
                      campo("ip", &NaNuvem::ip)};
  }
  bool operator==(const NaNuvem&) const = default;
};

// The portal's answer to GET /farm-api/nuvem.
struct RespostaDaNuvem {
  std::vector<NaNuvem> bambu;
  static constexpr auto camposJson() { return std::tuple{campo("bambu", &RespostaDaNuvem::bambu)}; }
};

// GET /farm-api/nuvem: the `bambu` list. The transport's error, or, for any
// status but 200, an error that carries the status. No retry, no log.
Resultado<std::vector<NaNuvem>> impressorasNaNuvem();

}  // namespace zarvelo
