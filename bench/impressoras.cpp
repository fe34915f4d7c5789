// Two measures of the printers' HTTP helpers against a fake device on loopback.
//
// 1. 50 workers, each making requests one after another with pedirJSON to one
//    fake printer, against bare libcurl with one easy handle per worker (the
//    ideal for connection reuse) on a fake of its own: p50 and p99 of one
//    request, and the TCP connections opened (ideal: one per worker).
// 2. An endless MJPEG stream (100 KB frames, 25 per second) through
//    pedirImagem: the time from the fake sending the first frame to the call's
//    return (goal under 100 ms), against bare libcurl stopping at the first
//    part's last byte; and the peak memory of the call beyond the baseline
//    (goal under 8 MiB), also for a stream whose first part never ends (cut at
//    the 8 MiB image cap).
//
// Run: scripts/build && build/bench/bench_impressoras [requests per worker] [stream rounds]   (defaults 40 and 20)

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/impressora_falsa.h"
#include "zarvelo/printers/http_das_impressoras.h"

using namespace zarvelo;
using teste::ImpressoraFalsa;
using teste::RespostaDaImpressora;
using Cronometro = std::chrono::steady_clock;

namespace {

constexpr int trabalhadores = 50;

double ms(Cronometro::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double quantil(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

long kibDe(const char* campo) {
  std::ifstream s("/proc/self/status");
  std::string linha;
  while (std::getline(s, linha))
    if (linha.rfind(campo, 0) == 0) return std::atol(linha.c_str() + std::string_view(campo).size());
  return -1;
}

// The peak resident size starts again from the current one.
void zerarPico() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Estado {
  std::string state;
  double completion = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("state", &Estado::state), campo("completion", &Estado::completion)};
  }
};

const Json respostaDoJob = {{"state", "Printing"},
                            {"progress", {{"completion", 42.5}, {"printTime", 125}, {"printTimeLeft", 900}}},
                            {"job", {{"file", {{"name", "peça.gcode"}}}}}};

template <class F>
std::vector<double> emParalelo(int porTrabalhador, F pedir) {
  std::vector<std::vector<double>> tempos(trabalhadores);
  {
    std::vector<std::jthread> fios;
    for (int t = 0; t < trabalhadores; ++t)
      fios.emplace_back([&, t] {
        for (int n = 0; n < porTrabalhador; ++n) {
          auto ini = Cronometro::now();
          if (!pedir(t)) std::abort();
          tempos[t].push_back(ms(Cronometro::now() - ini));
        }
      });
  }
  std::vector<double> todos;
  for (auto& v : tempos) todos.insert(todos.end(), v.begin(), v.end());
  return todos;
}

void paralelo(int porTrabalhador) {
  ImpressoraFalsa nossa(trabalhadores + 8), deles(trabalhadores + 8);
  for (auto* f : {&nossa, &deles}) f->responder("GET", "/api/job", RespostaDaImpressora::json(200, respostaDoJob));

  auto pedirNosso = [&](int) {
    Estado e;
    return static_cast<bool>(pedirJSON(Prazo::em(std::chrono::seconds(10)), "GET", nossa.url() + "/api/job",
                                       {{"X-Api-Key", "k"}}, std::nullopt, &e));
  };
  std::vector<CURL*> alcas(trabalhadores);
  for (auto& a : alcas) a = curl_easy_init();
  const std::string url = deles.url() + "/api/job";
  auto pedirComCurl = [&](int t) {
    CURL* h = alcas[t];
    std::string corpo;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t, size_t n, void* p) {
          static_cast<std::string*>(p)->append(d, n);
          return n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &corpo);
    return curl_easy_perform(h) == CURLE_OK;
  };
  // Turns in alternation, so both see the same load of this shared machine.
  std::vector<double> nossos, deCurl;
  const int turnos = 4, porTurno = std::max(1, porTrabalhador / turnos);
  for (int t = 0; t < turnos; ++t) {
    auto a = emParalelo(porTurno, pedirNosso);
    auto b = emParalelo(porTurno, pedirComCurl);
    nossos.insert(nossos.end(), a.begin(), a.end());
    deCurl.insert(deCurl.end(), b.begin(), b.end());
  }
  for (auto& a : alcas) curl_easy_cleanup(a);
  porTrabalhador = porTurno * turnos;

