#pragma once
// How a record declares its JSON fields, and the names of the JSON types,
// without the JSON layer itself: a header that only declares records or
// functions taking or giving a Json includes this, and the code that reads or
// writes JSON includes zarvelo/core/json.h. nlohmann's whole header costs more
// to compile than most of the files that would otherwise get it.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <tuple>

namespace zarvelo {

using Json = nlohmann::json;
using JsonOrdenado = nlohmann::ordered_json;

// A JSON value kept as the text it came in, for a field that is relayed and
// never read: an object or a list read from a text keeps its bytes (key order,
// blanks, escapes); a bare value, or one read from a tree, is written anew.
// null (or no value) is the empty text.
struct JsonCru {
  std::string texto;
  bool operator==(const JsonCru&) const = default;
};

template <class C, class M>
struct Campo {
  std::string_view nome;
  M C::*membro;
  bool omitirVazio;
};

template <class C, class M>
constexpr Campo<C, M> campo(std::string_view nome, M C::*m) {
  return {nome, m, false};
}
// A field left out of the written form when it is empty (zero, false, "", [] or null).
template <class C, class M>
constexpr Campo<C, M> campoOmitido(std::string_view nome, M C::*m) {
  return {nome, m, true};
}

template <class T>
concept Registro = requires {
  T::camposJson();
};

}  // namespace zarvelo
