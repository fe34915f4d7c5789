#pragma once
// The link to the portal: its base URL, the two shared portal clients, `chamar`
// (every JSON request to the portal goes through it), the short status text
// of the local screen, and forgetting the pairing when the portal no longer
// knows this computer.

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarvelo/core/config.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/http.h"
#include "zarvelo/versao.h"

namespace zarvelo {

inline constexpr std::string_view portalEmbutido = "https://portal.zarvelo.com.br";
inline constexpr std::string_view agenteDoPortal = "Zarvelo/" ZARVELO_VERSAO " (windows)";

// The base URL without a trailing "/": BALANCA_PORTAL when it is set and not
// empty (every trailing "/" cut), else the built-in one.
std::string enderecoDoPortal();
// Reads BALANCA_PORTAL again; start-up calls it first thing, tests after changing it.
void lerEnderecoDoPortal();

// Certificates checked; redirects only within the portal's own origin, so the
// key never reaches another host.
const ClienteHttp& clienteDoPortal();  // 15 s for the whole exchange
const ClienteHttp& clienteDaEspera();  // 45 s, for the long poll only

// The headers of every portal request: JSON content type, our User-Agent and,
// once paired, X-Estacao with the key.
std::vector<std::pair<std::string, std::string>> cabecalhosDoPortal();

// One request to enderecoDoPortal() + caminho (used as given). The status,
// whatever it is; an error (status 0) only when the exchange failed. `resposta`
// receives the answer's body when given.
Resultado<int> chamarPortal(const ClienteHttp& cliente, std::string_view metodo, std::string_view caminho,
                            const std::string* corpoJson, std::string* resposta, std::stop_token parar = {});

// `chamar` with a body (any record, map or JSON value, sent as compact JSON) or
// with std::nullopt for none, and an optional record that the answer is decoded
// into whatever the status; an answer that is not JSON leaves it as it was.
template <class R = void>
Resultado<int> chamar(const ClienteHttp& cliente, std::string_view metodo, std::string_view caminho, std::nullopt_t,
                      R* resposta = nullptr, std::stop_token parar = {}) {
  if constexpr (std::is_void_v<R>) {
    (void)resposta;
    return chamarPortal(cliente, metodo, caminho, nullptr, nullptr, parar);
  } else {
    std::string texto;
    auto st = chamarPortal(cliente, metodo, caminho, nullptr, resposta ? &texto : nullptr, parar);
    if (st && resposta) (void)lerDeTexto(texto, *resposta);
    return st;
  }
}

template <class C, class R = void>
requires(!std::is_same_v<C, std::nullopt_t>) Resultado<int> chamar(const ClienteHttp& cliente, std::string_view metodo,
                                                                   std::string_view caminho, const C& corpo,
                                                                   R* resposta = nullptr, std::stop_token parar = {}) {
  const std::string json = paraTexto(corpo);
  if constexpr (std::is_void_v<R>) {
    (void)resposta;
    return chamarPortal(cliente, metodo, caminho, &json, nullptr, parar);
  } else {
    std::string texto;
    auto st = chamarPortal(cliente, metodo, caminho, &json, resposta ? &texto : nullptr, parar);
    if (st && resposta) (void)lerDeTexto(texto, *resposta);
    return st;
  }
}

// The portal status text of the local screen.
void portalDiz(std::string texto);
std::string estadoDoPortal();
void reiniciarEstadoDoPortal();  // for tests: back to the text of a fresh start

// The change that forgets the pairing; the scale's removal mark, the role and
// the devices stay.
void esquecerEstacao(Config& c);
// The portal answered 401: forget the pairing, say so on the screen and in the log.
void desligadaNoPortal();

}  // namespace zarvelo
