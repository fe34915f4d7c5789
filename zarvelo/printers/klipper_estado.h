#pragma once
// What the Klipper connector keeps between calls, keyed by the printer's host
// and Moonraker port: the camera address that last answered, the light found
// and the time of the last camera wake-up. Each map's lock is held only to read
// or write one entry, never across a request.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/klipper.h"

namespace zarvelo {

template <class V>
class MapaDoKlipper {
 public:
  std::optional<V> ler(const std::string& chave) {
    Trava g(m_);
    auto it = mapa_.find(chave);
    if (it == mapa_.end()) return std::nullopt;
    return it->second;
  }
  void gravar(const std::string& chave, V v) {
    Trava g(m_);
    mapa_[chave] = std::move(v);
  }
  // Runs `f` on the entry (made when missing) under the lock.
  template <class F>
  auto comTrava(const std::string& chave, F&& f) {
    Trava g(m_);
    return std::forward<F>(f)(mapa_[chave]);
  }
  void esquecer() {
    Trava g(m_);
    mapa_.clear();
  }

 private:
  Mutex m_;
  std::map<std::string, V> mapa_ GUARDED_BY(m_);
};

MapaDoKlipper<std::string>& cameraDoKlipper();
MapaDoKlipper<luzDoKlipper>& luzesDoKlipper();
MapaDoKlipper<std::optional<Monotono::time_point>>& acordadasDaSnapmaker();

// The key of a printer in these maps: its base address, host and port.
std::string chaveDoKlipper(const ImpressoraCfg& impressora);

}  // namespace zarvelo
