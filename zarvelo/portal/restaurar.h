#pragma once
// Rebuilding a configuration that lost its devices: for the first half hour
// after a start, while the configuration holds no device, the list of printers
// and cameras the portal saved for this computer is merged with the best copy
// of the configuration found on this computer.

#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "zarvelo/core/config.h"

namespace zarvelo {

// The answer of GET /farm-api/guardadas.
struct ListaGuardada {
  std::vector<ImpressoraCfg> impressoras;
  std::vector<CameraCfg> cameras;
  std::string em;  // when the portal saved it, as the portal writes it
  std::string erro;
  static constexpr auto camposJson() {
    return std::tuple{campo("impressoras", &ListaGuardada::impressoras), campo("cameras", &ListaGuardada::cameras),
                      campo("em", &ListaGuardada::em), campo("erro", &ListaGuardada::erro)};
  }
};

// The restore task: at most 120 passes of 15 s; ends by itself.
void restaurarConfig(std::stop_token parar = {});
// Merges the portal's list and the best local copy into the live configuration.
void juntarNaConfig(const ListaGuardada& lista, const Config& copia);

}  // namespace zarvelo
