// Hostile cameras beside a good one, against the agent's own camera readers.
//
// 1. RTSP: one good camera (gst-rtsp-server) with a viewer that reads every
//    frame, alone and then beside a hostile camera that floods each frame with
//    21,000 one-byte NAL units per packet and sends key frames of 15 MiB (past
//    the unit cap) and of 1 MiB under the cap at full speed to a viewer that
//    never reads. Printed: this process's peak resident
//    memory above its level before (goal: at most 16 MiB more than the good
//    camera alone), its CPU share, the good camera's frames and the hostile
//    viewer's queued bytes.
// 2. ONVIF: a PullPoint that answers every pull at once with about 800 KiB of
//    events, watched by the people watcher for the round: pulls a second and
//    this process's CPU share (goal: at most 5 % of a core).
// 3. SDP: a 1 MiB description of 200,000 formats and 34,000 fmtp lines, as a
//    ratio of its parse time against a 1 MiB description of plain attribute
//    lines (goal: within 3x; it was about 30 s a parse); and the browser's
//    offer reader on a 64 KiB offer of the most formats it takes and rtpmap
//    and fmtp lines against a 64 KiB plain offer (goal: within 3x), and on
//    one of 6000 formats (refused).
//
// The hostile peers run in a child process, so their own sending is not
// counted. The portal is a loopback fake.
//
// Run: scripts/build && build/bench/bench_cameras_hostis [seconds per round, default 10]
//      Needs gst-rtsp-server (scripts/setup).

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/camera_falsa.h"
#include "testing/camera_gst.h"
#include "testing/onvif_eventos_falsos.h"
#include "testing/onvif_falsa.h"
#include "testing/portal_falso.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/gente.h"
#include "zarvelo/cameras/oferta_gst.h"
#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/core/config.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;
using bancada::cpuDoProcessoMs;
using bancada::kibDoProcesso;

