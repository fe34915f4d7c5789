// N consumers of one camera (N = 1, 4, 16) through the RTSP source hub, against
// N separate ffmpeg readers of the same stream, in the same run, on the real
// test camera (gst-rtsp-server, H.264 at 15 frames a second with G.711).
//
// For each side and N: the RTSP connections the camera saw (the hub's goal: 1
// whatever N), the CPU time spent (the hub: this whole process, its consumers
// included; ffmpeg: its children, each reading with -c copy, no decoding, set
// for low delay), and
// the delivery delay of one fast consumer while another one never reads (the
// hub: a subscriber that never takes a unit; ffmpeg: a reader whose output
// nobody reads). A frame's delay is how much later than the camera's frame
// rate says it came, over the early end of the run (p50 and p99).
//
// Run: scripts/build && build/bench/bench_fonte [seconds per round, default 8]
//      (six rounds). Needs ffmpeg and gst-rtsp-server (scripts/setup).
// Prints one line per N and side, then the ratios ffmpeg / hub.

#include "zarvelo/cameras/fonte.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/camera_gst.h"
#include "zarvelo/cameras/cameras.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

namespace {

constexpr double quadrosPorSegundo = 15;

struct Rodada {
  int conexoes = 0;
  double cpuMs = 0;
  double p50 = 0, p99 = 0;  // ms
  size_t quadros = 0;
};

double cpuMs(int quem) {
  rusage r{};
  getrusage(quem, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// p50 and p99 of the delays (ms) of frames arriving at `chegadas`.
void atrasos(const std::vector<Cronometro::time_point>& chegadas, Rodada& r) {
  r.quadros = chegadas.size();
  if (chegadas.size() < 2) return;
  std::vector<double> d;
  for (size_t i = 0; i < chegadas.size(); ++i)
    d.push_back(std::chrono::duration<double, std::milli>(chegadas[i] - chegadas[0]).count() -
                1e3 * static_cast<double>(i) / quadrosPorSegundo);
  // Against the early end of the run (its first percentile, so that one odd frame does not shift the rest).
  std::sort(d.begin(), d.end());
  double base = d[d.size() / 100];
  for (auto& x : d) x = std::max(0.0, x - base);
  r.p50 = d[d.size() / 2];
  r.p99 = d[std::min(d.size() - 1, d.size() * 99 / 100)];
}

Rodada peloHub(const teste::CameraGst& gst, const std::string& ip, int n, std::chrono::seconds duracao) {
  Rodada r;
  int antes = gst.conexoes();
  double cpu0 = cpuMs(RUSAGE_SELF);
  std::vector<Cronometro::time_point> chegadas;
  {
    RegistroDeFontes reg;
    CameraCfg cam;
    cam.chave = "bench";
    cam.ip = ip;
    cam.porta = gst.porta();
    std::vector<Assinatura> todos;
    for (int i = 0; i < n; ++i) {
      auto s = reg.fonteDe(cam)->entrar({.video = true, .audio = true, .fila = 30}, Prazo::em(12s));
      if (!s) {
        fmt::print(stderr, "hub: {}\n", s.error().texto);
        std::exit(1);
      }
      todos.push_back(std::move(*s));
    }
    const auto fim = Cronometro::now() + duracao;
    std::vector<std::jthread> leitores;
    for (int i = 0; i < n; ++i) {
      if (i == 1) continue;  // this one never reads
      leitores.emplace_back([&, i] {
        while (auto p = todos[i].proximo(Prazo::ate(fim))) {
          if (i == 0 && p->video) chegadas.push_back(Cronometro::now());
        }
      });
    }
  }
  r.cpuMs = cpuMs(RUSAGE_SELF) - cpu0;
  r.conexoes = gst.conexoes() - antes;
  atrasos(chegadas, r);
  return r;
}

// Frames that began in a raw H.264 stream: the slices whose first macroblock
// is 0 (the camera cuts each frame into several slices).
size_t fatias(const std::string& s, size_t& visto) {
  size_t n = 0;
  for (size_t i = visto; i + 4 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      int t = s[i + 3] & 0x1F;
      n += (t == 1 || t == 5) && (s[i + 4] & 0x80);
      i += 2;
    }
  visto = s.size() > 4 ? s.size() - 4 : 0;
  return n;
}

Rodada peloFfmpeg(const teste::CameraGst& gst, int n, std::chrono::seconds duracao) {
  Rodada r;
  int antes = gst.conexoes();
  double cpu0 = cpuMs(RUSAGE_CHILDREN);
  std::vector<Cronometro::time_point> chegadas;
  {
    std::vector<Processo> leitores;
    for (int i = 0; i < n; ++i) {
      // Set for low delay, so that the comparison is with ffmpeg at its quickest.
      auto p = comecarFfmpeg(
          {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer", "-analyzeduration", "0", "-rtsp_transport",
           "tcp", "-i", gst.url(), "-an", "-c:v", "copy", "-flush_packets", "1", "-f", "h264", "pipe:1"},
          false);
      if (!p) {
        fmt::print(stderr, "ffmpeg: {}\n", p.error().texto);
        std::exit(1);
      }
      leitores.push_back(std::move(*p));
    }
    const auto fim = Cronometro::now() + duracao;
    {
      std::vector<std::jthread> fios;
      for (int i = 0; i < n; ++i) {
        if (i == 1) continue;  // nobody reads this one's output
        fios.emplace_back([&, i] {
          std::string s;
          size_t visto = 0;
          char b[65536];
          while (Cronometro::now() < fim) {
            auto k = leitores[i].ler(b, Prazo::ate(fim));
            if (!k || *k == 0) break;
            if (i != 0) continue;
            s.append(b, *k);
            auto agora = Cronometro::now();
            for (size_t q = fatias(s, visto); q > 0; --q) chegadas.push_back(agora);
          }
        });
      }
    }
    for (auto& p : leitores) p.esperarOuMatar(Prazo::em(0ms));
  }
  r.cpuMs = cpuMs(RUSAGE_CHILDREN) - cpu0;
  r.conexoes = gst.conexoes() - antes;
  atrasos(chegadas, r);
  return r;
}

void linha(const char* lado, int n, const Rodada& r) {
  fmt::print("{:>6} N={:<2}  conexões {:>2}  CPU {:>8.1f} ms  atraso p50 {:>7.1f} ms  p99 {:>7.1f} ms  ({} quadros)\n",
             lado, n, r.conexoes, r.cpuMs, r.p50, r.p99, r.quadros);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 8);
  const std::string ip = "127.0.0.51";
  teste::CameraGst gst({.endereco = ip});
  if (!gst.pronta()) {
    fmt::print(stderr, "a câmera de teste não subiu:\n{}\n", gst.saida());
    return 1;
  }
  struct Par {
    int n;
    Rodada hub, ffmpeg;
  };
  std::vector<Par> pares;
  for (int n : {1, 4, 16}) {
    Par p{n, peloHub(gst, ip, n, duracao), peloFfmpeg(gst, n, duracao)};
    linha("hub", n, p.hub);
    linha("ffmpeg", n, p.ffmpeg);
    pares.push_back(p);
  }
  fmt::print("\nffmpeg / hub:\n");
  auto razao = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& p : pares)
    fmt::print("  N={:<2}  conexões {:.1f}x  CPU {:.1f}x  atraso p99 {:.1f}x\n", p.n,
               razao(p.ffmpeg.conexoes, p.hub.conexoes), razao(p.ffmpeg.cpuMs, p.hub.cpuMs),
               razao(p.ffmpeg.p99, std::max(p.hub.p99, 0.1)));
  return 0;
}
