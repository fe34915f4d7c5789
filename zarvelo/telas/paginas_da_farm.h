#pragma once
// The farm screen's two pages, as both screens serve them: the login page and
// the farm page, their placeholders filled before they are sent.

#include <httplib.h>

#include <string>
#include <string_view>

#include "zarvelo/core/texto.h"  // htmlEscapar

namespace zarvelo {

// The login page, with the error (when any) and this computer's name escaped.
// `base` is the screen's path prefix: empty on the LAN, "/" + secret locally.
void paginaDeEntrar(httplib::Response& res, const std::string& erro, const std::string& base);
// The farm page; `onde` is "rede" or "local".
void paginaDaFarm(httplib::Response& res, const std::string& base, const std::string& onde);

}  // namespace zarvelo
