// The scan's connect sweep of one /24 on its 28 ports, in the network bed
// (testing/bancada-de-rede.sh: eleven live hosts, the rest of 10.77.0.0/24
// silent), against `nmap -sT -Pn -n` of the same hosts and ports in the same
// run, in alternating turns. The sweep's time is the time from the scan's
// start until its progress leaves the sweep stage; nmap's is its whole run.
// Also prints the open ports each found (they must agree) and the peak of the
// sweep's threads and descriptors, sampled every 5 ms.
//
// Run (as root): scripts/build && testing/bancada-de-rede.sh build/bench/bench_varredura [rounds]   (default 3,
// about 2.5 minutes a round: nmap without host discovery waits out every silent port)
// Prints the median of each and the ratio sweep / nmap (goal: at most 1).
//
// With "mudos" (as root, no bed needed): a whole scan, under its real 180 s
// limit, of a /24 where every host takes all 28 ports and then says nothing
// (127.0.9.0/24 in a network namespace of its own). Prints the scan's time
// (goal: under 180 s, so that its result reaches the portal in time), the
// devices listed and the peak of the process's threads (goal: at most 64),
// sampled every 5 ms.

#include "zarvelo/network/varredura.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/ouvintes_mudos.h"
#include "testing/rede_propria.h"
#include "zarvelo/core/processo.h"
#include "zarvelo/network/sistema_de_rede.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

size_t fiosAgora() {
  std::ifstream f("/proc/self/status");
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("Threads:", 0) == 0) return std::stoul(l.substr(8));
  return 0;
}

size_t descritoresAgora() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n > 3 ? n - 3 : 0;  // ".", ".." and the listing's own
}

struct Rodada {
  double segundos = 0;
  std::set<std::string> abertas;  // "ip:porta"
  size_t fios = 0, descritores = 0;
};

