#pragma once
// Stand-in until the process helpers land.
#include <string_view>
namespace zarvelo {
void abrirNavegador(std::string_view endereco);
}
