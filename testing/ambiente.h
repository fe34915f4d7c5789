#pragma once
// A hermetic place for a test: a fresh temporary tree with the common root, the
// user's root and the other users' homes pointed at it through the environment.

#include <string>

namespace zarvelo::teste {

// The source tree, where tests find their scripts and fixtures.
std::string fontes();

class Ambiente {
 public:
  // With `comum` the common folder (the data folder) exists; otherwise the user's folder is used.
  explicit Ambiente(bool comum = true);
  ~Ambiente();
  Ambiente(const Ambiente&) = delete;
  Ambiente& operator=(const Ambiente&) = delete;

  const std::string& raiz() const { return raiz_; }
  std::string dados() const;  // the data folder in force
  // Writes a file below the tree (folders made as needed); returns its path.
  std::string escrever(const std::string& relativo, const std::string& conteudo) const;
  static std::string ler(const std::string& caminho);

 private:
  std::string raiz_;
};

}  // namespace zarvelo::teste
