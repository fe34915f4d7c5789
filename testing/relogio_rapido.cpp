/*
 * Speeds up monotonic time by the factor pressa_, counted from the instant of construction:
 * monotono stretches real time and esperarAte shrinks a deadline back to it, so the two
 * conversions must stay inverses.
 */
#include "testing/relogio_rapido.h"

namespace zarvelo::teste {

RelogioRapido::RelogioRapido(double pressa) : pressa_(pressa), inicio_(Monotono::now()) {}

// Log lines keep the real date and time.
Parede::time_point RelogioRapido::agora() { return Parede::now(); }

Monotono::time_point RelogioRapido::monotono() {
  std::chrono::duration<double, std::nano> passou = Monotono::now() - inicio_;
  return inicio_ + std::chrono::duration_cast<Monotono::duration>(passou * pressa_);
}

bool RelogioRapido::esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                               Monotono::time_point prazo, std::stop_token st, const std::function<bool()>& pronto) {
  // With pressa_ 60, a deadline 30 s after inicio_ becomes a real wait until 500 ms after it.
  std::chrono::duration<double, std::nano> falta = prazo - inicio_;
  auto real = inicio_ + std::chrono::duration_cast<Monotono::duration>(falta / pressa_);
  return cv.wait_until(lk, st, real, pronto);
}

void depressa(double pressa) { usarRelogioParaTeste(new RelogioRapido(pressa)); }

}  // namespace zarvelo::teste
