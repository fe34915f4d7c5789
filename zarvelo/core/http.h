#pragma once
// The one HTTP client of the program, on libcurl. A ClienteHttp holds the
// settings that belong to a peer (time limit, certificate checks, TLS floor,
// redirect policy, answer size cap); a PedidoHttp holds one request. A client
// is shared freely between threads; each request gets its own transfer.
//
// Every answer that arrives comes back as a RespostaHttp whatever its status:
// the caller decides what a status means. Only a failed exchange is an Erro,
// whose kind comes from curl's code and the system's errno, never from texts.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/tls.h"  // VersaoTls

namespace zarvelo {

enum class Redirecionar {
  nunca,        // a 3xx comes back as the answer
  mesmaOrigem,  // followed only to the same scheme, host and port
  qualquer,     // followed to any http or https address; the caller's headers stay behind on another origin
  // Followed to the same scheme, host and port, or from http to https on the
  // same host (any port; the caller's headers stay behind on another port);
  // a 3xx to anywhere else comes back as the answer.
  mesmaOrigemOuHttps,
};

inline constexpr size_t corpoMaximoPadrao = 32u << 20;

struct OpcoesHttp {
  // The whole exchange: connecting, sending, the answer's headers and its body,
  // every redirect included. Zero: no limit of the client's own.
  std::chrono::milliseconds limite{0};
  bool conferirCertificado = true;
  // TLS 1.0 and 1.1 also lower OpenSSL's security level for this client only:
  // the old devices that need them offer nothing else.
  VersaoTls tlsMinimo = VersaoTls::padrao;
  Redirecionar redirecionar = Redirecionar::mesmaOrigem;
  int maxRedirecionamentos = 10;
  // Only GET and HEAD follow a redirect: the 3xx of any other method (a
  // command, an upload) is an error, so that it is never repeated elsewhere
  // and never taken for done.
  bool soLeiturasRedirecionam = false;
  // Larger answer bodies are an error, not an allocation. Zero: no cap.
  size_t corpoMaximo = corpoMaximoPadrao;
  // Idle transfers kept with their open connections for the next requests: a
  // client keeps about one per peer and thread that use it at once.
  size_t transferenciasGuardadas = 4;
  // curl's receive buffer; zero: curl's own (16 KiB). Larger for bulk downloads.
  size_t bufferDeRecepcao = 0;
  // For probes that look only at the first bytes of whatever answers: a body
  // past `corpoMaximo` is cut there instead, and an exchange that breaks once
  // the answer's head has arrived returns what came instead of an error.
  bool cortarCorpo = false;
  // Straight to the peer whatever the environment's proxy settings (devices on the LAN).
  bool semProxy = false;
  bool soHttp11 = false;  // never HTTP/2, even where the peer offers it
  // The path goes out exactly as written: curl removes no "." or ".."
  // segment. For peers whose paths the caller builds and checks itself.
  bool caminhoComoEsta = false;
};

// One part of a multipart/form-data body. With `arquivo` it goes as a file.
struct ParteHttp {
  std::string nome;
  std::string dados;
  std::string arquivo;
  std::string tipo;  // the part's Content-Type; empty: curl's choice
  // When not empty, the part's bytes stream from this file instead of `dados`
  // (its size taken up front, so the body keeps an exact Content-Length).
  std::string caminho;
};

struct RespostaHttp {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;
  std::string url;  // where the answer came from, after redirects
  // The first header of that name, without regard to case; empty when absent.
  std::string cabecalho(std::string_view nome) const;
};

struct PedidoHttp {
  std::string metodo = "GET";
  std::string url;
  // A header with an empty value is sent with an empty value.
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;                                // sent as it is; no Content-Type unless a header gives one
  std::vector<ParteHttp> partes;                    // when not empty, the body is multipart and `corpo` is not used
  std::optional<std::chrono::milliseconds> limite;  // replaces the client's for this request
  std::stop_token parar;                            // a stop ends the exchange as `cancelado`
  // When given, called once the final answer's status and headers are in,
  // before its body; returning false ends the exchange there.
  std::function<bool(const RespostaHttp&)> aoResponder;
  // When given, the answer's body goes here chunk by chunk instead of into
  // RespostaHttp::corpo (no size cap); returning false ends the exchange.
  // An exchange ended by either callback is no failure: the answer comes back
  // as it stands (status, headers) and its connection is closed.
  std::function<bool(std::string_view)> aoReceber;
};

class ClienteHttp {
 public:
  explicit ClienteHttp(OpcoesHttp opcoes = {});
  ~ClienteHttp();
  ClienteHttp(const ClienteHttp&) = delete;
  ClienteHttp& operator=(const ClienteHttp&) = delete;

  Resultado<RespostaHttp> fazer(const PedidoHttp& pedido) const;
  const OpcoesHttp& opcoes() const { return opcoes_; }

 private:
  struct Reserva;
  OpcoesHttp opcoes_;
  std::unique_ptr<Reserva> reserva_;  // idle transfers, kept for their open connections
};

// Many requests of one client at once, all on the thread that calls `rodar`:
// each runs as `fazer` would run it (its limit, the client's caps and redirect
// policy, its callbacks), but a peer that keeps silent holds no thread while
// it waits, only its place here until its own limit. The connections stay
// open between runs, for the next requests to the same peers (`conexoes` is
// the most kept on each of the loop's handles, among which the peers are
// spread), and so do the transfers, as many as ran at once (up to `conexoes`,
// or as many as the client keeps when that is more). One owner: neither call
// may come from two threads.
class PedidosHttp {
 public:
  using AoFim = std::function<void(Resultado<RespostaHttp>)>;
  explicit PedidosHttp(const ClienteHttp& cliente, size_t conexoes = 1024);
  ~PedidosHttp();
  PedidosHttp(const PedidosHttp&) = delete;
  PedidosHttp& operator=(const PedidosHttp&) = delete;

  // Goes out at the next `rodar`, or at once when called from one of its `aoFim`.
  void pedir(PedidoHttp pedido, AoFim aoFim);
  // Until every request, those that `aoFim` adds included, has ended; each
  // `aoFim` runs here. A stop ends those under way as `cancelado`.
  void rodar(std::stop_token parar = {});

 private:
  struct Estado;
  std::unique_ptr<Estado> e_;
};

// "scheme://host:port" in lower case with the scheme's default port filled in;
// empty when the URL cannot be read. Two URLs share an origin when these match.
std::string origemDaUrl(std::string_view url);
// The URL as it may appear in a text: no credentials, no query, no fragment.
std::string urlParaTexto(std::string_view url);
// How a failed exchange is classified: curl's code first, refined by the
// system's errno where curl folds several causes into one code.
Erro erroDaTroca(int codigoCurl, long errnoDoSistema, std::string texto);
// The program's own words for a failed exchange, chosen by curl's code (and the
// errno where the code folds several causes), never curl's English.
std::string fraseDaTroca(int codigoCurl, long errnoDoSistema = 0);
// A failed exchange whose connection the peer closed or reset midway.
bool conexaoCaiu(const Erro& e);

}  // namespace zarvelo
