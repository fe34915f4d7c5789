#include "zarvelo/core/servidor.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "zarvelo/core/estaticas_do_http.h"
#include "zarvelo/core/pedido_http.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// The server's limits run on the real steady clock on purpose: they guard the
// process against its clients and must hold even under a test's fast clock.
using Instante = std::chrono::steady_clock::time_point;
static Instante agoraReal() { return std::chrono::steady_clock::now(); }

namespace {

std::string_view razao(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

std::string textoDaResposta(const RespostaCurta& r, bool soCabeca, bool fechar) {
  std::string t = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", r.status, razao(r.status),
                              r.tipo, r.corpo.size());
  for (const auto& [k, v] : r.cabecalhos) t += k + ": " + v + "\r\n";
  if (fechar) t += "Connection: close\r\n";
  t += "\r\n";
  if (!soCabeca) t += r.corpo;
  return t;
}

RespostaCurta recusa(int status, std::string_view texto) {
  RespostaCurta r;
  r.status = status;
  r.corpo = std::string(texto) + "\n";
  r.cabecalhos = {{"X-Content-Type-Options", "nosniff"}};
  return r;
}

// Writes `a` and then `b` (in one segment when they fit), everything within
// `limite` of no progress; false when the peer went away, stopped reading or
// the server stops.
bool enviarTudo(int fd, std::string_view a, std::string_view b, std::chrono::milliseconds limite,
                const std::stop_token& st) {
  while (!a.empty() || !b.empty()) {
    iovec partes[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    msghdr m{};
    m.msg_iov = a.empty() ? partes + 1 : partes;
    m.msg_iovlen = a.empty() || b.empty() ? 1 : 2;
    ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (k > 0) {
      const size_t deA = std::min(static_cast<size_t>(k), a.size());
      a.remove_prefix(deA);
      b.remove_prefix(static_cast<size_t>(k) - deA);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (st.stop_requested()) return false;
      pollfd pf{fd, POLLOUT, 0};
      int r = ::poll(&pf, 1, static_cast<int>(limite.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
      continue;
    }
    return false;
  }
  return true;
}

// How long a worker waits on its connection for the client's next request
// before handing the connection back to the front, while workers are plenty.
constexpr int esperaDoSeguinteMs = 20;

// One client connection. The front owns it while it waits for a request; a
// worker owns it while its request is answered.
struct Conexao {
  enum class Fase { ociosa, cabeca, corpo, fechando };

  int fd = -1;
  std::string ip;
  int porta = 0;
  std::string entrada;  // bytes read and not used yet (the next request may already be here)
  Fase fase = Fase::ociosa;
  Instante desde;  // when the current phase began
  Instante prazo;  // when the current phase runs out
  size_t atendidos = 0;

  // The request being read.
  CabecaDoPedido cab;
  std::string cabecaReescrita;
  bool pedacos = false;
  size_t faltam = 0;     // bytes of a Content-Length body still to come
  size_t reservado = 0;  // bytes of the front's body budget this request holds
  std::string corpo;
  std::optional<Pedacos> decodificador;
  bool fechar = false;  // the client asked for the end after this answer
};

// cpp-httplib's routing and answer writing, fed with whole requests.
class Motor : public httplib::Server {
 public:
  Motor() { prepararEstaticasDoHttp(); }
  using httplib::Server::process_request;
  // The library ends streamed answers once its listening socket is gone; ours
  // is not its socket, so this only marks the server as running or stopped.
  void emServico(bool sim) { svr_sock_ = sim ? 0 : INVALID_SOCKET; }
};

// What a worker's answer reads and writes: the whole request from memory, the
// answer to the socket. The first write of an answer (its head) waits for the
// next one, so that head and body leave in one segment.
class Fluxo : public httplib::Stream {
 public:
  Fluxo(const Conexao& c, std::string_view pedido, std::chrono::milliseconds limite, std::stop_token st)
      : c_(c), pedido_(pedido), limite_(limite), st_(std::move(st)) {}

  bool is_readable() const override { return lido_ < pedido_.size(); }
  bool is_writable() const override {
    if (falhou_ || st_.stop_requested()) return false;
    pollfd pf{c_.fd, POLLOUT, 0};
    return ::poll(&pf, 1, static_cast<int>(limite_.count())) > 0 && !(pf.revents & (POLLERR | POLLHUP | POLLNVAL));
  }
  ssize_t read(char* p, size_t n) override {
    size_t k = std::min(n, pedido_.size() - lido_);
    std::memcpy(p, pedido_.data() + lido_, k);
    lido_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char* p, size_t n) override {
    if (falhou_) return -1;
    if (primeira_) {
      primeira_ = false;
      guardado_.assign(p, n);
      return static_cast<ssize_t>(n);
    }
    if (!guardado_.empty()) {
      // The head and the body leave together, the body never copied behind it.
      bool ok = enviarTudo(c_.fd, guardado_, std::string_view(p, n), limite_, st_);
      guardado_.clear();
      if (!ok) return falhar();
      return static_cast<ssize_t>(n);
    }
    if (!enviarTudo(c_.fd, std::string_view(p, n), {}, limite_, st_)) return falhar();
    return static_cast<ssize_t>(n);
  }
  void get_remote_ip_and_port(std::string& ip, int& porta) const override {
    ip = c_.ip;
    porta = c_.porta;
  }
  void get_local_ip_and_port(std::string& ip, int& porta) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ip.clear();
    porta = 0;
    if (::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
      porta = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
      porta = ntohs(v6->sin6_port);
    }
    ip = buf;
  }
  socket_t socket() const override { return c_.fd; }

  // A hang-up or reset shows without reading: the request was read whole
  // before the worker got it, so nothing more is expected from the client.
  bool saiu() const {
    if (falhou_ || st_.stop_requested()) return true;
    pollfd pf{c_.fd, POLLRDHUP, 0};
    return ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL));
  }

  void levar(LevarConexao l) { levar_ = std::move(l); }
  LevarConexao levada() { return std::move(levar_); }
  bool falhou() const { return falhou_; }
  // What was written and not sent, for the taker of the connection.
  std::string tirarGuardado() { return std::exchange(guardado_, {}); }

  // Sends what is still held; false when the answer did not get through whole.
  bool terminar() {
    if (!guardado_.empty() && !falhou_) {
      if (!enviarTudo(c_.fd, guardado_, {}, limite_, st_)) falhar();
      guardado_.clear();
    }
    return !falhou_;
  }

 private:
  ssize_t falhar() {
    falhou_ = true;
    return -1;
  }
  const Conexao& c_;
  std::string_view pedido_;
  size_t lido_ = 0;
  std::chrono::milliseconds limite_;
  std::stop_token st_;
  bool primeira_ = true;
  bool falhou_ = false;
  std::string guardado_;
  LevarConexao levar_;
};

}  // namespace

