#pragma once
// The temperature watch: every accepted reading of a printer passes through
// `vigiar`, after its status change is in the store.

#include <cstdint>
#include <optional>
#include <string>

#include "zarvelo/core/relogio.h"
#include "zarvelo/printers/conectores.h"

namespace zarvelo {

// `anterior` is empty at the printer's first reading. `impressaoFechada` is the
// print record that this very reading ended, the one its end-of-print photo
// belongs to.
void vigiar(const std::string& chave, Parede::time_point quando, const std::string& anterior,
            const LeituraDaImpressora& leitura, std::optional<int64_t> impressaoFechada);

}  // namespace zarvelo
