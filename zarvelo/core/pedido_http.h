#pragma once
// The server's reading of a request, apart from its sockets: the chunked body
// decoder the front feeds as bytes come. The head's reader is
// lerCabecaDoPedido (servidor.h).

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "zarvelo/core/texto.h"

namespace zarvelo {

// The decoder of a chunked body: takes bytes as they come, keeps only the data
// and refuses more than the cap before it is stored.
class Pedacos {
 public:
  enum class Fim { falta, pronto, invalido, grande };
  explicit Pedacos(size_t maximo) : maximo_(maximo) {}

  // Consumes from `entrada` what it can; the data goes to `corpo`.
  Fim comer(std::string& entrada, std::string& corpo) {
    size_t i = 0;
    Fim r = Fim::falta;
    while (i < entrada.size() && r == Fim::falta) {
      if (fase_ == Fase::dados) {
        size_t k = std::min(faltam_, entrada.size() - i);
        corpo.append(entrada, i, k);
        i += k;
        faltam_ -= k;
        if (faltam_ == 0) fase_ = Fase::fimDosDados;
        continue;
      }
      char c = entrada[i++];
      if (c != '\n') {
        if (linha_.size() >= 4096) return Fim::invalido;
        linha_ += c;
        continue;
      }
      if (!linha_.empty() && linha_.back() == '\r') linha_.pop_back();
      r = linha(corpo.size());
      linha_.clear();
    }
    entrada.erase(0, i);
    return r;
  }

 private:
  enum class Fase { tamanho, dados, fimDosDados, trailer };

  Fim linha(size_t jaTem) {
    switch (fase_) {
      case Fase::tamanho: {
        std::string_view t = aparar(std::string_view(linha_).substr(0, linha_.find(';')));
        size_t n = 0;
        auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), n, 16);
        if (t.empty() || fim != t.data() + t.size()) return Fim::invalido;
        if (ec == std::errc::result_out_of_range || n > maximo_ - jaTem) return Fim::grande;
        if (ec != std::errc()) return Fim::invalido;
        if (n == 0) {
          fase_ = Fase::trailer;
        } else {
          faltam_ = n;
          fase_ = Fase::dados;
        }
        return Fim::falta;
      }
      case Fase::fimDosDados:
        if (!linha_.empty()) return Fim::invalido;
        fase_ = Fase::tamanho;
        return Fim::falta;
      case Fase::trailer:
        if (linha_.empty()) return Fim::pronto;
        if (++linhasDoTrailer_ > 100) return Fim::grande;
        return Fim::falta;
      case Fase::dados:
        break;
    }
    return Fim::invalido;
  }

  size_t maximo_;
  Fase fase_ = Fase::tamanho;
  std::string linha_;
  size_t faltam_ = 0;
  int linhasDoTrailer_ = 0;
};

}  // namespace zarvelo
