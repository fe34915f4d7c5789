#pragma once
// A farm-screen account as the portal issues it, for tests and benchmarks.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/store/banco.h"

namespace zarvelo::teste {

// PBKDF2-HMAC-SHA-256 of `senha` over a fixed salt, with `voltas` rounds.
AcessoLocal contaLocal(std::string usuario, std::string_view senha, int64_t voltas = 10000, std::string nome = "Ana",
                       bool podeConfigurar = true);

}  // namespace zarvelo::teste
