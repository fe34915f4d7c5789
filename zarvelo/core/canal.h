#pragma once
// A one-slot wake-up channel: `acordar` never blocks and a wake-up given while
// one is pending is merged with it; `esperar` takes the pending wake-up.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

class Despertador {
 public:
  void acordar() {
    {
      Trava g(m_);
      cheio_ = true;
    }
    cv_.notify_all();
  }
  // True when woken (the slot is emptied); false after `limite` or on a stop.
  bool esperar(std::chrono::nanoseconds limite, std::stop_token st = {}) {
    TravaMovel lk(m_);
    bool ok = relogio().esperarAte(lk, cv_, relogio().monotono() + limite, st, [&]() REQUIRES(m_) { return cheio_; });
    if (ok) cheio_ = false;
    return ok;
  }
  // Takes a pending wake-up without waiting.
  bool tentar() {
    Trava g(m_);
    bool ok = cheio_;
    cheio_ = false;
    return ok;
  }

 private:
  Mutex m_;
  std::condition_variable_any cv_;
  bool cheio_ GUARDED_BY(m_) = false;
};

}  // namespace zarvelo
