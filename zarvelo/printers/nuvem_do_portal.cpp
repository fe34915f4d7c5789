#include "zarvelo/printers/nuvem_do_portal.h"

#include <mutex>

namespace zarvelo {

namespace {

std::mutex mNuvem;
std::vector<DaNuvem> nuvem;
uint64_t geracao = 0;  // under mNuvem

}  // namespace

std::vector<DaNuvem> nuvemDoPortal() {
  std::lock_guard g(mNuvem);
  return nuvem;
}

void guardarNuvemDoPortal(std::vector<DaNuvem> lista) {
  std::lock_guard g(mNuvem);
  nuvem = std::move(lista);
  ++geracao;
}

uint64_t geracaoDaNuvemDoPortal() {
  std::lock_guard g(mNuvem);
  return geracao;
}

}  // namespace zarvelo
