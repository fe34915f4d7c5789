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

}  // namespace zarvelo::teste
