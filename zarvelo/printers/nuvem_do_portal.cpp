#include "zarvelo/printers/nuvem_do_portal.h"

#include <mutex>

namespace zarvelo {

namespace {

std::mutex mNuvem;
std::vector<DaNuvem> nuvem;

}  // namespace

std::vector<DaNuvem> nuvemDoPortal() {
  std::lock_guard g(mNuvem);
  return nuvem;
}

void guardarNuvemDoPortal(std::vector<DaNuvem> lista) {
  std::lock_guard g(mNuvem);
  nuvem = std::move(lista);
}

}  // namespace zarvelo
