// For the status driver: the brand table (printers/conectores.cpp) brings
// every connector with it, and the Bambu error texts are generated at build
// time. The readers the driver calls reach neither, except the error texts,
// which read here as an empty table; the look-ups end the run if ever called.

#include <cstdlib>
#include <string_view>

#include "zarvelo/printers/bambu_erros.h"
#include "zarvelo/printers/conectores.h"

namespace zarvelo {

int porta(const ImpressoraCfg&) { std::abort(); }
Resultado<HostPorta> hostEPorta(const ImpressoraCfg&) { std::abort(); }
std::string_view errosBambuGz() { return {}; }

}  // namespace zarvelo
