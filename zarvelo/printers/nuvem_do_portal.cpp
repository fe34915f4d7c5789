/*
 * Holds one process-wide list and its replacement counter behind a single mutex; readers get a
 * copy, so a later replacement cannot change what they hold.
 */
#include "zarvelo/printers/nuvem_do_portal.h"

#include <mutex>

#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

Mutex mNuvem;
std::vector<DaNuvem> nuvem GUARDED_BY(mNuvem);
uint64_t geracao GUARDED_BY(mNuvem) = 0;

}  // namespace

std::vector<DaNuvem> nuvemDoPortal() {
  Trava g(mNuvem);
  return nuvem;
}

void guardarNuvemDoPortal(std::vector<DaNuvem> lista) {
  Trava g(mNuvem);
  nuvem = std::move(lista);
  // Raised under the same lock as the swap, even when the new list equals the old.
  ++geracao;
}

uint64_t geracaoDaNuvemDoPortal() {
  Trava g(mNuvem);
  return geracao;
}

}  // namespace zarvelo
