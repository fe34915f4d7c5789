// The farm server's polling loop at scale: 50, 200, 500 and 2,000 OctoPrint
// printers on loopback, then 500 with a fifth of them on a port that takes
// the connection and never answers.
//
// The printers are fakes in a child process forked before anything else (one
// thread on epoll, each printer on a port of its own, every connection kept
// open), so this process holds only the program: the real loop, the real
// store on a file, the real temperature watch, and the farm screen whose
// `estado` a page asks for every 250 ms.
//
// For each size, over a few cycles of 5 s plus the cycle's own reading time
// (the loop's thread as `rodar` runs it; the store's writes overlap the sleep):
// - the period of a printer, p50 (every printer is read once a cycle), against
//   the ideal: 5 s plus the slowest reading measured alone, or 5 s plus the
//   4 s read limit when some never answer;
// - the CPU of this process as a share of one core, and per reading; the
//   cycle's own time and the CPU of its thread (the part that the machine's
//   load does not stretch);
// - the peak thread count and the resident memory;
// - the TCP connections the printers received per reading (kept: about 0);
// - the first `estado` at the size, after its first cycle, apart from the
//   rest: the first answer of that size, on a new connection and a new worker
//   when the page was quiet past the server's limits (5 s and 10 s idle);
// - `estado` p50 and p99 while the loop runs, the page polling; then, with the loop idle, 40
//   back to back: p50/p99 and the CPU of one (server and client) in ms, the
//   part of its time that the machine's load does not stretch;
// - the store's row changes per cycle.
// Goals at 500: period ≤ 5.3 s live (≤ 9.3 s with silent ones), CPU ≤ 10 %,
// threads ≤ 32 (with the silent ones too: none holds a thread while it is
// waited for), resident ≤ 64 MB, `estado` p99 ≤ 10 ms. At 2,000: the period
// within 6 % of the ideal, CPU ≤ 25 %, resident growing with the count as it
// does from 50 to 500.
//
// Run: cmake --build build -j3 --target bench_farm && build/bench/bench_farm [cycles per size] [size]
// (default 4 cycles, every size; a size such as 500 or 500/100 runs that one alone)

#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "testing/exigir.h"
#include "zarvelo/core/config.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/farm/vigia.h"
#include "zarvelo/store/banco.h"
#include "zarvelo/store/conexao.h"
#include "zarvelo/telas/sessoes.h"
#include "zarvelo/telas/tela_da_rede.h"

using namespace zarvelo;
using bancada::percentil;
using namespace std::chrono;

namespace {

constexpr int vivasNoMaximo = 2000;
constexpr int mudasNoMaximo = 100;

// --- the fake printers, in the child ------------------------------------------

int ouvir() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 512) != 0) std::exit(3);
  return fd;
}

int portaDe(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

std::string resposta(const std::string& corpo) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", corpo.size(),
                     corpo);
}

// Answers GET /api/job and /api/printer on every live port, keeps every
// connection, takes the silent ports' connections and never answers them.
// Writes the ports to `canal`; then each byte read from it is answered with the
// number of connections accepted so far.
[[noreturn]] void impressorasFalsas(int canal) {
  const std::string job = resposta(
      R"({"job":{"file":{"name":"peca.gcode"}},"progress":{"completion":10.5,"printTime":600,"printTimeLeft":5400},"state":"Printing"})");
  const std::string printer = resposta(
      R"({"temperature":{"tool0":{"actual":210.1,"target":210.0},"bed":{"actual":60.2,"target":60.0}},"state":{"text":"Printing"}})");
  const std::string naoHa = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::map<int, bool> ouvintes;  // fd -> silent
  std::string portas;
  for (int i = 0; i < vivasNoMaximo + mudasNoMaximo; ++i) {
    int fd = ouvir();
    ouvintes[fd] = i >= vivasNoMaximo;
    portas += std::to_string(portaDe(fd)) + "\n";
    epoll_event e{EPOLLIN, {.fd = fd}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
  }
  portas += "\n";
  (void)!::write(canal, portas.data(), portas.size());
  epoll_event e{EPOLLIN, {.fd = canal}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, canal, &e);
  std::map<int, std::string> lidos;
  int64_t aceitas = 0;
  std::vector<epoll_event> prontos(256);
  char b[65536];
  for (;;) {
    int n = ::epoll_wait(ep, prontos.data(), static_cast<int>(prontos.size()), -1);
    for (int k = 0; k < n; ++k) {
      int fd = prontos[k].data.fd;
      if (fd == canal) {
        if (::read(canal, b, sizeof b) <= 0) std::_Exit(0);
        std::string s = std::to_string(aceitas) + "\n";
        (void)!::write(canal, s.data(), s.size());
        continue;
      }
      if (auto o = ouvintes.find(fd); o != ouvintes.end()) {
        for (int c; (c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          ++aceitas;
          int um = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &um, sizeof um);
          if (o->second) continue;  // silent: held open, never read, never answered
          epoll_event ec{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ec);
          lidos[c];
        }
        continue;
      }
      ssize_t r = ::read(fd, b, sizeof b);
      if (r <= 0) {
        ::close(fd);
        lidos.erase(fd);
        continue;
      }
      std::string& buf = lidos[fd];
      buf.append(b, static_cast<size_t>(r));
      for (size_t fim; (fim = buf.find("\r\n\r\n")) != std::string::npos; buf.erase(0, fim + 4)) {
        const std::string_view pedido(buf.data(), fim);
        const std::string& a = pedido.starts_with("GET /api/job ")       ? job
                               : pedido.starts_with("GET /api/printer ") ? printer
                                                                         : naoHa;
        (void)!::write(fd, a.data(), a.size());
      }
    }
  }
}

// --- the measures, in the program's process ------------------------------------

int64_t campoDoStatus(const char* campo) {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind(campo, 0) == 0) return std::atoll(linha.c_str() + std::strlen(campo));
  return 0;
}

