#pragma once
// A Fluxo over the fuzz input: each read gets at most `pedaco` bytes, as a
// peer sending in small segments would, and the end of the input is the
// peer closing its side. Writes go nowhere.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "zarvelo/core/soquete.h"

namespace zarvelo::fuzz {

class FluxoDeBytes : public Fluxo {
 public:
  FluxoDeBytes(std::string_view bytes, size_t pedaco) : resto_(bytes), pedaco_(std::max<size_t>(1, pedaco)) {}
  void acordar() override {}

 protected:
  Resultado<size_t> lerDoFio(char* destino, size_t n, const Prazo&) override {
    size_t k = std::min({n, pedaco_, resto_.size()});
    if (k > 0) std::memcpy(destino, resto_.data(), k);  // an empty input's data may be null
    resto_.remove_prefix(k);
    return k;
  }
  Feito escreverNoFio(std::string_view, const Prazo&) override { return {}; }

 private:
  std::string_view resto_;
  size_t pedaco_;
};

}  // namespace zarvelo::fuzz
