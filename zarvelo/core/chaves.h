#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvelo {

// `n` bytes from the system's cryptographic random source.
std::vector<uint8_t> bytesAleatorios(size_t n);
// A new key: 16 lower-case hexadecimal characters from 8 random bytes.
std::string novaChave();
// `n` random bytes as 2n lower-case hexadecimal characters.
std::string hexAleatorio(size_t n);

}  // namespace zarvelo
