#include "testing/navegador.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zarvelo::teste {

namespace {
const char* variaveis[] = {"BROWSER", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
}

NavegadorFalso::NavegadorFalso(const std::string& pasta) {
  namespace fs = std::filesystem;
  fs::create_directories(pasta + "/dados/applications");
  fs::create_directories(pasta + "/config");
  arquivo_ = pasta + "/abertos";
  std::string script = pasta + "/navegador.sh";
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> '" << arquivo_ << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  // Without a display xdg-open takes $BROWSER; with one, the handler of the
  // http and https schemes, which the user's own mimeapps.list names first.
  ::setenv("BROWSER", script.c_str(), 1);
  std::ofstream(pasta + "/dados/applications/navegador-falso.desktop")
      << "[Desktop Entry]\nType=Application\nName=falso\nExec=" << script << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(pasta + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=navegador-falso.desktop\n"
      << "x-scheme-handler/https=navegador-falso.desktop\n";
  ::setenv("XDG_DATA_HOME", (pasta + "/dados").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pasta + "/config").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("DESKTOP_SESSION");
}

NavegadorFalso::~NavegadorFalso() {
  for (const char* v : variaveis) ::unsetenv(v);
}

std::vector<std::string> NavegadorFalso::abertos() const {
  std::ifstream f(arquivo_);
  std::vector<std::string> r;
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

std::vector<std::string> NavegadorFalso::esperar(size_t n, std::chrono::milliseconds limite) const {
  auto fim = std::chrono::steady_clock::now() + limite;
  auto r = abertos();
  while (r.size() < n && std::chrono::steady_clock::now() < fim) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    r = abertos();
  }
  return r;
}

}  // namespace zarvelo::teste
