// The local screen as a browser uses it: kept-alive connections under load.
// wrk (-t2 -c16, keep-alive, --latency) loads /vivo and then /api/estado of
// the screen served as the agent serves it (while mudarConfig writes run every
// 50 ms), then nginx serving a static text with keep-alive, measured the same
// way in the same run. Goal: at least 0.5 × nginx's requests per second and a
// p99 under 2 ms for both routes. /api/versoes (an empty answer here) shows the
// server's own path with next to no work of the route.
//
// Run: scripts/build && build/bench/bench_tela [seconds per run]   (needs wrk and nginx)
// Prints each run's requests per second and p99, and the ratios ours / nginx.

#include "zarvelo/telas/tela.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/ambiente.h"
#include "testing/exigir.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/sistema.h"

using namespace zarvelo;

namespace {

struct Carga {
  double porSegundo = 0;
  double p99 = 0;  // ms
  std::string saida;
};

// A wrk figure with its unit ("812.00us", "1.20ms", "2.00s") in milliseconds.
double emMs(std::string_view t) {
  double v = std::atof(std::string(t).c_str());
  if (t.find("us") != std::string_view::npos) return v / 1000;
  if (t.find("ms") != std::string_view::npos) return v;
  if (t.find('s') != std::string_view::npos) return v * 1000;
  return v;
}

Carga carregar(int porta, const std::string& caminho, int segundos) {
  auto r = rodarComando({"wrk", "-t2", "-c16", "-d", fmt::format("{}s", segundos), "--latency", "-H",
                         "Host: 127.0.0.1:47820", fmt::format("http://127.0.0.1:{}{}", porta, caminho)});
  Carga c;
  if (!r) {
    c.saida = r.error().texto;
    return c;
  }
  c.saida = r->texto;
  if (size_t i = c.saida.find("Requests/sec:"); i != std::string::npos)
    c.porSegundo = std::atof(c.saida.c_str() + i + 13);
  if (size_t i = c.saida.find(" 99%"); i != std::string::npos) {
    size_t ini = c.saida.find_first_not_of(' ', i + 4);
    c.p99 = emMs(std::string_view(c.saida).substr(ini, c.saida.find('\n', ini) - ini));
  }
  return c;
}

void mostrar(const char* nome, const Carga& c) {
  std::printf("  %-12s %10.0f pedidos/s  p99 %7.3f ms\n", nome, c.porSegundo, c.p99);
  if (c.porSegundo == 0 || c.saida.find("Non-2xx") != std::string::npos) std::printf("%s\n", c.saida.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int segundos = argc > 1 ? std::atoi(argv[1]) : 5;
  teste::Ambiente amb;
  lerConfig();
  const std::string P = "/" + copiaDaConfig().segredo;

  auto tela = ouvirTela(0);
  if (!tela) return std::fprintf(stderr, "ouvirTela: %s\n", tela.error().texto.c_str()), 1;
  (*tela)->servir();
  const int nossa = (*tela)->porta();

  std::atomic<bool> parar{false};
  std::thread escritor([&] {
    for (int i = 0; !parar; ++i) {
      teste::exigir(mudarConfig([i](Config& k) { k.nome = fmt::format("balcão {}", i); }),
                    "a configuração não foi gravada");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  Carga vivo = carregar(nossa, "/vivo", segundos);
  Carga estado = carregar(nossa, P + "/api/estado", segundos);
  Carga versoes = carregar(nossa, P + "/api/versoes", segundos);
  parar = true;
  escritor.join();
  tela->reset();

  // nginx with a static text and keep-alive, on its own port, in the same tree.
  const int portaNginx = teste::portaLivre();
  const std::string pre = amb.raiz() + "/nginx";
  std::filesystem::create_directories(pre + "/logs");
  std::ofstream(pre + "/nginx.conf") << fmt::format(
      "daemon off; worker_processes 1; pid {0}/nginx.pid; error_log {0}/logs/erro.log;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{ access_log off; keepalive_timeout 75s; keepalive_requests 1000; client_body_temp_path {0};"
      " proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0}; scgi_temp_path {0};\n"
      "  server {{ listen 127.0.0.1:{1}; location / {{ default_type text/plain; return 200 'zarvelo 1.12.28'; }} }} "
      "}}\n",
      pre, portaNginx);
  teste::Processo nginx("/usr/sbin/nginx", {"-p", pre, "-c", pre + "/nginx.conf"}, {}, pre + "/saida");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!nginx.rodando()) {
    std::fprintf(stderr, "nginx não subiu: %s\n", teste::Ambiente::ler(pre + "/saida").c_str());
    return 1;
  }
  Carga base = carregar(portaNginx, "/", segundos);
  nginx.matar();

  std::printf("wrk -t2 -c16 com keep-alive, %d s cada:\n", segundos);
  mostrar("/vivo", vivo);
  mostrar("/api/estado", estado);
  mostrar("/api/versoes", versoes);
  mostrar("nginx texto", base);
  auto razao = [&](const char* nome, const Carga& c) {
    std::printf("razão %-12s / nginx: pedidos/s %.2f (meta ≥ 0.5)  p99 %.2f  (p99 %.3f ms, meta < 2 ms)\n", nome,
                base.porSegundo > 0 ? c.porSegundo / base.porSegundo : 0.0, base.p99 > 0 ? c.p99 / base.p99 : 0.0,
                c.p99);
  };
  razao("/vivo", vivo);
  razao("/api/estado", estado);
  return 0;
}
