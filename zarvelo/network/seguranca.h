#pragma once
// The relay of the portal's requests to the workshop's security devices: stored
// logins (the configuration's `seguranca`), HTTP under "/cgi-bin/" with Basic or
// Digest, and alarm panels (alarme.h). Only devices at private or link-local
// addresses are served; every request ends with one answer posted to
// /farm-api/seguranca.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

struct segComandoAlarme {
  std::string cmd;
  std::string dados;
  static constexpr auto camposJson() {
    return std::tuple{campo("cmd", &segComandoAlarme::cmd), campo("dados", &segComandoAlarme::dados)};
  }
};

struct segPedido {
  int64_t id = 0;
  std::string tipo;  // "senha", "http" or "alarme"
  std::string ip;
  int porta = 0;
  std::string usuario;
  std::string senha;
  std::string metodo;
  std::string caminho;
  std::string corpo;
  std::string ctipo;
  std::vector<segComandoAlarme> comandos;
  static constexpr auto camposJson() {
    return std::tuple{
        campo("id", &segPedido::id),         campo("tipo", &segPedido::tipo),        campo("ip", &segPedido::ip),
        campo("porta", &segPedido::porta),   campo("usuario", &segPedido::usuario),  campo("senha", &segPedido::senha),
        campo("metodo", &segPedido::metodo), campo("caminho", &segPedido::caminho),  campo("corpo", &segPedido::corpo),
        campo("ctipo", &segPedido::ctipo),   campo("comandos", &segPedido::comandos)};
  }
};

struct segDoPortal {
  std::vector<segPedido> pedidos;
  static constexpr auto camposJson() { return std::tuple{campo("pedidos", &segDoPortal::pedidos)}; }
};

// The poll's hand-out: checks each request's address, then runs it on a worker.
// Returns at once; every answer, refusals included, is posted off this thread.
void segAtender(const std::vector<segPedido>& pedidos);

// A private (10/8, 172.16/12, 192.168/16, fc00::/7) or link-local (169.254/16,
// fe80::/10) IP, blanks around it allowed; no names, zones or ports.
bool segIpLocal(std::string_view ip);

// The first stored login of that address (byte for byte) and port.
std::optional<SegCfg> segLoginDe(const std::string& ip, int porta);
// The change a `senha` request makes: the pair's logins out, the new one at the
// end unless `senha` is empty.
void segGuardarSenha(Config& c, const segPedido& p);

// Whether a path may be relayed: under "/cgi-bin/", and, decoded, free of "..",
// backslashes, control characters and encoded slashes ("#" nowhere).
bool segCaminhoAceito(std::string_view caminho);
// Whether a text may go into a header or a stored login: no control characters.
bool segSemControle(std::string_view s);

struct RespostaDoAparelho {
  int status = 0;
  std::string corpo;
  std::string ctipo;
};
// One `http` request. On error `status` still tells 0 or 401.
std::pair<RespostaDoAparelho, std::optional<Erro>> segHttpFazer(const segPedido& p);

std::string segAutorizacao(std::string_view desafio, std::string_view metodo, std::string_view caminho,
                           std::string_view usuario, std::string_view senha);
std::string segCampoDigest(std::string_view desafio, std::string_view nome);
std::string segMd5(std::string_view texto);

// For tests: waits for every worker; forgets the ids answered.
void esperarASeguranca();
void reiniciarASeguranca();

}  // namespace zarvelo
