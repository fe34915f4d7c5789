/*
 * Routes balancaLida and lerRapido through one replaceable, mutex-guarded view, which starts out
 * as that of the process's reader.
 */
#include "zarvelo/scale/balanca_lida.h"

#include <memory>
#include <mutex>

#include "zarvelo/core/travas.h"
#include "zarvelo/scale/balanca.h"

namespace zarvelo {

namespace {

struct Instalado {
  Mutex m;
  std::shared_ptr<const VistaDoLeitor> leitor GUARDED_BY(m) =
      std::make_shared<const VistaDoLeitor>(vistaDoLeitor(leitorDaBalanca()));
};

Instalado& instalado() {
  // Built on the first call, which is also when the default view gets made.
  static Instalado i;
  return i;
}

// The functions are called outside the lock: the reader takes locks of its own.
std::shared_ptr<const VistaDoLeitor> leitor() {
  auto& i = instalado();
  Trava g(i.m);
  // The returned shared_ptr keeps this view alive for the caller's unlocked call, even if another
  // is installed meanwhile.
  return i.leitor;
}

}  // namespace

void usarVistaDoLeitorParaTeste(VistaDoLeitor l) {
  auto novo = std::make_shared<const VistaDoLeitor>(std::move(l));
  auto& i = instalado();
  Trava g(i.m);
  i.leitor = std::move(novo);
}

BalancaLida balancaLida() {
  auto l = leitor();
  return l->agora ? l->agora() : BalancaLida{};
}

void lerRapido(std::chrono::nanoseconds d) {
  auto l = leitor();
  if (l->rapido) l->rapido(d);
}

}  // namespace zarvelo
