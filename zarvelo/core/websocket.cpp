#include "zarvelo/core/websocket.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// One operation handed to the link's thread, and its outcome.
struct Operacao {
  std::string texto;  // what to write, or what was read
  beast::error_code ec;
  bool binaria = false;
  bool pronta = false;
};

}  // namespace

struct LigacaoWs::Estado {
  net::io_context io{1};
  websocket::stream<tcp::socket> ws{io};
  net::executor_work_guard<net::io_context::executor_type> trabalho{io.get_executor()};
  std::thread fio;
  std::string nome;  // host:porta, for the errors' texts
  size_t maximo = 0;

  // Shared with the callers' threads.
  Mutex m;
  std::condition_variable_any cv;
  bool fechada GUARDED_BY(m) = false;
  Erro motivo GUARDED_BY(m);         // why the link ended
  bool lendo GUARDED_BY(m) = false;  // a caller waits in ler

  // Only on the link's thread.
  beast::flat_buffer buffer;
  int pingsPorSegundo = 0;
  std::chrono::steady_clock::time_point segundoDosPings{};
  int pings = 0;
  std::deque<std::shared_ptr<Operacao>> fila;  // writes not yet done, the first one under way

  ~Estado() {
    encerrar(Erro(TipoDeErro::cancelado, "a conexão foi fechada"));
    trabalho.reset();
    if (fio.joinable()) fio.join();
  }

  Erro erroDe(const beast::error_code& ec, std::string_view oque) const {
    const std::string ctx = std::string(oque) + " " + nome;
    if (ec == websocket::error::message_too_big)
      return Erro(TipoDeErro::formato, ctx + ": a mensagem passou de " + std::to_string(maximo) + " bytes");
    if (ec == websocket::error::closed || ec == net::error::eof) return erroDeFimDaConexao(ctx);
    if (ec == net::error::operation_aborted) return Erro(TipoDeErro::cancelado, ctx + ": a conexão foi fechada");
    if (ec.category() == boost::system::system_category()) return Erro::deErrno(ec.value(), ctx);
    // The peer's answer to the opening request, or a frame, was not WebSocket.
    return Erro(TipoDeErro::formato, ctx + ": não respondeu como WebSocket (" + ec.message() + ")", ec.value());
  }

  // The first reason to end the link is the one kept. True when this call
  // ended it.
  bool marcarFechada(Erro porque) REQUIRES(m) {
    if (fechada) return false;
    fechada = true;
    motivo = std::move(porque);
    return true;
  }

  // Has the link's thread close the socket, which ends the operations under way.
  void fecharSoquete() {
    net::post(io, [this] {
      beast::error_code ec;
      ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      ws.next_layer().close(ec);
    });
  }

  // Any thread: marks the link closed, wakes its waiters and closes the socket.
  void encerrar(Erro porque) {
    {
      Trava g(m);
      if (!marcarFechada(std::move(porque))) return;
    }
    cv.notify_all();
    fecharSoquete();
  }

  void concluir(const std::shared_ptr<Operacao>& op, beast::error_code ec, std::string_view oque) {
    bool fechou = false;
    {
      Trava g(m);
      op->ec = ec;
      op->pronta = true;
      // A failed operation ends the link in the same step: a caller that finds
      // the operation done before it even waited must also find the reason,
      // or it would report the failure as its own deadline.
      if (ec) fechou = marcarFechada(erroDe(ec, oque));
    }
    cv.notify_all();
    if (fechou) fecharSoquete();
  }

  void escreverProxima() {
    auto op = fila.front();
    ws.text(true);
    ws.async_write(net::buffer(op->texto), [this, op](beast::error_code ec, size_t) {
      fila.pop_front();
      concluir(op, ec, "escrever para");
      if (!fila.empty()) escreverProxima();
    });
  }

  // Waits for `op` under `p`; a limit or a stop that comes first ends the link.
  Feito esperar(const std::shared_ptr<Operacao>& op, const Prazo& p, std::string_view oque) {
    TravaMovel lk(m);
    p.esperar(cv, lk, [&]() REQUIRES(m) { return op->pronta || fechada; });
    if (op->pronta && !op->ec) return {};
    if (fechada) return falha(motivo);
    Erro e = p.erro(std::string(oque) + " " + nome);
    lk.unlock();
    encerrar(e);
    return falha(std::move(e));
  }
};

LigacaoWs::LigacaoWs() = default;
LigacaoWs::~LigacaoWs() = default;
LigacaoWs::LigacaoWs(LigacaoWs&&) noexcept = default;
LigacaoWs& LigacaoWs::operator=(LigacaoWs&&) noexcept = default;

bool LigacaoWs::aberta() const {
  if (!e_) return false;
  Trava g(e_->m);
  return !e_->fechada;
}

void LigacaoWs::fechar() {
  if (e_) e_->encerrar(Erro(TipoDeErro::cancelado, "a conexão com " + e_->nome + " foi fechada"));
}

