#pragma once
// Printers driven by an OctoPrint server, through its REST API with the API
// key from the printer's `senha`.

#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {

class octoprint final : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Feito Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const override;
  Resultado<LeituraDaImpressora> Ler(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const override;

  // X-Api-Key with the printer's `senha`, on every request, also when it is empty.
  static CabecalhosHttp cab(const ImpressoraCfg& impressora);
};

}  // namespace zarvelo