struct Servidor::Nucleo {
  explicit Nucleo(OpcoesDoServidor o)
      : op(std::move(o)),
        poolAParte(op.nome + " (à parte)", op.maxFiosAParte, op.maxFilaAParte, op.fioOcioso),
        pool(op.nome, op.maxFios, op.maxFila, op.fioOcioso) {
    despertar.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    motor.set_keep_alive_max_count(op.maxPedidosPorConexao);
    motor.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(op.ociosa).count()));
    motor.set_payload_max_length(op.maxCorpo);
    // No library text of an exception goes to the client.
    motor.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("erro interno\n", "text/plain; charset=utf-8");
    });
    motor.emServico(true);
  }
  // The pools, destroyed first, wait for their workers; a worker may still
  // wake the front on its way out, so the wake-up descriptor outlives them.
  ~Nucleo() { fecharOuvintes(); }
  void fecharOuvintes() {
    for (int fd : ouvintes) ::close(fd);
    ouvintes.clear();
  }

  void acordar() {
    uint64_t um = 1;
    ssize_t n = ::write(despertar.fd, &um, sizeof um);
    (void)n;
  }

  void rodar();
  void parar();

  // --- the front ---
  void aceitar(int ouvinte);
  void ler(std::shared_ptr<Conexao>& c);
  // Reads what `entrada` holds. A whole request goes to the pool, or, from a
  // worker (`pronto` given), into `pronto` for that worker to answer.
  void avancar(std::shared_ptr<Conexao>& c, std::string* pronto = nullptr);
  bool lerCabeca(Conexao& c);
  void completar(std::shared_ptr<Conexao>& c, std::string* pronto);
  void responderNaFrente(Conexao& c, const RespostaCurta& r, bool soCabeca, bool fechar);
  void encerrar(Conexao& c, const RespostaCurta& r);
  void fecharConexao(Conexao& c);
  void liberarReserva(Conexao& c);
  bool abrirEspaco();
  bool escasso() const { return ocupados.load() >= op.maxFios; }

  // --- a worker ---
  bool ehAParte(const Conexao& c) const { return op.aParte.contains(c.cab.caminho); }
  // Hands a whole request to the pool of its path; false when that pool is full.
  bool entregar(const std::shared_ptr<Conexao>& c, std::string pedido);
  void atender(std::shared_ptr<Conexao> c, std::string pedido, bool aParte);

  OpcoesDoServidor op;
  Motor motor;
  std::stop_source parada;
  std::vector<int> ouvintes;
  // Before the pools: closed only once every worker is gone.
  struct Despertar {
    int fd = -1;
    ~Despertar() {
      if (fd >= 0) ::close(fd);
    }
  } despertar;
  std::thread frente;
  std::atomic<bool> parando{false};

  std::vector<std::shared_ptr<Conexao>> conexoes;  // the front's own; only the front thread touches it
  std::atomic<size_t> bytesNaFrente{0};
  Instante ouvirDeNovo{};  // after running out of descriptors with nothing to free

  Mutex m;
  std::vector<std::shared_ptr<Conexao>> devolvidas GUARDED_BY(m);  // kept-alive connections back from workers
  std::set<int> comOsFios GUARDED_BY(m);                           // sockets the workers hold; a stop shuts them down
  std::atomic<size_t> ocupados{0};                                 // workers of the main pool answering
  std::atomic<size_t> ocupadosAParte{0};                           // the same of the pool apart
  // The requests apart waiting, in their serving order; each has one task in
  // `poolAParte`, which takes the first one here when it runs.
  Mutex mFila;
  std::map<std::pair<int, uint64_t>, std::function<void()>> filaAParte GUARDED_BY(mFila);
  uint64_t chegadas GUARDED_BY(mFila) = 0;

  // Last: destroyed first, waiting for every worker while the rest still stands.
  Tarefas poolAParte;
  Tarefas pool;
};

