/*
 * Runs one epoll thread that accepts TCP connections on the given ports, discards what arrives and
 * never answers. The constructor opens the listeners and then starts the thread; rodar alone owns
 * the accepted connections and publishes their numbers through atomics. The destructor wakes the
 * thread through an eventfd, joins it and only then closes the listeners.
 */
#include "testing/ouvintes_mudos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>

namespace zarvelo::teste {

OuvintesMudos::OuvintesMudos(const std::string& endereco, const std::vector<int>& portas) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  acorda_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without both descriptors no thread starts and ok_ stays false; the destructor closes whichever
  // one was opened.
  if (epoll_ < 0 || acorda_ < 0) return;
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = acorda_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, acorda_, &e);
  ok_ = true;
  for (int porta : portas) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int sim = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    ::inet_pton(AF_INET, endereco.c_str(), &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
      if (fd >= 0) ::close(fd);
      // One port that fails makes ok() false for good, but the remaining ports are still opened
      // and served.
      ok_ = false;
      continue;
    }
    ouvintes_.push_back(fd);
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
  }
  // Started last, because rodar reads ouvintes_ without a lock.
  fio_ = std::thread([this] { rodar(); });
}

OuvintesMudos::~OuvintesMudos() {
  if (fio_.joinable()) {
    uint64_t um = 1;
    (void)!::write(acorda_, &um, sizeof um);
    fio_.join();
  }
  for (int fd : ouvintes_) ::close(fd);
  if (acorda_ >= 0) ::close(acorda_);
  if (epoll_ >= 0) ::close(epoll_);
}

void OuvintesMudos::rodar() {
  const std::set<int> ouvintes(ouvintes_.begin(), ouvintes_.end());
  std::set<int> conexoes;
  std::array<epoll_event, 256> v;
  char lixo[4096];
  for (;;) {
    const int n = ::epoll_wait(epoll_, v.data(), static_cast<int>(v.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = v[static_cast<size_t>(i)].data.fd;
      if (fd == acorda_) {
        for (int c : conexoes) ::close(c);
        abertas_ = 0;
        return;
      }
      if (ouvintes.count(fd)) {
        // One event may stand for several waiting connections, so accept repeats until the
        // non-blocking listener has none left.
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP;
          e.data.fd = c;
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &e);
          conexoes.insert(c);
          ++aceitas_;
          abertas_ = conexoes.size();
        }
        continue;
      }
      // Whatever the peer says is read and dropped; its end closes ours.
      ssize_t r;
      while ((r = ::read(fd, lixo, sizeof lixo)) > 0) {
      }
      // A read of 0 is the peer's orderly end; the event flags also catch resets, where read
      // returns -1.
      if (r == 0 || (v[static_cast<size_t>(i)].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        ::close(fd);
        conexoes.erase(fd);
        abertas_ = conexoes.size();
      }
    }
  }
}

}  // namespace zarvelo::teste
