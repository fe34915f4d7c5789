#include "testing/cliente_cru.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zarvelo::teste {

ClienteCru::ClienteCru(int porta, int familia, const std::string& origem) {
  fd_ = ::socket(familia, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && !origem.empty()) {
    sockaddr_in de{};
    de.sin_family = AF_INET;
    if (::inet_pton(AF_INET, origem.c_str(), &de.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&de), sizeof de) != 0)
      return;
  }
  sockaddr_storage a{};
  socklen_t n = 0;
  if (familia == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(porta));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    n = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(porta));
    v6->sin6_addr = in6addr_loopback;
    n = sizeof *v6;
  }
  conectado_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0;
}

ClienteCru::~ClienteCru() {
  if (fd_ >= 0) ::close(fd_);
}

ClienteCru::ClienteCru(ClienteCru&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), conectado_(o.conectado_), fechou_(o.fechou_), lido_(std::move(o.lido_)) {}

bool ClienteCru::mandar(std::string_view t) {
  while (!t.empty()) {
    ssize_t n = ::send(fd_, t.data(), t.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    t.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ClienteCru::resposta(std::chrono::milliseconds limite) {
  auto fim = Cronometro::now() + limite;
  for (;;) {
    if (size_t h = lido_.find("\r\n\r\n"); h != std::string::npos) {
      size_t tamanho = 0;
      if (size_t cl = lido_.find("Content-Length: "); cl != std::string::npos && cl < h)
        tamanho = std::stoul(lido_.substr(cl + 16));
      if (lido_.size() >= h + 4 + tamanho) {
        std::string r = lido_.substr(0, h + 4 + tamanho);
        lido_.erase(0, r.size());
        return r;
      }
    }
    if (!receber(fim)) {
      std::string r;
      r.swap(lido_);
      return r;
    }
  }
}

bool ClienteCru::fechada(std::chrono::milliseconds limite) {
  auto fim = Cronometro::now() + limite;
  while (receber(fim)) {
  }
  return fechou_;
}

std::string ClienteCru::tudo(std::chrono::milliseconds limite) {
  auto fim = Cronometro::now() + limite;
  while (receber(fim)) {
  }
  std::string r;
  r.swap(lido_);
  return r;
}

bool ClienteCru::receber(Cronometro::time_point fim) {
  ssize_t n;
  char buf[65536];
  do {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Cronometro::now()).count();
    if (resta <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(resta));
    if (r < 0 && errno == EINTR) {
      n = -1;
      continue;
    }
    if (r <= 0) return false;
    n = ::recv(fd_, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    fechou_ = true;
    return false;
  }
  lido_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace zarvelo::teste
