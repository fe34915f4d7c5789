// Two measures of the portal command poll.
//
// 1. Decode and hand-out of one large poll answer (1,000 commands, 200 image
//    requests, 100 curves) against the bare JSON parse of the same text: the
//    ratio is what reading into the records and handing out (the command tasks
//    queued, not run) costs over parsing alone.
// 2. Threads while the poll runs every 0.5 s and each answer brings 50 slow
//    commands that outlast the run, against what one thread per command would
//    hold: the commands given out and not yet finished at the same moment.
//
// Run: scripts/build && build/bench/bench_comandos [rounds] [seconds]   (defaults 20 and 10)
// Prints the median times and the ratio of (1), then the peak thread counts and the ratio of (2).

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/exigir.h"
#include "testing/portal_falso.h"
#include "testing/portao.h"
#include "zarvelo/core/config.h"
#include "zarvelo/portal/comandos_do_portal.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

double segundos(Cronometro::duration d) { return std::chrono::duration<double>(d).count(); }

double mediana(std::vector<double> v) { return bancada::percentil(std::move(v), 0.5); }

int fiosDoProcesso() {
  std::ifstream s("/proc/self/status");
  std::string linha;
  while (std::getline(s, linha))
    if (linha.rfind("Threads:", 0) == 0) return std::atoi(linha.c_str() + 8);
  return -1;
}

std::string respostaGrande() {
  Json comandos = Json::array(), imagens = Json::array(), curvas = Json::array();
  for (int i = 0; i < 1000; ++i)
    comandos.push_back({{"id", i}, {"chave", fmt::format("imp-{}", i % 40)}, {"cmd", "pausar"}, {"quem", "Ana"}});
  for (int i = 0; i < 200; ++i)
    imagens.push_back({{"chave", fmt::format("imp-{}", i)}, {"tipo", i % 2 ? "camera" : "peca"}});
  for (int i = 0; i < 100; ++i)
    curvas.push_back({{"chave", fmt::format("imp-{}", i)}, {"desde", 1700000000 + i}, {"ate", 1700003600 + i}});
  Json j = {{"comandos", comandos},
            {"imagens", imagens},
            {"curvas", curvas},
            {"procurar_rede", false},
            {"monitor_rede", {{"ligado", false}}}};
  return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
  const int rodadas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int duracao = argc > 2 ? std::max(7, std::atoi(argv[2])) : 10;

  teste::Ambiente amb;
  teste::PortalFalso f;
  teste::NoPortalFalso no{f};
  teste::exigir(mudarConfig([](Config& c) { c.papel = "servidor"; }), "a configuração não foi gravada");
  teste::parearNoFalso(f, "chave-da-farm");
  // Before any pool of the program has a worker; the sampler below adds one.
  const int antes = fiosDoProcesso() + 1;

  // --- 1. decode and hand-out ---------------------------------------------------
  std::atomic<int> entregues{0};
  ManipuladoresDoPortal h;
  h.mandarImagemAoPortal = [&](const std::string&, const std::string&, bool) { ++entregues; };
  h.mandarCurvaAoPortal = [&](const std::string&, int64_t, int64_t) { ++entregues; };
  h.comandarImpressora = [](const std::string&, const std::string&, const std::string&) -> Feito { return {}; };
  usarManipuladoresDoPortalParaTeste(h);

  const std::string corpo = respostaGrande();
  std::vector<double> repartir, analisar;
  for (int r = 0; r < rodadas; ++r) {
    auto t0 = Cronometro::now();
    RespostaDosComandos resposta;
    RitmoDosComandos ritmo;
    if (!lerRespostaDosComandos(corpo, resposta) || resposta.comandos.size() != 1000) std::abort();
    (void)repartirTrabalho(resposta, ritmo);
    repartir.push_back(segundos(Cronometro::now() - t0));
    esperarOsComandos();  // the tasks' posts are not part of the measure

    t0 = Cronometro::now();
    Json j = Json::parse(corpo, nullptr, false);
    if (j.is_discarded()) std::abort();
    analisar.push_back(segundos(Cronometro::now() - t0));
  }
  if (entregues != rodadas * 300) std::abort();
  const double a = mediana(repartir), b = mediana(analisar);
  fmt::print("decode and hand-out {:.3f} ms, bare JSON parse {:.3f} ms, ratio {:.2f} ({} rounds)\n", a * 1e3, b * 1e3,
             a / b, rodadas);

  // --- 2. threads under slow commands ---------------------------------------------
  teste::Portao portao;
  std::atomic<int> emAberto{0}, picoEmAberto{0};
  Json lenta = Json::array();
  for (int i = 0; i < 50; ++i) lenta.push_back({{"id", i}, {"chave", "imp-1"}, {"cmd", "lento"}});
  // An offer in every answer keeps the fast period, so the poll runs every 0.5 s.
  const Json resposta = {{"comandos", lenta}, {"webrtc", {{{"id", 1}, {"chave", "cam-1"}}}}};
  f.responder("GET", "/farm-api/comandos", teste::RespostaFalsa::json(200, resposta));
  h.comandarImpressora = [&](const std::string&, const std::string&, const std::string&) -> Feito {
    portao.esperar();
    --emAberto;
    return {};
  };
  h.atenderWebRTC = [&](const pedidoWebRTC&) {
    int n = emAberto += 50;  // what the poll hands out right after the offers
    picoEmAberto = std::max(picoEmAberto.load(), n);
  };
  usarManipuladoresDoPortalParaTeste(h);

  std::atomic<bool> medindo{true};
  std::atomic<int> picoDeFios{0};
  std::thread amostras([&] {
    while (medindo) {
      picoDeFios = std::max(picoDeFios.load(), fiosDoProcesso());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  {
    std::jthread laco([](std::stop_token st) { comandosDoPortal(st); });
    std::this_thread::sleep_for(std::chrono::seconds(duracao));
  }
  medindo = false;
  amostras.join();
  const size_t polls = f.pedidos("GET", "/farm-api/comandos").size();
  portao.abrir();
  esperarOsComandos();
  const int aMais = picoDeFios - antes;
  fmt::print(
      "{} polls in {} s; peak threads {} ({} before the program's pools, {} more); commands given out and unfinished "
      "at "
      "once {}; ratio {:.3f}\n",
      polls, duracao, picoDeFios.load(), antes, aMais, picoEmAberto.load(),
      static_cast<double>(aMais) / std::max(1, picoEmAberto.load()));
  reiniciarManipuladoresDoPortal();
  return 0;
}
