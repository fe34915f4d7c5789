// The local screen under a flood of hostile local clients, against the same
// screen without the flood, in the same run, on the real agent (a working
// instance as the guardian starts it): the guardian's /vivo (one fresh
// connection per request, as the guardian asks) at median and p99, and the
// agent's peak and resident memory.
//
// The flood: 200 clients that send a header line every 200 ms and never end
// their head, 2,000 idle connections, 4 clients that stream chunked bodies
// without end, and 4 that send header lines without end; each reconnects when
// the screen closes it.
//
// Run: scripts/build && build/bench/bench_tela_inundada [seconds of flood]
// Prints both phases and the ratios flood / no flood.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/cliente_cru.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/inicio.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

struct Vivo {
  double mediana = 0, p99 = 0;  // ms
  int falhas = 0;
};

Vivo medirVivo(int n) {
  std::vector<double> ms;
  Vivo v;
  const std::string pedido = fmt::format("GET /vivo HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", portaDaTela());
  for (int i = 0; i < n; ++i) {
    auto t0 = Cronometro::now();
    teste::ClienteCru c(portaDaTela());
    bool ok = c.conectado() && c.mandar(pedido) && c.resposta(std::chrono::seconds(2)).ends_with("zarvelo 1.12.28");
    if (!ok) {
      ++v.falhas;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Cronometro::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (ms.empty()) return v;
  std::sort(ms.begin(), ms.end());
  v.mediana = ms[ms.size() / 2];
  v.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return v;
}

long memoriaKb(pid_t pid, const char* campo) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  for (std::string l; std::getline(f, l);)
    if (l.rfind(campo, 0) == 0) return std::atol(l.c_str() + std::strlen(campo));
  return -1;
}

int conectar(int porta) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(porta));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Every hostile client on one thread: each kind sends its bytes, drops what
// comes back, and reconnects once the screen closes it.
class Inundacao {
 public:
  explicit Inundacao(int porta) : porta_(porta), fio_([this] { rodar(); }) {}
  ~Inundacao() {
    parar_ = true;
    fio_.join();
    for (auto& c : todos_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long reconexoes() const { return reconexoes_; }

 private:
  enum class Tipo { lento, ocioso, pedacos, cabecalhos };
  struct Cliente {
    Tipo tipo;
    int fd = -1;
    Cronometro::time_point proximo{};
  };

  void abrir(Cliente& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = conectar(porta_);
    ++reconexoes_;
    if (c.fd < 0) return;
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", porta_);
    std::string inicio;
    switch (c.tipo) {
      case Tipo::lento:
        inicio = "GET /vivo HTTP/1.1\r\n" + host;
        break;
      case Tipo::ocioso:
        break;
      // /vivo passes the guards, so the body is read up to the cap.
      case Tipo::pedacos:
        inicio = "POST /vivo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
        break;
      case Tipo::cabecalhos:
        inicio = "GET /vivo HTTP/1.1\r\n" + host;
        break;
    }
    (void)::send(c.fd, inicio.data(), inicio.size(), MSG_NOSIGNAL);
  }

  void rodar() {
    for (int i = 0; i < 200; ++i) todos_.push_back({Tipo::lento});
    for (int i = 0; i < 2000; ++i) todos_.push_back({Tipo::ocioso});
    for (int i = 0; i < 4; ++i) todos_.push_back({Tipo::pedacos});
    for (int i = 0; i < 4; ++i) todos_.push_back({Tipo::cabecalhos});
    for (auto& c : todos_) abrir(c);
    const std::string pedaco = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
    std::string linhas;
    for (int i = 0; i < 200; ++i) linhas += fmt::format("X-{}: {}\r\n", i, std::string(40, 'h'));
    std::vector<pollfd> pfs;
    char lixo[65536];
    while (!parar_) {
      auto agora = Cronometro::now();
      pfs.clear();
      for (auto& c : todos_) {
        if (c.fd < 0) {
          abrir(c);
          continue;
        }
        if (c.tipo == Tipo::lento && agora >= c.proximo) {
          (void)::send(c.fd, "X-Lento: 1\r\n", 12, MSG_NOSIGNAL);
          c.proximo = agora + std::chrono::milliseconds(200);
        } else if (c.tipo == Tipo::pedacos) {
          (void)::send(c.fd, pedaco.data(), pedaco.size(), MSG_NOSIGNAL);
        } else if (c.tipo == Tipo::cabecalhos) {
          (void)::send(c.fd, linhas.data(), linhas.size(), MSG_NOSIGNAL);
        }
        pfs.push_back({c.fd, POLLIN, 0});
      }
      ::poll(pfs.data(), pfs.size(), 10);
      size_t i = 0;
      for (auto& c : todos_) {
        if (c.fd < 0) continue;
        if (i < pfs.size() && pfs[i].fd == c.fd && pfs[i].revents) {
          ssize_t n = ::recv(c.fd, lixo, sizeof lixo, 0);
          // An answer (408, 413, 431) or the close: start over.
          if (n <= 0 || c.tipo != Tipo::ocioso) abrir(c);
        }
        ++i;
      }
    }
  }

  int porta_;
  std::atomic<bool> parar_{false};
  std::atomic<long> reconexoes_{0};
  std::vector<Cliente> todos_;
  std::thread fio_;
};

}  // namespace

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::atoi(argv[1]) : 10;
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 16384);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 5000) return std::fprintf(stderr, "poucos descritores: %ld\n", long(lim.rlim_cur)), 1;

  teste::Ambiente amb;
  teste::Tomada portal(teste::Tomada::recusa);
  ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  const char* exe = std::getenv("ZARVELO_EXE");
  std::string programa =
      exe && *exe
          ? exe
          : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "zarvelo/programa/zarvelo")
                .string();
  teste::Processo agente(
      programa, {"--fundo"},
      {{"ZARVELO_FILHO", "1"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BALANCA_PORTAL", portal.url("")}},
      amb.raiz() + "/agente");
  for (int i = 0; i < 300 && !vivo(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!vivo())
    return std::fprintf(stderr, "o agente não respondeu: %s\n", teste::Ambiente::ler(amb.raiz() + "/agente").c_str()),
           1;
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Vivo sem = medirVivo(300);
  long picoSem = memoriaKb(agente.pid(), "VmHWM:");
  long rssSem = memoriaKb(agente.pid(), "VmRSS:");

  Vivo com;
  long picoCom = 0, rssCom = 0, reconexoes = 0;
  {
    Inundacao inundacao(portaDaTela());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto fim = Cronometro::now() + std::chrono::seconds(segundos);
    com = medirVivo(300);
    while (Cronometro::now() < fim) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    picoCom = memoriaKb(agente.pid(), "VmHWM:");
    rssCom = memoriaKb(agente.pid(), "VmRSS:");
    reconexoes = inundacao.reconexoes();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rssDepois = memoriaKb(agente.pid(), "VmRSS:");
  const int fios = [&] {
    std::ifstream f(fmt::format("/proc/{}/status", agente.pid()));
    for (std::string l; std::getline(f, l);)
      if (l.rfind("Threads:", 0) == 0) return std::atoi(l.c_str() + 8);
    return -1;
  }();
  agente.matar();

  std::printf("/vivo em conexões novas, 300 pedidos por fase:\n");
  std::printf("  sem inundação  mediana %7.3f ms  p99 %7.3f ms  falhas %d\n", sem.mediana, sem.p99, sem.falhas);
  std::printf("  com inundação  mediana %7.3f ms  p99 %7.3f ms  falhas %d  (%ld conexões hostis abertas)\n",
              com.mediana, com.p99, com.falhas, reconexoes);
  std::printf("memória do agente: pico %ld KiB sem, %ld KiB com; residente %ld KiB sem, %ld KiB com, %ld KiB depois\n",
              picoSem, picoCom, rssSem, rssCom, rssDepois);
  std::printf("razão com / sem: p99 do /vivo %.2f  pico de memória %.2f\n", sem.p99 > 0 ? com.p99 / sem.p99 : 0.0,
              picoSem > 0 ? double(picoCom) / picoSem : 0.0);
  std::printf("fios do agente depois: %d\n", fios);
  return 0;
}
