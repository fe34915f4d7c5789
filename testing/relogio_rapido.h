#pragma once
// A real clock that runs faster, for end-to-end tests across processes: a
// separate program cannot share a test's fake clock, but its minutes can pass
// in milliseconds.

#include "zarvelo/core/relogio.h"

namespace zarvelo::teste {

class RelogioRapido : public Relogio {
 public:
  explicit RelogioRapido(double pressa);
  Parede::time_point agora() override;
  Monotono::time_point monotono() override;
  bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                  std::stop_token st, const std::function<bool()>& pronto) override;

 private:
  double pressa_;
  Monotono::time_point inicio_;
};

// Makes a faster clock the program's clock. Never destroyed: relay loops and
// pushers go on for a while after a test, sleeping on it (the leak checker is
// told so by this function's name).
void depressa(double pressa);

}  // namespace zarvelo::teste