namespace {

const std::string ipRtspHostil = "127.0.0.53", ipOnvifHostil = "127.0.0.54", ipBoa = "127.0.0.55";

double segundos(Cronometro::duration d) { return std::chrono::duration<double>(d).count(); }

std::string sdpH264() {
  return "v=0\r\ns=hostil\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHg==,aM48gA==\r\na=control:trackID=0\r\n";
}

// The hostile peers, in a child process: they serve until the parent goes away.
struct Filho {
  pid_t pid = -1;
  int escrever = -1;
  int portaRtsp = 0;
};

Filho lancarPeers() {
  int paraFilho[2], paraPai[2];
  if (pipe(paraFilho) != 0 || pipe(paraPai) != 0) std::exit(1);
  Filho f;
  f.pid = fork();
  if (f.pid == 0) {
    close(paraFilho[1]);
    close(paraPai[0]);
    {
      teste::CameraFalsa::Roteiro r;
      r.sdp = sdpH264();
      teste::CameraFalsa rtsp(ipRtspHostil, r);
      teste::OnvifFalsa onvif(ipOnvifHostil, "admin", "senha");
      teste::EventosFalsos eventos(onvif);
      std::string cheia;
      while (cheia.size() < 800 * 1024)
        cheia += teste::EventosFalsos::aviso("tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "false"}});
      eventos.responderSempre(cheia);
      std::atomic<bool> fim{false};
      std::jthread mandar([&] {
        const auto enxurrada = teste::enxurradaStapA(21000);
        Nal demais(15 << 20, 0xAB), enorme(Despacotador::maximo - (1 << 20), 0xAB);
        demais[0] = enorme[0] = 0x65;
        uint16_t seq = 0;
        uint32_t ts = 0;
        while (!fim) {
          if (!rtsp.esperarTocando(200ms)) continue;
          for (int i = 0; i < 40 && !fim; ++i) rtsp.mandar(0, teste::pacoteRtp(96, seq++, ts, false, enxurrada));
          ts += 3000;
          rtsp.mandarUnidade(seq, ts, demais);
          ts += 3000;
          rtsp.mandarUnidade(seq, ts, enorme);
          ts += 3000;
        }
      });
      int porta = rtsp.porta();
      if (write(paraPai[1], &porta, sizeof porta) != sizeof porta) _exit(1);
      char c;
      while (read(paraFilho[0], &c, 1) > 0) {
      }
      fim = true;
    }
    _exit(0);
  }
  close(paraFilho[0]);
  close(paraPai[1]);
  f.escrever = paraFilho[1];
  if (read(paraPai[0], &f.portaRtsp, sizeof f.portaRtsp) != sizeof f.portaRtsp) std::exit(1);
  close(paraPai[0]);
  return f;
}

struct RodadaRtsp {
  double cpuMs = 0, acimaMiB = 0;
  size_t quadros = 0, naFilaHostil = 0;
  uint64_t perdidosHostil = 0;
};

RodadaRtsp rodadaRtsp(const teste::CameraGst& gst, int portaHostil, std::chrono::seconds duracao) {
  RodadaRtsp r;
  RegistroDeFontes reg;
  bancada::zerarPicoDoProcesso();
  const long base = kibDoProcesso("VmRSS");
  auto s = reg.fonteDe(teste::cameraDoGst(gst, "boa"))->entrar({.video = true, .fila = 30}, Prazo::em(12s));
  if (!s) {
    fmt::print(stderr, "câmera boa: {}\n", s.error().texto);
    std::exit(1);
  }
  std::optional<Assinatura> hostil;
  if (portaHostil > 0) {
    CameraCfg h;
    h.chave = "hostil";
    h.ip = ipRtspHostil;
    h.porta = portaHostil;
    auto e = reg.fonteDe(h)->entrar({.video = true, .fila = 30}, Prazo::em(12s));
    if (!e) {
      fmt::print(stderr, "câmera hostil: {}\n", e.error().texto);
      std::exit(1);
    }
    hostil = std::move(*e);
  }
  const double cpu0 = cpuDoProcessoMs();
  const auto fim = Cronometro::now() + duracao;
  while (auto p = s->proximo(Prazo::ate(fim))) r.quadros += p->video;
  r.cpuMs = cpuDoProcessoMs() - cpu0;
  r.acimaMiB = std::max(0L, kibDoProcesso("VmHWM") - base) / 1024.0;
  if (hostil) {
    r.naFilaHostil = hostil->bytesNaFila();
    r.perdidosHostil = hostil->perdidos();
  }
  return r;
}

template <class F>
double msPor(F f, int vezes) {
  const auto t0 = Cronometro::now();
  for (int i = 0; i < vezes; ++i) f();
  return segundos(Cronometro::now() - t0) * 1e3 / vezes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 10);
  Filho peers = lancarPeers();
  teste::Ambiente amb;
  teste::PortalFalso portal;
  ::setenv("BALANCA_PORTAL", portal.url().c_str(), 1);

  // 1. RTSP.
  teste::CameraGst gst({.endereco = ipBoa, .audio = "nenhum"});
  if (!gst.pronta()) {
    fmt::print(stderr, "a câmera de teste não subiu:\n{}\n", gst.saida());
    return 1;
  }
  const RodadaRtsp so = rodadaRtsp(gst, 0, duracao);
  const RodadaRtsp com = rodadaRtsp(gst, peers.portaRtsp, duracao);
  const double d = static_cast<double>(duracao.count()) * 1e3;
  fmt::print("RTSP, só a câmera boa:   {:6.1f} MiB acima da base, CPU {:5.1f} % de um núcleo, {} quadros\n",
             so.acimaMiB, 100 * so.cpuMs / d, so.quadros);
  fmt::print(
      "RTSP, boa + hostil:      {:6.1f} MiB acima da base, CPU {:5.1f} % de um núcleo, {} quadros; fila do "
      "espectador hostil {:.1f} MiB, {} quadros descartados\n",
      com.acimaMiB, 100 * com.cpuMs / d, com.quadros, com.naFilaHostil / 1048576.0, com.perdidosHostil);
  fmt::print("  (boa + hostil) - boa: {:+.1f} MiB (meta <= 16 MiB); quadros da boa {:.2f}x\n",
             com.acimaMiB - so.acimaMiB, so.quadros ? static_cast<double>(com.quadros) / so.quadros : 0.0);

  // 2. ONVIF PullPoint.
  CameraCfg cam;
  cam.chave = "onvif-hostil";
  cam.ip = ipOnvifHostil;
  cam.usuario = "admin";
  cam.senha = "senha";
  (void)mudarConfig([&](Config& c) { c.cameras = {cam}; });
  {
    vigiaDeGente v;
    std::jthread fio([&] { v.rodar(cam.chave); });
    std::this_thread::sleep_for(2s);  // subscribed and pulling
    const double cpu0 = cpuDoProcessoMs();
    std::this_thread::sleep_for(duracao);
    const double cpu = cpuDoProcessoMs() - cpu0;
    v.fechar();
    fio.join();
    std::lock_guard g(v.mu);
    fmt::print(
        "ONVIF, PullPoint que responde 800 KiB na hora: CPU {:.2f} % de um núcleo (meta <= 5 %), estado \"{}\"\n",
        100 * cpu / d, v.estado);
  }

  // 3. SDP.
  std::string hostil = "v=0\r\ns=cam\r\nm=video 0 RTP/AVP 96";
  for (int i = 0; i < 200000; ++i) hostil += " " + std::to_string(i % 128);
  hostil += "\r\na=rtpmap:96 H264/90000\r\n";
  for (int i = 0; i < 34000; ++i) hostil += "a=fmtp:" + std::to_string(i % 128) + " x" + std::to_string(i) + "=1\r\n";
  std::string simples = "v=0\r\ns=cam\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  while (simples.size() < hostil.size()) simples += "a=x-nada:0123456789abcdef\r\n";
  const double msHostil = msPor([&] { (void)lerSdp(hostil); }, 5), msSimples = msPor([&] { (void)lerSdp(simples); }, 5);
  fmt::print("SDP de {} KiB: enxurrada de formatos {:.2f} ms, linhas simples {:.2f} ms: {:.2f}x (meta <= 3x)\n",
             hostil.size() / 1024, msHostil, msSimples, msSimples > 0 ? msHostil / msSimples : 0.0);

  // The most formats an offer may list, then rtpmap and fmtp lines up to the cap.
  auto ofertaDe = [](size_t formatos) {
    std::string o = "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF";
    for (size_t i = 1; i < formatos; ++i) o += " " + std::to_string(i % 127 + 1);
    o += " 0\r\n";
    for (int i = 0; o.size() < ofertaMaxima - 100; ++i)
      o += "a=rtpmap:" + std::to_string(i % 127 + 1) + " VP9/90000\r\na=fmtp:" + std::to_string(i % 127 + 1) +
           " x=1\r\n";
    return o + "a=rtpmap:0 H264/90000\r\na=fmtp:0 packetization-mode=1\r\n";
  };
  const std::string oferta = ofertaDe(formatosMaximosDaOferta), ofertaDe6000 = ofertaDe(6000);
  std::string ofertaSimples = "v=0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 0\r\n";
  while (ofertaSimples.size() < oferta.size() - 60) ofertaSimples += "a=x-nada:0123456789abcdef\r\n";
  ofertaSimples += "a=rtpmap:0 H264/90000\r\na=fmtp:0 packetization-mode=1\r\n";
  bool recusada = false;
  auto lerEProcurar = [&](const std::string& o) {
    GstSDPMessage* m = lerOferta(o);
    if (!m) {
      recusada = true;
      return;
    }
    (void)procurarNaOferta(m, "video", notaH264);
    gst_sdp_message_free(m);
  };
  const double msOferta = msPor([&] { lerEProcurar(oferta); }, 20),
               msOfertaSimples = msPor([&] { lerEProcurar(ofertaSimples); }, 20);
  if (recusada) std::exit(1);
  const double ms6000 = msPor([&] { lerEProcurar(ofertaDe6000); }, 20);
  fmt::print(
      "Oferta de {} KiB: {} formatos e enxurrada de atributos {:.2f} ms, linhas simples {:.2f} ms: {:.2f}x (meta <= "
      "3x); 6000 formatos {:.3f} ms ({})\n",
      oferta.size() / 1024, formatosMaximosDaOferta, msOferta, msOfertaSimples,
      msOfertaSimples > 0 ? msOferta / msOfertaSimples : 0.0, ms6000, recusada ? "recusada" : "lida");

  close(peers.escrever);
  int st = 0;
  waitpid(peers.pid, &st, 0);
  return 0;
}