Resultado<std::string> LigacaoWs::ler(const Prazo& p) {
  if (!e_) return falha(Erro("ler: a WebSocket não está aberta"));
  Estado* e = e_.get();
  {
    Trava g(e->m);
    if (e->fechada) return falha(e->motivo);
    if (e->lendo) return falha(Erro(TipoDeErro::ocupado, "ler de " + e->nome + ": outra leitura já espera"));
    e->lendo = true;
  }
  auto op = std::make_shared<Operacao>();
  net::post(e->io, [e, op] {
    e->buffer.clear();
    e->ws.async_read(e->buffer, [e, op](beast::error_code ec, size_t) {
      if (!ec) {
        op->binaria = e->ws.got_binary();
        op->texto = beast::buffers_to_string(e->buffer.data());
      }
      e->concluir(op, ec, "ler de");
    });
  });
  auto feito = e->esperar(op, p, "ler de");
  {
    Trava g(e->m);
    e->lendo = false;
  }
  if (!feito) return falha(feito.error());
  if (op->binaria) {
    Erro erro(TipoDeErro::formato, "ler de " + e->nome + ": veio uma mensagem binária, não texto");
    e->encerrar(erro);
    return falha(std::move(erro));
  }
  return std::move(op->texto);
}

Feito LigacaoWs::escrever(std::string_view texto, const Prazo& p) {
  if (!e_) return falha(Erro("escrever: a WebSocket não está aberta"));
  Estado* e = e_.get();
  {
    Trava g(e->m);
    if (e->fechada) return falha(e->motivo);
  }
  auto op = std::make_shared<Operacao>();
  op->texto = std::string(texto);
  net::post(e->io, [e, op] {
    e->fila.push_back(op);
    if (e->fila.size() == 1) e->escreverProxima();
  });
  return e->esperar(op, p, "escrever para");
}

Resultado<LigacaoWs> abrirWs(std::string_view url, const Prazo& p, const OpcoesWs& o) {
  auto ruim = [&](std::string_view porque) {
    return falha(Erro(TipoDeErro::formato, "endereço de WebSocket " + std::string(porque) + ": " + std::string(url)));
  };
  if (!comecaComSemCaixa(url, "ws://"))
    return ruim(comecaComSemCaixa(url, "wss://") ? "com TLS, que não uso" : "errado");
  std::string_view resto = url.substr(5);
  auto barra = resto.find('/');
  std::string caminho = barra == std::string_view::npos ? "/" : std::string(resto.substr(barra));
  auto hp = separarHostPorta(resto.substr(0, barra), 80);
  if (!hp) return ruim("errado");

  auto s = discar(hp->host, hp->porta, p, o.tcp);
  if (!s) return falha(s.error());

  LigacaoWs l;
  l.e_ = std::make_unique<LigacaoWs::Estado>();
  LigacaoWs::Estado* e = l.e_.get();
  e->nome = s->nome();
  e->maximo = o.mensagemMaxima;
  sockaddr_storage sa{};
  socklen_t n = sizeof sa;
  getsockname(s->fd(), reinterpret_cast<sockaddr*>(&sa), &n);
  beast::error_code ec;
  e->ws.next_layer().assign(sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), s->fd(), ec);
  if (ec) return falha(e->erroDe(ec, "conectar a"));
  s->soltar();  // the stream's socket owns the descriptor now

  e->ws.read_message_max(o.mensagemMaxima);
  e->pingsPorSegundo = o.pingsPorSegundo;
  // Beast answers every ping inside a read; a peer that floods them is let go.
  e->ws.control_callback([e](websocket::frame_type tipo, beast::string_view) {
    if (tipo != websocket::frame_type::ping || e->pingsPorSegundo <= 0) return;
    const auto agora = std::chrono::steady_clock::now();
    if (agora - e->segundoDosPings >= std::chrono::seconds(1)) {
      e->segundoDosPings = agora;
      e->pings = 0;
    }
    if (++e->pings > e->pingsPorSegundo)
      e->encerrar(Erro(TipoDeErro::formato,
                       fmt::format("ler de {}: mais de {} pings num segundo", e->nome, e->pingsPorSegundo)));
  });
  e->ws.set_option(websocket::stream_base::decorator([o](websocket::request_type& req) {
    req.erase(beast::http::field::user_agent);
    if (!o.origem.empty()) req.set(beast::http::field::origin, o.origem);
    for (const auto& [k, v] : o.cabecalhos) req.set(k, v);
  }));
  try {
    e->fio = std::thread([e] { e->io.run(); });
  } catch (const std::system_error&) {
    return falha(Erro(TipoDeErro::ocupado, "conectar a " + e->nome + ": não deu para começar a conexão"));
  }

  // The Host header carries the port unless it is the default one.
  std::string host = juntarHostPorta(hp->host, hp->porta);
  if (hp->porta == 80) host.erase(host.rfind(':'));
  auto op = std::make_shared<Operacao>();
  net::post(e->io, [e, op, host, caminho] {
    e->ws.async_handshake(host, caminho,
                          [e, op](beast::error_code ec) { e->concluir(op, ec, "abrir a WebSocket de"); });
  });
  if (auto feito = e->esperar(op, p, "abrir a WebSocket de"); !feito) return falha(feito.error());
  return l;
}

}  // namespace zarvelo
