#include "zarvelo/core/json.h"

#include <fmt/format.h>

namespace zarvelo {

Erro erroDeAnalise(size_t byte) {
  // Only the position: the parser's own message quotes the text it stopped at,
  // which can be a secret (a plain password in an old file, a relay's request).
  return Erro(TipoDeErro::formato, fmt::format("JSON inválido perto do byte {}", byte));
}

Resultado<Json> analisarJson(std::string_view texto) {
  try {
    std::string limpo = utf8Valido(texto);
    return Json::parse(limpo);
  } catch (const Json::parse_error& e) {
    return falha(erroDeAnalise(e.byte));
  } catch (const std::exception&) {
    return falha(Erro(TipoDeErro::formato, "JSON inválido"));
  }
}

namespace {

std::string escapar(std::string s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
        r += "\\u003c";
        break;
      case '>':
        r += "\\u003e";
        break;
      case '&':
        r += "\\u0026";
        break;
      default:
        r += c;
    }
  }
  return r;
}

}  // namespace

// "<", ">" and "&" can only stand inside strings in JSON text, so escaping them
// over the whole text is exact.
std::string escreverJson(const JsonOrdenado& j, int recuo) {
  try {
    return escapar(j.dump(recuo, ' ', false, JsonOrdenado::error_handler_t::replace));
  } catch (...) {
    return "null";
  }
}

std::string escreverJson(const Json& j, int recuo) {
  try {
    return escapar(j.dump(recuo, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return "null";
  }
}

}  // namespace zarvelo
