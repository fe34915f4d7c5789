/*
 * Stands in for the desktop's browser: a shell script appends its first argument to a file, one
 * line per opening. The constructor writes that script, points xdg-open at it through files and
 * the process environment, and so must run before the program opens anything. The readers go back
 * to the file on each call: recebidos() gives the raw lines, abertos() turns local pages into the
 * addresses inside them, and esperar() polls abertos().
 */
#include "testing/navegador.h"

#include <stdlib.h>

#include <cstring>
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
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n";
  std::ofstream(pasta + "/config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=navegador-falso.desktop\n"
      << "x-scheme-handler/https=navegador-falso.desktop\ntext/html=navegador-falso.desktop\n";
  ::setenv("XDG_DATA_HOME", (pasta + "/dados").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (pasta + "/config").c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::unsetenv("DESKTOP_SESSION");
}

NavegadorFalso::~NavegadorFalso() {
  for (const char* v : variaveis) ::unsetenv(v);
}

std::vector<std::string> NavegadorFalso::recebidos() const {
  // Before the first opening the file does not exist; getline then fails at once and the list is
  // empty.
  std::ifstream f(arquivo_);
  std::vector<std::string> r;
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

std::string enderecoDaPagina(std::string caminho) {
  if (caminho.rfind("file://", 0) == 0) caminho.erase(0, 7);
  std::ifstream f(caminho);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string html = ss.str();
  const std::string marca = "<a href=\"";
  size_t i = html.find(marca);
  if (i == std::string::npos) return {};
  i += marca.size();
  std::string e = html.substr(i, html.find('"', i) - i);
  // "&amp;" comes last, so that "&amp;lt;" ends as "&lt;" and is not unescaped twice into "<".
  for (auto [de, para] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
    for (size_t k = 0; (k = e.find(de, k)) != std::string::npos; k += std::strlen(para))
      e.replace(k, std::strlen(de), para);
  return e;
}

std::vector<std::string> NavegadorFalso::abertos() const {
  std::vector<std::string> r = recebidos();
  for (auto& l : r)
    if (!l.empty() && (l[0] == '/' || l.rfind("file://", 0) == 0)) l = enderecoDaPagina(l);
  return r;
}

// Reads once even with a zero limit. When time runs out it returns what there is, so the caller
// checks the size.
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
