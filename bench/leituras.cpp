// Peers that never stop sending, against the agent's own operations.
//
// 1. The 8899 streamer: a printer that answers one line and then streams
//    64 KiB blocks of lines without "ok". The Flashforge model query
//    (m115DaFlashforge) and the connector's dialogue (pela8899) run against
//    it; printed: each exchange's length, as a ratio of the same exchange
//    against a silent printer (which runs to the query's 4 s limit), and this
//    process's peak resident memory above its baseline (goal: at most 4 MiB,
//    the exchange at most its 4 s + 100 ms).
// 2. One hostile RTSP camera streaming 64 KiB blocks of "R$" beside one good
//    camera (gst-rtsp-server) read through the source hub: the CPU this
//    process spends while the hostile one sends, as a ratio of the CPU with
//    the good camera alone over the same time (goal: within 2x), and how long
//    the hostile link lasted (goal: closed within its 10 s read limit).
//
// The streamers run in a child process, so their own sending is not counted.
//
// Run: scripts/build && build/bench/bench_leituras [seconds per RTSP round, default 14]
//      Needs gst-rtsp-server (scripts/setup).

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "testing/camera_gst.h"
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/flashforge_falsa.h"
#include "testing/jorro.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/printers/flashforge.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

namespace {

double cpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// A line of /proc/self/status, in KiB.
long statusKiB(const std::string& campo) {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind(campo + ":", 0) == 0) return std::atol(linha.c_str() + campo.size() + 1);
  return 0;
}

// The peak resident size starts again from the current one.
void zerarPico() { std::ofstream("/proc/self/clear_refs") << "5"; }

double segundos(Cronometro::duration d) { return std::chrono::duration<double>(d).count(); }

// The streamers, in a child process: it serves until its parent goes away.
struct Filho {
  pid_t pid = -1;
  int escrever = -1;  // closed by the parent: the child leaves
  int portaDoJorro = 0;
  std::string ipDoJorro8899, ipDoMudo8899;
};

