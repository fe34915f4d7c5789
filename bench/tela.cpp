// Latency of the local screen under load, against what this machine's loopback
// HTTP can do: nginx serving a static text, loaded and measured the same way in
// the same run. While `wrk` loads /api/estado (and mudarConfig writes run every
// 50 ms), /vivo and /api/estado are timed one request at a time; then the same
// with nginx. Last, the resident memory of the real child after start as a
// station, beside the nginx master's.
//
// Run: scripts/build && build/bench/bench_tela [seconds]   (needs wrk and nginx)
// Prints median and p99 of each, and the ratios ours / nginx.

#include "zarvelo/core/tela.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/processo.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

struct Medida {
  double mediana = 0, p99 = 0;  // ms
};

Medida medir(int porta, const std::string& caminho, int n) {
  std::vector<double> ms;
  httplib::Client c("127.0.0.1", porta);
  c.set_keep_alive(false);
  c.set_connection_timeout(2);
  c.set_read_timeout(5);
  for (int i = 0; i < n; ++i) {
    auto t0 = Cronometro::now();
    auto r = c.Get(caminho.c_str(), {{"Host", "127.0.0.1:47820"}});
    auto t1 = Cronometro::now();
    if (r && r->status == 200) ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// wrk in the background for `segundos`; the test's own requests run meanwhile.
Processo carregar(int porta, const std::string& caminho, int segundos) {
  OpcoesDoProcesso o;
  o.argv = {"wrk",
            "-t2",
            "-c16",
            "-d",
            fmt::format("{}s", segundos),
            "-H",
            "Host: 127.0.0.1:47820",
            fmt::format("http://127.0.0.1:{}{}", porta, caminho)};
  o.erros = Ponta::nosso(2);
  auto p = Processo::abrir(o);
  if (!p) std::fprintf(stderr, "%s\n", p.error().texto.c_str());
  return p ? std::move(*p) : Processo();
}

long rssKb(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(f, l);)
    if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
  return -1;
}

std::string exe() {
  if (const char* e = std::getenv("ZARVELO_EXE")) return e;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zarvelo/core/zarvelo")
      .string();
}

}  // namespace

int main(int argc, char** argv) {
  int segundos = argc > 1 ? std::atoi(argv[1]) : 5;
  int amostras = 200;
  teste::Ambiente amb;
  lerConfig();
  Config c = copiaDaConfig();
  std::string P = "/" + c.segredo;

  auto tela = ouvirTela(0);
  if (!tela) return std::fprintf(stderr, "ouvirTela: %s\n", tela.error().texto.c_str()), 1;
  (*tela)->servir();
  int nossa = (*tela)->porta();

  std::atomic<bool> parar{false};
  std::thread escritor([&] {
    for (int i = 0; !parar; ++i) {
      mudarConfig([i](Config& k) { k.nome = fmt::format("balcão {}", i); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Processo w = carregar(nossa, P + "/api/estado", segundos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Medida vivo = medir(nossa, "/vivo", amostras);
  Medida estado = medir(nossa, P + "/api/estado", amostras);
  (void)w.esperar(Prazo());
  parar = true;
  escritor.join();

  // nginx with a static text, on its own port, in the same tree.
  int portaNginx = teste::portaLivre();
  std::string pre = amb.raiz() + "/nginx";
  std::filesystem::create_directories(pre + "/logs");
  std::ofstream(pre + "/nginx.conf") << fmt::format(
      "daemon off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/logs/erro.log;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{ access_log off; client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0};"
      " uwsgi_temp_path {0}; scgi_temp_path {0};\n"
      "  server {{ listen 127.0.0.1:{1}; location / {{ default_type text/plain; return 200 'zarvelo 1.12.28'; }} }} "
      "}}\n",
      pre, portaNginx);
  teste::Processo nginx("/usr/sbin/nginx", {"-p", pre, "-c", pre + "/nginx.conf"}, {}, pre + "/saida");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!nginx.rodando()) {
    std::fprintf(stderr, "nginx não subiu: %s\n", teste::Ambiente::ler(pre + "/saida").c_str());
    return 1;
  }
  w = carregar(portaNginx, "/", segundos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Medida base = medir(portaNginx, "/", amostras);
  if (base.mediana == 0) std::fprintf(stderr, "nginx: %s\n", teste::Ambiente::ler(pre + "/saida").c_str());
  (void)w.esperar(Prazo());
  long rssNginx = rssKb(nginx.pid());
  nginx.matar();

  // The real child, started as a station with no window.
  (*tela).reset();
  teste::Processo filho(exe(), {"--fundo"}, {{"ZARVELO_FILHO", "1"}, {"DISPLAY", ""}}, amb.raiz() + "/filho");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long rss = rssKb(filho.pid());
  filho.matar();

  std::printf("sob carga do wrk em /api/estado (%d s), com mudarConfig a cada 50 ms:\n", segundos);
  std::printf("  /vivo        mediana %.3f ms  p99 %.3f ms\n", vivo.mediana, vivo.p99);
  std::printf("  /api/estado  mediana %.3f ms  p99 %.3f ms\n", estado.mediana, estado.p99);
  std::printf("  nginx texto  mediana %.3f ms  p99 %.3f ms\n", base.mediana, base.p99);
  std::printf("razão /vivo / nginx:       mediana %.2f  p99 %.2f\n", vivo.mediana / base.mediana, vivo.p99 / base.p99);
  std::printf("razão /api/estado / nginx: mediana %.2f  p99 %.2f\n", estado.mediana / base.mediana,
              estado.p99 / base.p99);
  std::printf("memória residente do filho como estação: %ld KiB (nginx, processo mestre: %ld KiB, razão %.1f)\n", rss,
              rssNginx, rssNginx > 0 ? double(rss) / rssNginx : 0.0);
  return 0;
}
