#pragma once
// The printers' live state: printer key to what the polling loop last
// accepted. The farm's polling loop is its only writer; the screens, the farm
// sync, printing and the network's address watcher read it. Every access runs
// under the map's own lock and copies what it needs: nobody keeps a pointer
// into it after the lock is gone.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/conectores.h"

namespace zarvelo {

struct agoraDaImpressora {
  LeituraDaImpressora leitura;    // the last accepted reading
  Monotono::time_point quando{};  // when it was taken; zero before the first
  Monotono::time_point desde{};   // when its `sinal` began
  int falhas = 0;                 // "desligada" readings in a row, the dropped ones included
};

class AgoraDasImpressoras {
 public:
  using Mapa = std::map<std::string, agoraDaImpressora>;

  // Runs `f` on the map under its lock and gives back a copy of what `f`
  // returns. `f` takes no other lock and calls nothing that could. Each call
  // counts as a change; `olharComTrava` only reads.
  template <class F>
  auto comTrava(F&& f) {
    Trava g(m_);
    ++mudancas_;
    return std::forward<F>(f)(mapa_);
  }
  template <class F>
  auto olharComTrava(F&& f) const {
    Trava g(m_);
    return std::forward<F>(f)(static_cast<const Mapa&>(mapa_));
  }
  // A number that changes whenever the map may have: what is made from the map
  // can be kept while it stays.
  uint64_t mudancas() const {
    Trava g(m_);
    return mudancas_;
  }
  Mapa copia() const {
    Trava g(m_);
    return mapa_;
  }
  std::optional<agoraDaImpressora> de(const std::string& chave) const {
    Trava g(m_);
    auto it = mapa_.find(chave);
    if (it == mapa_.end()) return std::nullopt;
    return it->second;
  }
  // For tests: back to the empty map of the start.
  void esquecer() {
    Trava g(m_);
    mapa_.clear();
    ++mudancas_;
  }

 private:
  mutable Mutex m_;
  Mapa mapa_ GUARDED_BY(m_);
  uint64_t mudancas_ GUARDED_BY(m_) = 0;
};

// The one live state of the process, empty at start.
AgoraDasImpressoras& agoraDasImpressoras();

}  // namespace zarvelo
