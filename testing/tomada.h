#pragma once
// Loopback TCP ports for failure tests: one that refuses every connection and
// one that takes connections into its backlog and never answers them.

#include <string>
#include <string_view>

namespace zarvelo::teste {

class Tomada {
 public:
  enum Jeito { recusa, muda };
  explicit Tomada(Jeito jeito);
  ~Tomada();
  Tomada(const Tomada&) = delete;
  Tomada& operator=(const Tomada&) = delete;

  int porta() const { return porta_; }
  std::string url(std::string_view caminho = "/") const;  // http://127.0.0.1:<porta><caminho>

 private:
  int fd_ = -1;
  int porta_ = 0;
};

// A port that no TCP or UDP socket holds right now, on any address (for a program that
// binds it itself).
int portaLivre();

}  // namespace zarvelo::teste
