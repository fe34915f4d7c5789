#pragma once
// What the start-up decides with: the role of this process and whether a
// working instance already answers on the local port.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

inline constexpr const char* enderecoLocal = "127.0.0.1:47820";
int portaDaTela();  // 47820; ZARVELO_PORTA_TELA may move it for tests

bool ehFilho();                               // ZARVELO_FILHO is exactly "1"
bool vivo();                                  // GET /vivo within 2 s begins with "zarvelo"
std::string enderecoDaTela(const Config& c);  // "http://127.0.0.1:47820/" + segredo + "/"

// One GET of `caminho` on the local screen within `limite`, any status; at most
// `maximo` bytes of the body. What the liveness checks of both roles use.
Resultado<std::string> pedirATela(std::string_view caminho, std::chrono::milliseconds limite, std::size_t maximo);

}  // namespace zarvelo
