/*
 * Makes one GET with no body through the portal client and moves the parsed list out; a transport
 * failure returns before the status is looked at.
 */
#include "zarvelo/printers/nuvem.h"

#include <fmt/format.h>

#include "zarvelo/core/portal.h"

namespace zarvelo {

Resultado<std::vector<NaNuvem>> impressorasNaNuvem() {
  RespostaDaNuvem r;
  auto st = chamar(clienteDoPortal(), "GET", "/farm-api/nuvem", std::nullopt, &r);
  if (!st) return falha(std::move(st.error()));
  if (*st != 200) return falha(Erro::deStatus(*st, fmt::format("o servidor respondeu {}", *st)));
  return std::move(r.bambu);
}

}  // namespace zarvelo
