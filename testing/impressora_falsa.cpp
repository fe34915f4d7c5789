/*
 * Serves scripted HTTP answers to printer clients and records what they ask. A request goes first
 * to a connection takeover, if one is set for its method and path, and otherwise to a script whose
 * answer is sent whole, late or as an endless stream. A second class answers one connection over a
 * bare socket and keeps the exact request head. The OctoPrint double is built on the HTTP server,
 * with scripts that read state the test can change under a lock.
 */
#include "testing/impressora_falsa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/json_hostil.h"

namespace zarvelo::teste {

RespostaDaImpressora RespostaDaImpressora::json(int status, const Json& corpo) {
  RespostaDaImpressora r;
  r.status = status;
  r.corpo = escreverJson(corpo);
  return r;
}

RespostaDaImpressora RespostaDaImpressora::texto(int status, std::string corpo, std::string tipo) {
  RespostaDaImpressora r;
  r.status = status;
  r.corpo = std::move(corpo);
  r.tipo = std::move(tipo);
  return r;
}

RespostaDaImpressora RespostaDaImpressora::fundo(std::string_view antes, std::string_view chave, size_t fundo,
                                                 std::string_view depois) {
  return texto(200, std::string(antes) + jsonFundo(chave, fundo) + std::string(depois), "application/json");
}

RespostaDaImpressora RespostaDaImpressora::colchetesSemFim() {
  RespostaDaImpressora r;
  // One piece of 65536 brackets, which the server repeats for as long as the client reads. Having
  // any piece in semFim is what makes an answer endless; corpo is then ignored.
  r.semFim = {std::string(64u << 10, '[')};
  return r;
}

RespostaDaImpressora RespostaDaImpressora::redirecionar(int status, std::string destino) {
  RespostaDaImpressora r = texto(status, "vá para " + destino);
  // destino is moved only now, after the body has copied it.
  r.cabecalhos.emplace_back("Location", std::move(destino));
  return r;
}

RespostaDaImpressora Mjpeg::resposta() const {
  RespostaDaImpressora r;
  r.tipo = "multipart/x-mixed-replace; boundary=" + fronteira;
  r.intervalo = intervalo;
  // Each frame becomes one ready-made part, and the server sends the parts in a circle. With no
  // frames semFim stays empty and the answer is an ordinary empty body.
  for (const auto& q : quadros) {
    std::string parte = "--" + fronteira + "\r\n";
    if (!tipoDasPartes.empty()) parte += "Content-Type: " + tipoDasPartes + "\r\n";
    if (comTamanho) parte += "Content-Length: " + std::to_string(q.size()) + "\r\n";
    parte += "\r\n" + q + "\r\n";
    r.semFim.push_back(std::move(parte));
  }
  return r;
}

// The JPEG start and end markers around arbitrary bytes: enough to find where a picture begins and
// ends, but not to decode one.
std::string jpegFalso(std::string_view miolo) { return "\xFF\xD8" + std::string(miolo) + "\xFF\xD9"; }

ImpressoraFalsa::ImpressoraFalsa(size_t trabalhadores, std::string endereco, int porta)
    : ServidorFalso(trabalhadores), endereco_(std::move(endereco)) {
  // Devices keep connections open; the stop cuts the idle ones.
  servidor().set_keep_alive_max_count(100000);
  servidor().set_keep_alive_timeout(5);
  escutar(endereco_, porta, [this](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(m_);
      clientes_.emplace(req.remote_addr, req.remote_port);
    }
    PedidoRecebido pedido = pedidoDe(req);
    ConexaoTomada tomar;
    {
      std::lock_guard g(m_);
      // The callback is copied under the lock and called after its release, so it can take its
      // time without blocking other requests.
      if (auto it = tomadas_.find({pedido.metodo, pedido.caminho}); it != tomadas_.end()) tomar = it->second;
    }
    if (tomar) {
      {
        std::lock_guard g(m_);
        // This path never reaches atender(), so the request is recorded here.
        pedidos_.push_back(pedido);
        cv_.notify_all();
      }
      int fd = soqueteDoCliente(req.remote_addr, req.remote_port);
      // tomar gets a descriptor of its own, because httplib will still close the original. Nothing
      // here closes the duplicate, so that is left to tomar.
      int meu = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (meu >= 0) tomar(meu, pedido);
      // A shutdown acts on the connection, not on one descriptor: it also ends any copy tomar
      // kept, and keeps the 500 below from reaching the client.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      res.status = 500;
      return;
    }
    RespostaDaImpressora r = atender(pedido);
    // A stop during the delay cuts it short, so a long delay does not hold up the end of a test.
    if (r.atraso.count() > 0 && !esperar(r.atraso)) {
      res.status = 503;
      return;
    }
    res.status = r.status;
    for (const auto& [k, v] : r.cabecalhos) res.set_header(k, v);
    if (r.semFim.empty()) {
      res.set_content(r.corpo, r.tipo);
      return;
    }
    // The provider runs after this handler has returned and must be copyable, so the pieces and
    // the position live in shared pointers.
    auto pedacos = std::make_shared<std::vector<std::string>>(std::move(r.semFim));
    auto vez = std::make_shared<size_t>(0);
    {
      std::lock_guard g(m_);
      ++semFimAbertos_;
    }
    res.set_content_provider(
        r.tipo,
        [this, pedacos, vez, intervalo = r.intervalo](size_t, httplib::DataSink& sink) {
          // Goes round the pieces: with three, the order is 0, 1, 2, 0 and so on.
          const std::string& p = (*pedacos)[(*vez)++ % pedacos->size()];
          {
            std::lock_guard g(m_);
            // Set once for the whole server, just before the first write of any stream.
            if (!primeiroPedaco_) primeiroPedaco_ = std::chrono::steady_clock::now();
          }
          if (!sink.write(p.data(), p.size())) return false;
          // False when the server is stopping, which ends the stream.
          return esperar(intervalo);
        },
        [this](bool) {
          std::lock_guard g(m_);
          --semFimAbertos_;
          cv_.notify_all();
        });
  });
}

