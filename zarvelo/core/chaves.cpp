#include "zarvelo/core/chaves.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

ssize_t getrandomDoSistema(void* buf, size_t n, unsigned flags) { return ::getrandom(buf, n, flags); }

// Reads all of `b` from `fd`; false at an end of file or an error.
bool lerTudo(int fd, std::span<uint8_t> b) {
  size_t feito = 0;
  while (feito < b.size()) {
    ssize_t r = ::read(fd, b.data() + feito, b.size() - feito);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    feito += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool encherDoSistema(std::span<uint8_t> b, PedirAleatorio pedir, const char* reserva) {
  size_t feito = 0;
  while (feito < b.size()) {
    ssize_t r = pedir(b.data() + feito, b.size() - feito, 0);
    if (r > 0) {
      feito += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // no such call (an old kernel, a filter), or a source that gives nothing
    }
  }
  if (feito == b.size()) return true;
  int fd = ::open(reserva, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = lerTudo(fd, b.subspan(feito));
  ::close(fd);
  return ok;
}

std::vector<uint8_t> bytesAleatorios(size_t n) {
  std::vector<uint8_t> b(n);
  if (n == 0 || RAND_bytes(b.data(), static_cast<int>(n)) == 1) return b;
  // OpenSSL's generator failing is not expected; the kernel's is the fall-back.
  if (encherDoSistema(b, getrandomDoSistema, "/dev/urandom")) return b;
  std::fputs("zarvelo: nenhuma fonte de números aleatórios respondeu\n", stderr);
  std::abort();
}

std::string hexAleatorio(size_t n) { return hexMinusculo(bytesAleatorios(n)); }
std::string novaChave() { return hexAleatorio(8); }

}  // namespace zarvelo
