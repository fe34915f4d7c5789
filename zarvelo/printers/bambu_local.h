#pragma once
// The connector of Bambu Lab printers on the local network (`bambu` in the
// brands table): readings from the merged state of the printer's shared MQTT
// session, pause, resume, stop and the chamber light over that session, and a
// still from the camera port (6000) of the models that serve one.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/valores_do_estado.h"

namespace zarvelo {

// Serial-number prefix to model, searched in order; the first prefix that
// begins the serial wins (exact, case-sensitive).
extern const std::array<std::pair<std::string_view, std::string_view>, 10> modelosDaBambu;
// The model of a serial, or empty.
std::string modeloDaBambu(std::string_view serie);
// Whether the model serves stills on port 6000 (A1, A1 mini, P1P, P1S).
bool temCameraDaBambu(std::string_view serie);

// The printer's stage number (`stg_cur`) to its text.
const std::map<int64_t, std::string_view>& etapasDaBambu();

// A reading from the merged state and the configured serial.
LeituraDaImpressora leituraDaBambu(const EstadoDoAparelho& estado, const std::string& serie);

class bambuLocal final : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Feito Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const override;
  Resultado<LeituraDaImpressora> Ler(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const override;
};

}  // namespace zarvelo
