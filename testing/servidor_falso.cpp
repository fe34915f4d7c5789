#include "testing/servidor_falso.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>

#include "zarvelo/core/estaticas_do_http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

namespace {

// Calls `f` on every TCP socket of this process whose own port is `porta`.
template <class F>
void socketsDaPorta(int porta, F f) {
  for (int fd = 0; fd < 1024; ++fd) {
    int tipo = 0;
    socklen_t n = sizeof tipo;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &tipo, &n) != 0 || tipo != SOCK_STREAM) continue;
    sockaddr_in a{};
    socklen_t m = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &m) != 0 || a.sin_family != AF_INET) continue;
    if (ntohs(a.sin_port) != porta) continue;
    int ouvindo = 0;
    n = sizeof ouvindo;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &ouvindo, &n);
    f(fd, ouvindo != 0);
  }
}

std::string parametroDaConsulta(std::string_view consulta, std::string_view nome) {
  for (const auto& par : dividir(consulta, '&')) {
    auto igual = par.find('=');
    std::string k = par.substr(0, igual);
    if (httplib::detail::decode_url(k, true) != nome) continue;
    return igual == std::string::npos ? std::string() : httplib::detail::decode_url(par.substr(igual + 1), true);
  }
  return {};
}

}  // namespace

std::string PedidoRecebido::cabecalho(std::string_view nome) const {
  for (const auto& [k, v] : cabecalhos)
    if (iguaisSemCaixa(k, nome)) return v;
  return {};
}

bool PedidoRecebido::temCabecalho(std::string_view nome) const {
  for (const auto& [k, v] : cabecalhos)
    if (iguaisSemCaixa(k, nome)) return true;
  return false;
}

std::string PedidoRecebido::parametro(std::string_view nome) const { return parametroDaConsulta(consulta, nome); }

Json PedidoRecebido::json() const {
  auto j = analisarJson(corpo);
  return j ? *j : Json();
}

ServidorFalso::ServidorFalso(size_t trabalhadores) : svr_(std::make_unique<httplib::Server>()) {
  preparar(trabalhadores);
}

ServidorFalso::ServidorFalso(size_t trabalhadores, const std::string& certificado, const std::string& chave)
    : svr_(certificado.empty() ? std::make_unique<httplib::Server>()
                               : std::unique_ptr<httplib::Server>(
                                     std::make_unique<httplib::SSLServer>(certificado.c_str(), chave.c_str()))),
      tls_(!certificado.empty()) {
  preparar(trabalhadores);
}

void ServidorFalso::preparar(size_t trabalhadores) {
  prepararEstaticasDoHttp();
  std::signal(SIGPIPE, SIG_IGN);
  // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second fake share the port.
  svr_->set_socket_options([](int sock) {
    int sim = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
  });
  // The head and the body go in two writes: without this, each kept-alive
  // answer waits about 40 ms (Nagle against the client's delayed ACK).
  svr_->set_tcp_nodelay(true);
  svr_->new_task_queue = [this, trabalhadores] {
    auto* fila = new httplib::ThreadPool(trabalhadores);
    filaPronta_ = true;
    return fila;
  };
  svr_->set_read_timeout(5, 0);
  svr_->set_write_timeout(5, 0);
}

ServidorFalso::~ServidorFalso() { parar(); }

void ServidorFalso::escutar(int porta, std::function<void(const httplib::Request&, httplib::Response&)> tratar) {
  escutar("127.0.0.1", porta, std::move(tratar));
}

void ServidorFalso::escutar(const std::string& endereco, int porta,
                            std::function<void(const httplib::Request&, httplib::Response&)> tratar) {
  endereco_ = endereco;
  if (!svr_->is_valid()) return;  // a TLS server whose certificate did not load
  svr_->Get(".*", tratar);
  svr_->Post(".*", tratar);
  svr_->Put(".*", tratar);
  svr_->Patch(".*", tratar);
  svr_->Delete(".*", tratar);
  svr_->Options(".*", tratar);
  int p = 0;
  if (porta == 0)
    p = svr_->bind_to_any_port(endereco);
  else if (svr_->bind_to_port(endereco, porta))
    p = porta;
  if (p <= 0) return;
  porta_ = p;
  // httplib listens with a backlog of 5: a burst of clients (a pool posting its
  // results at once) overflows it and waits a second for SYN retries. Listening
  // again on the same socket only widens the queue.
  socketsDaPorta(p, [](int fd, bool ouvindo) {
    if (ouvindo) ::listen(fd, 256);
  });
  fio_ = std::thread([this] { svr_->listen_after_bind(); });
  // stop() does nothing to a server whose loop has not started yet; and a test
  // that counts threads counts the pool's from here on.
  while (!svr_->is_running() || !filaPronta_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void ServidorFalso::parar() {
  {
    std::lock_guard g(m_);
    parando_ = true;
  }
  cv_.notify_all();
  if (!fio_.joinable()) return;
  // A worker waits out the keep-alive limit on an idle connection; a shut
  // socket wakes it at once.
  socketsDaPorta(porta_, [](int fd, bool ouvindo) {
    if (!ouvindo) ::shutdown(fd, SHUT_RDWR);
  });
  svr_->stop();
  fio_.join();
}

PedidoRecebido ServidorFalso::pedidoDe(const httplib::Request& req) {
  PedidoRecebido p;
  p.metodo = req.method;
  p.alvo = req.target;
  p.caminho = req.path;
  auto q = req.target.find('?');
  if (q != std::string::npos) p.consulta = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) p.cabecalhos.emplace_back(k, v);
  p.corpo = req.body;
  p.quando = monotono();
  for (const auto& [nome, f] : req.files) p.partes.push_back({f.name, f.filename, f.content_type, f.content});
  return p;
}

int ServidorFalso::soqueteDoCliente(const std::string& ip, int porta) const {
  int achado = -1;
  socketsDaPorta(porta_, [&](int fd, bool ouvindo) {
    if (ouvindo || achado >= 0) return;
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0 || a.sin_family != AF_INET) return;
    char texto[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, texto, sizeof texto);
    if (ntohs(a.sin_port) == porta && ip == texto) achado = fd;
  });
  return achado;
}

std::string ServidorFalso::url() const {
  const bool v6 = endereco_.find(':') != std::string::npos;
  return std::string(tls_ ? "https://" : "http://") + (v6 ? "[" + endereco_ + "]" : endereco_) + ":" +
         std::to_string(porta_);
}

std::vector<PedidoRecebido> ServidorFalso::pedidos() const {
  std::lock_guard g(m_);
  return pedidos_;
}

std::vector<PedidoRecebido> ServidorFalso::pedidos(std::string_view metodo, std::string_view caminho) const {
  std::lock_guard g(m_);
  std::vector<PedidoRecebido> r;
  for (const auto& p : pedidos_)
    if (p.metodo == metodo && p.caminho == caminho) r.push_back(p);
  return r;
}

bool ServidorFalso::esperarPedidos(std::string_view metodo, std::string_view caminho, size_t n,
                                   std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] {
    size_t k = 0;
    for (const auto& p : pedidos_)
      if (p.metodo == metodo && p.caminho == caminho) ++k;
    return k >= n;
  });
}

void ServidorFalso::limparPedidos() {
  std::lock_guard g(m_);
  pedidos_.clear();
}

}  // namespace zarvelo::teste
