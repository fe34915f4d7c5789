/*
 * Gives a test its own temporary tree, points the process environment at it and deletes it at the
 * end. The environment belongs to the whole process, so the folders of the newest object are the
 * ones in force.
 */
#include "testing/ambiente.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zarvelo/core/pastas.h"

namespace zarvelo::teste {

Ambiente::Ambiente(bool comum) {
  std::string modelo = (std::filesystem::temp_directory_path() / "zarvelo-teste-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer it is given, so modelo must be writable.
  char* p = ::mkdtemp(modelo.data());
  raiz_ = p ? p : modelo;
  std::filesystem::create_directories(raiz_ + "/comum");
  std::filesystem::create_directories(raiz_ + "/usuario");
  std::filesystem::create_directories(raiz_ + "/casas");
  ::setenv("ProgramData", (raiz_ + "/comum").c_str(), 1);
  ::setenv("LOCALAPPDATA", (raiz_ + "/usuario").c_str(), 1);
  ::setenv("ZARVELO_CASAS", (raiz_ + "/casas").c_str(), 1);
  // No STUN server: a WebRTC connection made in a test sends nothing off loopback.
  ::setenv("ZARVELO_STUN", "", 1);
  // /comum itself exists either way; the flag decides only on the folder inside it.
  if (comum) std::filesystem::create_directories(raiz_ + "/comum/Zarvelo");
}

Ambiente::~Ambiente() {
  std::error_code ec;
  std::filesystem::remove_all(raiz_, ec);
}

std::string Ambiente::dados() const { return pastaDados(); }

std::string Ambiente::escrever(const std::string& relativo, const std::string& conteudo) const {
  // An absolute relativo would replace raiz_ here and land outside the tree.
  std::filesystem::path c = std::filesystem::path(raiz_) / relativo;
  std::filesystem::create_directories(c.parent_path());
  std::ofstream(c, std::ios::binary) << conteudo;
  return c.string();
}

std::string Ambiente::ler(const std::string& caminho) {
  std::ifstream f(caminho, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened reads as an empty string.
  s << f.rdbuf();
  return s.str();
}

std::string fontes() { return ZARVELO_RAIZ; }

}  // namespace zarvelo::teste
