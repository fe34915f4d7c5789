// One camera watched live as MJPEG by N viewers (N = 1, 4, 16) through the
// relay (one ffmpeg for everyone, the farm screen's multipart view over the
// program's HTTP server), against the plain way in the same run: one ffmpeg
// per viewer, each reading the camera itself with the same live arguments.
// The camera is the real test camera (gst-rtsp-server, H.264 at 15 frames a
// second, 320 x 240), on a loopback address of its own.
//
// For each side and N: the ffmpeg processes that ran at once (the relay's
// goal: 1 whatever N), the CPU time of the whole round (this process and its
// ffmpeg children; the relay's viewers read through HTTP in this process),
// from which the CPU of each extra viewer follows (goal: near 0 for the
// relay), and the frames a second of one fast viewer while another viewer
// never reads (the relay's goal: its 8 a second).
//
// Run: scripts/build && build/bench/bench_mjpeg [seconds per round, default 6]
//      (six rounds). Needs ffmpeg and gst-rtsp-server (scripts/setup).
// Prints one line per N and side, then the ratios ffmpeg / relay.

#include <dirent.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/camera_gst.h"
#include "testing/cliente_cru.h"
#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/servidor.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

namespace {

struct Rodada {
  int ffmpegs = 0;
  double cpuMs = 0;
  double qps = 0;  // frames a second of the fast viewer
};

double cpuMs() {
  double t = 0;
  for (int quem : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage r{};
    getrusage(quem, &r);
    t += (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
  }
  return t;
}

// Our ffmpeg children alive now.
int ffmpegsVivos() {
  int n = 0;
  const pid_t eu = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string s;
    std::getline(f, s);
    auto a = s.find('('), b = s.rfind(')');
    if (a == std::string::npos || b == std::string::npos || b + 4 > s.size()) continue;
    const std::string nome = s.substr(a + 1, b - a - 1);
    const pid_t pai = std::atoi(s.c_str() + b + 4);  // after ") S "
    n += nome == "ffmpeg" && pai == eu;
  }
  ::closedir(d);
  return n;
}

int partes(const std::string& s) {
  int n = 0;
  for (size_t p = 0; (p = s.find("--quadro-da-farm\r\n", p)) != std::string::npos; ++p) ++n;
  return n;
}

// Samples the ffmpeg count while the round runs.
struct Contador {
  std::atomic<int> maximo{0};
  std::jthread fio;
  Contador() {
    fio = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        maximo = std::max(maximo.load(), ffmpegsVivos());
        std::this_thread::sleep_for(200ms);
      }
    });
  }
};

Rodada peloRelay(const CameraCfg& cam, int porta, int n, std::chrono::seconds duracao) {
  Rodada r;
  const double cpu0 = cpuMs();
  {
    // Warmed up first, so the rate is that of a running relay (a view that
    // opens on a running relay gets its latest frame at once).
    Espectador quente = assistir(cam);
    (void)quente->proximo(Prazo(), 0, 15s);
    Contador contador;
    const std::string pedido = "GET /cam-ao-vivo HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<teste::ClienteCru> olhos;
    for (int i = 0; i < n; ++i) {
      olhos.emplace_back(porta);
      if (i == 1) {
        int pouco = 4096;  // the viewer that never reads
        ::setsockopt(olhos.back().fd(), SOL_SOCKET, SO_RCVBUF, &pouco, sizeof pouco);
      }
      olhos.back().mandar(pedido);
    }
    std::vector<int> quadros(n);
    {
      std::vector<std::jthread> leitores;
      for (int i = 0; i < n; ++i) {
        if (i == 1) continue;
        leitores.emplace_back([&, i] { quadros[i] = partes(olhos[i].tudo(duracao)); });
      }
    }
    r.ffmpegs = contador.maximo;
    r.qps = (quadros[0] - 1) / static_cast<double>(duracao.count());
  }
  esquecerTransmissoes();  // its ffmpeg reaped, so its CPU is counted
  r.cpuMs = cpuMs() - cpu0;
  return r;
}

