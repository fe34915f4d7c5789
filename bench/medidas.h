#pragma once
// What the screen benchmarks share: raw requests from a chosen loopback
// address (so the per-address limits see many clients) and percentiles.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace zarvelo::bancada {

inline double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One request on a fresh connection from `origem` to 127.0.0.1:`porta`: the
// answer until the server closes (or, with `soAPrimeiraLinha`, its first line),
// "" when it could not be sent.
inline std::string pedirDe(const std::string& origem, int porta, const std::string& pedido,
                           std::chrono::milliseconds limite, bool soAPrimeiraLinha = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, origem.c_str(), &a.sin_addr);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(static_cast<uint16_t>(porta));
  ::inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  timeval tv{static_cast<time_t>(limite.count() / 1000), static_cast<suseconds_t>(limite.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string r;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0 &&
      ::send(fd, pedido.data(), pedido.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pedido.size())) {
    char buf[16384];
    // The screen's firewall helpers end as children of this process: their signals interrupt reads.
    while (!soAPrimeiraLinha || r.find("\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return soAPrimeiraLinha ? r.substr(0, r.find("\r\n")) : r;
}

// The farm screen's login form, posted on a connection that closes after it.
inline std::string postDeEntrar(const std::string& usuario, const std::string& senha) {
  std::string corpo = "usuario=" + usuario + "&senha=" + senha;
  return fmt::format(
      "POST /entrar HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      corpo.size(), corpo);
}

}  // namespace zarvelo::bancada