double cpuDoProcesso() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpuDoFio() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int64_t mudancas(bancoLocal& b) {
  int64_t n = 0;
  (void)b.usar(
      [&](Conexao& c) { return c.consultar("SELECT total_changes()", {}, [&](const Linha& l) { n = l.inteiro(0); }); });
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int ciclos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const std::string so = argc > 2 ? argv[2] : "";
  int canal[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, canal) != 0) return 2;
  const pid_t filho = ::fork();
  if (filho == 0) {
    ::close(canal[0]);
    impressorasFalsas(canal[1]);
  }
  ::close(canal[1]);
  std::vector<int> vivas, mudas;
  {
    std::string lido;
    char b[8192];
    while (lido.find("\n\n") == std::string::npos) {
      ssize_t n = ::read(canal[0], b, sizeof b);
      if (n <= 0) return 2;
      lido.append(b, static_cast<size_t>(n));
    }
    size_t i = 0;
    for (size_t p = 0, q; (q = lido.find('\n', p)) != p && q != std::string::npos; p = q + 1, ++i)
      (i < vivasNoMaximo ? vivas : mudas).push_back(std::atoi(lido.c_str() + p));
  }
  auto conexoes = [&] {
    (void)!::write(canal[0], "c", 1);
    char b[64] = {};
    (void)!::read(canal[0], b, sizeof b - 1);
    return std::atoll(b);
  };

  teste::Ambiente amb;
  lerConfig();
  (void)mudarConfig([](Config& c) { c.papel = "servidor"; });
  if (!banco().guardarAcessos({teste::contaLocal("bancada", "certa", 10000, "Bancada")})) return 1;
  TelaDaRede tela(sessoesDaRede(), 0);
  tela.checar();
  httplib::Client pagina("127.0.0.1", tela.porta());
  pagina.set_keep_alive(true);
  auto entrou = pagina.Post("/entrar", "usuario=bancada&senha=certa", "application/x-www-form-urlencoded");
  if (!entrou || entrou->status != 303) return 1;
  const std::string sc = entrou->get_header_value("Set-Cookie");
  const httplib::Headers cookie{{"Cookie", sc.substr(0, sc.find(';'))}};
  // The page's request, its body read into one buffer kept between requests:
  // grown 4 KB at a time, as the client library does, the body's own copying
  // and page faults made up a good part of what was timed.
  std::string corpo;
  auto pedirEstado = [&] {
    corpo.clear();
    return pagina.Get(
        "/api/farm/estado", cookie,
        [&](const httplib::Response& r) {
          corpo.reserve(std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10));
          return true;
        },
        [&](const char* d, size_t n) {
          corpo.append(d, n);
          return true;
        });
  };

  fmt::print("{:>13} {:>9} {:>8} {:>6} {:>7} {:>10} {:>15} {:>8} {:>7} {:>9} {:>15} {:>13} {:>15} {:>8} {:>8}\n",
             "printers", "period s", "ideal s", "ratio", "CPU %", "ms/reading", "cycle/CPU ms", "threads", "RSS MB",
             "conn/rd", "estado p50/p99", "store w/cycle", "idle p50/p99", "CPU ms", "first ms");
  struct Tamanho {
    int n;
    int mudas;
  };
  for (const Tamanho t : {Tamanho{50, 0}, Tamanho{200, 0}, Tamanho{500, 0}, Tamanho{2000, 0}, Tamanho{500, 100}}) {
    if (!so.empty() && so != (t.mudas ? fmt::format("{}/{}", t.n, t.mudas) : std::to_string(t.n))) continue;
    std::vector<ImpressoraCfg> lista;
    size_t mudasUsadas = 0;
    for (int i = 0; i < t.n; ++i) {
      ImpressoraCfg c;
      c.chave = fmt::format("p{:04}", i);
      c.marca = "octoprint";
      c.nome = c.chave;
      c.ip = "127.0.0.1";
      // The silent ones spread evenly among the live.
      const bool muda = t.mudas && i % (t.n / t.mudas) == t.n / t.mudas - 1;
      c.porta = muda ? mudas[mudasUsadas++ % mudas.size()] : vivas[static_cast<size_t>(i)];
      lista.push_back(c);
    }
    teste::exigir(mudarConfig([&](Config& c) { c.impressoras = lista; }), "a configuração não foi gravada");

    // The slowest of the first live ones read alone (the fakes are all alike):
    // reading every one of a large farm this way would fill the one-at-a-time
    // client's reserve of open connections, which the loop does not use.
    duration<double> maisLenta{0};
    int sozinhas = 0;
    for (const auto& c : lista) {
      if (std::find(mudas.begin(), mudas.end(), c.porta) != mudas.end()) continue;
      if (++sozinhas > 50) break;
      auto t0 = steady_clock::now();
      auto l = lerImpressora(c);
      if (l.sinal != "desligada") maisLenta = std::max<duration<double>>(maisLenta, steady_clock::now() - t0);
    }
    const double ideal = 5.0 + (t.mudas ? 4.0 : maisLenta.count());

    agoraDasImpressoras().esquecer();
    auto laco = std::make_unique<LacoDaFarm>(banco(), agoraDasImpressoras(), vigiar);
    laco->ciclo();  // the first cycle writes the first readings and opens what is kept open
    const auto p0 = steady_clock::now();
    const bool primeiroOk = [&] {
      auto r = pedirEstado();
      return r && r->status == 200;
    }();
    const double primeiro = primeiroOk ? duration<double, std::milli>(steady_clock::now() - p0).count() : -1;

    std::atomic<bool> fim = false;
    std::atomic<int> pico = 0;
    std::vector<double> estado;
    std::thread observador([&] {
      while (!fim) {
        pico = std::max(pico.load(), static_cast<int>(campoDoStatus("Threads:")));
        auto t0 = steady_clock::now();
        auto r = pedirEstado();
        if (r && r->status == 200) estado.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        std::this_thread::sleep_for(250ms);
      }
    });
    std::vector<double> periodos;
    const int64_t escritas0 = mudancas(banco()), conexoes0 = conexoes();
    const double cpu0 = cpuDoProcesso();
    const auto t0 = steady_clock::now();
    std::vector<double> cicloMs, cicloCpuMs;
    for (int k = 0; k < ciclos; ++k) {
      // What the loop's thread does (`rodar`): the store takes each cycle's
      // readings on its worker during the next sleep.
      const auto c0 = steady_clock::now();
      std::this_thread::sleep_for(5s);
      const auto l0 = steady_clock::now();
      const double f0 = cpuDoFio();
      laco->lerTodas();
      cicloCpuMs.push_back(1000.0 * (cpuDoFio() - f0));
      cicloMs.push_back(duration<double, std::milli>(steady_clock::now() - l0).count());
      periodos.push_back(duration<double>(steady_clock::now() - c0).count());
    }
    const int64_t residente = campoDoStatus("VmRSS:");
    // The last cycle's writes are done once the loop is gone.
    laco.reset();
    const double parede = duration<double>(steady_clock::now() - t0).count();
    const double cpu = cpuDoProcesso() - cpu0;
    const int64_t escritas = mudancas(banco()) - escritas0, novas = conexoes() - conexoes0;
    fim = true;
    observador.join();
    // `estado` again with the loop idle, back to back: its own cost (server and
    // this client), apart from the cycle's bursts and the machine's load.
    std::vector<double> sozinho;
    const double cpuE0 = cpuDoProcesso();
    for (int k = 0; k < 40; ++k) {
      auto e0 = steady_clock::now();
      auto r = pedirEstado();
      if (r && r->status == 200) sozinho.push_back(duration<double, std::milli>(steady_clock::now() - e0).count());
    }
    const double cpuPorEstado = 1000.0 * (cpuDoProcesso() - cpuE0) / 40;
    const double leituras = static_cast<double>(t.n - t.mudas) * ciclos;
    fmt::print(
        "{:>13} {:>9.2f} {:>8.2f} {:>6.2f} {:>7.1f} {:>10.3f} {:>7.0f}/{:<7.0f} {:>8} {:>7.1f} {:>9.3f} "
        "{:>7.1f}/{:<7.1f} "
        "{:>13.1f} {:>7.1f}/{:<7.1f} {:>8.2f} {:>8.1f}\n",
        t.mudas ? fmt::format("{} ({} mute)", t.n, t.mudas) : std::to_string(t.n), percentil(periodos, 0.5), ideal,
        percentil(periodos, 0.5) / ideal, 100.0 * cpu / parede, 1000.0 * cpu / leituras, percentil(cicloMs, 0.5),
        percentil(cicloCpuMs, 0.5), pico.load(), static_cast<double>(residente) / 1024.0,
        static_cast<double>(novas) / leituras, percentil(estado, 0.5), percentil(estado, 0.99),
        static_cast<double>(escritas) / ciclos, percentil(sozinho, 0.5), percentil(sozinho, 0.99), cpuPorEstado,
        primeiro);
    std::fflush(stdout);
  }
  fmt::print("(the mute take the connection and never answer: the 4 s read limit bounds their cycle)\n");
  ::close(canal[0]);
  ::waitpid(filho, nullptr, 0);
  return 0;
}
