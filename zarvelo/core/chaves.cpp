#include "zarvelo/core/chaves.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include "zarvelo/core/texto.h"

namespace zarvelo {

std::vector<uint8_t> bytesAleatorios(size_t n) {
  std::vector<uint8_t> b(n);
  if (n && RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    // OpenSSL's generator failing is not expected; the kernel's is the fall-back.
    size_t feito = 0;
    while (feito < n) {
      ssize_t r = getrandom(b.data() + feito, n - feito, 0);
      if (r > 0) feito += static_cast<size_t>(r);
    }
  }
  return b;
}

std::string hexAleatorio(size_t n) { return hexMinusculo(bytesAleatorios(n)); }
std::string novaChave() { return hexAleatorio(8); }

}  // namespace zarvelo
