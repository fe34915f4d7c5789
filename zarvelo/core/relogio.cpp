#include "zarvelo/core/relogio.h"

#include <atomic>

#include "zarvelo/core/travas.h"

namespace zarvelo {

bool Relogio::dormir(std::chrono::nanoseconds d, std::stop_token st) {
  Mutex m;
  std::condition_variable_any cv;
  TravaMovel lk(m);
  esperarAte(lk, cv, monotono() + d, st, [] { return false; });
  return !st.stop_requested();
}

namespace {

class RelogioReal : public Relogio {
 public:
  Parede::time_point agora() override { return Parede::now(); }
  Monotono::time_point monotono() override { return Monotono::now(); }
  bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                  std::stop_token st, const std::function<bool()>& pronto) override {
    return cv.wait_until(lk, st, prazo, pronto);
  }
};

RelogioReal relogioReal;
std::atomic<Relogio*> relogioAtual{&relogioReal};

}  // namespace

std::tm horaLocal(Parede::time_point t) {
  std::time_t s = Parede::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  return tm;
}

Relogio& relogio() { return *relogioAtual.load(std::memory_order_acquire); }
void usarRelogioParaTeste(Relogio* r) { relogioAtual.store(r ? r : &relogioReal, std::memory_order_release); }

}  // namespace zarvelo