Rodada peloFfmpeg(const CameraCfg& cam, int n, std::chrono::seconds duracao) {
  Rodada r;
  const double cpu0 = cpuMs();
  {
    Contador contador;
    std::vector<Processo> leitores;
    for (int i = 0; i < n; ++i) {
      auto p = comecarFfmpeg(argumentosAoVivoDireto(endereco(cam)), true);
      if (!p) {
        fmt::print(stderr, "ffmpeg: {}\n", p.error().texto);
        std::exit(1);
      }
      leitores.push_back(std::move(*p));
    }
    const auto fim = Cronometro::now() + duracao;
    std::atomic<int> quadros{0};
    Cronometro::time_point primeiro{};
    {
      std::vector<std::jthread> fios;
      for (int i = 0; i < n; ++i) {
        if (i == 1) continue;  // nobody reads this one's output
        fios.emplace_back([&, i] {
          // Counted from 1 s after its first frame, as the relay is measured
          // once running (ffmpeg starts with a burst that catches up).
          CortadorDeQuadros cortar([&](std::string) {
            if (i != 0) return;
            const auto agora = Cronometro::now();
            if (primeiro == Cronometro::time_point{}) primeiro = agora;
            if (agora > primeiro + 1s) ++quadros;
          });
          char b[65536];
          while (Cronometro::now() < fim) {
            auto k = leitores[i].ler(b, Prazo::ate(fim));
            if (!k || *k == 0) break;
            cortar.comer(b, *k);
          }
        });
      }
    }
    r.ffmpegs = contador.maximo;
    if (quadros > 0) r.qps = quadros / std::chrono::duration<double>(fim - primeiro - 1s).count();
    for (auto& p : leitores) p.esperarOuMatar(Prazo::em(0ms));
  }
  r.cpuMs = cpuMs() - cpu0;
  return r;
}

void linha(const char* lado, int n, const Rodada& r) {
  fmt::print("{:>6} N={:<2}  ffmpeg {:>2}  CPU {:>8.1f} ms  quadros/s do rápido com um parado {:>5.1f}\n", lado, n,
             r.ffmpegs, r.cpuMs, r.qps);
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 6);
  teste::Ambiente amb;
  teste::CameraGst gst({.endereco = "127.0.0.90", .audio = "nenhum"});
  if (!gst.pronta()) {
    fmt::print(stderr, "a câmera de teste não subiu:\n{}\n", gst.saida());
    return 1;
  }
  CameraCfg cam;
  cam.chave = "bench";
  cam.ip = "127.0.0.90";
  cam.porta = gst.porta();

  Servidor srv({});
  srv.rotas().Get("/cam-ao-vivo",
                  [&](const httplib::Request& req, httplib::Response& res) { camAoVivoNaTela(res, req, cam); });
  auto porta = srv.ouvir("127.0.0.1", 0);
  if (!porta) {
    fmt::print(stderr, "servidor: {}\n", porta.error().texto);
    return 1;
  }
  srv.comecar();

  struct Par {
    int n;
    Rodada relay, ffmpeg;
  };
  std::vector<Par> pares;
  for (int n : {1, 4, 16}) {
    Par p{n, peloRelay(cam, *porta, n, duracao), peloFfmpeg(cam, n, duracao)};
    linha("relay", n, p.relay);
    linha("ffmpeg", n, p.ffmpeg);
    pares.push_back(p);
  }
  srv.parar();

  auto razao = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  fmt::print("\nffmpeg / relay:\n");
  for (const auto& p : pares)
    fmt::print("  N={:<2}  processos {:.1f}x  CPU {:.1f}x  quadros/s do rápido {:.2f}x\n", p.n,
               razao(p.ffmpeg.ffmpegs, p.relay.ffmpegs), razao(p.ffmpeg.cpuMs, p.relay.cpuMs),
               razao(p.ffmpeg.qps, p.relay.qps));
  const double extraRelay = (pares.back().relay.cpuMs - pares.front().relay.cpuMs) / 15;
  const double extraFfmpeg = (pares.back().ffmpeg.cpuMs - pares.front().ffmpeg.cpuMs) / 15;
  fmt::print("CPU por espectador a mais (1 -> 16): relay {:.1f} ms, ffmpeg {:.1f} ms, ffmpeg / relay {:.1f}x\n",
             extraRelay, extraFfmpeg, razao(extraFfmpeg, extraRelay));
  return 0;
}
