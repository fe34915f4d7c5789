#pragma once
// JSON of the shapes a hostile peer sends well inside any byte cap, for the
// fakes' hostile modes: nesting without end, keys without end, a Latin-1 byte.

#include <string>
#include <string_view>

namespace zarvelo::teste {

// {"chave":{"chave":...{"chave":0}...}} nested `fundo` deep (11 bytes a level for "detail").
inline std::string jsonFundo(std::string_view chave, size_t fundo) {
  std::string t;
  t.reserve(fundo * (chave.size() + 5) + 1);
  for (size_t i = 0; i < fundo; ++i) {
    t += "{\"";
    t += chave;
    t += "\":";
  }
  t += '0';
  t.append(fundo, '}');
  return t;
}

// One object of `n` keys that are all different ("c0", "c1", ...), each with 0.
inline std::string jsonDeChaves(size_t n) {
  std::string t = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) t += ',';
    t += "\"c" + std::to_string(i) + "\":0";
  }
  return t + "}";
}

// A file name as an old printer keeps it: "peça.gcode" in Latin-1 (the "ç" is one byte, E7).
inline std::string nomeLatin1() {
  return "pe\xE7"
         "a.gcode";
}

}  // namespace zarvelo::teste
