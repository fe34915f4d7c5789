#pragma once
// A clock that moves only when told, for tests in one process. Sleepers wake
// when `avancar` carries the monotonic time past their deadline. A test puts
// a clock in force with teste::NoRelogio, which puts the real one back
// however the test leaves its scope.

#include <chrono>
#include <memory>

#include "zarvelo/core/relogio.h"

namespace zarvelo {

class RelogioFalso : public Relogio {
 public:
  explicit RelogioFalso(Parede::time_point inicio = Parede::time_point(std::chrono::seconds(1741194429)));
  ~RelogioFalso() override;
  // Sleepers hold pointers into the clock's state: a copy or a move would leave them behind.
  RelogioFalso(const RelogioFalso&) = delete;
  RelogioFalso& operator=(const RelogioFalso&) = delete;

  Parede::time_point agora() override;
  Monotono::time_point monotono() override;
  bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                  std::stop_token st, const std::function<bool()>& pronto) override;

  void avancar(std::chrono::nanoseconds d);
  // Moves only the wall clock (a clock step), leaving the monotonic time alone.
  void saltarParede(std::chrono::nanoseconds d);
  // How many threads wait on this clock right now.
  int dormindo();
  // Waits (really, up to `limite`) until at least `n` threads wait on this clock.
  bool esperarDormentes(int n, std::chrono::milliseconds limite = std::chrono::milliseconds(5000));
  // Waits (really, up to `limite`) until at least `n` threads wait on this clock
  // and each has looked at its condition since this call began and found it
  // unmet. A sleeper counted by `esperarDormentes` may not have woken yet for
  // what was handed to it a moment ago; one counted here has taken it.
  bool esperarOciosos(int n, std::chrono::milliseconds limite = std::chrono::milliseconds(5000));

 private:
  struct Dados;
  std::unique_ptr<Dados> d_;
};

namespace teste {

// `r` is the clock in force for the life of the guard; the real one after.
class NoRelogio {
 public:
  explicit NoRelogio(Relogio& r) { usarRelogioParaTeste(&r); }
  ~NoRelogio() { usarRelogioParaTeste(nullptr); }
  NoRelogio(const NoRelogio&) = delete;
  NoRelogio& operator=(const NoRelogio&) = delete;
};

}  // namespace teste

}  // namespace zarvelo
