#pragma once
// The relay of the portal's requests to the network controller's open API:
// one request at a time in the whole program, the controller id looked up
// once per base URL, one cached access token renewed when the controller turns
// it down, and the answer posted to /farm-api/omada. The settings arrive with
// every poll and are never stored; the client secret, the token and the token
// request's body are never logged.
//
// The same unit recognises a controller among the devices a scan found.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

// Sent with each poll and never stored.
struct omadaConf {
  std::string url;
  std::string omadac;
  std::string cliente;
  std::string segredo;
  static constexpr auto camposJson() {
    return std::tuple{campo("url", &omadaConf::url), campo("omadac", &omadaConf::omadac),
                      campo("cliente", &omadaConf::cliente), campo("segredo", &omadaConf::segredo)};
  }
};

struct omadaPedido {
  int64_t id = 0;
  std::string metodo;
  std::string caminho;
  JsonCru corpo;  // any JSON value, relayed as the portal wrote it
  static constexpr auto camposJson() {
    return std::tuple{campo("id", &omadaPedido::id), campo("metodo", &omadaPedido::metodo),
                      campo("caminho", &omadaPedido::caminho), campo("corpo", &omadaPedido::corpo)};
  }
};

struct omadaDoPortal {
  omadaConf conf;
  std::vector<omadaPedido> pedidos;
  static constexpr auto camposJson() {
    return std::tuple{campo("conf", &omadaDoPortal::conf), campo("pedidos", &omadaDoPortal::pedidos)};
  }
};

// The poll's hand-out; returns at once.
void omadaAtender(const std::string& url, const std::string& omadac, const std::string& cliente,
                  const std::string& segredo, const std::vector<omadaPedido>& pedidos);

// "scheme://host[:port]" of `url`, for a controller at a private, loopback or link-local IP.
Resultado<std::string> omadaBase(const omadaConf& conf);
// Whether `caminho` may be relayed with `metodo`, judged as written and decoded.
bool omadaCaminhoPermitido(std::string_view metodo, std::string_view caminho);
Resultado<std::string> omadaIdDoControlador(const std::string& base);
// `conf.omadac` is the controller id in use.
Resultado<std::string> omadaTokenPara(const std::string& base, bool renovar, const omadaConf& conf);

// The readers of the controller's answers, apart from the requests that bring
// them. The controller id of an /api/info answer; empty when there is none.
std::string omadaIdDaInfo(std::string_view corpo);
// What a scan shows of a controller from its /api/info answer; none when the
// answer is not a controller's.
std::optional<JsonOrdenado> omadaFichaDaInfo(std::string_view corpo);
struct TokenDoOmada {
  std::string texto;
  std::chrono::seconds dura;  // how long it is used before it is renewed
};
// The token request's answer, or the sentence of its refusal.
Resultado<TokenDoOmada> omadaLerToken(std::string_view corpo);
// Whether an answer to a request with the token says it is no longer good.
bool omadaTokenVencido(int status, std::string_view corpo);

struct RespostaDoControlador {
  int status = 0;
  std::string corpo;
  std::string omadac;  // the controller id the request used
};
std::pair<RespostaDoControlador, std::optional<Erro>> omadaFazer(const omadaConf& conf, const omadaPedido& p);

// The controller's record when the device at `ip` answers as one on 443 or
// 8043 (in the order of `portas`); nothing otherwise.
std::optional<JsonOrdenado> omadaNaRede(const std::string& ip, const std::vector<int>& portas);

// For tests: waits for every worker; forgets the ids answered, the ids learned and the token.
void esperarOOmada();
void reiniciarOOmada();

}  // namespace zarvelo
