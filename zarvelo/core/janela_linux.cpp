#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "zarvelo/core/janela.h"
#include "zarvelo/core/janela_modulo.h"
#include "zarvelo/core/pastas.h"

namespace zarvelo {

namespace {

using Abrir = int (*)(const char*, const char*, void (*)(const char*));
using Fechar = void (*)();

struct Modulo {
  std::once_flag carregou;
  Abrir abrir = nullptr;
  std::atomic<Fechar> fechar{nullptr};
};

Modulo& modulo() {
  static Modulo m;
  return m;
}

// The module lies beside the executable; it is loaded once and stays (GTK
// cannot be unloaded).
const Modulo* carregar() {
  Modulo& m = modulo();
  std::call_once(m.carregou, [&] {
    char b[4096];
    ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
    if (n <= 0) return;
    std::string pasta(b, static_cast<size_t>(n));
    pasta.resize(pasta.find_last_of('/') + 1);
    void* h = ::dlopen((pasta + ZARVELO_MODULO_DA_JANELA).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) return;  // not built, or WebKitGTK missing on this computer: the browser stands in
    auto abrir = reinterpret_cast<Abrir>(::dlsym(h, "zarvelo_janela_abrir"));
    auto fechar = reinterpret_cast<Fechar>(::dlsym(h, "zarvelo_janela_fechar"));
    if (!abrir || !fechar) return;
    m.abrir = abrir;
    m.fechar = fechar;
  });
  return m.abrir ? &m : nullptr;
}

}  // namespace

bool abrirJanela(const std::string& url, void (*pedirAbrir)(const char*)) {
  const Modulo* m = carregar();
  if (!m) return false;
  // The window's own data stays in the user's folder, never in the common one.
  const std::string pasta = pastaDoUsuario() + "/janela";
  return m->abrir(url.c_str(), pasta.c_str(), pedirAbrir) != 0;
}

void fecharJanela() {
  if (Fechar f = modulo().fechar.load()) f();
}

}  // namespace zarvelo
