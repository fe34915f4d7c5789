// WebRTC live view on the real stack and the real test camera
// (gst-rtsp-server, H.264 at 15 frames a second with G.711), against bare
// webrtcbin measured in the same run:
//
//   1. Time to answer an offer, with the camera cold (a fresh RTSP connection
//      for the viewer) and warm (the hub already plays it), against a bare
//      webrtcbin answering the same offer (pipeline, remote description,
//      appsrc → rtph264pay, answer, local description, gathering).
//   2. CPU and memory per viewer, 1 to 8 viewers of one camera. Only SRTP and
//      payloading grow with the viewers: the camera's units are shared. The
//      viewers are bare webrtcbin receivers in a child process (SRTP and RTP
//      handling of the same stream, no decoding): the ratio is our CPU per
//      viewer over theirs.
//   3. How many connections fit in the 20 media ports (47830-47849) with one
//      local address: each host candidate takes one port.
//
// Everything runs in a network namespace of its own (loopback and one veth
// address with the default route, ending inside it), so no packet leaves the
// machine and no STUN server is asked. Needs root for the namespace.
//
// Run: scripts/build && build/bench/bench_webrtc [seconds per measurement, default 4]
// Prints one line per measurement and the ratios against bare webrtcbin.

#define GST_USE_UNSTABLE_API 1
#include "zarvelo/cameras/webrtc.h"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/camera_gst.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/rtc.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/processo.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;  // real time, for measurements

namespace {

// One SDP on one line and back.
std::string numaLinha(std::string s) {
  for (size_t i; (i = s.find("\r\n")) != std::string::npos;) s.replace(i, 2, "|");
  return s;
}
std::string deUmaLinha(std::string s) {
  for (size_t i; (i = s.find('|')) != std::string::npos;) s.replace(i, 1, "\r\n");
  return s;
}

double cpuProprio() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_utime.tv_sec + r.ru_utime.tv_usec / 1e6 + r.ru_stime.tv_sec + r.ru_stime.tv_usec / 1e6;
}

double rssMB() {
  std::ifstream f("/proc/self/statm");
  long paginas = 0, residentes = 0;
  f >> paginas >> residentes;
  return residentes * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024 * 1024);
}

GstStructure* esperar(GstPromise* p) {
  gst_promise_wait(p);
  const GstStructure* s = gst_promise_get_reply(p);
  return s ? gst_structure_copy(s) : nullptr;
}

void esperarColeta(GstElement* w, std::chrono::milliseconds limite) {
  const auto fim = Cronometro::now() + limite;
  for (;;) {
    GstWebRTCICEGatheringState s;
    g_object_get(w, "ice-gathering-state", &s, nullptr);
    if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || Cronometro::now() > fim) return;
    std::this_thread::sleep_for(5ms);
  }
}

std::string textoDaDescricao(GstElement* w, const char* qual) {
  GstWebRTCSessionDescription* d = nullptr;
  g_object_get(w, qual, &d, nullptr);
  if (!d) return "";
  gchar* t = gst_sdp_message_as_text(d->sdp);
  std::string r = t;
  g_free(t);
  gst_webrtc_session_description_free(d);
  return r;
}

// Creates the offer or the answer ("create-offer", "create-answer") and makes
// it the local description.
void criarEUsar(GstElement* w, const char* sinal, const char* campo) {
  GstPromise* pr = gst_promise_new();
  g_signal_emit_by_name(w, sinal, nullptr, pr);
  GstStructure* r = esperar(pr);
  gst_promise_unref(pr);
  GstWebRTCSessionDescription* d = nullptr;
  if (r) gst_structure_get(r, campo, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &d, nullptr);
  if (r) gst_structure_free(r);
  if (!d) return;
  GstPromise* q = gst_promise_new();
  g_signal_emit_by_name(w, "set-local-description", d, q);
  gst_promise_wait(q);
  gst_promise_unref(q);
  gst_webrtc_session_description_free(d);
}

void definir(GstElement* w, const char* sinal, GstWebRTCSDPType tipo, const std::string& sdp) {
  GstSDPMessage* m = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &m);
  auto* d = gst_webrtc_session_description_new(tipo, m);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(w, sinal, d, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(d);
}

// The viewers' side keeps off the media ports: they are the program's.
GstElement* webrtcbinNasPortas(GstElement* pipeline, bool nasPortasDeMidia = true) {
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GObject* ice = nullptr;
  g_object_get(w, "ice-agent", &ice, nullptr);
  if (nasPortasDeMidia)
    g_object_set(ice, "min-rtp-port", guint(primeiraPortaDeMidia), "max-rtp-port", guint(ultimaPortaDeMidia), nullptr);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  g_object_unref(ice);
  gst_bin_add(GST_BIN(pipeline), w);
  return w;
}

