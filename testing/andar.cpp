/*
 * Polls a condition in real time, advancing the fake clock between checks.
 */
#include "testing/andar.h"

#include <optional>
#include <thread>

namespace zarvelo::teste {

bool andarAte(RelogioFalso& r, const std::function<bool()>& cond, std::chrono::milliseconds limite,
              std::chrono::milliseconds passo) {
  // An empty function counts as nothing in transit, so the clock is never held.
  return andarAte(r, cond, {}, limite, passo);
}

bool andarAte(RelogioFalso& r, const std::function<bool()>& cond, const std::function<bool()>& emTransito,
              std::chrono::milliseconds limite, std::chrono::milliseconds passo, std::chrono::milliseconds espera) {
  using Real = std::chrono::steady_clock;
  const auto fim = Real::now() + limite;
  std::optional<Real::time_point> segurando;
  while (!cond()) {
    const auto agora = Real::now();
    if (agora > fim) return false;
    if (emTransito && emTransito()) {
      if (!segurando) segurando = agora;
      // Once espera has passed the clock moves again, and a new hold can start only after
      // emTransito has been seen false.
      if (agora - *segurando < espera) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
    } else {
      segurando.reset();
    }
    r.avancar(passo);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace zarvelo::teste
