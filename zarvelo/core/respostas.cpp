#include "zarvelo/core/respostas.h"

#include <httplib.h>

#include <string>

namespace zarvelo {

void responder(httplib::Response& res, const Json& valor) { responderJson(res, escreverJson(valor)); }

void responderJson(httplib::Response& res, std::string texto) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // Into the body without a copy: a farm's state is a few hundred KB.
  res.body = std::move(texto);
  res.body += '\n';
  res.set_header("Content-Type", "application/json");
}

void responderErro(httplib::Response& res, int status, std::string_view texto) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(texto) + "\n", "text/plain; charset=utf-8");
}

}  // namespace zarvelo
