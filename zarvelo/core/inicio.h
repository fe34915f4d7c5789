#pragma once
// What the start-up decides with: the role of this process and whether a
// working instance already answers on the local port.

#include <string>

#include "zarvelo/core/config.h"

namespace zarvelo {

inline constexpr const char* enderecoLocal = "127.0.0.1:47820";
int portaDaTela();  // 47820; ZARVELO_PORTA_TELA may move it for tests

bool ehFilho();  // ZARVELO_FILHO is exactly "1"
bool vivo();     // GET /vivo within 2 s begins with "zarvelo"
std::string enderecoDaTela(const Config& c);  // "http://127.0.0.1:47820/" + segredo + "/"

}  // namespace zarvelo
