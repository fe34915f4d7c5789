#pragma once
// The forms of the answers the pages read, from zarvelo/web/formas.json (the
// page tests check the pages' reads against the same file). An answer may
// carry no key its form lacks and must carry every key the form does not mark
// optional ("?"); "*" stands for any key of a map; any value may be null.

#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"

namespace zarvelo::teste {

// What in `valor` departs from the form named `forma`: an action ("estado",
// "tela/estado"), optionally followed by keys into it ("tela/estado.escuta").
// Empty when it fits.
std::vector<std::string> foraDaForma(const Json& valor, std::string_view forma);

}  // namespace zarvelo::teste
