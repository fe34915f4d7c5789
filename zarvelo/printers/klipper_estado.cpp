#include "zarvelo/printers/klipper_estado.h"

#include <utility>
#include <vector>

#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

struct PortasDeTeste {
  Mutex m;
  std::optional<std::vector<int>> portas GUARDED_BY(m);
};
PortasDeTeste& portasDeTeste() {
  static auto* p = new PortasDeTeste;
  return *p;
}

}  // namespace

// Never destroyed: requests may still run while the process exits.
MapaDoKlipper<std::string>& cameraDoKlipper() {
  static auto* m = new MapaDoKlipper<std::string>;
  return *m;
}
MapaDoKlipper<luzDoKlipper>& luzesDoKlipper() {
  static auto* m = new MapaDoKlipper<luzDoKlipper>;
  return *m;
}
MapaDoKlipper<std::optional<Monotono::time_point>>& acordadasDaSnapmaker() {
  static auto* m = new MapaDoKlipper<std::optional<Monotono::time_point>>;
  return *m;
}

std::string chaveDoKlipper(const ImpressoraCfg& impressora) { return base(impressora); }

std::vector<int> klipper::portasDaCamera() {
  auto& t = portasDeTeste();
  Trava g(t.m);
  return t.portas.value_or(std::vector<int>{80, 4408, 4409, 8080});
}

void klipper::trocarPortasDaCamera(std::optional<std::vector<int>> portas) {
  auto& t = portasDeTeste();
  Trava g(t.m);
  t.portas = std::move(portas);
}

void klipper::esquecerTudo() {
  cameraDoKlipper().esquecer();
  luzesDoKlipper().esquecer();
  acordadasDaSnapmaker().esquecer();
}

}  // namespace zarvelo
