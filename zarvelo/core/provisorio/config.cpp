// Stand-in until the configuration store lands: plain JSON, no sealing, no copies.
#include <fstream>
#include <mutex>
#include <sstream>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/pastas.h"

namespace zarvelo {
namespace {
std::mutex m;
Config atual;
}  // namespace

std::string arquivoDaConfig() { return pastaDados() + "/balanca.json"; }

void lerConfig() {
  std::ifstream f(arquivoDaConfig());
  std::stringstream s;
  s << f.rdbuf();
  Config c;
  (void)lerDeTexto(s.str(), c);
  if (c.segredo.empty()) c.segredo = hexAleatorio(16);
  if (c.casas == 0) c.casas = 3;
  if (c.papel.empty()) c.papel = "estacao";
  std::lock_guard g(m);
  atual = c;
}

void gravarConfig() {
  Config c = copiaDaConfig();
  criarPastas(pastaDados());
  std::ofstream(arquivoDaConfig()) << paraTexto(c, 2);
}

void mudarConfig(const std::function<void(Config&)>& mudar) {
  {
    std::lock_guard g(m);
    mudar(atual);
  }
  gravarConfig();
}

Config copiaDaConfig() {
  std::lock_guard g(m);
  return atual;
}

void reiniciarConfig() {
  std::lock_guard g(m);
  atual = Config{};
}

}  // namespace zarvelo
