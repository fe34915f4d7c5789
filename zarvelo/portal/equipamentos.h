#pragma once
// The link between this farm server's printers and cameras and the account's
// equipment on the portal. The portal's names for linked devices are kept in
// the configuration's `nomes`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"

namespace zarvelo {

// GET /farm-api/equipamentos; each object is held as the portal sends it.
struct equipamentosDoPortal {
  std::vector<Json> Equipamentos;
  std::map<std::string, Json> Ligadas;
  std::string Erro;
  static constexpr auto camposJson() {
    return std::tuple{campo("equipamentos", &equipamentosDoPortal::Equipamentos),
                      campo("ligadas", &equipamentosDoPortal::Ligadas), campo("erro", &equipamentosDoPortal::Erro)};
  }
};

// The list with whatever parts were decoded; the error, when any, is the sentence
// for the farm page (the farm API answers it with 502).
struct ListaDeEquipamentos {
  equipamentosDoPortal lista;
  std::optional<Erro> erro;
};
ListaDeEquipamentos listarEquipamentosDoPortal();

// Links printer or camera `chave` to equipment `equipamento` (0: removes the
// link) for `quem`; the portal's sentence, or the error for the farm page (400).
Resultado<std::string> ligarEquipamentoNoPortal(const std::string& chave, int64_t equipamento, const std::string& quem);

}  // namespace zarvelo
