#pragma once
// The two logs: `diz` keeps the last 60 lines in memory for the local screen
// (a line said again right after itself is folded into it, with its count);
// `anotarErro` appends to erros.log in the data folder, which is uploaded.

#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/versao.h"  // versao, which every log line carries

namespace zarvelo {

void diz(std::string_view texto);
std::vector<std::string> linhasDoDiario();  // oldest first
void limparDiario();                        // for tests

std::string arquivoDeErros();
void anotarErro(std::string_view texto);

}  // namespace zarvelo