void Servidor::Nucleo::rodar() {
  std::vector<pollfd> pfs;
  std::vector<size_t> quem;  // the index in `conexoes` of each polled connection; npos for the others
  constexpr size_t nenhuma = static_cast<size_t>(-1);
  while (!parando) {
    {
      std::vector<std::shared_ptr<Conexao>> voltaram;
      {
        Trava g(m);
        voltaram.swap(devolvidas);
      }
      for (auto& c : voltaram) {
        conexoes.push_back(c);
        // Part of the next request may have come with the last one.
        if (!c->entrada.empty() && c->fase != Conexao::Fase::fechando) avancar(conexoes.back());
      }
    }

    const Instante agora = agoraReal();
    const bool apertado = escasso();
    Instante proximo = agora + std::chrono::seconds(1);
    pfs.clear();
    quem.clear();
    pfs.push_back({despertar.fd, POLLIN, 0});
    quem.push_back(nenhuma);
    if (agora >= ouvirDeNovo) {
      for (int fd : ouvintes) {
        pfs.push_back({fd, POLLIN, 0});
        quem.push_back(nenhuma);
      }
    } else {
      proximo = std::min(proximo, ouvirDeNovo);
    }
    std::erase_if(conexoes, [](const auto& c) { return c->fd < 0; });
    for (size_t k = 0; k < conexoes.size(); ++k) {
      auto& c = conexoes[k];
      if (c->fd < 0) continue;
      Instante prazo = c->prazo;
      // While every worker is busy, an idle kept-alive connection goes first.
      if (apertado && c->fase == Conexao::Fase::ociosa) prazo = std::min(prazo, c->desde + op.ociosaApertada);
      if (prazo <= agora) {
        if (c->fase == Conexao::Fase::cabeca || c->fase == Conexao::Fase::corpo)
          encerrar(*c, recusa(408, "o pedido demorou demais"));
        else
          fecharConexao(*c);
        if (c->fd < 0) continue;
        prazo = c->prazo;
      }
      proximo = std::min(proximo, prazo);
      pfs.push_back({c->fd, POLLIN, 0});
      quem.push_back(k);
    }

    auto espera = std::chrono::duration_cast<std::chrono::milliseconds>(proximo - agora).count() + 1;
    int r = ::poll(pfs.data(), pfs.size(), static_cast<int>(std::clamp<long long>(espera, 0, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (pfs[0].revents) {
      uint64_t v;
      while (::read(despertar.fd, &v, sizeof v) > 0) {
      }
    }
    if (parando) break;
    // Connections are read before new ones are taken: `aceitar` may close one to make room.
    for (size_t i = 1; i < pfs.size(); ++i)
      if (quem[i] != nenhuma && pfs[i].revents && conexoes[quem[i]]->fd == pfs[i].fd) ler(conexoes[quem[i]]);
    for (size_t i = 1; i < pfs.size() && quem[i] == nenhuma; ++i)
      if (pfs[i].revents & POLLIN) aceitar(pfs[i].fd);
  }
  for (auto& c : conexoes) fecharConexao(*c);
  conexoes.clear();
}

void Servidor::Nucleo::aceitar(int ouvinte) {
  for (int n = 0; n < 64; ++n) {
    sockaddr_storage a{};
    socklen_t tam = sizeof a;
    int fd = ::accept4(ouvinte, reinterpret_cast<sockaddr*>(&a), &tam, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: the idlest connection makes room, or the
        // listener rests a moment instead of spinning.
        if (!abrirEspaco()) ouvirDeNovo = agoraReal() + std::chrono::milliseconds(100);
      }
      return;
    }
    if (conexoes.size() >= op.maxConexoes && !abrirEspaco()) {
      ::close(fd);
      continue;
    }
    int um = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
    auto c = std::make_shared<Conexao>();
    c->fd = fd;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
      c->porta = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
      c->porta = ntohs(v6->sin6_port);
    }
    c->ip = buf;
    c->desde = agoraReal();
    c->prazo = c->desde + op.ociosa;
    conexoes.push_back(std::move(c));
  }
}

bool Servidor::Nucleo::abrirEspaco() {
  // The idlest kept-alive connection first, then the slowest head.
  Conexao* alvo = nullptr;
  for (auto fase : {Conexao::Fase::fechando, Conexao::Fase::ociosa, Conexao::Fase::cabeca}) {
    for (auto& c : conexoes)
      if (c->fd >= 0 && c->fase == fase && (!alvo || c->desde < alvo->desde)) alvo = c.get();
    if (alvo) break;
  }
  if (!alvo) return false;
  fecharConexao(*alvo);
  return true;
}

void Servidor::Nucleo::ler(std::shared_ptr<Conexao>& p) {
  Conexao* c = p.get();
  char buf[16384];
  for (int voltas = 0; voltas < 4; ++voltas) {
    ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return fecharConexao(*c);
    // A closing connection only drains what the client still sends.
    if (c->fase == Conexao::Fase::fechando) continue;
    c->entrada.append(buf, static_cast<size_t>(n));
    avancar(p);
    // Handed to a worker (the slot holds a spent one now) or closed: not ours to read.
    if (p.get() != c || c->fd < 0) return;
  }
}

void Servidor::Nucleo::avancar(std::shared_ptr<Conexao>& p, std::string* pronto) {
  Conexao& c = *p;
  while (c.fd >= 0) {
    if (c.fase == Conexao::Fase::ociosa) {
      // Blank lines before a request line are allowed and ignored.
      size_t k = c.entrada.find_first_not_of("\r\n");
      c.entrada.erase(0, k == std::string::npos ? c.entrada.size() : k);
      if (c.entrada.empty()) return;
      c.fase = Conexao::Fase::cabeca;
      c.desde = agoraReal();
      c.prazo = c.desde + op.limiteCabeca;
    }
    if (c.fase == Conexao::Fase::cabeca) {
      if (!lerCabeca(c)) return;
      if (c.fd < 0 || c.fase != Conexao::Fase::corpo) continue;  // answered by the front, or refused
    }
    if (c.fase == Conexao::Fase::corpo) {
      if (c.pedacos) {
        auto r = c.decodificador->comer(c.entrada, c.corpo);
        if (r == Pedacos::Fim::grande) return encerrar(c, recusa(413, "o corpo do pedido é grande demais"));
        if (r == Pedacos::Fim::invalido) return encerrar(c, recusa(400, "pedido inválido"));
        if (r == Pedacos::Fim::falta) return;
      } else {
        size_t k = std::min(c.faltam, c.entrada.size());
        c.corpo.append(c.entrada, 0, k);
        c.entrada.erase(0, k);
        c.faltam -= k;
        if (c.faltam > 0) return;
      }
      return completar(p, pronto);
    }
    if (c.fase == Conexao::Fase::fechando) return;
  }
}

// The head, once it is all here: false while it is not.
bool Servidor::Nucleo::lerCabeca(Conexao& c) {
  LeituraDaCabeca lida = lerCabecaDoPedido(c.entrada, op);
  if (lida.estado == LeituraDaCabeca::Estado::falta) return false;
  if (lida.estado == LeituraDaCabeca::Estado::recusada) {
    encerrar(c, recusa(lida.status, lida.motivo));
    return true;
  }
  c.entrada.erase(0, lida.usados);
  CabecaDoPedido& cab = lida.cab;
  const bool pedacos = lida.pedacos;
  const std::optional<size_t> tamanho = lida.tamanho;
  const bool fechar = lida.fechar;

  if (!cab.temCorpo && (cab.metodo == "GET" || cab.metodo == "HEAD")) {
    if (auto r = op.rapidas.find(cab.caminho); r != op.rapidas.end()) {
      RespostaCurta resposta;
      try {
        resposta = r->second(cab);
      } catch (...) {
        resposta = recusa(500, "erro interno");
      }
      ++c.atendidos;
      responderNaFrente(c, resposta, cab.metodo == "HEAD", fechar || c.atendidos >= op.maxPedidosPorConexao);
      if (c.fd >= 0 && c.fase != Conexao::Fase::fechando) {
        c.fase = Conexao::Fase::ociosa;
        c.desde = agoraReal();
        c.prazo = c.desde + op.ociosa;
      }
      return true;
    }
  }
  if (cab.temCorpo && op.guarda) {
    std::optional<RespostaCurta> r;
    try {
      r = op.guarda(cab);
    } catch (...) {
      r = recusa(500, "erro interno");
    }
    if (r) {
      encerrar(c, *r);
      return true;
    }
  }
  // Bodies being read share one budget, so many slow uploads cannot grow the process without end.
  size_t reserva = pedacos ? op.maxCorpo : tamanho.value_or(0);
  if (bytesNaFrente.fetch_add(reserva) + reserva > op.maxCorposNaFrente) {
    bytesNaFrente -= reserva;
    encerrar(c, recusa(503, "ocupado: tente de novo"));
    return true;
  }
  c.reservado = reserva;

  if (cab.temCorpo && iguaisSemCaixa(cab.valor("Expect"), "100-continue")) {
    static constexpr std::string_view continua = "HTTP/1.1 100 Continue\r\n\r\n";
    if (::send(c.fd, continua.data(), continua.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(continua.size())) {
      fecharConexao(c);
      return true;
    }
  }

  // The head as the library reads it: the body always with its length, never
  // chunked, and no Accept-Encoding: the library would answer a browser with
  // brotli at its slowest setting, some 400 ms of CPU for 100 KB of JSON, where
  // the screens serve loopback and the LAN.
  std::string h = cab.metodo + " " + cab.alvo + " " + cab.versao + "\r\n";
  for (const auto& [k, v] : cab.cabecalhos) {
    if (iguaisSemCaixa(k, "Transfer-Encoding") || iguaisSemCaixa(k, "Content-Length") || iguaisSemCaixa(k, "Expect") ||
        iguaisSemCaixa(k, "Accept-Encoding"))
      continue;
    h += k + ": " + v + "\r\n";
  }
  c.cabecaReescrita = std::move(h);
  cab.ip = c.ip;
  c.cab = std::move(cab);
  c.pedacos = pedacos;
  c.faltam = pedacos ? 0 : tamanho.value_or(0);
  c.corpo.clear();
  if (pedacos) c.decodificador.emplace(op.maxCorpo);
  c.fechar = fechar;
  c.fase = Conexao::Fase::corpo;
  c.desde = agoraReal();
  c.prazo = c.desde + op.limiteCorpo;
  return true;
}

void Servidor::Nucleo::completar(std::shared_ptr<Conexao>& p, std::string* pronto) {
  Conexao& c = *p;
  liberarReserva(c);
  std::string pedido = std::move(c.cabecaReescrita);
  if (!c.corpo.empty() || c.cab.temCorpo) pedido += fmt::format("Content-Length: {}\r\n", c.corpo.size());
  pedido += "\r\n";
  pedido += c.corpo;
  c.corpo.clear();
  c.corpo.shrink_to_fit();
  c.decodificador.reset();
  if (pronto) {
    *pronto = std::move(pedido);
    return;
  }
  {
    Trava g(m);
    comOsFios.insert(c.fd);
  }
  if (!entregar(p, std::move(pedido))) {
    {
      Trava g(m);
      comOsFios.erase(c.fd);
    }
    return encerrar(c, recusa(503, "ocupado: tente de novo"));
  }
  // The connection is the worker's now; the front forgets it.
  p = std::make_shared<Conexao>();
}

bool Servidor::Nucleo::entregar(const std::shared_ptr<Conexao>& c, std::string pedido) {
  const bool aParte = ehAParte(*c);
  auto& contados = aParte ? ocupadosAParte : ocupados;
  ++contados;
  std::function<void()> tarefa = [this, dono = c, pedido = std::move(pedido), aParte]() mutable {
    atender(std::move(dono), std::move(pedido), aParte);
  };
  if (!aParte || !op.ordemAParte) {
    if ((aParte ? poolAParte : pool).lancar(std::move(tarefa))) return true;
    --contados;
    return false;
  }
  std::pair<int, uint64_t> vez;
  {
    Trava g(mFila);
    vez = {op.ordemAParte(c->cab), chegadas++};
    filaAParte.emplace(vez, std::move(tarefa));
  }
  if (poolAParte.lancar([this] {
        std::function<void()> primeira;
        {
          Trava g(mFila);
          if (filaAParte.empty()) return;
          primeira = std::move(filaAParte.begin()->second);
          filaAParte.erase(filaAParte.begin());
        }
        primeira();
      }))
    return true;
  {
    Trava g(mFila);
    filaAParte.erase(vez);
  }
  --contados;
  return false;
}

void Servidor::Nucleo::responderNaFrente(Conexao& c, const RespostaCurta& r, bool soCabeca, bool fechar) {
  std::string t = textoDaResposta(r, soCabeca, fechar);
  // A short answer fits the socket's buffer; a client that does not read it goes.
  ssize_t n = ::send(c.fd, t.data(), t.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(t.size())) return fecharConexao(c);
  if (fechar) {
    ::shutdown(c.fd, SHUT_WR);
    c.fase = Conexao::Fase::fechando;
    c.entrada.clear();
    c.desde = agoraReal();
    c.prazo = c.desde + std::chrono::seconds(1);
  }
}

// Refuses and closes. The client may still be sending: its bytes are read and
// dropped for a moment, so that the refusal reaches it before the close.
void Servidor::Nucleo::encerrar(Conexao& c, const RespostaCurta& r) {
  liberarReserva(c);
  c.corpo.clear();
  c.corpo.shrink_to_fit();
  c.decodificador.reset();
  responderNaFrente(c, r, false, true);
}

void Servidor::Nucleo::liberarReserva(Conexao& c) {
  bytesNaFrente -= c.reservado;
  c.reservado = 0;
}

void Servidor::Nucleo::fecharConexao(Conexao& c) {
  liberarReserva(c);
  if (c.fd >= 0) {
    // Under the lock: a stop shuts down the workers' sockets, never one reused meanwhile.
    Trava g(m);
    comOsFios.erase(c.fd);
    ::close(c.fd);
  }
  c.fd = -1;
  c.entrada.clear();
  c.corpo.clear();
}

namespace {
thread_local Fluxo* fluxoAtual = nullptr;
}  // namespace

bool clienteSaiu() { return fluxoAtual && fluxoAtual->saiu(); }

bool levarConexao(LevarConexao levar) {
  if (!fluxoAtual || !levar) return false;
  fluxoAtual->levar(std::move(levar));
  return true;
}

void Servidor::Nucleo::atender(std::shared_ptr<Conexao> c, std::string pedido, bool aParte) {
  auto& contados = aParte ? ocupadosAParte : ocupados;
  for (;;) {
    ++c->atendidos;
    bool fechar = c->fechar || c->atendidos >= op.maxPedidosPorConexao || parando;
    bool fechou = false;
    bool ok = false;
    LevarConexao levar;
    {
      Fluxo f(*c, pedido, op.limiteEscrita, parada.get_token());
      fluxoAtual = &f;
      try {
        ok = motor.process_request(f, fechar, fechou, nullptr);
      } catch (...) {
        ok = false;
      }
      fluxoAtual = nullptr;
      levar = f.levada();
      if (levar && !f.falhou() && !parando) {
        // The stream's writer owns the socket from here on, and sends what is held.
        std::string pendente = f.tirarGuardado();
        const int fd = c->fd;
        {
          Trava g(m);
          comOsFios.erase(fd);
        }
        liberarReserva(*c);
        c->fd = -1;
        --contados;
        levar(fd, parada.get_token(), std::move(pendente));
        return;
      }
      ok = f.terminar() && ok;
    }
    if (!ok || fechar || fechou || parando) {
      fecharConexao(*c);
      --contados;
      return;
    }
    c->fase = Conexao::Fase::ociosa;
    c->desde = agoraReal();
    c->prazo = c->desde + op.ociosa;
    // A busy client's next request follows soon: taken here, it saves the
    // hops through the front and the pool, which cost more than the answer
    // itself under load. A browser's comes later and goes to the front. The
    // longer wait only while a worker is still free for a new request, so that
    // kept-alive connections never keep the workers from it.
    const bool folga = !aParte && !escasso();
    pollfd pf{c->fd, POLLIN, 0};
    if (c->entrada.empty() && ::poll(&pf, 1, folga ? esperaDoSeguinteMs : 1) == 1) {
      char buf[16384];
      ssize_t n = ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        fecharConexao(*c);
        --contados;
        return;
      }
      if (n > 0) c->entrada.append(buf, static_cast<size_t>(n));
    }
    pedido.clear();
    if (!c->entrada.empty()) avancar(c, &pedido);
    if (c->fd < 0) {
      --contados;
      return;
    }
    if (pedido.empty()) break;
    if (ehAParte(*c) != aParte) {
      // The next request belongs to the other pool: it goes there.
      --contados;
      if (!entregar(c, std::move(pedido))) fecharConexao(*c);
      return;
    }
  }
  --contados;
  {
    Trava g(m);
    comOsFios.erase(c->fd);
    if (parando) {
      ::close(c->fd);
      c->fd = -1;
      return;
    }
    devolvidas.push_back(std::move(c));
  }
  acordar();
}

void Servidor::Nucleo::parar() {
  if (parando.exchange(true)) return;
  parada.request_stop();
  motor.emServico(false);
  acordar();
  if (frente.joinable()) {
    if (frente.get_id() == std::this_thread::get_id())
      frente.detach();
    else
      frente.join();
  }
  // The port is free again at once, whatever the streams still do.
  fecharOuvintes();
  // Answers still being written end at their next write.
  Trava g(m);
  for (int fd : comOsFios) ::shutdown(fd, SHUT_RDWR);
  for (auto& c : devolvidas) {
    ::close(c->fd);
    c->fd = -1;
  }
  devolvidas.clear();
}

// --- Servidor ------------------------------------------------------------------

void rotearTudo(httplib::Server& rotas, const Rota& tudo) {
  const char* todas = ".*";
  rotas.Get(todas, tudo);
  rotas.Post(todas, tudo);
  rotas.Put(todas, tudo);
  rotas.Delete(todas, tudo);
  rotas.Patch(todas, tudo);
  rotas.Options(todas, tudo);
}

Servidor::Servidor(OpcoesDoServidor opcoes) : n_(std::make_shared<Nucleo>(std::move(opcoes))) {
  // A client that goes away mid-answer must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
}

Servidor::~Servidor() { parar(); }

httplib::Server& Servidor::rotas() { return n_->motor; }

Resultado<int> Servidor::ouvir(const std::string& endereco, int porta) {
  std::string_view e = endereco;
  if (e.size() >= 2 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
  const std::string nome(e);
  const std::string onde = nome.find(':') != std::string::npos
                               ? fmt::format("não consegui ouvir em [{}]:{}", nome, porta)
                               : fmt::format("não consegui ouvir em {}:{}", nome, porta);
  sockaddr_storage a{};
  socklen_t tam = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&a); ::inet_pton(AF_INET, nome.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(porta));
    tam = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&a); ::inet_pton(AF_INET6, nome.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(porta));
    tam = sizeof(sockaddr_in6);
  } else {
    return falha(Erro(TipoDeErro::formato, onde + ": endereço inválido"));
  }
  if (porta < 0 || porta > 65535) return falha(Erro(TipoDeErro::formato, onde + ": porta inválida"));
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return falha(Erro::deErrno(errno, onde));
  int um = 1;
  // SO_REUSEADDR lets a restarted instance bind over TIME_WAIT leftovers;
  // SO_REUSEPORT would let a second instance share the port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
  if (a.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &um, sizeof um);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), tam) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int erro = errno;
    ::close(fd);
    // The caller names the place; the system's words say what went wrong.
    Erro r = Erro::deErrno(erro);
    if (erro == EADDRINUSE) r.tipo = TipoDeErro::ocupado;
    return falha(std::move(r));
  }
  tam = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &tam);
  int tomada = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                      : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  n_->ouvintes.push_back(fd);
  return tomada;
}

void Servidor::comecar() {
  if (!n_ || n_->frente.joinable() || n_->parando) return;
  Nucleo* n = n_.get();
  n_->frente = std::thread([n] { n->rodar(); });
}

void Servidor::parar() {
  if (!n_) return;
  n_->parar();
  // Workers still writing streamed answers keep the core alive until they end:
  // it goes away on a thread of its own, never holding up this caller.
  if (n_->ocupados.load() + n_->ocupadosAParte.load() > 0) {
    std::thread([n = std::move(n_)]() mutable { n.reset(); }).detach();
  }
  n_.reset();
}

std::stop_token Servidor::parada() const { return n_ ? n_->parada.get_token() : std::stop_token(); }

size_t Servidor::fios() const { return n_ ? n_->pool.fios() : 0; }

size_t Servidor::fiosAParte() const { return n_ ? n_->poolAParte.fios() : 0; }

}  // namespace zarvelo
