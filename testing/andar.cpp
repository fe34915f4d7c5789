#include "testing/andar.h"

#include <thread>

namespace zarvelo::teste {

bool andarAte(RelogioFalso& r, const std::function<bool()>& cond, std::chrono::milliseconds limite,
              std::chrono::milliseconds passo) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    r.avancar(passo);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace zarvelo::teste
