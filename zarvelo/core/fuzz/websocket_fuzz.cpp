// libFuzzer driver of the WebSocket link's reading: a peer on loopback
// accepts the opening request, answers it properly and then sends the bytes
// as its frames and closes its side; the link reads messages until it ends.
// The frames are read by the link's own reader, with the link's cap (here
// 4 KiB, so that it is reached) and its refusal of binary messages; the
// frames come in the same segment as the answer to the opening.
//
// Checked: every message read is within the cap; the link ends, closed, by
// what it read (the peer's end, a broken frame), never by its deadline.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/websocket.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

constexpr size_t cap = 4096;

// The peer: one connection at a time, answered with the frames of the input
// being run.
class Par {
 public:
  Par() {
    ouvinte_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXIGIR(::bind(ouvinte_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(ouvinte_, 4) == 0);
    EXIGIR(::getsockname(ouvinte_, reinterpret_cast<sockaddr*>(&a), &n) == 0);
    porta_ = ntohs(a.sin_port);
    std::thread([this] { servir(); }).detach();
  }
  int porta() const { return porta_; }
  void quadros(std::string_view q) {
    std::lock_guard g(m_);
    quadros_.assign(q);
  }

 private:
  void servir() {
    for (;;) {
      int fd = ::accept4(ouvinte_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      atender(fd);
      // Reset rather than close: no TIME_WAIT left behind for each input.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(fd);
    }
  }
  void atender(int fd) {
    std::string pedido;
    char b[4096];
    while (pedido.find("\r\n\r\n") == std::string::npos) {
      ssize_t k = ::recv(fd, b, sizeof b, 0);
      if (k <= 0) return;
      pedido.append(b, static_cast<size_t>(k));
    }
    const std::string nome = "Sec-WebSocket-Key: ";
    size_t i = pedido.find(nome);
    if (i == std::string::npos) return;
    i += nome.size();
    std::string chave = pedido.substr(i, pedido.find("\r\n", i) - i) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    uint8_t resumo[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(chave.data()), chave.size(), resumo);
    std::string resposta =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        zarvelo::base64(resumo) + "\r\n\r\n";
    {
      std::lock_guard g(m_);
      resposta += quadros_;
    }
    for (size_t feito = 0; feito < resposta.size();) {
      ssize_t k = ::send(fd, resposta.data() + feito, resposta.size() - feito, MSG_NOSIGNAL);
      if (k <= 0) return;
      feito += static_cast<size_t>(k);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  }

  int ouvinte_ = -1;
  int porta_ = 0;
  std::mutex m_;
  std::string quadros_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  static Par* par = new Par;
  par->quadros(std::string_view(reinterpret_cast<const char*>(dados), n));
  OpcoesWs o;
  o.mensagemMaxima = cap;
  auto l = abrirWs("ws://127.0.0.1:" + std::to_string(par->porta()) + "/", Prazo::em(std::chrono::seconds(5)), o);
  EXIGIR(l.has_value());
  for (size_t lidas = 0;; ++lidas) {
    EXIGIR(lidas <= n);
    // The peer has sent everything and closed its side: a read ends by what
    // it met, never by its deadline.
    auto m = l->ler(Prazo::em(std::chrono::seconds(3)));
    if (!m) {
      EXIGIR(m.error().tipo != TipoDeErro::prazo);
      EXIGIR(!l->aberta());
      break;
    }
    EXIGIR(m->size() <= cap);
  }
  return 0;
}
