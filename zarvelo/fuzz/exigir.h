#pragma once
// What a fuzz driver checks beyond the sanitizers: a broken rule names itself
// and ends the run, so libFuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>

#define EXIGIR(condicao)                                                                   \
  do {                                                                                     \
    if (!(condicao)) {                                                                     \
      std::fprintf(stderr, "regra quebrada: %s (%s:%d)\n", #condicao, __FILE__, __LINE__); \
      std::abort();                                                                        \
    }                                                                                      \
  } while (0)
