#pragma once
// The one HTTP server of the program: every screen (the local screen, the farm
// screen, the Bambu login return) and the camera streams run on it.
//
// A front thread of its own accepts, and reads every request head and body
// with poll, under limits: a whole head within a short time from its first
// byte, a cap on header lines and head bytes (431), a body cap whatever the
// framing (chunked included: 413), a request with neither Content-Length nor
// Transfer-Encoding read as bodiless, and a guard that decides before any body
// byte is read. Only a whole request goes to a worker, where cpp-httplib routes
// it and writes the answer, so slow and idle clients never hold a worker. Paths
// answered by the front itself (the guardian's /vivo) can never be starved.
//
// The workers are a pool that grows on demand up to its ceiling and shrinks
// when idle. Accepted sockets carry TCP_NODELAY and an answer's head leaves
// with its body, so keep-alive requests never wait on a delayed ACK.
// Listening sockets are SO_REUSEADDR only (SO_REUSEPORT would let a second
// instance share the port) and close-on-exec; SIGPIPE is ignored.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/httplib_fwd.h"

namespace zarvelo {

// Header names compare without regard to ASCII case, as HTTP has them.
struct MenorSemCaixa {
  bool operator()(std::string_view a, std::string_view b) const {
    auto minuscula = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](unsigned char x, unsigned char y) { return minuscula(x) < minuscula(y); });
  }
};
// A request's headers by name, those of one name in the order they came.
using Cabecalhos = std::multimap<std::string, std::string, MenorSemCaixa>;

// A request as the front read it, before its body.
struct CabecaDoPedido {
  std::string metodo;
  std::string alvo;     // as sent: path and query
  std::string caminho;  // the path alone, %-decoded as the routes see it
  std::string versao;
  Cabecalhos cabecalhos;
  bool temCorpo = false;
  std::string ip;  // the client's address
  // The first value of a header, "" without it.
  std::string valor(const std::string& nome) const;
};

// An answer that the front writes itself.
struct RespostaCurta {
  int status = 200;
  std::string tipo = "text/plain; charset=utf-8";
  std::string corpo;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
};

struct OpcoesDoServidor {
  std::string nome = "servidor";                                   // for the error log
  size_t maxFios = 32;                                             // the pool's ceiling; it holds none while idle
  size_t maxFila = 256;                                            // whole requests waiting for a worker; beyond: 503
  std::chrono::milliseconds fioOcioso = std::chrono::seconds(10);  // a worker leaves after this idle

  size_t maxCorpo = 1 << 20;            // body bytes, whatever the framing
  size_t maxCabecalhos = 100;           // header lines
  size_t maxCabeca = 32 << 10;          // request line and headers together
  size_t maxCorposNaFrente = 32 << 20;  // bodies being read at once, all connections together
  size_t maxConexoes = 4096;            // open connections; the idlest make room for new ones
  std::chrono::milliseconds limiteCabeca = std::chrono::seconds(5);    // the whole head, from its first byte
  std::chrono::milliseconds limiteCorpo = std::chrono::seconds(20);    // the whole body, from the head's end
  std::chrono::milliseconds limiteEscrita = std::chrono::seconds(10);  // a write that makes no progress
  std::chrono::milliseconds ociosa = std::chrono::seconds(5);          // a kept-alive connection without a request
  std::chrono::milliseconds ociosaApertada = std::chrono::milliseconds(500);  // the same while workers are scarce
  size_t maxPedidosPorConexao = 100;

  // Exact paths served by a small pool of their own (the logins, whose every
  // request costs a key derivation): a flood of them waits there and never
  // takes the workers of the other paths.
  std::set<std::string, std::less<>> aParte;
  size_t maxFiosAParte = 2;
  size_t maxFilaAParte = 256;
  // The order in which the waiting requests apart are served: the lowest
  // first, then by arrival (none: by arrival). Runs on the front; must be quick.
  std::function<int(const CabecaDoPedido&)> ordemAParte;

  // Exact paths that the front answers itself (GET or HEAD without a body),
  // ahead of the pool; each must be quick and never block.
  std::map<std::string, std::function<RespostaCurta(const CabecaDoPedido&)>> rapidas;
  // Runs on the front thread before a body is read, for every request that
  // carries one; an answer refuses the request and the body is never read.
  // Must be quick and never block.
  std::function<std::optional<RespostaCurta>(const CabecaDoPedido&)> guarda;
};

// What the front reads of the head at the start of `entrada`, before any body
// byte: not all here yet, refused (with the status and the text to answer), or
// ready, with the body's framing.
struct LeituraDaCabeca {
  enum class Estado { falta, recusada, pronta } estado = Estado::falta;
  int status = 0;                 // recusada
  std::string_view motivo;        // recusada: the answer's text, without its line end
  size_t usados = 0;              // pronta: the head's bytes, its blank line included
  CabecaDoPedido cab;             // pronta
  bool pedacos = false;           // pronta: chunked
  std::optional<size_t> tamanho;  // pronta: Content-Length (SIZE_MAX when it overflows)
  bool fechar = false;            // pronta: the client asked for the end after this answer
};
LeituraDaCabeca lerCabecaDoPedido(std::string_view entrada, const OpcoesDoServidor& op);

// Every method of every path to the one handler.
using Rota = std::function<void(const httplib::Request&, httplib::Response&)>;
void rotearTudo(httplib::Server& rotas, const Rota& tudo);

// Inside a route's handler or its content provider: whether the client of the
// request answered on this thread has gone (it closed or reset its
// connection) or the server is stopping. A stream that waits for its next part
// asks it, so a closed browser tab frees its worker at once. Never blocks.
bool clienteSaiu();

// Inside a route's content provider: the connection leaves the worker, which
// goes back to serving requests, and `levar` gets its socket (non-blocking,
// the taker's own to write and close) with the server's stop and `pendente`,
// what the answer wrote that is not sent yet: its head, when the provider
// wrote nothing before. The taker sends it, or an answer of its own in its
// place, once what the answer waits for is there. The provider returns false
// right after. False, and nothing taken, outside a provider.
// A long stream written this way holds no worker for its life, nor for the
// wait before its first part.
using LevarConexao = std::function<void(int fd, std::stop_token parada, std::string pendente)>;
bool levarConexao(LevarConexao levar);

class Servidor {
 public:
  explicit Servidor(OpcoesDoServidor opcoes);
  // As parar(): never waits for open streams.
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Where the routes are put (Get, Post, ... of cpp-httplib), before comecar.
  httplib::Server& rotas();
  // Takes an address for listening: "127.0.0.1", "::1", "0.0.0.0", "::" (an
  // IPv6 socket listens on IPv6 only) and a port, 0 for any. Gives the port
  // taken. May be called more than once, before comecar.
  Resultado<int> ouvir(const std::string& endereco, int porta);
  // Starts the front thread; connections wait in the listen queue until then.
  void comecar();
  // Stops listening and closes the connections the front holds; returns at
  // once. Streamed answers see `parada` and end on their own.
  void parar();
  // Stopped once parar ran: a streamed answer's provider checks it between parts.
  std::stop_token parada() const;

  size_t fios() const;        // workers alive now
  size_t fiosAParte() const;  // the same, of the pool of the paths apart

  struct Nucleo;

 private:
  std::shared_ptr<Nucleo> n_;
};

}  // namespace zarvelo
