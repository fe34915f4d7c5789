// For the 8899 driver: the brand table (printers/conectores.cpp) brings every
// connector with it, while the driver reaches none. The Flashforge connector
// still links to these two look-ups of the table; here they end the run if a
// driver ever calls them.

#include <cstdlib>

#include "zarvelo/printers/conectores.h"

namespace zarvelo {

int porta(const ImpressoraCfg&) { std::abort(); }
Resultado<HostPorta> hostEPorta(const ImpressoraCfg&) { std::abort(); }

}  // namespace zarvelo
