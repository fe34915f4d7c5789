/*
 * Answers each operation with the same failure and ignores its arguments, so nothing is sent to a
 * printer of such a brand.
 */
#include "zarvelo/printers/por_fazer.h"

#include "zarvelo/core/comandos_do_portal.h"  // aindaNaoFunciona

namespace zarvelo {

namespace {
// Built anew on each call, with the shared sentence copied into a string.
Erro porFazer() { return Erro(std::string(aindaNaoFunciona)); }
}  // namespace

Resultado<ImagemTirada> ConectorPorFazer::Camera(const Prazo&, ImpressoraCfg) const { return falha(porFazer()); }
Feito ConectorPorFazer::Comandar(const Prazo&, ImpressoraCfg, const std::string&) const { return falha(porFazer()); }
Resultado<LeituraDaImpressora> ConectorPorFazer::Ler(const Prazo&, ImpressoraCfg) const { return falha(porFazer()); }
Resultado<ImagemTirada> ConectorPorFazer::Peca(const Prazo&, ImpressoraCfg) const { return falha(porFazer()); }

}  // namespace zarvelo
