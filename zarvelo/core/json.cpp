#include "zarvelo/core/json.h"

namespace zarvelo {

Resultado<Json> analisarJson(std::string_view texto) {
  try {
    std::string limpo = utf8Valido(texto);
    return Json::parse(limpo);
  } catch (const std::exception& e) {
    return falha(Erro(TipoDeErro::formato, e.what()));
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
