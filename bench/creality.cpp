// The shared Creality sessions under load: N printers (default 50), each a
// fake printer's WebSocket in this process pushing a partial state object of
// about 10 KiB every 500 ms.
//
// 1. A reading (`Ler`: the session's `foto` and `leituraDaCreality`): p50 and
//    p99 with N sessions live, against the same reading with one session
//    (flat in N: the ratio should stay near 1) and against decoding the
//    pushed object once (what a reading would cost if it parsed the
//    printer's JSON; the reading should cost less).
// 2. Threads: the baseline, with N sessions linked (a keeper and a heartbeat
//    each; the link reads on the keeper), and after the idle drop (back to the
//    baseline).
//
// Run: cmake --build build -j2 --target bench_creality && build/bench/bench_creality [printers] [seconds of load]
//      (defaults 50 and 5)

#include "zarvelo/printers/creality.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/creality_falsa.h"
#include "testing/esperar.h"
#include "zarvelo/core/json.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

namespace {

Json estadoBase(int i) {
  Json e{{"model", "K1 Max"},
         {"state", 1},
         {"targetNozzleTemp", 220},
         {"bedTemp0", 60.5},
         {"targetBedTemp0", 60},
         {"boxTemp", 31},
         {"TotalLayer", 400},
         {"lightSw", 1},
         {"printFileName", fmt::format("/usr/data/printer_data/gcodes/peca-{}.gcode", i)}};
  size_t tamanho = e.dump().size();
  for (int k = 0; tamanho < 10 * 1024 - 120; ++k) {
    std::string chave = fmt::format("campo_{:03d}", k), valor = fmt::format("valor {}", k);
    tamanho += chave.size() + valor.size() + 6;
    e[chave] = valor;
  }
  return e;
}

std::string estado(Json& base, int volta) {
  base["nozzleTemp"] = 200 + volta % 20;
  base["printProgress"] = volta % 100;
  base["printLeftTime"] = 90 - volta % 90;
  base["layer"] = volta;
  return base.dump();
}

ImpressoraCfg daFalsa(const teste::CrealityFalsa& f) {
  ImpressoraCfg i;
  i.marca = "creality";
  i.ip = f.endereco();
  i.porta = f.porta();
  return i;
}

struct Tempos {
  double p50 = 0, p99 = 0;
};

template <class F>
Tempos medir(int vezes, F f) {
  std::vector<double> us;
  us.reserve(vezes);
  for (int k = 0; k < vezes; ++k) {
    auto t0 = Cronometro::now();
    f(k);
    us.push_back(std::chrono::duration<double, std::micro>(Cronometro::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  const int segundos = argc > 2 ? std::atoi(argv[2]) : 5;
  auto& t = temposDaCreality();
  t.ocioso = 2s;
  t.batida = 500ms;

  std::vector<std::unique_ptr<teste::CrealityFalsa>> falsas;
  std::vector<Json> bases;
  for (int i = 0; i < n; ++i) {
    falsas.push_back(std::make_unique<teste::CrealityFalsa>());
    bases.push_back(estadoBase(i));
    falsas.back()->aoConectar({estado(bases.back(), 0)});
  }
  // The fakes' own threads are part of the baseline.
  const int base = teste::fiosDoProcesso();
  const creality conector;
  for (auto& f : falsas)
    if (auto l = conector.Ler(Prazo::em(4s), daFalsa(*f)); !l) {
      std::cerr << "a printer did not read: " << l.error().texto << "\n";
      return 1;
    }
  const int ligados = teste::fiosDoProcesso();

  std::atomic<bool> parar{false};
  std::thread empurrar([&] {
    for (int volta = 1; !parar; ++volta) {
      for (int i = 0; i < n; ++i) falsas[i]->mandar(estado(bases[i], volta));
      std::this_thread::sleep_for(500ms);
    }
  });

  const auto fim = Cronometro::now() + std::chrono::seconds(segundos);
  Tempos todas, uma;
  int voltas = 0;
  while (Cronometro::now() < fim) {
    todas = medir(2000, [&](int k) { (void)conector.Ler(Prazo::em(4s), daFalsa(*falsas[k % n])); });
    uma = medir(2000, [&](int) { (void)conector.Ler(Prazo::em(4s), daFalsa(*falsas[0])); });
    ++voltas;
  }
  const std::string texto = estado(bases[0], 7);
  volatile size_t chaves = 0;
  Tempos decodificar = medir(2000, [&](int) { chaves = Json::parse(texto, nullptr, false).size(); });
  (void)chaves;
  parar = true;
  empurrar.join();

  fmt::print("{} printers, {} s of pushes, {} rounds of 2000 readings\n", n, segundos, voltas);
  fmt::print("reading, {} sessions: p50 {:.1f} us, p99 {:.1f} us\n", n, todas.p50, todas.p99);
  fmt::print("reading, one session:  p50 {:.1f} us, p99 {:.1f} us  (ratio {:.2f})\n", uma.p50, uma.p99,
             todas.p50 / uma.p50);
  fmt::print("decoding the pushed object once: p50 {:.1f} us  (reading / decoding {:.2f})\n", decodificar.p50,
             todas.p50 / decodificar.p50);

  // The fakes stay up, so only the idle drop can end the links.
  sessoesCreality().esperarGuardas(30s);
  const auto d0 = Cronometro::now();
  while (teste::fiosDoProcesso() > base && Cronometro::now() - d0 < 10s) std::this_thread::sleep_for(10ms);
  fmt::print("threads: {} at start, {} with {} sessions linked ({:.1f} per session), {} after the idle drop\n", base,
             ligados, n, static_cast<double>(ligados - base) / n, teste::fiosDoProcesso());
  falsas.clear();
  return 0;
}
