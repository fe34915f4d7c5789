#pragma once
// The two plain answers every screen and device page of the server gives: a
// JSON value, and an error as one line of text.

#include <string>
#include <string_view>

#include "zarvelo/core/httplib_fwd.h"
#include "zarvelo/core/json.h"

namespace zarvelo {

// A JSON answer: application/json, no-store, status 200.
void responder(httplib::Response& res, const Json& valor);
// The same answer from a JSON text already written.
void responderJson(httplib::Response& res, std::string texto);
template <Registro T>
void responder(httplib::Response& res, const T& valor) {
  responder(res, Json(paraJson(valor)));
}
// A plain-text error answer: the text and a line break.
void responderErro(httplib::Response& res, int status, std::string_view texto);

}  // namespace zarvelo
