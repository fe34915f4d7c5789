#pragma once
// The Bambu printers' error texts by code (8 upper-case hexadecimal digits),
// carried inside the executable as one gzip member named "erros-bambu.json"
// holding a JSON object of code to text. It is inflated and decoded on the
// first lookup, once for the life of the process, safely from any number of
// threads; a table that cannot be read stays empty and is not tried again.

#include <map>
#include <string>
#include <string_view>

namespace zarvelo {

// The table as the build embedded it: the gzip member's bytes.
std::string_view errosBambuGz();

// The decoded table.
const std::map<std::string, std::string, std::less<>>& errosDaBambu();

// The text of a code, or empty when the table does not know it.
std::string textoDoErroDaBambu(std::string_view codigo);

// For tests: a gzip member's JSON object of code to text; empty when it cannot be read.
std::map<std::string, std::string, std::less<>> lerErrosDaBambu(std::string_view gz);

}  // namespace zarvelo
