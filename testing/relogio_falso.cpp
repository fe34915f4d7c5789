#include "testing/relogio_falso.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zarvelo {

struct RelogioFalso::Dados {
  std::mutex m;
  std::condition_variable mudou;
  Parede::time_point parede;
  Monotono::time_point mono{std::chrono::hours(1000)};
  struct Espera {
    std::condition_variable_any* cv;
    uint64_t ociosa = 0;  // the era of its last look that found nothing to do
  };
  std::vector<Espera*> esperas;
  // Moved on by each `esperarOciosos`: a look that began in a later era saw
  // everything handed over before that call.
  uint64_t era = 1;
};

RelogioFalso::RelogioFalso(Parede::time_point inicio) : d_(std::make_unique<Dados>()) { d_->parede = inicio; }
RelogioFalso::~RelogioFalso() = default;

Parede::time_point RelogioFalso::agora() {
  std::lock_guard g(d_->m);
  return d_->parede;
}

Monotono::time_point RelogioFalso::monotono() {
  std::lock_guard g(d_->m);
  return d_->mono;
}

bool RelogioFalso::esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv,
                              Monotono::time_point prazo, std::stop_token st, const std::function<bool()>& pronto) {
  Dados::Espera eu{&cv};
  {
    std::lock_guard g(d_->m);
    d_->esperas.push_back(&eu);
    d_->mudou.notify_all();
  }
  auto eraAgora = [&] {
    std::lock_guard g(d_->m);
    return d_->era;
  };
  bool ok = false;
  for (;;) {
    // The era is read before the look, so a look stamped with it surely came after.
    const uint64_t era = eraAgora();
    if ((ok = pronto())) break;
    if (st.stop_requested()) break;
    if (monotono() >= prazo) break;
    {
      std::lock_guard g(d_->m);
      eu.ociosa = era;
      d_->mudou.notify_all();
    }
    // The short real wait only guards against a missed notification (and
    // renews the look for esperarOciosos); time moves by avancar.
    cv.wait_for(lk, st, std::chrono::milliseconds(20), [&] { return pronto() || monotono() >= prazo; });
  }
  {
    std::lock_guard g(d_->m);
    std::erase(d_->esperas, &eu);
    d_->mudou.notify_all();
  }
  return ok;
}

void RelogioFalso::avancar(std::chrono::nanoseconds d) {
  // Waiters remove themselves under d_->m, so their records stay valid while we
  // hold it. A notification that lands between a waiter's check and its wait is
  // caught by the waiter's short real poll.
  std::lock_guard g(d_->m);
  d_->parede += std::chrono::duration_cast<Parede::duration>(d);
  d_->mono += d;
  for (auto* e : d_->esperas) e->cv->notify_all();
}

void RelogioFalso::saltarParede(std::chrono::nanoseconds d) {
  std::lock_guard g(d_->m);
  d_->parede += std::chrono::duration_cast<Parede::duration>(d);
}

int RelogioFalso::dormindo() {
  std::lock_guard g(d_->m);
  return static_cast<int>(d_->esperas.size());
}

bool RelogioFalso::esperarDormentes(int n, std::chrono::milliseconds limite) {
  std::unique_lock g(d_->m);
  return d_->mudou.wait_for(g, limite, [&] { return static_cast<int>(d_->esperas.size()) >= n; });
}

bool RelogioFalso::esperarOciosos(int n, std::chrono::milliseconds limite) {
  std::unique_lock g(d_->m);
  const uint64_t desde = ++d_->era;
  return d_->mudou.wait_for(g, limite, [&] {
    return std::count_if(d_->esperas.begin(), d_->esperas.end(), [&](auto* e) { return e->ociosa >= desde; }) >= n;
  });
}

}  // namespace zarvelo
