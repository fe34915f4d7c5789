/*
 * Runs the server side of WebSocket sessions, each blocking the thread that serves it. ServidorWs
 * accepts on its own thread and passes each socket to servirWs, which does the handshake, sends
 * the opening messages and raw bytes, then reads and answers until an error ends the session. The
 * two converters bridge PedidoRecebido and Beast's request type, so a handshake already read
 * elsewhere can be replayed.
 */
#include "testing/servidor_ws.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zarvelo::teste {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

PedidoRecebido pedidoDoBeast(const http::request<http::string_body>& req) {
  PedidoRecebido p;
  p.metodo = std::string(req.method_string());
  p.alvo = std::string(req.target());
  auto q = p.alvo.find('?');
  // Without a "?" q is npos and this takes the whole target; "/a?x=1" gives "/a" here and "x=1" in
  // consulta.
  p.caminho = p.alvo.substr(0, q);
  if (q != std::string::npos) p.consulta = p.alvo.substr(q + 1);
  for (const auto& h : req) p.cabecalhos.emplace_back(std::string(h.name_string()), std::string(h.value()));
  p.corpo = req.body();
  p.quando = monotono();
  return p;
}

http::request<http::string_body> pedidoParaOBeast(const PedidoRecebido& p) {
  http::request<http::string_body> req;
  req.method_string(p.metodo);
  req.target(p.alvo.empty() ? p.caminho : p.alvo);
  req.version(11);
  for (const auto& [k, v] : p.cabecalhos) req.insert(k, v);
  return req;
}

}  // namespace

void servirWs(int fd, const PedidoRecebido* abertura, const JeitoDoWs& jeito,
              const std::function<void(const PedidoRecebido&)>& aoAbrir) {
  // Blocking reads that end by the socket's own time-out at worst.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval espera{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().assign(net::ip::tcp::v4(), fd, ec);
  // A failed assign leaves fd outside ws, so it is closed by hand; later returns close it through
  // the destructor of ws.
  if (ec) {
    ::close(fd);
    return;
  }
  http::request<http::string_body> req;
  if (abertura) {
    req = pedidoParaOBeast(*abertura);
  } else {
    beast::flat_buffer buf;
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    // Reported before the accept, so a client that has seen the handshake answered finds its
    // request already recorded.
    if (aoAbrir) aoAbrir(pedidoDoBeast(req));
  }
  ws.accept(req, ec);
  if (ec) return;
  ws.binary(jeito.binaria);
  for (const auto& m : jeito.aoAbrir) {
    ws.write(net::buffer(m), ec);
    if (ec) return;
  }
  if (!jeito.crus.empty()) {
    net::write(ws.next_layer(), net::buffer(jeito.crus), ec);
    if (ec) return;
  }
  for (;;) {
    beast::flat_buffer msg;
    ws.read(msg, ec);
    if (ec) return;
    if (!jeito.responder) continue;
    auto resposta = jeito.responder(beast::buffers_to_string(msg.data()));
    if (!resposta) continue;
    // The message type persists on the stream, so answers are set back to text after binary
    // opening messages.
    ws.text(true);
    ws.write(net::buffer(*resposta), ec);
    if (ec) return;
  }
}

namespace {

JeitoDoWs jeitoDe(ServidorWs::Jeito j) {
  JeitoDoWs w;
  switch (j) {
    case ServidorWs::eco:
      w.responder = [](const std::string& m) { return m; };
      break;
    case ServidorWs::mudo:
      break;
    case ServidorWs::grande:
      w.aoAbrir = {std::string(2000, 'g')};
      break;
    case ServidorWs::binaria:
      w.aoAbrir = {std::string("\x01\x02")};
      w.binaria = true;
      break;
  }
  return w;
}

}  // namespace

ServidorWs::ServidorWs(Jeito j) : ServidorWs(jeitoDe(j)) {}

ServidorWs::ServidorWs(JeitoDoWs j) : jeito_(std::move(j)) {
  auto o = ouvirTcp("127.0.0.1", 0);
  if (o) ouvinte_ = std::move(*o);
  // Started in the body, once m_ and pedido_, which are declared after fio_, exist. If listening
  // failed, servir returns at once and the destructor can still join.
  fio_ = std::thread([this] { servir(); });
}

// The join also waits for a session in progress, so a test's client has to leave before the server
// is destroyed.
ServidorWs::~ServidorWs() {
  ouvinte_.acordar();
  fio_.join();
}

std::string ServidorWs::url(std::string_view caminho) const {
  return "ws://127.0.0.1:" + std::to_string(ouvinte_.porta()) + std::string(caminho);
}

PedidoRecebido ServidorWs::pedido() {
  std::lock_guard g(m_);
  return pedido_;
}

void ServidorWs::servir() {
  if (!ouvinte_.aberto()) return;
  for (;;) {
    auto s = ouvinte_.aceitar(Prazo());
    if (!s) return;
    servirWs(s->soltar(), nullptr, jeito_, [this](const PedidoRecebido& p) {
      std::lock_guard g(m_);
      pedido_ = p;
    });
  }
}

}  // namespace zarvelo::teste
