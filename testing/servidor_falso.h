#pragma once
// What every fake HTTP peer of the tests shares on cpp-httplib: loopback (or an
// address inside a test network's namespace), plain or TLS,
// SO_REUSEADDR only, TCP_NODELAY, a sized pool, 5 s read and write limits, a
// listen queue wide enough for a burst of clients, the record of every
// request, and a stop that does not wait for idle keep-alive connections.
// What the answers are is each fake's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/relogio.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace zarvelo::teste {

struct ParteRecebida {
  std::string nome;
  std::string arquivo;
  std::string tipo;
  std::string dados;
};

struct PedidoRecebido {
  std::string metodo;
  std::string alvo;      // the request line's target, as it came (not decoded)
  std::string caminho;   // without the query
  std::string consulta;  // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;
  std::vector<ParteRecebida> partes;  // a multipart body, parsed
  Monotono::time_point quando;        // arrival, on the clock in force (a test's fake one)

  std::string cabecalho(std::string_view nome) const;  // "" when absent; any case
  bool temCabecalho(std::string_view nome) const;
  std::string parametro(std::string_view nome) const;  // decoded query value
  Json json() const;                                   // the body as JSON (null when it is not)
};

class ServidorFalso {
 public:
  ServidorFalso(const ServidorFalso&) = delete;
  ServidorFalso& operator=(const ServidorFalso&) = delete;

  bool ok() const { return porta_ > 0; }
  int porta() const { return porta_; }
  std::string url() const;  // "http://127.0.0.1:<porta>" (https with TLS; the address it listens on)

  std::vector<PedidoRecebido> pedidos() const;
  std::vector<PedidoRecebido> pedidos(std::string_view metodo, std::string_view caminho) const;
  // Waits (really, up to `limite`) until `n` requests to that method and path came.
  bool esperarPedidos(std::string_view metodo, std::string_view caminho, size_t n,
                      std::chrono::milliseconds limite = std::chrono::milliseconds(5000)) const;
  void limparPedidos();

 protected:
  // `trabalhadores` threads: each streamed, held or kept-alive connection holds one.
  explicit ServidorFalso(size_t trabalhadores);
  // TLS with that certificate and key (PEM files); plain when `certificado` is empty.
  ServidorFalso(size_t trabalhadores, const std::string& certificado, const std::string& chave);
  ~ServidorFalso();

  httplib::Server& servidor() { return *svr_; }
  // Every method's requests go to `tratar`; listens on 127.0.0.1:`porta` (0: a free port).
  void escutar(int porta, std::function<void(const httplib::Request&, httplib::Response&)> tratar);
  // The same on `endereco`: loopback, or an address of a namespace the test itself made.
  void escutar(const std::string& endereco, int porta,
               std::function<void(const httplib::Request&, httplib::Response&)> tratar);
  // Sets `parando_`, wakes the waits on `cv_`, cuts the idle connections and
  // joins the server. A subclass calls it first in its destructor, while the
  // members its handlers use still exist.
  void parar();
  // The request as the tests see it (not yet recorded).
  static PedidoRecebido pedidoDe(const httplib::Request& req);
  // The server's socket of the connection from that client address and port; -1 when gone.
  int soqueteDoCliente(const std::string& ip, int porta) const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool parando_ = false;
  std::vector<PedidoRecebido> pedidos_;  // m_ held; a new one notifies cv_

 private:
  void preparar(size_t trabalhadores);

  std::unique_ptr<httplib::Server> svr_;
  std::thread fio_;
  // httplib says it runs before its loop has made the pool's threads.
  std::atomic<bool> filaPronta_ = false;
  int porta_ = 0;
  std::string endereco_ = "127.0.0.1";
  bool tls_ = false;
};

}  // namespace zarvelo::teste
