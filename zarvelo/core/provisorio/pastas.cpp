// Stand-in until the data folders' move lands.
#include "zarvelo/core/pastas.h"
namespace zarvelo {
void prepararPastaComum() {}
}  // namespace zarvelo
