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
// Reading matches keys without regard to case (an exact match first), takes
// null as empty, leaves a field of the wrong type at its zero value and goes
// on with the other keys, reporting the first such error. Writing follows the
// declared order, sorts map keys, escapes "<", ">" and "&" and replaces
// invalid UTF-8. Nothing here throws.

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

using Json = nlohmann::json;
using JsonOrdenado = nlohmann::ordered_json;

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

namespace json_detalhe {

template <class T>
struct ehVetor : std::false_type {};
template <class T, class A>
struct ehVetor<std::vector<T, A>> : std::true_type {};
template <class T>
struct ehMapa : std::false_type {};
template <class T, class C, class A>
struct ehMapa<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct ehOpcional : std::false_type {};
template <class T>
struct ehOpcional<std::optional<T>> : std::true_type {};

struct Leitura {
  std::string primeiro;
  void anotar(std::string_view caminho, std::string_view esperado, const Json& veio) {
    if (!primeiro.empty()) return;
    primeiro = "o campo ";
    primeiro += caminho.empty() ? std::string_view("raiz") : caminho;
    primeiro += " devia ser ";
    primeiro += esperado;
    primeiro += " e veio ";
    primeiro += veio.type_name();
  }
};

inline const Json* acharChave(const Json& obj, std::string_view nome) {
  auto it = obj.find(std::string(nome));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (iguaisSemCaixa(i.key(), nome)) return &*i;
  return nullptr;
}

inline std::string sub(std::string_view caminho, std::string_view nome) {
  if (caminho.empty()) return std::string(nome);
  std::string r(caminho);
  r += '.';
  r += nome;
  return r;
}

template <class T>
void ler(const Json& j, T& v, Leitura& l, std::string_view caminho);

template <class T>
void ler(const Json& j, T& v, Leitura& l, std::string_view caminho) {
  if (j.is_null()) return;  // null counts as empty: the field keeps its zero value
  if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean())
      v = j.get<bool>();
    else
      l.anotar(caminho, "verdadeiro ou falso", j);
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
          v = static_cast<T>(u);
        else
          l.anotar(caminho, "número menor", j);
      } else {
        auto s = j.get<int64_t>();
        if (s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
          v = static_cast<T>(s);
        else
          l.anotar(caminho, "número menor", j);
      }
    } else if (j.is_number_float()) {
      double d = j.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
          d <= static_cast<double>(std::numeric_limits<T>::max()))
        v = static_cast<T>(d);
      else
        l.anotar(caminho, "número inteiro", j);
    } else {
      l.anotar(caminho, "número", j);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number())
      v = j.get<T>();
    else
      l.anotar(caminho, "número", j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string())
      v = j.get<std::string>();
    else
      l.anotar(caminho, "texto", j);
  } else if constexpr (std::is_same_v<T, Json>) {
    v = j;
  } else if constexpr (std::is_same_v<T, JsonOrdenado>) {
    v = JsonOrdenado::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
  } else if constexpr (ehOpcional<T>::value) {
    v.emplace();
    ler(j, *v, l, caminho);
  } else if constexpr (ehVetor<T>::value) {
    if (!j.is_array()) {
      l.anotar(caminho, "lista", j);
      return;
    }
    v.clear();
    v.reserve(j.size());
    size_t i = 0;
    for (const auto& e : j) {
      v.emplace_back();
      ler(e, v.back(), l, sub(caminho, std::to_string(i++)));
    }
  } else if constexpr (ehMapa<T>::value) {
    if (!j.is_object()) {
      l.anotar(caminho, "objeto", j);
      return;
    }
    v.clear();
    // An entry is named by its place, not its key: keys are the file's own content.
    size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it) ler(it.value(), v[it.key()], l, sub(caminho, std::to_string(i++)));
  } else if constexpr (Registro<T>) {
    if (!j.is_object()) {
      l.anotar(caminho, "objeto", j);
      return;
    }
    std::apply(
        [&](const auto&... c) {
          (
              [&] {
                if (const Json* x = acharChave(j, c.nome)) ler(*x, v.*(c.membro), l, sub(caminho, c.nome));
              }(),
              ...);
        },
        T::camposJson());
  } else {
    static_assert(sizeof(T) == 0, "tipo sem forma JSON");
  }
}

template <class T>
bool vazio(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonOrdenado>)
    return v.is_null() || v.empty();
  else if constexpr (ehOpcional<T>::value)
    return !v.has_value();
  else if constexpr (ehVetor<T>::value || ehMapa<T>::value)
    return v.empty();
  else
    return false;
}

template <class T>
JsonOrdenado escrever(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return JsonOrdenado(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    return JsonOrdenado::parse(v.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
  } else if constexpr (std::is_same_v<T, JsonOrdenado>) {
    return v;
  } else if constexpr (ehOpcional<T>::value) {
    if (!v) return JsonOrdenado(nullptr);
    return escrever(*v);
  } else if constexpr (ehVetor<T>::value) {
    JsonOrdenado a = JsonOrdenado::array();
    for (const auto& e : v) a.push_back(escrever(e));
    return a;
  } else if constexpr (ehMapa<T>::value) {
    JsonOrdenado o = JsonOrdenado::object();
    for (const auto& [k, e] : v) o[k] = escrever(e);  // std::map iterates in byte order
    return o;
  } else if constexpr (Registro<T>) {
    JsonOrdenado o = JsonOrdenado::object();
    std::apply(
        [&](const auto&... c) {
          (
              [&] {
                const auto& m = v.*(c.membro);
                if (c.omitirVazio && vazio(m)) return;
                o[std::string(c.nome)] = escrever(m);
              }(),
              ...);
        },
        T::camposJson());
    return o;
  } else {
    static_assert(sizeof(T) == 0, "tipo sem forma JSON");
  }
}

}  // namespace json_detalhe

// Parses a JSON text; invalid UTF-8 is replaced by U+FFFD first, as devices send it.
// A failure names the byte where the text stopped parsing, never the text.
Resultado<Json> analisarJson(std::string_view texto);
Erro erroDeAnalise(size_t byte);

// Writes a JSON value: `recuo` blanks per level (-1: one line), "<", ">" and
// "&" as \u003c, \u003e and \u0026, invalid UTF-8 replaced.
std::string escreverJson(const JsonOrdenado& j, int recuo = -1);
std::string escreverJson(const Json& j, int recuo = -1);

// Reads a JSON value into a record (or any supported type). The record is filled
// as far as it goes; the error, when any, is the first field of the wrong type.
template <class T>
Feito lerDeJson(const Json& j, T& v) {
  json_detalhe::Leitura l;
  try {
    json_detalhe::ler(j, v, l, "");
  } catch (const std::exception& e) {
    if (l.primeiro.empty()) l.primeiro = e.what();
  }
  if (!l.primeiro.empty()) return falha(Erro(TipoDeErro::formato, l.primeiro));
  return {};
}

// Parses a text and reads it into a record; a parse failure leaves the record untouched.
template <class T>
Feito lerDeTexto(std::string_view texto, T& v) {
  auto j = analisarJson(texto);
  if (!j) return falha(j.error());
  return lerDeJson(*j, v);
}

template <class T>
JsonOrdenado paraJson(const T& v) {
  try {
    return json_detalhe::escrever(v);
  } catch (...) {
    return JsonOrdenado(nullptr);
  }
}

template <class T>
std::string paraTexto(const T& v, int recuo = -1) {
  return escreverJson(paraJson(v), recuo);
}

}  // namespace zarvelo
