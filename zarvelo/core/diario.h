#pragma once
// The two logs: `diz` keeps the last 60 lines in memory for the local screen
// (a line said again right after itself is folded into it, with its count);
// `anotarErro` appends to erros.log in the data folder, which is uploaded,
// folding repeated lines and holding a burst to a rate.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/versao.h"  // versao, which every log line carries

namespace zarvelo {

void diz(std::string_view texto);
std::vector<std::string> linhasDoDiario();  // oldest first
void limparDiario();                        // for tests

std::string arquivoDeErros();
// Lines of one shape (the same text, its numbers aside) in a row are written
// up to `seguidasNoRegistro` times; after that one is counted, not written,
// until `dobraDoRegistro` has passed since the last one written. Past
// `linhasPorMinutoNoRegistro` lines a minute the rest are counted too. Both
// counts are said in a line of their own before the next line written. The
// counts are this process's, and start again when the data folder changes.
inline constexpr int seguidasNoRegistro = 3;
inline constexpr std::chrono::seconds dobraDoRegistro{60};
inline constexpr int linhasPorMinutoNoRegistro = 60;
void anotarErro(std::string_view texto);
// For tests: the fold and the minute's count start again.
void esquecerRegistroDeErros();

}  // namespace zarvelo
