#include "zarvelo/printers/nuvem_do_portal.h"

#include <mutex>

#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

Mutex mNuvem;
std::vector<DaNuvem> nuvem;
uint64_t geracao = 0;  // under mNuvem

}  // namespace

std::vector<DaNuvem> nuvemDoPortal() {
  Trava g(mNuvem);
  return nuvem;
}

void guardarNuvemDoPortal(std::vector<DaNuvem> lista) {
  Trava g(mNuvem);
  nuvem = std::move(lista);
  ++geracao;
}

uint64_t geracaoDaNuvemDoPortal() {
  Trava g(mNuvem);
  return geracao;
}

}  // namespace zarvelo