// --- the viewers: bare webrtcbin receivers, in the child ---------------------------

std::atomic<uint64_t> recebidos{0};

GstPadProbeReturn contar(GstPad*, GstPadProbeInfo*, gpointer) {
  ++recebidos;
  return GST_PAD_PROBE_OK;
}

void novoPad(GstElement* w, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* s = gst_element_factory_make("fakesink", nullptr);
  g_object_set(s, "sync", FALSE, "async", FALSE, nullptr);
  GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(w));
  gst_bin_add(GST_BIN(pipeline), s);
  gst_element_sync_state_with_parent(s);
  GstPad* e = gst_element_get_static_pad(s, "sink");
  gst_pad_link(pad, e);
  gst_pad_add_probe(e, GST_PAD_PROBE_TYPE_BUFFER, contar, nullptr, nullptr);
  gst_object_unref(e);
  gst_object_unref(pipeline);
}

int receptor() {
  gst_init(nullptr, nullptr);
  std::vector<std::pair<GstElement*, GstElement*>> vistas;
  std::string l;
  auto responder = [](const std::string& s) { std::cout << s << "\n" << std::flush; };
  while (std::getline(std::cin, l)) {
    if (l == "oferta") {
      GstElement* p = gst_pipeline_new(nullptr);
      GstElement* w = webrtcbinNasPortas(p, false);
      g_signal_connect(w, "pad-added", G_CALLBACK(novoPad), nullptr);
      gst_element_set_state(p, GST_STATE_PLAYING);
      for (const char* c : {"application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                            "packetization-mode=(string)1,profile-level-id=(string)42e01f",
                            "application/x-rtp,media=audio,encoding-name=PCMA,clock-rate=8000,payload=8"}) {
        GstCaps* caps = gst_caps_from_string(c);
        GstWebRTCRTPTransceiver* t = nullptr;
        g_signal_emit_by_name(w, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &t);
        gst_caps_unref(caps);
        if (t) gst_object_unref(t);
      }
      criarEUsar(w, "create-offer", "offer");
      esperarColeta(w, 3s);
      vistas.emplace_back(p, w);
      responder(numaLinha(textoDaDescricao(w, "local-description")));
    } else if (l.starts_with("resposta ")) {
      definir(vistas.back().second, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER, deUmaLinha(l.substr(9)));
      responder("ok");
    } else if (l == "largar") {
      // The last offer was only used to time an answer.
      gst_element_set_state(vistas.back().first, GST_STATE_NULL);
      gst_object_unref(vistas.back().first);
      vistas.pop_back();
      responder("ok");
    } else if (l == "estado") {
      int conectadas = 0;
      for (auto& [p, w] : vistas) {
        GstWebRTCPeerConnectionState s;
        g_object_get(w, "connection-state", &s, nullptr);
        conectadas += s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
      }
      responder(fmt::format("{} {} {:.4f}", conectadas, recebidos.load(), cpuProprio()));
    }
  }
  for (auto& [p, w] : vistas) {
    gst_element_set_state(p, GST_STATE_NULL);
    gst_object_unref(p);
  }
  return 0;
}

// --- the program's side -------------------------------------------------------

class Receptor {
 public:
  explicit Receptor(const std::string& eu) {
    OpcoesDoProcesso o;
    o.argv = {eu, "--receptor"};
    o.programa = "/proc/self/exe";
    o.entrada = Ponta::cano();
    o.saida = Ponta::cano();
    o.erros = Ponta::nada();
    auto p = Processo::abrir(o);
    if (!p) throw std::runtime_error(p.error().texto);
    p_ = std::make_unique<Processo>(std::move(*p));
  }
  ~Receptor() {
    p_->fecharEntrada();
    p_->esperarOuMatar(Prazo::em(5s));
  }
  std::string pedir(const std::string& l) {
    (void)p_->escrever(l + "\n", Prazo::em(5s));
    for (;;) {
      if (auto i = lido_.find('\n'); i != std::string::npos) {
        std::string r = lido_.substr(0, i);
        lido_.erase(0, i + 1);
        return r;
      }
      char b[65536];
      auto n = p_->ler(b, Prazo::em(20s));
      if (!n || *n == 0) throw std::runtime_error("o receptor parou");
      lido_.append(b, *n);
    }
  }
  struct Estado {
    int conectadas = 0;
    uint64_t recebidos = 0;
    double cpu = 0;
  };
  Estado estado() {
    Estado e;
    std::sscanf(pedir("estado").c_str(), "%d %lu %lf", &e.conectadas, &e.recebidos, &e.cpu);
    return e;
  }

