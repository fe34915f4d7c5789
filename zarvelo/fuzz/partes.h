#pragma once
// Inputs that carry several peer answers: the parts are split at each NUL
// byte, so a seed is the answers written one after the other with a NUL
// between them. The last part keeps any further NULs.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace zarvelo::fuzz {

inline std::vector<std::string_view> partes(const uint8_t* dados, size_t n, size_t quantas) {
  std::string_view resto(reinterpret_cast<const char*>(dados), n);
  std::vector<std::string_view> r;
  while (r.size() + 1 < quantas) {
    size_t z = resto.find('\0');
    if (z == std::string_view::npos) break;
    r.push_back(resto.substr(0, z));
    resto.remove_prefix(z + 1);
  }
  r.push_back(resto);
  r.resize(quantas);
  return r;
}

}  // namespace zarvelo::fuzz