Rodada nossa(const std::string& eu) {
  Rodada r;
  reiniciarAndamento();
  (void)comecarAndamento();
  std::atomic<bool> fim{false};
  std::atomic<int64_t> varrido{0};
  const auto ini = Cronometro::now();
  std::thread amostras([&] {
    bool varrendo = false;
    while (!fim) {
      r.fios = std::max(r.fios, fiosAgora());
      r.descritores = std::max(r.descritores, descritoresAgora());
      const std::string etapa = verAndamento().etapa;
      if (etapa == "Batendo nas portas da rede") varrendo = true;
      if (varrendo && etapa != "Batendo nas portas da rede" && varrido == 0)
        varrido = (Cronometro::now() - ini).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Varredura v = procurarNaRede(Prazo::em(std::chrono::seconds(180)), {"10.77.0.0"}, eu);
  fim = true;
  amostras.join();
  r.segundos = std::chrono::duration<double>(Cronometro::duration(varrido.load())).count();
  for (const auto& a : v.achadas)
    for (int p : a.portas) r.abertas.insert(fmt::format("{}:{}", a.ip, p));
  return r;
}

Rodada doNmap(const std::string& eu) {
  Rodada r;
  std::string portas;
  for (int p : portasDaBusca) portas += (portas.empty() ? "" : ",") + std::to_string(p);
  OpcoesDoProcesso o;
  o.argv = {"nmap", "-sT", "-Pn", "-n", "-p", portas, "--exclude", eu, "-oG", "-", "10.77.0.1-254"};
  o.saida = Ponta::cano();
  const auto ini = Cronometro::now();
  auto p = Processo::abrir(o);
  if (!p) {
    fmt::print("nmap: {}\n", p.error().texto);
    std::exit(1);
  }
  auto saida = p->lerTudo(Prazo::em(std::chrono::seconds(600)), 16u << 20);
  (void)p->esperar(Prazo::em(std::chrono::seconds(10)));
  r.segundos = std::chrono::duration<double>(Cronometro::now() - ini).count();
  // Grepable lines: "Host: 10.77.0.20 ()	Ports: 80/open/tcp//http///, 7125/open/..."
  std::string texto = saida ? *saida : "";
  size_t pos = 0;
  while ((pos = texto.find("Host: ", pos)) != std::string::npos) {
    const size_t fimDaLinha = texto.find('\n', pos);
    const std::string linha = texto.substr(pos, fimDaLinha - pos);
    pos = fimDaLinha;
    const std::string ip = linha.substr(6, linha.find(' ', 6) - 6);
    const size_t ports = linha.find("Ports: ");
    if (ports == std::string::npos) continue;
    size_t i = ports + 7;
    while (i < linha.size()) {
      size_t fimDoItem = linha.find(", ", i);
      if (fimDoItem == std::string::npos) fimDoItem = linha.find('\t', i);
      const std::string item = linha.substr(i, fimDoItem == std::string::npos ? std::string::npos : fimDoItem - i);
      if (item.find("/open/") != std::string::npos) r.abertas.insert(ip + ":" + item.substr(0, item.find('/')));
      if (fimDoItem == std::string::npos || linha[fimDoItem] == '\t') break;
      i = fimDoItem + 2;
    }
  }
  return r;
}

int soMudos() {
  int r = 1;
  const std::string semRede = teste::emRedePropria([&] {
    teste::OuvintesMudos mudos("0.0.0.0", std::vector<int>(portasDaBusca.begin(), portasDaBusca.end()));
    if (!mudos.ok()) {
      fmt::print("could not listen on the scanned ports\n");
      return;
    }
    const size_t antes = fiosAgora();
    std::atomic<bool> fim{false};
    std::atomic<size_t> pico{0};
    std::thread amostras([&] {
      while (!fim) {
        pico = std::max(pico.load(), fiosAgora());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto ini = Cronometro::now();
    Varredura v = procurarNaRede(Prazo::em(std::chrono::seconds(180)), {"127.0.9.0"}, "127.0.9.1");
    const double s = std::chrono::duration<double>(Cronometro::now() - ini).count();
    fim = true;
    amostras.join();
    size_t comDetalhes = 0;
    for (const auto& a : v.achadas)
      if (!a.detalhes.empty()) ++comDetalhes;
    fmt::print("silent /24: {:.1f} s (goal < 180), {} devices listed, {} with probe facts, {} connections taken\n", s,
               v.achadas.size(), comDetalhes, mudos.aceitas());
    fmt::print("threads: {} before, {} at the peak (goal <= 64)\n", antes, pico.load());
    r = s < 180 && pico.load() <= 64 ? 0 : 1;
  });
  if (!semRede.empty()) {
    fmt::print("{}\n", semRede);
    return 2;
  }
  return r;
}

double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "mudos") {
    subirLimiteDeDescritores();
    return soMudos();
  }
  if (!std::getenv("ZARVELO_BANCADA")) {
    fmt::print("run inside the network bed: testing/bancada-de-rede.sh {}\n", argv[0]);
    return 2;
  }
  const int rodadas = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  subirLimiteDeDescritores();
  const std::string eu = ipDaRede();
  std::vector<double> nos, nmap;
  size_t fios = 0, descritores = 0;
  for (int i = 0; i < rodadas; ++i) {
    Rodada a = nossa(eu);
    Rodada b = doNmap(eu);
    nos.push_back(a.segundos);
    nmap.push_back(b.segundos);
    fios = std::max(fios, a.fios);
    descritores = std::max(descritores, a.descritores);
    fmt::print("round {}: sweep {:.2f} s ({} open ports), nmap {:.2f} s ({} open ports){}\n", i + 1, a.segundos,
               a.abertas.size(), b.segundos, b.abertas.size(), a.abertas == b.abertas ? "" : "  DIFFERENT PORTS");
  }
  const double mn = mediana(nos), mm = mediana(nmap);
  fmt::print("sweep median {:.2f} s, nmap -sT median {:.2f} s, ratio sweep/nmap {:.2f} (goal <= 1)\n", mn, mm, mn / mm);
  fmt::print("peak during the scan: {} threads, {} descriptors\n", fios, descritores);
  return 0;
}
