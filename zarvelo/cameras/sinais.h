#pragma once
// The small meeting points of the camera threads: a one-shot signal that any
// number of threads can wait on, a bounded queue that drops when full (so a
// producer on a camera's receiving thread never waits for a consumer), and a
// guard that lets an action run only once.
//
// Waits on a Prazo run on the real steady clock (device time); waits on an
// instant of `monotono()` run on the injectable clock (rules of the program).

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "zarvelo/core/prazo.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// Set at most once; stays set. Every waiter wakes when it is set.
class Sinal {
 public:
  // True only for the call that set it.
  bool disparar() {
    {
      Trava g(m_);
      if (feito_) return false;
      feito_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool disparado() const {
    Trava g(m_);
    return feito_;
  }
  // True when set before the limit passed or the stop came.
  bool esperar(const Prazo& p) const {
    TravaMovel lk(m_);
    return p.esperar(cv_, lk, [&]() REQUIRES(m_) { return feito_; });
  }
  bool esperarAte(Monotono::time_point ate, std::stop_token st = {}) const {
    TravaMovel lk(m_);
    return relogio().esperarAte(lk, cv_, ate, std::move(st), [&]() REQUIRES(m_) { return feito_; });
  }

 private:
  mutable Mutex m_;
  mutable std::condition_variable_any cv_;
  bool feito_ GUARDED_BY(m_) = false;
};

// First in, first out, with room for `capacidade` items and `pesoMaximo` of
// their weight (bytes, as the caller counts them). Putting never waits: an item
// that finds the queue full (or closed) is dropped and the caller told. An item
// heavier than the whole room still goes into an empty queue, so that nothing
// the producer may make is refused forever.
template <class T>
class FilaLimitada {
 public:
  explicit FilaLimitada(size_t capacidade, size_t pesoMaximo = SIZE_MAX)
      : capacidade_(capacidade ? capacidade : 1), pesoMaximo_(pesoMaximo) {}

  bool tentarPor(T item, size_t peso = 0) {
    {
      Trava g(m_);
      if (fechada_ || itens_.size() >= capacidade_) return false;
      if (!itens_.empty() && peso > pesoMaximo_ - std::min(peso_, pesoMaximo_)) return false;
      itens_.push_back({std::move(item), peso});
      peso_ += peso;
    }
    cv_.notify_one();
    return true;
  }
  // The oldest item, waiting for one within `p`; nothing when the limit passed,
  // the stop came, or the queue is closed and empty (see `fechada`).
  std::optional<T> tirar(const Prazo& p) {
    TravaMovel lk(m_);
    if (!p.esperar(cv_, lk, [&]() REQUIRES(m_) { return !itens_.empty() || fechada_; })) return std::nullopt;
    return tirarSemEsperar(lk);
  }
  // The same, waiting until `ate` on the program's clock.
  std::optional<T> tirarAte(Monotono::time_point ate, std::stop_token st = {}) {
    TravaMovel lk(m_);
    if (!relogio().esperarAte(lk, cv_, ate, std::move(st), [&]() REQUIRES(m_) { return !itens_.empty() || fechada_; }))
      return std::nullopt;
    return tirarSemEsperar(lk);
  }
  std::optional<T> tentarTirar() {
    TravaMovel lk(m_);
    return tirarSemEsperar(lk);
  }
  // Takes no more items and wakes every waiter; what is queued can still be taken.
  void fechar() {
    {
      Trava g(m_);
      fechada_ = true;
    }
    cv_.notify_all();
  }
  bool fechada() const {
    Trava g(m_);
    return fechada_;
  }
  size_t tamanho() const {
    Trava g(m_);
    return itens_.size();
  }
  // The weight of the items queued now.
  size_t peso() const {
    Trava g(m_);
    return peso_;
  }
  size_t capacidade() const { return capacidade_; }

 private:
  struct Item {
    T valor;
    size_t peso;
  };
  std::optional<T> tirarSemEsperar(TravaMovel&) REQUIRES(m_) {
    if (itens_.empty()) return std::nullopt;
    std::optional<T> r(std::move(itens_.front().valor));
    peso_ -= itens_.front().peso;
    itens_.pop_front();
    return r;
  }

  const size_t capacidade_;
  const size_t pesoMaximo_;
  mutable Mutex m_;
  std::condition_variable_any cv_;
  std::deque<Item> itens_ GUARDED_BY(m_);
  size_t peso_ GUARDED_BY(m_) = 0;
  bool fechada_ GUARDED_BY(m_) = false;
};

// Lets one caller through, once: `primeira()` is true for the first call only.
class UmaVez {
 public:
  bool primeira() { return !feito_.exchange(true, std::memory_order_acq_rel); }
  bool feito() const { return feito_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> feito_{false};
};

}  // namespace zarvelo
