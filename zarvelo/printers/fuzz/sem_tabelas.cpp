// For the status driver: the brand table (printers/conectores.cpp) brings
// every connector with it, the Bambu error texts are generated at build time,
// and the Bambu key pins live in the configuration's folder. The readers the
// driver calls reach none of them, except the error texts, which read here as
// an empty table; the look-ups end the run if ever called.

#include <cstdlib>
#include <string_view>

#include "zarvelo/printers/bambu_erros.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/pinos_da_bambu.h"

namespace zarvelo {

int porta(const ImpressoraCfg&) { std::abort(); }
Resultado<HostPorta> hostEPorta(const ImpressoraCfg&) { std::abort(); }
std::string_view errosBambuGz() { return {}; }
bool chaveDaBambuConfere(const std::string&, const std::string&, const std::string&) { std::abort(); }

}  // namespace zarvelo
