#pragma once
// A fake network device on 127.0.0.1 that speaks HTTP the way printers and
// their cameras do: answers scripted by method and path, answers that come
// late, bodies without end (an MJPEG camera), redirects. It records every
// request and the TCP connections that clients opened, so a test sees whether
// connections are reused and what each request carried.
//
// OctoPrintFalso dresses one up as an OctoPrint server.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/servidor_falso.h"
#include "zarvelo/core/json.h"

namespace zarvelo::teste {

struct RespostaDaImpressora {
  int status = 200;
  std::string corpo;
  std::string tipo = "application/json";
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  // Waits this long before the answer's head (cut short when the fake ends).
  std::chrono::milliseconds atraso{0};
  // A body without end: these pieces in turn, over and over, one every
  // `intervalo`; the answer has no length and ends only when the client leaves.
  std::vector<std::string> semFim;
  std::chrono::milliseconds intervalo{0};

  static RespostaDaImpressora json(int status, const Json& corpo);
  static RespostaDaImpressora texto(int status, std::string corpo, std::string tipo = "text/plain");
  static RespostaDaImpressora redirecionar(int status, std::string destino);
  // Hostile answers, all 200 and JSON by their type: `antes` + `chave` nested
  // `fundo` deep + `depois` (see json_hostil.h); and a body without length that
  // streams '[' for as long as the client reads.
  static RespostaDaImpressora fundo(std::string_view antes, std::string_view chave, size_t fundo,
                                    std::string_view depois);
  static RespostaDaImpressora colchetesSemFim();
};

// An endless multipart/x-mixed-replace stream of these frames, each part with
// its Content-Type (unless `tipoDasPartes` is empty) and, when asked, its
// Content-Length, the boundary line before each part.
struct Mjpeg {
  std::vector<std::string> quadros;
  std::string fronteira = "quadro";
  std::string tipoDasPartes = "image/jpeg";
  bool comTamanho = true;
  std::chrono::milliseconds intervalo{40};
  RespostaDaImpressora resposta() const;
};

// Bytes that open and close like a JPEG (FF D8 ... FF D9) around `miolo`.
std::string jpegFalso(std::string_view miolo);

using RoteiroDaImpressora = std::function<RespostaDaImpressora(const PedidoRecebido&)>;
// Takes over a request's connection (a WebSocket opening, say): gets its own
// descriptor of the socket, to use and close; once it returns the connection
// is shut, whatever the HTTP server then tries to write on it.
using ConexaoTomada = std::function<void(int fd, const PedidoRecebido&)>;

class ImpressoraFalsa : public ServidorFalso {
 public:
  // Every open connection (clients keep them) and every endless body holds one worker.
  // `endereco` and `porta`: loopback and a free port, or a device's own port on
  // an address of a namespace the test itself made.
  explicit ImpressoraFalsa(size_t trabalhadores = 16, std::string endereco = "127.0.0.1", int porta = 0);
  ~ImpressoraFalsa();

  std::string ip() const { return endereco_; }

  // The path is matched without its query. Unscripted paths answer 404.
  void responder(const std::string& metodo, const std::string& caminho, RespostaDaImpressora r);
  void responder(const std::string& metodo, const std::string& caminho, RoteiroDaImpressora f);
  // Requests to that method and path hand their connection to `f` (recorded like any other).
  void tomarConexao(const std::string& metodo, const std::string& caminho, ConexaoTomada f);

  // The record of requests: pedidos(), esperarPedidos(), limparPedidos().
  // TCP connections that clients opened so far.
  size_t conexoes() const;
  // Endless bodies being written right now (a client that left ends its own).
  size_t semFimAbertos() const;
  // When the first piece of an endless body began to go out (real steady clock).
  std::optional<std::chrono::steady_clock::time_point> primeiroPedaco() const;
  // Waits (really, up to `limite`) until no endless body is being written.
  bool esperarSemFimFechados(std::chrono::milliseconds limite = std::chrono::milliseconds(3000)) const;

 private:
  RespostaDaImpressora atender(const PedidoRecebido& p);
  bool esperar(std::chrono::milliseconds d);  // false when the fake is ending

  std::string endereco_;
  std::map<std::pair<std::string, std::string>, RoteiroDaImpressora> roteiros_;
  std::map<std::pair<std::string, std::string>, ConexaoTomada> tomadas_;
  std::set<std::pair<std::string, int>> clientes_;  // remote address and port of each connection
  size_t semFimAbertos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> primeiroPedaco_;
};

// A loopback port that takes one connection, keeps the raw head of its
// request, answers `resposta` (a whole HTTP answer) and closes for good: for
// what the HTTP server folds away, such as a header with an empty value.
class EscutaCrua {
 public:
  explicit EscutaCrua(std::string resposta = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  ~EscutaCrua();
  EscutaCrua(const EscutaCrua&) = delete;
  EscutaCrua& operator=(const EscutaCrua&) = delete;

  int porta() const { return porta_; }
  // The request's head as it came, up to its blank line ("" when none came in time).
  std::string cabeca(std::chrono::milliseconds limite = std::chrono::milliseconds(3000));

 private:
  int fd_ = -1;
  int porta_ = 0;
  std::atomic<bool> parar_{false};
  std::thread fio_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::string> cabeca_;
};

// An OctoPrint server as its REST API answers: GET /api/job and /api/printer
// from the state the test sets, POST /api/job takes job commands (204; 409
// while the test refuses them), GET /webcam/?action=snapshot gives a still.
// Every request needs the API key in X-Api-Key (403 "Invalid API key" else).
class OctoPrintFalso {
 public:
  explicit OctoPrintFalso(std::string chave = "");

  ImpressoraFalsa& http() { return http_; }
  std::string ip() const { return http_.ip(); }
  int porta() const { return http_.porta(); }

  // The whole /api/job answer, e.g. {"state": "Printing", "progress": {...}, "job": {...}}.
  void trabalho(Json job);
  // The /api/printer answer; null answers 409 "Printer is not operational", as
  // OctoPrint does while no printer is connected.
  void impressora(Json printer);
  // Job commands answer 409 with this text while set.
  void recusarComandos(std::optional<std::string> texto);
  // The webcam still; none answers 404.
  void foto(std::optional<std::string> jpeg);
  // The bodies of the job commands received, in order.
  std::vector<Json> comandos() const;

 private:
  std::optional<RespostaDaImpressora> semChave(const PedidoRecebido& p) const;

  std::string chave_;
  mutable std::mutex m_;
  Json trabalho_ = Json::object();
  Json impressora_;
  std::optional<std::string> recusa_;
  std::optional<std::string> foto_;
  ImpressoraFalsa http_;  // last: it stops before the state its answers read goes away
};

}  // namespace zarvelo::teste
