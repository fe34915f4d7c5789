#pragma once
// Reading the objects printers push (the Bambu report, the Creality state):
// free-form maps of text keys, matched exactly, read through a list of keys
// tried in order. Numbers arrive as JSON numbers or as texts; anything else,
// or a text that is not a decimal number, passes to the next key.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarvelo/core/campos.h"

namespace zarvelo {

// A device's merged state: key to its latest value. Values are shared between
// copies and never changed in place, so a copy costs one pointer per key.
using EstadoDoAparelho = std::map<std::string, std::shared_ptr<const Json>, std::less<>>;

EstadoDoAparelho estadoDe(const Json& objeto);  // each member of a JSON object
Json jsonDoEstado(const EstadoDoAparelho& estado);

using Chaves = std::initializer_list<std::string_view>;

// The first key whose value is a JSON number, or a text that reads whole as a
// decimal number once trimmed; 0 when none does. NaN and infinities read as 0.
double numCreality(const EstadoDoAparelho& estado, Chaves chaves);
double numCreality(const Json& objeto, Chaves chaves);
// The first key whose value is a non-empty trimmed text (given trimmed) or a
// number (its shortest decimal form, without exponent); empty when none does.
std::string txtCreality(const EstadoDoAparelho& estado, Chaves chaves);
std::string txtCreality(const Json& objeto, Chaves chaves);

// One value by the same rules; none when it passes to the next key.
std::optional<double> numeroDoValor(const Json& v);
std::optional<std::string> textoDoValor(const Json& v);

// Every text inside `v`, at any depth, cut on a character's end within `maximo`
// bytes (with its control characters dropped, as every text from outside).
// Walks the tree without recursion.
void cortarTextos(Json& v, size_t maximo);

// Cut toward zero and held inside int64, so no cast overflows; NaN gives 0.
int64_t inteiroCortado(double v);

}  // namespace zarvelo
