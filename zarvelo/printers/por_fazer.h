#pragma once
// The brands whose connectors this build does not have yet. Each answers every
// operation with the program's plain "not on this computer yet" sentence, so
// a printer of such a brand reads as off with that reason, and a command or an
// image asked of it fails with it: nothing of theirs passes for done.

#include "zarvelo/printers/conectores.h"

namespace zarvelo {

class ConectorPorFazer : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo&, ImpressoraCfg) const override;
  Feito Comandar(const Prazo&, ImpressoraCfg, const std::string&) const override;
  Resultado<LeituraDaImpressora> Ler(const Prazo&, ImpressoraCfg) const override;
  Resultado<ImagemTirada> Peca(const Prazo&, ImpressoraCfg) const override;
};

class flashforge final : public ConectorPorFazer {};

}  // namespace zarvelo
