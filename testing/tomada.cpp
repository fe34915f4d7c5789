#include "testing/tomada.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvelo::teste {

Tomada::Tomada(Jeito jeito) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but not listening, the port is refused, and nobody else can take it meanwhile.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  if (jeito == muda && ::listen(fd_, 8) != 0) return;
  socklen_t n = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) porta_ = ntohs(a.sin_port);
}

Tomada::~Tomada() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Tomada::url(std::string_view caminho) const {
  return "http://127.0.0.1:" + std::to_string(porta_) + std::string(caminho);
}

int portaLivre() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), n);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace zarvelo::teste
