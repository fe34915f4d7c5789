#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zarvelo {

// `n` bytes from the system's cryptographic random source. With no source
// left at all the process ends: a predictable key is worse than none.
std::vector<uint8_t> bytesAleatorios(size_t n);
// A new key: 16 lower-case hexadecimal characters from 8 random bytes.
std::string novaChave();
// `n` random bytes as 2n lower-case hexadecimal characters.
std::string hexAleatorio(size_t n);

// The fall-back behind OpenSSL's generator: the kernel's getrandom (`pedir`),
// then the device file `reserva`. Every failure but an interruption moves on
// to the next source, so nothing here can spin. False when both failed.
using PedirAleatorio = ssize_t (*)(void* buf, size_t n, unsigned flags);
bool encherDoSistema(std::span<uint8_t> b, PedirAleatorio pedir, const char* reserva);

}  // namespace zarvelo
