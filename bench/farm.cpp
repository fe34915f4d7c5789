// One polling cycle of the farm server for 10, 50 and 200 printers on loopback
// fakes, a fifth of them on a port that takes the connection and never answers.
//
// For each size: the cycle's time (the 5 s sleep added) against the ideal of
// 5 s plus the slowest live reading, measured alone in the same run; the peak
// thread count of the process during the cycle; and the store's row changes
// per cycle (SQLite's total_changes on the store's one connection).
//
// Run: scripts/build && build/bench/bench_farm [cycles per size]   (default 2)

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "testing/tomada.h"
#include "zarvelo/core/config.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/store/conexao.h"

using namespace zarvelo;
using namespace std::chrono;

namespace {

int threads() {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind("Threads:", 0) == 0) return std::atoi(linha.c_str() + 8);
  return 0;
}

int64_t mudancas(bancoLocal& b) {
  int64_t n = 0;
  (void)b.usar(
      [&](Conexao& c) { return c.consultar("SELECT total_changes()", {}, [&](const Linha& l) { n = l.inteiro(0); }); });
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int ciclos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  teste::Ambiente amb;
  // A few live fakes shared by many printers, each printer with its own key.
  std::vector<std::unique_ptr<teste::OctoPrintFalso>> vivas;
  for (int i = 0; i < 4; ++i) {
    auto f = std::make_unique<teste::OctoPrintFalso>();
    f->trabalho({{"state", "Printing"}, {"progress", {{"completion", 10}}}});
    f->impressora({{"temperature", {{"tool0", {{"actual", 200.0}}}}}});
    vivas.push_back(std::move(f));
  }
  teste::Tomada muda(teste::Tomada::muda);

  fmt::print("{:>9} {:>10} {:>10} {:>7} {:>8} {:>15}\n", "printers", "cycle s", "ideal s", "ratio", "threads",
             "store writes");
  for (int n : {10, 50, 200}) {
    std::vector<ImpressoraCfg> lista;
    for (int i = 0; i < n; ++i) {
      ImpressoraCfg c;
      c.chave = fmt::format("p{:03}", i);
      c.marca = "octoprint";
      c.nome = c.chave;
      c.ip = "127.0.0.1";
      if (i % 5 == 4) {
        c.porta = muda.porta();
      } else {
        c.porta = vivas[i % vivas.size()]->porta();
      }
      lista.push_back(c);
    }
    mudarConfig([&](Config& c) {
      c.papel = "servidor";
      c.impressoras = lista;
    });

    // The ideal: the slowest live reading, taken alone.
    duration<double> maisLenta{0};
    for (const auto& c : lista) {
      if (c.porta == muda.porta()) continue;
      auto t0 = steady_clock::now();
      (void)lerImpressora(c);
      maisLenta = std::max<duration<double>>(maisLenta, steady_clock::now() - t0);
    }
    const double ideal = 5.0 + maisLenta.count();

    bancoLocal banco(amb.dados() + fmt::format("/farm-{}.db", n));
    AgoraDasImpressoras estado;
    double soma = 0;
    int pico = 0;
    int64_t escritas = 0;
    {
      LacoDaFarm laco(banco, estado, {});
      laco.ciclo();  // the first cycle opens the store and writes first readings
      for (int k = 0; k < ciclos; ++k) {
        std::atomic<bool> fim = false;
        std::atomic<int> maior = 0;
        std::thread contador([&] {
          while (!fim) {
            maior = std::max(maior.load(), threads());
            std::this_thread::sleep_for(20ms);
          }
        });
        const int64_t antes = mudancas(banco);
        auto t0 = steady_clock::now();
        laco.ciclo();
        soma += duration<double>(steady_clock::now() - t0).count();
        escritas += mudancas(banco) - antes;
        fim = true;
        contador.join();
        pico = std::max(pico, maior.load());
      }
    }
    const double ciclo = 5.0 + soma / ciclos;
    fmt::print("{:>9} {:>10.2f} {:>10.2f} {:>7.2f} {:>8} {:>15.1f}\n", n, ciclo, ideal, ciclo / ideal, pico,
               double(escritas) / ciclos);
  }
  fmt::print("(a fifth of the printers never answer: the read limit of 4 s bounds their cycle)\n");
  return 0;
}
