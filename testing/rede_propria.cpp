#include "testing/rede_propria.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zarvelo::teste {

namespace {

// A new namespace has its loopback down.
int subirLoopback() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int e = 0;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    e = errno;
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) e = errno;
  }
  ::close(s);
  return e;
}

}  // namespace

std::string emRedePropria(const std::function<void()>& corpo) {
  if (::geteuid() != 0) return "needs root to make a network namespace (unshare)";
  std::string erro;
  // Only this thread leaves: the namespace goes away with it and with the threads it started.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      erro = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    if (int e = subirLoopback()) {
      erro = std::string("could not bring up the namespace's loopback: ") + std::strerror(e);
      return;
    }
    corpo();
  }).join();
  return erro;
}

}  // namespace zarvelo::teste
