#pragma once
// The farm screen's two pages, as both screens serve them: the login page and
// the farm page, their placeholders filled before they are sent.

#include <string>
#include <string_view>

#include "zarvelo/core/httplib_fwd.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/texto.h"  // htmlEscapar

namespace zarvelo {

// What every answer of both screens carries: X-Content-Type-Options "nosniff"
// and a content policy that no other site may frame. An answer without a
// policy of its own gets one that lets nothing run ("default-src 'none'").
inline constexpr std::string_view politicaSemNada = "default-src 'none'; frame-ancestors 'none'";
void cabecalhosDaTela(httplib::Response& res);
void cabecalhosDaTela(RespostaCurta& r);
// Puts them on every answer written through these routes, after its handler.
void cabecalhosEmTodas(httplib::Server& rotas);
// A page's policy: the one its own meta tag names, with frame-ancestors 'none'
// (which a meta tag cannot carry).
std::string politicaDaPagina(std::string_view html);

// The login page, with the error (when any) and this computer's name escaped.
// `base` is the screen's path prefix: empty on the LAN, "/" + secret locally.
void paginaDeEntrar(httplib::Response& res, const std::string& erro, const std::string& base);
// The farm page; `onde` is "rede" or "local".
void paginaDaFarm(httplib::Response& res, const std::string& base, const std::string& onde);

}  // namespace zarvelo
