#pragma once
// The one source of time for every timing rule of the program. Production code
// reads `relogio()`; a test puts a fake one in force (teste::NoRelogio, in
// testing/relogio_falso.h) so that a 90 s rule takes milliseconds.

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <stop_token>

namespace zarvelo {

using Parede = std::chrono::system_clock;    // wall clock: texts, dates, file names
using Monotono = std::chrono::steady_clock;  // intervals, deadlines, ages
using namespace std::chrono_literals;

class Relogio {
 public:
  virtual ~Relogio() = default;
  virtual Parede::time_point agora() = 0;
  virtual Monotono::time_point monotono() = 0;
  // Waits on `cv` (with `lk` held) until `pronto()` holds, the monotonic time
  // reaches `prazo`, or a stop is requested. Returns pronto()'s last value.
  virtual bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                          std::stop_token st, const std::function<bool()>& pronto) = 0;

  // Sleeps for `d`; false when a stop was requested before the end.
  bool dormir(std::chrono::nanoseconds d, std::stop_token st = {});
};

// The clock in force (the real one unless a test installed another).
Relogio& relogio();
// For tests (teste::NoRelogio does it for a scope): installs a clock; nullptr
// puts the real one back.
void usarRelogioParaTeste(Relogio* r);

inline Parede::time_point agora() { return relogio().agora(); }
inline Monotono::time_point monotono() { return relogio().monotono(); }
inline bool dormir(std::chrono::nanoseconds d, std::stop_token st = {}) { return relogio().dormir(d, st); }

// The local calendar time of `t` (the computer's own zone).
std::tm horaLocal(Parede::time_point t);

}  // namespace zarvelo
