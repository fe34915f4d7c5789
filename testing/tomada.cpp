#include "testing/tomada.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>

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

namespace {

// Whether a wildcard socket of this type can take the port now (both IPv4 and IPv6 where the
// machine has them, as a program that listens on every address does).
bool livreEm(int tipo, int porta) {
  int s = ::socket(AF_INET6, tipo | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    int nao = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &nao, sizeof nao);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(porta));
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  s = ::socket(AF_INET, tipo | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(porta));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

}  // namespace

int portaLivre() {
  // Below the kernel's ephemeral range (32768 and up), so that the outgoing connections and
  // UDP sockets of tests running beside this one cannot take the port between this answer
  // and the bind of the program under test.
  static std::mutex m;
  static std::mt19937 sorte{std::random_device{}()};
  std::lock_guard g(m);
  std::uniform_int_distribution<int> faixa(24000, 32000);
  for (int i = 0; i < 200; i++) {
    const int p = faixa(sorte);
    if (livreEm(SOCK_STREAM, p) && livreEm(SOCK_DGRAM, p)) return p;
  }
  return 0;
}

}  // namespace zarvelo::teste
