#pragma once
// The record layer: every JSON the program reads or writes goes through here.
//
// A record declares its fields, in the order they are written:
//
//   struct Modo {
//     int baud = 0; ...
//     static constexpr auto camposJson() {
//       return std::tuple{campo("baud", &Modo::baud), ...};
//     }
//   };
//
// Records read from and written to text need only zarvelo/core/formas.h; this
// header adds the trees (Json), parsing and writing them, and records read
// from or written into a tree, by the same rules.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace json_detalhe {

inline const Json* acharChave(const Json& obj, std::string_view nome) {
  auto it = obj.find(std::string(nome));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (iguaisSemCaixa(i.key(), nome)) return &*i;
  return nullptr;
}

Feito lerDeJson(const Json& j, void* v, const Forma& forma, const LimitesDoJson& limites);
void paraJson(const void* v, const Forma& forma, Json& saida);
void paraJson(const void* v, const Forma& forma, JsonOrdenado& saida);

}  // namespace json_detalhe

// What the entries read from a text of `bytes` bytes may cost under `limites`.
size_t entradasParaTexto(size_t bytes, const LimitesDoJson& limites);

// Checks a text's shape against the limits in one pass over its bytes, before
// any tree exists; a text past them is refused as one that is not JSON.
Feito formaDoJson(std::string_view texto, const LimitesDoJson& limites = {});

// The one way a JSON text is parsed: the shape first, then invalid UTF-8
// replaced by U+FFFD, as devices send it. A failure names the byte where the
// text stopped parsing, never the text.
Resultado<Json> analisarJson(std::string_view texto, const LimitesDoJson& limites = {});
Erro erroDeAnalise(size_t byte);

// Writes a JSON value: `recuo` blanks per level (-1: one line), "<", ">" and
// "&" as \u003c, \u003e and \u0026, invalid UTF-8 replaced.
std::string escreverJson(const JsonOrdenado& j, int recuo = -1);
std::string escreverJson(const Json& j, int recuo = -1);

// Reads a JSON value into a record (or any supported type). The record is filled
// as far as it goes; the error, when any, is the first field of the wrong type
// in the record's order (from a text, lerDeTexto reports the first in the text).
template <class T>
Feito lerDeJson(const Json& j, T& v, const LimitesDoJson& limites = {}) {
  return json_detalhe::lerDeJson(j, &v, json_detalhe::formaDe<T>, limites);
}

// `J` = Json for a tree whose keys sort in byte order, as a Json built by hand does.
template <class J = JsonOrdenado, class T>
J paraJson(const T& v) {
  J r;
  json_detalhe::paraJson(&v, json_detalhe::formaDe<T>, r);
  return r;
}

}  // namespace zarvelo
