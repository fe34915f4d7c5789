// Time for the scale search to find a scale that answers only in the last mode
// of the table (38400 8N1), on the last of five ports, the four before it
// silent; against the floor it cannot go below: the same exchanges, with the
// same windows on the same ports, run back to back with nothing between them.
// The ratio is the search's own cost (openings, mode changes, settle pauses,
// progress lines) over the bare exchanges.
//
// Run: scripts/build && build/bench/bench_busca [rounds]   (about a minute a round)
// Prints the median time of each and the ratio search / back-to-back exchanges.

#include "zarvelo/scale/busca.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/medidas.h"
#include "testing/balanca_falsa.h"
#include "zarvelo/scale/balanca.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

const Modo ultimo = modos.back();

double segundos(Cronometro::duration d) { return std::chrono::duration<double>(d).count(); }

double mediana(std::vector<double> v) { return bancada::percentil(std::move(v), 0.5); }

// The exchanges of the search, without the search: per port the passive
// listen and one request per mode; on the scale's port the last mode twice.
Cronometro::duration soAsTrocas(const std::vector<std::string>& portas) {
  Modo passivo = modos[0];
  passivo.continuo = true;
  const auto inicio = Cronometro::now();
  for (size_t i = 0; i < portas.size(); ++i) {
    const bool daBalanca = i + 1 == portas.size();
    auto p = abrirPorta(portas[i], modos[0]);
    if (!p) std::abort();
    (void)perguntar(*p, passivo, 3, std::chrono::milliseconds(700));
    for (size_t m = 0; m + (daBalanca ? 1 : 0) < modos.size(); ++m)
      (void)perguntar(*p, modos[0], 3, std::chrono::milliseconds(350));
    if (daBalanca) {
      (void)p->mudarAjuste(ajusteDoModo(ultimo));
      for (int k = 0; k < 2; ++k)
        if (!perguntar(*p, ultimo, 3, std::chrono::milliseconds(350)).resultado) std::abort();
    }
  }
  return Cronometro::now() - inicio;
}

}  // namespace

int main(int argc, char** argv) {
  const int rodadas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  teste::PortasFalsas pf;
  std::vector<std::unique_ptr<teste::BalancaFalsa>> balancas;
  std::vector<std::string> portas;
  for (int i = 0; i < 5; ++i) {
    balancas.push_back(std::make_unique<teste::BalancaFalsa>(i < 4 ? modos[0] : ultimo));
    if (i < 4) balancas.back()->calada(true);
    portas.push_back(pf.ligar(fmt::format("ttyUSB{}", i), balancas.back()->porta()));
  }

  std::vector<double> procura, trocas;
  for (int r = 0; r < rodadas; ++r) {
    const auto inicio = Cronometro::now();
    auto achada = procurarBalanca([](std::string_view) {}, 3);
    procura.push_back(segundos(Cronometro::now() - inicio));
    if (!achada || achada->porta != portas.back() || !(achada->modo == ultimo)) {
      fmt::print(stderr, "the search did not find the scale\n");
      return 1;
    }
    trocas.push_back(segundos(soAsTrocas(portas)));
  }
  const double a = mediana(procura), b = mediana(trocas);
  fmt::print("search {:.3f} s, back-to-back exchanges {:.3f} s, ratio {:.3f} ({} rounds)\n", a, b, a / b, rodadas);
  return 0;
}