  const double n = trabalhadores;
  fmt::print("1. {} workers x {} pedirJSON\n", trabalhadores, porTrabalhador);
  fmt::print("   pedirJSON     p50 {:7.3f} ms  p99 {:7.3f} ms  connections {:4} ({:.2f} per worker)\n",
             quantil(nossos, 0.5), quantil(nossos, 0.99), nossa.conexoes(), nossa.conexoes() / n);
  fmt::print("   bare libcurl  p50 {:7.3f} ms  p99 {:7.3f} ms  connections {:4} ({:.2f} per worker)\n",
             quantil(deCurl, 0.5), quantil(deCurl, 0.99), deles.conexoes(), deles.conexoes() / n);
  fmt::print("   ratio (ours / bare libcurl): p50 {:.2f}  p99 {:.2f}  connections {:.2f}\n",
             quantil(nossos, 0.5) / quantil(deCurl, 0.5), quantil(nossos, 0.99) / quantil(deCurl, 0.99),
             static_cast<double>(nossa.conexoes()) / static_cast<double>(deles.conexoes()));
}

// libcurl alone, stopping once the first part's bytes are all in.
Cronometro::time_point primeiroQuadroComCurl(const std::string& url, size_t ate) {
  CURL* h = curl_easy_init();
  struct Conta {
    size_t lidos = 0, ate = 0;
    Cronometro::time_point fim;
  } c{0, ate, {}};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t n, void* p) -> size_t {
        auto& c = *static_cast<Conta*>(p);
        c.lidos += n;
        if (c.lidos < c.ate) return n;
        c.fim = Cronometro::now();
        return 0;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &c);
  curl_easy_perform(h);
  curl_easy_cleanup(h);
  return c.fim;
}

void fluxo(int rodadas) {
  std::string jpeg = teste::jpegFalso(std::string(100000, 'j'));
  teste::Mjpeg m{{jpeg, jpeg}};
  m.intervalo = std::chrono::milliseconds(40);
  const size_t primeiraParte = m.resposta().semFim[0].size();

  std::vector<double> nossos, deCurl;
  long picoFluxo = 0;
  for (int r = 0; r < rodadas; ++r) {
    {
      ImpressoraFalsa f;
      f.responder("GET", "/stream", m.resposta());
      long antes = kibDe("VmRSS:");
      zerarPico();
      auto img = pedirImagem(Prazo::em(std::chrono::seconds(10)), f.url() + "/stream");
      auto fim = Cronometro::now();
      picoFluxo = std::max(picoFluxo, kibDe("VmHWM:") - antes);
      if (!img || img->bytes != jpeg || !f.primeiroPedaco()) std::abort();
      nossos.push_back(ms(fim - *f.primeiroPedaco()));
    }
    {
      ImpressoraFalsa f;
      f.responder("GET", "/stream", m.resposta());
      auto fim = primeiroQuadroComCurl(f.url() + "/stream", primeiraParte);
      if (!f.primeiroPedaco()) std::abort();
      deCurl.push_back(ms(fim - *f.primeiroPedaco()));
    }
  }

  // A first part that never ends: the image cap is what bounds the memory.
  long picoSemFim = 0;
  {
    ImpressoraFalsa f;
    RespostaDaImpressora r;
    r.tipo = "multipart/x-mixed-replace; boundary=q";
    std::string bloco(1u << 16, 'x');
    r.semFim = {"--q\r\nContent-Type: image/jpeg\r\n\r\n" + bloco, bloco};
    f.responder("GET", "/stream", r);
    long antes = kibDe("VmRSS:");
    zerarPico();
    auto img = pedirImagem(Prazo::em(std::chrono::seconds(20)), f.url() + "/stream");
    picoSemFim = kibDe("VmHWM:") - antes;
    if (!img || img->bytes.size() != limiteDaImagem) std::abort();
  }

  const double p50 = quantil(nossos, 0.5), p50c = quantil(deCurl, 0.5);
  fmt::print("2. endless MJPEG, {} rounds, first frame sent -> returned\n", rodadas);
  fmt::print("   pedirImagem   p50 {:7.3f} ms  max {:7.3f} ms\n", p50, quantil(nossos, 1.0));
  fmt::print("   bare libcurl  p50 {:7.3f} ms  max {:7.3f} ms\n", p50c, quantil(deCurl, 1.0));
  fmt::print("   ratio: ours / bare libcurl {:.2f}   ours / 100 ms goal {:.3f}\n", p50 / p50c, p50 / 100.0);
  fmt::print(
      "   peak memory beyond baseline: MJPEG {:.2f} MiB ({:.2f} of the 8 MiB goal); endless first part "
      "{:.2f} MiB ({:.2f} of the 8 MiB cap)\n",
      picoFluxo / 1024.0, picoFluxo / 8192.0, picoSemFim / 1024.0, picoSemFim / 8192.0);
}

}  // namespace

int main(int argc, char** argv) {
  int porTrabalhador = argc > 1 ? std::atoi(argv[1]) : 40;
  int rodadas = argc > 2 ? std::atoi(argv[2]) : 20;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  paralelo(std::max(1, porTrabalhador));
  fluxo(std::max(1, rodadas));
  return 0;
}