 private:
  std::unique_ptr<Processo> p_;
  std::string lido_;
};

double ms(Cronometro::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A bare webrtcbin answering the same offer, as far as our answer goes.
double respostaCrua(const std::string& oferta) {
  const auto t0 = Cronometro::now();
  GstElement* p = gst_pipeline_new(nullptr);
  GstElement* w = webrtcbinNasPortas(p);
  gst_element_set_state(p, GST_STATE_PLAYING);
  definir(w, "set-remote-description", GST_WEBRTC_SDP_TYPE_OFFER, oferta);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  g_object_set(pay, "pt", 102u, nullptr);
  gst_bin_add_many(GST_BIN(p), src, pay, nullptr);
  gst_element_link(src, pay);
  GstPad* s = gst_element_request_pad_simple(w, "sink_0");
  GstPad* o = gst_element_get_static_pad(pay, "src");
  gst_pad_link(o, s);
  gst_object_unref(o);
  gst_object_unref(s);
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(src);
  criarEUsar(w, "create-answer", "answer");
  esperarColeta(w, 4s);
  const double r_ms = ms(Cronometro::now() - t0);
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(p);
  return r_ms;
}

int candidatos(const std::string& sdp) {
  int n = 0;
  for (size_t i = 0; (i = sdp.find("a=candidate:", i)) != std::string::npos; ++i) ++n;
  return n;
}

int medir(int segundos, const std::string& eu) {
  teste::Ambiente amb;
  teste::CameraGst camera({.endereco = "127.0.0.1"});
  if (!camera.pronta()) {
    std::fprintf(stderr, "bench_webrtc: a câmera não subiu: %s\n", camera.saida().c_str());
    return 1;
  }
  lerConfig();
  CameraCfg cam;
  cam.chave = "cam1";
  cam.ip = "127.0.0.1";
  cam.porta = camera.porta();
  cam.caminho = "stream1";
  (void)mudarConfig([&](Config& c) { c.cameras = {cam}; });
  gst_init(nullptr, nullptr);
  Receptor rx(eu);

  // 1. Answers.
  std::vector<double> frio, quente, cru;
  auto registro = std::make_unique<RegistroDeFontes>();
  auto usarRegistro = [&] {
    usarPecasDoWebRTCParaTeste({.apiAoVivo = {},
                                .apiFala = {},
                                .fonte = [&](const CameraCfg& c) { return registro->fonteDe(c); },
                                .comecarFala = {},
                                .levarAVoz = {}});
  };
  for (int i = 0; i < 3; ++i) {
    registro = std::make_unique<RegistroDeFontes>();
    usarRegistro();
    const std::string oferta = deUmaLinha(rx.pedir("oferta"));
    const auto t0 = Cronometro::now();
    auto r = responderWebRTC(i, "cam1", oferta, false);
    frio.push_back(ms(Cronometro::now() - t0));
    if (!r) std::fprintf(stderr, "bench_webrtc: %s\n", r.error().texto.c_str());
    rx.pedir("largar");
    reiniciarWebRTC();
  }
  usarRegistro();
  auto quenteFonte = registro->fonteDe(cam)->entrar({.video = true, .audio = false, .fila = 4}, Prazo::em(12s));
  for (int i = 0; i < 5; ++i) {
    const std::string oferta = deUmaLinha(rx.pedir("oferta"));
    const auto t0 = Cronometro::now();
    auto r = responderWebRTC(10 + i, "cam1", oferta, false);
    quente.push_back(ms(Cronometro::now() - t0));
    if (!r) std::fprintf(stderr, "bench_webrtc: %s\n", r.error().texto.c_str());
    rx.pedir("largar");
    reiniciarWebRTC();
    usarRegistro();
    cru.push_back(respostaCrua(oferta));
  }
  fmt::print("resposta: câmera fria {:.1f} ms, quente {:.1f} ms, webrtcbin cru {:.1f} ms (medianas)\n", mediana(frio),
             mediana(quente), mediana(cru));
  fmt::print("razão resposta quente / webrtcbin cru: {:.2f}; fria / cru: {:.2f}\n", mediana(quente) / mediana(cru),
             mediana(frio) / mediana(cru));

  // 2. CPU and memory per viewer, the hub already playing.
  auto janela = [&](double& nossoCpu, double& delesCpu) {
    const double c0 = cpuProprio(), d0 = rx.estado().cpu;
    const auto t0 = Cronometro::now();
    std::this_thread::sleep_for(std::chrono::seconds(segundos));
    const double s = std::chrono::duration<double>(Cronometro::now() - t0).count();
    nossoCpu = (cpuProprio() - c0) / s * 1000;
    delesCpu = (rx.estado().cpu - d0) / s * 1000;
  };
  double base = 0, baseDeles = 0;
  janela(base, baseDeles);
  const double rss0 = rssMB();
  fmt::print("sem espectador: {:.1f} ms de CPU por segundo, {:.1f} MB\n", base, rss0);
  for (int n = 1; n <= 8; ++n) {
    const std::string oferta = deUmaLinha(rx.pedir("oferta"));
    auto r = responderWebRTC(100 + n, "cam1", oferta, false);
    if (!r) {
      fmt::print("espectador {}: {}\n", n, r.error().texto);
      break;
    }
    rx.pedir("resposta " + numaLinha(*r));
    const auto fim = Cronometro::now() + 15s;
    while (rx.estado().conectadas < n && Cronometro::now() < fim) std::this_thread::sleep_for(50ms);
    const uint64_t antes = rx.estado().recebidos;
    double nosso = 0, deles = 0;
    janela(nosso, deles);
    const auto e = rx.estado();
    const double porNosso = (nosso - base) / n, porDeles = (deles - baseDeles) / n;
    fmt::print(
        "{} espectadores ({} conectados, {} pacotes no segundo): CPU {:.1f} ms/s ({:.2f} por espectador), "
        "receptores crus {:.2f} por espectador, razão {:.2f}; memória {:.1f} MB ({:.0f} KB por espectador)\n",
        n, e.conectadas, (e.recebidos - antes) / segundos, nosso, porNosso, porDeles,
        porDeles > 0 ? porNosso / porDeles : 0, rssMB(), (rssMB() - rss0) * 1024 / n);
  }
  reiniciarWebRTC();
  quenteFonte->sair();

  // 3. Connections in the 20 ports.
  std::vector<std::shared_ptr<ConexaoRtc>> abertas;
  const std::string oferta = deUmaLinha(rx.pedir("oferta"));
  int cabem = 0;
  for (int i = 0; i < 30; ++i) {
    auto pc = apiDoWebRTC().novaConexao("");
    if (!pc || !(*pc)->definirOferta(oferta) || !(*pc)->adicionarVideo() || !(*pc)->criarResposta() ||
        !(*pc)->usarResposta())
      break;
    auto sdp = (*pc)->descricaoLocal(4s);
    abertas.push_back(*pc);
    if (!sdp || candidatos(*sdp) == 0) break;
    ++cabem;
  }
  for (auto& pc : abertas) pc->fechar();
  fmt::print("conexões com candidato nas 20 portas (um endereço local): {}; razão por porta: {:.2f}\n", cabem,
             cabem / 20.0);
  return 0;
}

// Loopback and one veth address with the default route, ending here.
const char* rede =
    "set -e\n"
    "ip link set lo up\n"
    "ip link add zv0 type veth peer name zv1\n"
    "ip addr add 10.203.0.1/24 dev zv0\n"
    "ip link set zv0 up\n"
    "ip link set zv1 up\n"
    "ip route add default dev zv0\n"
    "echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 2>/dev/null || true\n"
    "exec \"$@\"\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--receptor") == 0) return receptor();
  const char* dentro = std::getenv("ZARVELO_REDE_PROPRIA");
  if (!dentro || std::strcmp(dentro, "1") != 0) {
    ::setenv("ZARVELO_REDE_PROPRIA", "1", 1);
    char eu[4096] = {0};
    if (::readlink("/proc/self/exe", eu, sizeof eu - 1) <= 0) return 1;
    std::vector<const char*> a = {"unshare", "-n", "--", "bash", "-c", rede, "rede", eu};
    for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
    a.push_back(nullptr);
    ::execvp("unshare", const_cast<char* const*>(a.data()));
    std::perror("bench_webrtc: unshare -n (needs root)");
    return 1;
  }
  ::setenv("ZARVELO_STUN", "", 1);
  const int segundos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  try {
    return medir(segundos, argv[0]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_webrtc: %s\n", e.what());
    return 1;
  }
}