Filho lancarPeers() {
  int paraFilho[2], paraPai[2];
  if (pipe(paraFilho) != 0 || pipe(paraPai) != 0) std::exit(1);
  Filho f;
  f.ipDoJorro8899 = teste::loopbackProprio();
  f.ipDoMudo8899 = teste::loopbackProprio();
  f.pid = fork();
  if (f.pid == 0) {
    close(paraFilho[1]);
    close(paraPai[0]);
    {
      std::string bloco;
      while (bloco.size() < 64 * 1024) bloco += "R$";
      teste::JorroTcp camera("", bloco, true);
      teste::Flashforge8899Falsa jorro(f.ipDoJorro8899);
      jorro.jeito(teste::Flashforge8899Falsa::Jeito::jorro);
      teste::Flashforge8899Falsa mudo(f.ipDoMudo8899);
      mudo.jeito(teste::Flashforge8899Falsa::Jeito::mudo);
      int porta = camera.porta();
      if (write(paraPai[1], &porta, sizeof porta) != sizeof porta) _exit(1);
      char c;
      while (read(paraFilho[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(paraFilho[0]);
  close(paraPai[1]);
  f.escrever = paraFilho[1];
  if (read(paraPai[0], &f.portaDoJorro, sizeof f.portaDoJorro) != sizeof f.portaDoJorro) std::exit(1);
  close(paraPai[0]);
  return f;
}

struct Troca {
  double s = 0;
  double acimaMiB = 0;
};

template <class F>
Troca medir(F f) {
  zerarPico();
  const long base = statusKiB("VmRSS");
  const auto t0 = Cronometro::now();
  f();
  Troca t;
  t.s = segundos(Cronometro::now() - t0);
  t.acimaMiB = std::max(0L, statusKiB("VmHWM") - base) / 1024.0;
  return t;
}

struct RodadaRtsp {
  double cpuMs = 0;
  double hostilS = 0;  // how long the hostile camera's request took to fail
  std::string hostilErro;
  size_t quadros = 0;
};

RodadaRtsp rodada(const teste::CameraGst& gst, int portaHostil, std::chrono::seconds duracao) {
  RodadaRtsp r;
  RegistroDeFontes reg;
  CameraCfg boa = teste::cameraDoGst(gst, "boa");
  auto s = reg.fonteDe(boa)->entrar({.video = true, .audio = false, .fila = 30}, Prazo::em(12s));
  if (!s) {
    fmt::print(stderr, "câmera boa: {}\n", s.error().texto);
    std::exit(1);
  }
  const double cpu0 = cpuMs();
  const auto fim = Cronometro::now() + duracao;
  std::jthread leitor([&] {
    while (auto p = s->proximo(Prazo::ate(fim))) r.quadros += p->video;
  });
  if (portaHostil > 0) {
    CameraCfg hostil;
    hostil.chave = "hostil";
    hostil.ip = "127.0.0.1";
    hostil.porta = portaHostil;
    const auto t0 = Cronometro::now();
    auto h = reg.fonteDe(hostil)->entrar({.video = true, .fila = 30}, Prazo::em(duracao));
    r.hostilS = segundos(Cronometro::now() - t0);
    r.hostilErro = h ? std::string("(entrou!)") : h.error().texto;
  }
  leitor.join();
  r.cpuMs = cpuMs() - cpu0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 14);
  Filho peers = lancarPeers();

  // 1. The 8899 streamer.
  FichaDaFlashforge ficha;
  const Troca mudo = medir([&] { ficha = m115DaFlashforge(peers.ipDoMudo8899); });
  fmt::print("8899, impressora muda:  M115 {:.3f} s, {:.2f} MiB acima da base\n", mudo.s, mudo.acimaMiB);
  const Troca m115 = medir([&] { ficha = m115DaFlashforge(peers.ipDoJorro8899); });
  const Troca dialogo = medir([&] { (void)pela8899(Prazo::em(10s), peers.ipDoJorro8899, {"~M119", "~M105", "~M27"}); });
  fmt::print(
      "8899, impressora jorra: M115 {:.3f} s, {:.2f} MiB acima da base, modelo \"{}\" (meta <= 4 s + 0,1 s, <= 4 "
      "MiB)\n",
      m115.s, m115.acimaMiB, ficha.modelo);
  fmt::print("8899, impressora jorra: diálogo do conector {:.3f} s, {:.2f} MiB acima da base\n", dialogo.s,
             dialogo.acimaMiB);
  fmt::print("  jorra / muda: duração do M115 {:.4f}x\n", mudo.s > 0 ? m115.s / mudo.s : 0.0);

  // 2. A hostile camera beside a good one.
  teste::CameraGst gst({.endereco = "127.0.0.52", .audio = "nenhum"});
  if (!gst.pronta()) {
    fmt::print(stderr, "a câmera de teste não subiu:\n{}\n", gst.saida());
    return 1;
  }
  const RodadaRtsp so = rodada(gst, 0, duracao);
  const RodadaRtsp com = rodada(gst, peers.portaDoJorro, duracao);
  fmt::print("RTSP, só a câmera boa:        CPU {:>8.1f} ms em {} s ({} quadros)\n", so.cpuMs, duracao.count(),
             so.quadros);
  fmt::print("RTSP, boa + câmera que jorra: CPU {:>8.1f} ms em {} s ({} quadros); a que jorra acabou em {:.2f} s: {}\n",
             com.cpuMs, duracao.count(), com.quadros, com.hostilS, com.hostilErro);
  fmt::print("  (boa + jorra) / boa: CPU {:.2f}x (meta <= 2x; a que jorra fechada em <= 10 s)\n",
             so.cpuMs > 0 ? com.cpuMs / so.cpuMs : 0.0);

  close(peers.escrever);
  int st = 0;
  waitpid(peers.pid, &st, 0);
  return 0;
}
