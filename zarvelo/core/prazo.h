#pragma once
// The one time limit every device operation takes: a steady-clock instant and a
// stop token. Every blocking wait below an operation (connect, handshake, read,
// write, a lock wait on a device) honours both.
//
// Device I/O runs in real time, so a Prazo reads the real steady clock, never the
// injectable one: a test's fake clock must not stretch or freeze a socket wait.
// Loops and their intervals keep using `relogio()`.

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "zarvelo/core/erro.h"

namespace zarvelo {

class Prazo {
 public:
  using Relogio = std::chrono::steady_clock;

  // No limit and no stop: only for callers that bound the work some other way.
  Prazo() : fim_(Relogio::time_point::max()) {}
  Prazo(Relogio::time_point fim, std::stop_token st) : fim_(fim), parar_(std::move(st)) {}

  static Prazo em(std::chrono::nanoseconds d, std::stop_token st = {}) {
    return Prazo(somar(Relogio::now(), d), std::move(st));
  }
  static Prazo ate(Relogio::time_point t, std::stop_token st = {}) { return Prazo(t, std::move(st)); }

  Relogio::time_point fim() const { return fim_; }
  const std::stop_token& parada() const { return parar_; }

  bool cancelado() const { return parar_.stop_requested(); }
  bool venceu() const { return Relogio::now() >= fim_; }
  // Over: the time passed or the caller asked to stop.
  bool passou() const { return cancelado() || venceu(); }

  std::chrono::nanoseconds restante() const {
    if (fim_ == Relogio::time_point::max()) return std::chrono::nanoseconds::max();
    auto r = fim_ - Relogio::now();
    return r.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(r) : std::chrono::nanoseconds(0);
  }
  // The wait for poll(2): whole milliseconds rounded up, at most `teto` so a stop
  // is seen within that slice; 0 once the limit passed.
  int msParaPoll(std::chrono::milliseconds teto = std::chrono::milliseconds(200)) const {
    if (passou()) return 0;
    auto r = restante();
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(r, teto));
    return static_cast<int>(std::clamp<long long>(ms.count(), 1, INT_MAX));
  }

  // The earlier of this limit and `d` from now, with the same stop.
  Prazo noMaximo(std::chrono::nanoseconds d) const { return Prazo(std::min(fim_, somar(Relogio::now(), d)), parar_); }

  // The error of an operation that ran out of this limit: `cancelado` when the
  // stop came first, else `prazo` (which textoDoErro turns into the user's words).
  Erro erro(std::string_view oque = {}) const {
    if (cancelado()) return Erro(TipoDeErro::cancelado, oque.empty() ? "cancelado" : std::string(oque) + ": cancelado");
    return Erro(TipoDeErro::prazo, oque.empty() ? "timeout" : std::string(oque) + ": timeout");
  }

  // Waits on `cv` until `pronto()` holds, the limit passes or a stop comes.
  // Returns pronto()'s last value.
  template <class Lock, class Pred>
  bool esperar(std::condition_variable_any& cv, Lock& lk, Pred pronto) const {
    if (fim_ == Relogio::time_point::max()) return cv.wait(lk, parar_, pronto);
    return cv.wait_until(lk, parar_, fim_, pronto);
  }

 private:
  static Relogio::time_point somar(Relogio::time_point t, std::chrono::nanoseconds d) {
    if (d >= Relogio::time_point::max() - t) return Relogio::time_point::max();
    return t + d;
  }

  Relogio::time_point fim_;
  std::stop_token parar_;
};

}  // namespace zarvelo