// Stops the server while the members its handlers use still exist; a base destructor would run
// after they are gone.
ImpressoraFalsa::~ImpressoraFalsa() { parar(); }

void ImpressoraFalsa::responder(const std::string& metodo, const std::string& caminho, RespostaDaImpressora r) {
  responder(metodo, caminho, [r](const PedidoRecebido&) { return r; });
}

void ImpressoraFalsa::responder(const std::string& metodo, const std::string& caminho, RoteiroDaImpressora f) {
  std::lock_guard g(m_);
  roteiros_[{metodo, caminho}] = std::move(f);
}

void ImpressoraFalsa::tomarConexao(const std::string& metodo, const std::string& caminho, ConexaoTomada f) {
  std::lock_guard g(m_);
  tomadas_[{metodo, caminho}] = std::move(f);
}

size_t ImpressoraFalsa::conexoes() const {
  std::lock_guard g(m_);
  return clientes_.size();
}

size_t ImpressoraFalsa::semFimAbertos() const {
  std::lock_guard g(m_);
  return semFimAbertos_;
}

std::optional<std::chrono::steady_clock::time_point> ImpressoraFalsa::primeiroPedaco() const {
  std::lock_guard g(m_);
  return primeiroPedaco_;
}

// False if a stream is still open when the limit runs out.
bool ImpressoraFalsa::esperarSemFimFechados(std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return semFimAbertos_ == 0; });
}

// The request is recorded before the script runs, so a waiting test can see it while the answer is
// still being made. The script runs without m_, and may therefore call methods that take it.
RespostaDaImpressora ImpressoraFalsa::atender(const PedidoRecebido& p) {
  RoteiroDaImpressora f;
  {
    std::lock_guard g(m_);
    pedidos_.push_back(p);
    cv_.notify_all();
    auto it = roteiros_.find({p.metodo, p.caminho});
    if (it != roteiros_.end()) f = it->second;
  }
  if (!f) return RespostaDaImpressora::texto(404, "Not Found\n");
  return f(p);
}

// True when the whole time passed, false as soon as a stop begins.
bool ImpressoraFalsa::esperar(std::chrono::milliseconds d) {
  std::unique_lock lk(m_);
  return !cv_.wait_for(lk, d, [&] { return parando_; });
}

// --- one raw request ----------------------------------------------------------

