// Readings of 50 Klipper printers at once, as the farm's polling loop takes
// them: 50 fake Moonraker servers on loopback, each printing a file with a
// light among its objects; every round reads all 50 in parallel through the
// connector (`Ler`, under the reading's 4 s limit).
//
// Compared with, in the same run and in alternating turns:
// - the 4 s limit: p99 of one reading / 4000 ms (goal below 1);
// - the ideal exchange: the three requests a reading needs (objects query,
//   light query, metadata) made back to back on bare libcurl, one easy
//   handle per printer (a connection of its own, always reused), against 50
//   fakes of their own: p50 and p99 ratios, and connections per printer;
// - the ideal request count: three per reading plus one object list per
//   printer per 30 minutes (so once per printer here): measured / ideal, and
//   the TCP connections each printer saw (ideal: one).
//
// Run: scripts/build && build/bench/bench_klipper [rounds]   (default 20)

#include "zarvelo/printers/klipper.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "testing/moonraker_falso.h"

using namespace zarvelo;
using teste::MoonrakerFalso;
using Cronometro = std::chrono::steady_clock;

namespace {

constexpr size_t impressoras = 50;
const std::string caminhoDosObjetos =
    "/printer/objects/query?print_stats&display_status&virtual_sdcard&extruder&extruder1&extruder2&extruder3&"
    "toolhead&print_task_config&heater_bed&webhooks";

double ms(Cronometro::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantil(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

std::unique_ptr<MoonrakerFalso> imprimindo(int n) {
  // Each kept-alive connection holds one of the fake's workers; the shared
  // client keeps a few open per printer.
  auto f = std::make_unique<MoonrakerFalso>("chave", 16);
  const std::string arquivo = fmt::format("fila/peça {}.gcode", n);
  f->objeto("print_stats", {{"state", "printing"},
                            {"filename", arquivo},
                            {"print_duration", 1200.5},
                            {"info", {{"current_layer", 40}, {"total_layer", 200}}}});
  f->objeto("virtual_sdcard", {{"progress", 0.2}});
  f->objeto("display_status", {{"progress", 0.2}});
  f->objeto("extruder", {{"temperature", 214.9}, {"target", 215}});
  f->objeto("heater_bed", {{"temperature", 60.1}, {"target", 60}});
  f->objeto("toolhead", {{"extruder", "extruder"}});
  f->objeto("webhooks", {{"state", "ready"}});
  f->objeto("output_pin caselight", {{"value", 1}});
  f->metadados(arquivo,
               {{"estimated_time", 6000.0}, {"thumbnails", {{{"width", 300}, {"relative_path", ".thumbs/p.png"}}}}});
  return f;
}

ImpressoraCfg cfg(const MoonrakerFalso& f) {
  ImpressoraCfg i;
  i.marca = "klipper";
  i.ip = f.ip();
  i.porta = f.porta();
  i.senha = "chave";
  return i;
}

std::atomic<int> falhas{0};

// One round: every printer read at once; the time of each.
template <class F>
std::vector<double> rodada(F ler) {
  std::vector<double> tempos(impressoras);
  std::latch largada(impressoras);
  {
    std::vector<std::jthread> fios;
    for (size_t n = 0; n < impressoras; ++n)
      fios.emplace_back([&, n] {
        largada.arrive_and_wait();
        auto ini = Cronometro::now();
        if (!ler(n)) ++falhas;
        tempos[n] = ms(Cronometro::now() - ini);
      });
  }
  return tempos;
}

}  // namespace

int main(int argc, char** argv) {
  const int rodadas = std::max(1, argc > 1 ? std::atoi(argv[1]) : 20);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::unique_ptr<MoonrakerFalso>> nossos, ideais;
  std::vector<ImpressoraCfg> cfgNossos, cfgIdeais;
  for (size_t n = 0; n < impressoras; ++n) {
    nossos.push_back(imprimindo(n));
    ideais.push_back(imprimindo(n));
    cfgNossos.push_back(cfg(*nossos.back()));
    cfgIdeais.push_back(cfg(*ideais.back()));
  }
  const klipper conector;
  auto lerNosso = [&](size_t n) {
    const ImpressoraCfg& i = cfgNossos[n];
    auto l = conector.Ler(Prazo::em(std::chrono::seconds(4)), i);
    if (!l) fmt::print(stderr, "Ler {}: {}\n", i.porta, l.error().texto);
    return l && l->sinal == "imprimindo" && l->luz == true && l->restante_s > 0;
  };
  // The same three requests on bare libcurl, one easy handle per printer
  // kept for the whole run (the ideal for connection reuse).
  std::vector<CURL*> alcas(impressoras);
  for (auto& h : alcas) h = curl_easy_init();
  auto lerIdeal = [&](size_t n) {
    const ImpressoraCfg& i = cfgIdeais[n];
    const std::string b = base(i);
    CURL* h = alcas[n];
    curl_slist* cab = curl_slist_append(nullptr, ("X-Api-Key: " + i.senha).c_str());
    auto pedir = [&](const std::string& url, std::string& corpo) {
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 4000L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, cab);
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t k, void* p) {
            static_cast<std::string*>(p)->append(d, k);
            return k;
          });
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &corpo);
      long status = 0;
      bool ok = curl_easy_perform(h) == CURLE_OK;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      return ok && status == 200;
    };
    std::string objetos, luz, meta;
    bool ok = pedir(b + caminhoDosObjetos, objetos);
    auto j = analisarJson(objetos);
    ok = ok && j && pedir(b + "/printer/objects/query?output_pin+caselight", luz) &&
         pedir(b + "/server/files/metadata?filename=" +
                   valorDeConsulta((*j)["result"]["status"]["print_stats"].value("filename", "")),
               meta) &&
         analisarJson(luz) && analisarJson(meta);
    curl_slist_free_all(cab);
    return ok;
  };

  std::vector<double> tNossos, tIdeais;
  for (int r = 0; r < rodadas; ++r) {
    auto a = rodada(lerNosso);
    auto b = rodada(lerIdeal);
    tNossos.insert(tNossos.end(), a.begin(), a.end());
    tIdeais.insert(tIdeais.end(), b.begin(), b.end());
  }

  for (auto& h : alcas) curl_easy_cleanup(h);

  size_t pedidos = 0, conexoes = 0, conexoesIdeais = 0;
  for (auto& f : nossos) {
    pedidos += f->http().pedidos().size();
    conexoes += f->http().conexoes();
  }
  for (auto& f : ideais) conexoesIdeais += f->http().conexoes();
  const double leituras = static_cast<double>(tNossos.size());
  const double ideal = 3 * leituras + impressoras;

  fmt::print("{} Klipper printers read in parallel, {} rounds ({} readings)\n", impressoras, rodadas, tNossos.size());
  fmt::print("   Ler                 p50 {:8.3f} ms  p99 {:8.3f} ms  max {:8.3f} ms\n", quantil(tNossos, 0.5),
             quantil(tNossos, 0.99), quantil(tNossos, 1.0));
  fmt::print("   3 bare requests     p50 {:8.3f} ms  p99 {:8.3f} ms  max {:8.3f} ms\n", quantil(tIdeais, 0.5),
             quantil(tIdeais, 0.99), quantil(tIdeais, 1.0));
  fmt::print("   ratio Ler / bare: p50 {:.2f}  p99 {:.2f}\n", quantil(tNossos, 0.5) / quantil(tIdeais, 0.5),
             quantil(tNossos, 0.99) / quantil(tIdeais, 0.99));
  fmt::print("   ratio p99 / 4 s limit: {:.4f}\n", quantil(tNossos, 0.99) / 4000.0);
  fmt::print("   requests {} for {} readings: {:.3f} per reading, ideal {:.3f}, ratio {:.3f}\n", pedidos,
             tNossos.size(), static_cast<double>(pedidos) / leituras, ideal / leituras,
             static_cast<double>(pedidos) / ideal);
  fmt::print("   failed readings: {}\n", falhas.load());
  fmt::print("   connections per printer: Ler {:.2f}, bare {:.2f} (ideal 1)\n",
             static_cast<double>(conexoes) / impressoras, static_cast<double>(conexoesIdeais) / impressoras);
  return 0;
}
