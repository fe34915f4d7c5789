#include "zarvelo/core/pastas.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zarvelo {

namespace {

std::string variavel(const char* nome) {
  const char* v = std::getenv(nome);
  return v ? std::string(v) : std::string();
}

bool ehPasta(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string raizComum() {
  std::string r = variavel("ProgramData");
  return r.empty() ? std::string("/var/lib") : r;
}

std::string raizDoUsuario() {
  std::string r = variavel("LOCALAPPDATA");
  if (!r.empty()) return r;
  r = variavel("XDG_DATA_HOME");
  if (!r.empty()) return r;
  std::string casa = variavel("HOME");
  if (casa.empty()) casa = "/root";
  return casa + "/.local/share";
}

}  // namespace

std::string pastaComum() { return raizComum() + "/Zarvelo"; }
std::string pastaDoUsuario() { return raizDoUsuario() + "/Zarvelo"; }

std::string pastaDados() {
  std::string c = pastaComum();
  if (ehPasta(c)) return c;
  return pastaDoUsuario();
}

std::vector<std::string> pastasDaChaveDaMaquina() {
  // The key must not travel with a copy of the data folder, so it lives beside it;
  // one place for both folders, so that settings moved between them still open.
  return {raizComum() + "/Zarvelo-chave", raizDoUsuario() + "/Zarvelo-chave"};
}

bool criarPastas(const std::string& caminho, unsigned modo) {
  if (caminho.empty()) return false;
  if (ehPasta(caminho)) return true;
  size_t p = caminho.find_last_of('/');
  if (p != std::string::npos && p > 0) {
    if (!criarPastas(caminho.substr(0, p), modo)) return false;
  }
  if (::mkdir(caminho.c_str(), static_cast<mode_t>(modo)) == 0) return true;
  return errno == EEXIST && ehPasta(caminho);
}

}  // namespace zarvelo