EscutaCrua::EscutaCrua(std::string resposta) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port is still zero here, so the system picks a free one, read back below. On failure no
  // thread starts, which is why the destructor checks joinable().
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 4) != 0) return;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  porta_ = ntohs(a.sin_port);
  fio_ = std::thread([this, resposta = std::move(resposta)] {
    std::string cabeca;
    // The connection may come late (a test that first fetches a large file on
    // a slow machine): a listener given up while still open would leave the
    // client in its backlog, sending into a socket nobody reads.
    pollfd p{fd_, POLLIN, 0};
    // Wakes every 50 ms to notice parar_.
    while (!parar_ && ::poll(&p, 1, 50) == 0) {
    }
    if (!parar_ && (p.revents & POLLIN)) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(fd_);  // one request only: the next connection is refused
      // Tells the destructor there is nothing left to close; the old number may by then belong to
      // another file.
      fd_ = -1;
      pollfd q{c, POLLIN, 0};
      char buf[4096];
      while (cabeca.find("\r\n\r\n") == std::string::npos && ::poll(&q, 1, 3000) == 1) {
        ssize_t k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) break;
        cabeca.append(buf, static_cast<size_t>(k));
      }
      // A read may bring part of the body along; only the head, with its blank line, is kept.
      if (auto fim = cabeca.find("\r\n\r\n"); fim != std::string::npos) cabeca.resize(fim + 4);
      ::send(c, resposta.data(), resposta.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
    std::lock_guard g(m_);
    // Set even when no request came, so that cabeca() stops waiting and returns an empty string.
    cabeca_ = std::move(cabeca);
    cv_.notify_all();
  });
}

EscutaCrua::~EscutaCrua() {
  // The thread uses fd_, so it is closed only after the join.
  parar_ = true;
  if (fio_.joinable()) fio_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string EscutaCrua::cabeca(std::chrono::milliseconds limite) {
  std::unique_lock lk(m_);
  cv_.wait_for(lk, limite, [&] { return cabeca_.has_value(); });
  return cabeca_.value_or("");
}

// --- OctoPrint ---------------------------------------------------------------

OctoPrintFalso::OctoPrintFalso(std::string chave) : chave_(std::move(chave)) {
  // Each script checks the key before looking at the state, so a wrong key gets 403 whatever the
  // state is.
  http_.responder("GET", "/api/job", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::lock_guard g(m_);
    return RespostaDaImpressora::json(200, trabalho_);
  });
  http_.responder("GET", "/api/printer", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::lock_guard g(m_);
    // A null state plays a printer that is not connected: 409 instead of a body.
    if (impressora_.is_null()) return RespostaDaImpressora::texto(409, "Printer is not operational");
    return RespostaDaImpressora::json(200, impressora_);
  });
  http_.responder("POST", "/api/job", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::lock_guard g(m_);
    if (recusa_) return RespostaDaImpressora::texto(409, *recusa_);
    return RespostaDaImpressora::texto(204, "");
  });
  http_.responder("GET", "/webcam/", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::lock_guard g(m_);
    if (p.parametro("action") != "snapshot" || !foto_) return RespostaDaImpressora::texto(404, "Not Found");
    return RespostaDaImpressora::texto(200, *foto_, "image/jpeg");
  });
}

// httplib drops a header whose value is empty, so a missing key reads as the
// empty one here; EscutaCrua shows what really went out.
std::optional<RespostaDaImpressora> OctoPrintFalso::semChave(const PedidoRecebido& p) const {
  // No value means the key matches and the script goes on.
  if (p.cabecalho("X-Api-Key") == chave_) return std::nullopt;
  return RespostaDaImpressora::texto(403, "Invalid API key");
}

void OctoPrintFalso::trabalho(Json job) {
  std::lock_guard g(m_);
  trabalho_ = std::move(job);
}

void OctoPrintFalso::impressora(Json printer) {
  std::lock_guard g(m_);
  impressora_ = std::move(printer);
}

void OctoPrintFalso::recusarComandos(std::optional<std::string> texto) {
  std::lock_guard g(m_);
  recusa_ = std::move(texto);
}

void OctoPrintFalso::foto(std::optional<std::string> jpeg) {
  std::lock_guard g(m_);
  foto_ = std::move(jpeg);
}

std::vector<Json> OctoPrintFalso::comandos() const {
  std::vector<Json> r;
  // Built from the recorded requests, so commands answered with 403 or 409 are included too.
  for (const auto& p : http_.pedidos("POST", "/api/job")) r.push_back(p.json());
  return r;
}

}  // namespace zarvelo::teste
