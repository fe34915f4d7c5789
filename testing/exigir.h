#pragma once
// Set-up that a measurement cannot go on without: a failure says what failed
// and ends the program, so no figure is printed from a half-made scene.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "zarvelo/core/erro.h"

namespace zarvelo::teste {

inline void exigir(const Feito& r, const std::string& oque) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", oque.c_str(), r.error().texto.c_str());
  std::exit(1);
}

}  // namespace zarvelo::teste
