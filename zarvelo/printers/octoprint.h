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
  std::unique_ptr<PassosDeLeitura> LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const override;

  // X-Api-Key with the printer's `senha`, on every request, also when it is empty.
  static CabecalhosHttp cab(const ImpressoraCfg& impressora);
};

// The answers of /api/job and /api/printer as a reading: the job gives the
// file, progress, times and signal; the temperatures are filled in after it.
// A text that is not JSON is an error, as is a field of the wrong type (the
// rest still read).
Resultado<LeituraDaImpressora> lerJobDoOctoPrint(std::string_view texto);
Feito lerTemperaturasDoOctoPrint(std::string_view texto, LeituraDaImpressora& l);

}  // namespace zarvelo
