// Live view and talk answers: the rules over a fake peer connection (slots,
// ids, closes, timers), and the real webrtcbin answering browser offers.
#include "zarvelo/cameras/webrtc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/ambiente.h"
#include "testing/camera_falsa.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/config.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::esperarQue;

// A peer connection that does what the test says and records what it got.
struct ConexaoFalsa : ConexaoRtc {
  // Guards the two callbacks and `ultimoVideo`, which the service and the test touch from
  // different threads. State and counters are atomics, so a test can poll them without taking it.
  std::mutex m;
  std::function<void(EstadoRtc)> aoMudar;
  std::function<void(std::unique_ptr<FaixaDeVoz>)> aoVoz;
  std::atomic<EstadoRtc> est{EstadoRtc::nova};
  // `fechamentos` counts every call to `fechar`, repeated ones included, so a test that expects
  // exactly 1 also catches a double close.
  std::atomic<int> fechamentos{0}, videos{0}, audios{0};
  std::shared_ptr<const BytesDoQuadro> ultimoVideo;
  std::string falhar;  // "oferta", "video", "audio", "resposta", "local"
  std::string oferta;
  bool comAudio = false;

  void aoMudarDeEstado(std::function<void(EstadoRtc)> f) override {
    std::lock_guard g(m);
    aoMudar = std::move(f);
  }
  void aoReceberVoz(std::function<void(std::unique_ptr<FaixaDeVoz>)> f) override {
    std::lock_guard g(m);
    aoVoz = std::move(f);
  }
  // Fails only at the step named in `falhar`; with "video" the error reads "pilha: video". The
  // tests use that text to tell whether the service passed the stack's error on or put its own
  // sentence in its place.
  Feito passo(const char* nome) { return falhar == nome ? Feito(falha(std::string("pilha: ") + nome)) : Feito(); }
  Feito definirOferta(const std::string& sdp) override {
    oferta = sdp;
    return passo("oferta");
  }
  Feito adicionarVideo() override { return passo("video"); }
  Feito adicionarAudio(const std::string&, int) override {
    auto r = passo("audio");
    // Set only when the step succeeded, so a test can tell a viewer with sound from one whose
    // audio track failed.
    comAudio = r.has_value();
    return r;
  }
  Feito criarResposta() override { return passo("resposta"); }
  Feito usarResposta() override { return passo("local"); }
  // Ignores the time limit and answers at once; the live-view test expects this exact text back
  // from `responderWebRTC`.
  Resultado<std::string> descricaoLocal(std::chrono::milliseconds) override { return "v=0 resposta"; }
  void mandarVideo(std::shared_ptr<const BytesDoQuadro> au, std::chrono::nanoseconds) override {
    std::lock_guard g(m);
    // Stored before the counter goes up and under the same lock: a test that sees `videos` at 1 or
    // more and then locks `m` finds a unit here.
    ultimoVideo = std::move(au);
    ++videos;
  }
  void mandarAudio(std::shared_ptr<const BytesDoQuadro>, std::chrono::nanoseconds) override { ++audios; }
  EstadoRtc estado() const override { return est.load(); }
  // While this is false `ultimoPacote` has no value, and the tests expect a connected call with no
  // packet information to stay open however long the silence. The first `pacote()` turns the
  // silence rule on.
  std::atomic<bool> contaPacotes{false};
  std::atomic<Monotono::rep> ultimo{0};
  std::optional<Monotono::time_point> ultimoPacote() const override {
    if (!contaPacotes) return std::nullopt;
    return Monotono::time_point(Monotono::duration(ultimo.load()));
  }
  // A packet from the browser, now.
  void pacote() {
    // The time goes in before the flag. The other way round, a reader could see the flag set and
    // still take the initial 0 as the time of the last packet.
    ultimo = monotono().time_since_epoch().count();
    contaPacotes = true;
  }
  void fechar() override {
    // Closing does not call `aoMudar`; only `mudar` does. The service therefore hears of a state
    // change only when the test plays the stack's part.
    ++fechamentos;
    est = EstadoRtc::fechada;
  }
  // The stack's thread tells of a new state.
  void mudar(EstadoRtc e) {
    // Set before the callback runs, so a handler that asks `estado()` gets the state it is being
    // told about.
    est = e;
    std::function<void(EstadoRtc)> f;
    {
      std::lock_guard g(m);
      // Copied under the lock and called outside it: a handler may register another callback,
      // which takes `m` again and would deadlock if the lock were still held.
      f = aoMudar;
    }
    if (f) f(e);
  }
};

// Stands in for the peer connection factory and keeps a shared reference to each connection it
// made, so a test can still inspect one after the service has let it go.
struct ApiFalsa : ApiRtc {
  std::mutex m;
  std::vector<std::shared_ptr<ConexaoFalsa>> feitas;
  std::string falharProxima;  // the step the next connection fails at
  bool recusar = false;
  std::vector<std::string> stuns;

  Resultado<std::shared_ptr<ConexaoRtc>> novaConexao(const std::string& stun) override {
    std::lock_guard g(m);
    // Recorded before the refusal check, so refused attempts appear here too, while `feitas` holds
    // only connections that were really made.
    stuns.push_back(stun);
    if (recusar) return falha("pilha: sem conexão");
    auto c = std::make_shared<ConexaoFalsa>();
    // Taken and cleared in one go: the failure hits a single connection, and the next one works
    // without the test resetting anything.
    c->falhar = std::exchange(falharProxima, "");
    feitas.push_back(c);
    return std::shared_ptr<ConexaoRtc>(c);
  }
  std::shared_ptr<ConexaoFalsa> ultima() {
    std::lock_guard g(m);
    return feitas.empty() ? nullptr : feitas.back();
  }
  size_t quantas() {
    std::lock_guard g(m);
    return feitas.size();
  }
};

// Type 96 must match the one `quadro` puts in its RTP packets. The H.264 parameter sets travel
// only in this text, in `sprop-parameter-sets`, so the hub has to take them from here. Audio type
// 8 is the static number of PCMA and needs no rtpmap line.
const std::string sdpH264DaCamera =
    "v=0\r\ns=falsa\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHg==,aM48gA==\r\n"
    "a=control:trackID=0\r\nm=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\n";
const std::string sdpH265 =
    "v=0\r\ns=falsa\r\nm=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=control:trackID=0\r\n";

// Runs the service against a real source registry and a fake camera on loopback; only the peer
// connection is replaced. Subscriptions and the loss of the camera thus go through the real hub
// code.
class WebRTC : public ::testing::Test {
 protected:
  void SetUp() override {
    no_.emplace(portal_);
    ligarCamera(sdpH264DaCamera);
    // The lambdas capture the fixture and not the current registry, so a test may call
    // `ligarCamera` again and the service picks up the new one. The talk fields stay empty and
    // keep the program's own functions.
    usarPecasDoWebRTCParaTeste({.apiAoVivo = [this]() -> ApiRtc& { return api_; },
                                .apiFala = {},
                                .fonte = [this](const CameraCfg& c) { return registro_->fonteDe(c); },
                                .comecarFala = {},
                                .levarAVoz = {}});
  }
  void TearDown() override {
    // Must come first: it closes the calls and waits for the service's threads, which may still be
    // using sources of the registry destroyed on the next line.
    reiniciarWebRTC();
    registro_.reset();
    usarRelogioParaTeste(nullptr);
  }

  void ligarCamera(const std::string& sdp) {
    // The registry goes before the camera its sources read from, and the old camera goes before a
    // new one is made on the same address.
    registro_.reset();
    camera_.reset();
    teste::CameraFalsa::Roteiro r;
    r.sdp = sdp;
    camera_ = std::make_unique<teste::CameraFalsa>("127.0.0.61", r);
    registro_ = std::make_unique<RegistroDeFontes>();
    // A failed ASSERT here returns from this function only. Called from `SetUp` it also keeps the
    // test body from running; called from inside a test, the body goes on.
    ASSERT_GT(camera_->porta(), 0);
    (void)mudarConfig([&](Config& c) {
      CameraCfg cam;
      cam.chave = "cam1";
      cam.nome = "Bancada";
      cam.ip = "127.0.0.61";
      cam.porta = camera_->porta();
      cam.caminho = "stream1";
      // Replaces the whole list, so `camera()` can rely on index 0 being this camera and on its
      // current port.
      c.cameras = {cam};
    });
  }
  CameraCfg camera() { return copiaDaConfig().cameras.at(0); }
  // Counts on the registry giving back, for the same camera settings, the source the service
  // subscribed to.
  size_t assinantes() { return registro_->fonteDe(camera())->assinantes(); }
  Resultado<std::string> ver(const std::string& chave = "cam1") {
    return responderWebRTC(1, chave, "v=0 oferta", false);
  }

  teste::Ambiente amb_;
  teste::PortalFalso portal_;
  // Declared after `portal_`, which it refers to, and therefore destroyed before it.
  std::optional<teste::NoPortalFalso> no_;
  std::unique_ptr<teste::CameraFalsa> camera_;
  std::unique_ptr<RegistroDeFontes> registro_;
  ApiFalsa api_;
};

TEST_F(WebRTC, CadaIdUmaRespostaEOsIdsRecomecamDepoisDe500) {
  // An unknown camera: the answer is quick and carries the sentence.
  auto pedido = [](int64_t id) { return pedidoWebRTC{id, "nenhuma", "v=0", false}; };
  atenderWebRTC(pedido(1));
  atenderWebRTC(pedido(1));
  esperarWebRTCParado();
  auto r = portal_.respostasWebRTC();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Json{{"id", 1}, {"sdp", ""}, {"erro", "câmera não encontrada neste servidor"}}));

  // Id 1 is already remembered, so these 500 new ids make 501 different ones and 501 answers.
  // Afterwards the repeated 501 adds nothing and the old id 1 adds one, which gives 502.
  for (int64_t id = 2; id <= 501; ++id) atenderWebRTC(pedido(id));
  esperarWebRTCParado();
  EXPECT_EQ(portal_.respostasWebRTC().size(), 501u);
  // The 501st id left the set holding only itself: an old id is answered again, it is not.
  atenderWebRTC(pedido(501));
  atenderWebRTC(pedido(1));
  esperarWebRTCParado();
  r = portal_.respostasWebRTC();
  ASSERT_EQ(r.size(), 502u);
  EXPECT_EQ(r.back()["id"], 1);
}

TEST_F(WebRTC, ONonoEspectadorEsperaUmaVagaEQuemNaoExisteNaoTomaNenhuma) {
  auto r = ver("outra");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "câmera não encontrada neste servidor");
  EXPECT_EQ(espectadoresDe("outra"), 0);
  EXPECT_EQ(api_.quantas(), 0u);

  for (int i = 0; i < 8; ++i) {
    auto v = ver();
    ASSERT_TRUE(v) << v.error().texto;
    EXPECT_EQ(*v, "v=0 resposta");
  }
  EXPECT_EQ(espectadoresDe("cam1"), 8);
  // Each viewer has its own subscription, even though they all share one source.
  EXPECT_EQ(assinantes(), 8u);
  r = ver();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "muita gente vendo essa câmera ao mesmo tempo");
  // Still 8: the ninth viewer is turned away before a peer connection is made for it.
  EXPECT_EQ(api_.quantas(), 8u);

  // One viewer's browser goes away: its slot and its place in the source come back.
  api_.feitas[3]->mudar(EstadoRtc::falhou);
  // Polled, because the slot may come back on another thread after `mudar` has returned.
  ASSERT_TRUE(esperarQue([&] { return espectadoresDe("cam1") == 7; }));
  EXPECT_EQ(api_.feitas[3]->fechamentos, 1);
  EXPECT_TRUE(esperarQue([&] { return assinantes() == 7u; }));
  EXPECT_TRUE(ver());
  EXPECT_EQ(espectadoresDe("cam1"), 8);
  // Every connection had the STUN setting of the program (empty in tests).
  for (const auto& s : api_.stuns) EXPECT_EQ(s, "");
}

TEST_F(WebRTC, CadaFalhaDevolveAVagaSaiDaFonteEFechaAConexao) {
  struct Caso {
    std::string passo;
    std::string texto;
    // False for the case where the API refuses to make a connection at all; its `passo` is then
    // only a label, and there is nothing to close.
    bool comConexao;
  };
  const Caso casos[] = {
      {"sem conexão", "pilha: sem conexão", false},
      {"oferta", "o navegador mandou uma oferta que não deu para ler", true},
      {"video", "pilha: video", true},
      {"resposta", "pilha: resposta", true},
      {"local", "pilha: local", true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.passo);
    const size_t antes = api_.quantas();
    // The two ways to fail exclude each other: either the API refuses, or it makes a connection
    // that breaks at the named step.
    api_.recusar = !c.comConexao;
    api_.falharProxima = c.comConexao ? c.passo : "";
    auto r = ver();
    api_.recusar = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, c.texto);
    // Both counts are read without waiting: by the time the error is returned, the slot and the
    // subscription must already have been given back.
    EXPECT_EQ(espectadoresDe("cam1"), 0);
    EXPECT_EQ(assinantes(), 0u);
    if (c.comConexao) {
      ASSERT_EQ(api_.quantas(), antes + 1);
      EXPECT_EQ(api_.ultima()->fechamentos, 1);
    }
  }
  // A failed audio track only leaves the viewer without audio.
  api_.falharProxima = "audio";
  // Audio is optional, unlike the steps in the table: the call is answered, stays open and keeps
  // its slot.
  EXPECT_TRUE(ver());
  EXPECT_FALSE(api_.ultima()->comAudio);
  EXPECT_EQ(api_.ultima()->fechamentos, 0);
  EXPECT_EQ(espectadoresDe("cam1"), 1);
}

TEST_F(WebRTC, H265VoltaComAFraseAVagaEAFonte) {
  ligarCamera(sdpH265);
  auto r = ver();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "essa câmera manda o vídeo em H.265, que o navegador não toca direto: vão as fotos");
  EXPECT_EQ(espectadoresDe("cam1"), 0);
  EXPECT_EQ(assinantes(), 0u);
  // The codec is known from the source before any peer connection is made, so a refusal for H.265
  // leaves none to close.
  EXPECT_EQ(api_.quantas(), 0u);
}

TEST_F(WebRTC, QuemNuncaConectaFechaAos25sEQuemCaiTem10sParaVoltar) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  ASSERT_TRUE(ver());
  auto nunca = api_.ultima();
  ASSERT_TRUE(ver());
  auto volta = api_.ultima();
  // Connecting lifts the 25 s limit for this call alone; the other one stays in its first state.
  volta->mudar(EstadoRtc::conectada);

  relogio.avancar(24s);
  // That nothing happens cannot be polled for, so the test gives the service's threads a moment of
  // real time in which a wrong close would show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(nunca->fechamentos, 0);
  // 24 s + 2 s = 26 s since the offer, past the limit of 25 s.
  relogio.avancar(2s);
  ASSERT_TRUE(esperarQue([&] { return nunca->fechamentos == 1; }));
  EXPECT_EQ(volta->fechamentos, 0);
  EXPECT_EQ(espectadoresDe("cam1"), 1);

  // Disconnected and back within 10 s: the call stays.
  volta->mudar(EstadoRtc::desconectada);
  relogio.avancar(9s);
  volta->mudar(EstadoRtc::conectada);
  // Now 9 s + 2 s = 11 s after the disconnection. A timer that the return had not cancelled would
  // have fired at 10 s and closed the call.
  relogio.avancar(2s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(volta->fechamentos, 0);
  // Disconnected for good: closed 10 s later.
  volta->mudar(EstadoRtc::desconectada);
  relogio.avancar(9s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(volta->fechamentos, 0);
  // The second disconnection starts a fresh count: 9 s was still within the grace, 11 s is past
  // it.
  relogio.avancar(2s);
  ASSERT_TRUE(esperarQue([&] { return volta->fechamentos == 1; }));
  EXPECT_EQ(espectadoresDe("cam1"), 0);
}

TEST_F(WebRTC, UmNavegadorQueSomeSemFecharDevolveAVagaDezSegundosDepoisDoUltimoPacote) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  std::atomic<int> falas{0};
  ApiFalsa fala;
  usarPecasDoWebRTCParaTeste({.apiAoVivo = [this]() -> ApiRtc& { return api_; },
                              .apiFala = [&]() -> ApiRtc& { return fala; },
                              .fonte = [this](const CameraCfg& c) { return registro_->fonteDe(c); },
                              .comecarFala = [&](const std::string&) -> Resultado<ChamadaDeFala> {
                                ++falas;
                                // The release function may be copied and called more than once.
                                // Its copies share one `UmaVez`, so the slot is given back a
                                // single time and `falas` cannot go below zero.
                                return ChamadaDeFala{camera(), [&, uma = std::make_shared<UmaVez>()] {
                                                       if (uma->primeira()) --falas;
                                                     }};
                              },
                              .levarAVoz = [](FaixaDeVoz&, const CameraCfg&) {}});
  // Live view and talk must keep the same silence rule, so both go through the same steps, each
  // with its own API and its own slot count.
  struct Caso {
    const char* nome;
    std::function<bool()> abrir;
    ApiFalsa& api;
    std::function<int()> vagas;  // slots taken
  };
  const Caso casos[] = {
      {"ao vivo", [&] { return ver().has_value(); }, api_, [] { return espectadoresDe("cam1"); }},
      {"fala", [&] { return responderFala(0, "cam1", "v=0", true).has_value(); }, fala, [&] { return falas.load(); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(c.abrir());
    auto pc = c.api.ultima();
    // A first packet before connecting gives `ultimoPacote` a value, so the silence rule applies
    // from the start of the call.
    pc->pacote();
    pc->mudar(EstadoRtc::conectada);
    // Packets keep coming for longer than every limit: the call stays.
    for (int i = 0; i < 30; ++i) {
      relogio.avancar(1s);
      pc->pacote();
    }
    // A silence shorter than the grace, then packets again.
    relogio.avancar(9s);
    // This packet restarts the count after 9 s. Without the restart, the next 9 s would add up to
    // 18 s and close the call too early.
    pc->pacote();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pc->fechamentos, 0);
    // The browser vanishes: the stack still says connected, nothing comes any more.
    relogio.avancar(9s);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pc->fechamentos, 0);
    EXPECT_EQ(c.vagas(), 1);
    // 9 s + 1.5 s = 10.5 s since the last packet, just past the 10 s limit.
    relogio.avancar(1500ms);
    ASSERT_TRUE(esperarQue([&] { return pc->fechamentos == 1; }));
    EXPECT_EQ(c.vagas(), 0);
    EXPECT_EQ(pc->est.load(), EstadoRtc::fechada);
  }
}

TEST_F(WebRTC, OFimDaFonteEOsEstadosFecham_UmaVezSo) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ver());
  for (auto& c : api_.feitas) c->mudar(EstadoRtc::conectada);
  // Everything that ends a call, at once: the stack's failure and close, and
  // the camera dropping off the network.
  std::vector<std::thread> fios;
  // Two threads for each of the three calls plus one for the camera: seven threads race to end the
  // same calls.
  for (auto& c : api_.feitas) {
    fios.emplace_back([c] { c->mudar(EstadoRtc::falhou); });
    fios.emplace_back([c] { c->mudar(EstadoRtc::fechada); });
  }
  fios.emplace_back([&] { camera_->derrubar(); });
  for (auto& f : fios) f.join();
  ASSERT_TRUE(esperarQue([&] { return espectadoresDe("cam1") == 0; }));
  // Lets the late closers finish before counting; a second `fechar` that came after the check
  // would otherwise go unseen.
  esperarWebRTCParado();
  for (auto& c : api_.feitas) EXPECT_EQ(c->fechamentos, 1);
  EXPECT_EQ(espectadoresDe("cam1"), 0);

  // The camera alone ending the source closes its viewer at once.
  ligarCamera(sdpH264DaCamera);
  ASSERT_TRUE(ver());
  auto c = api_.ultima();
  c->mudar(EstadoRtc::conectada);
  // The camera must be streaming before it is dropped, so that what ends is a running source and
  // not one still being set up.
  ASSERT_TRUE(camera_->esperarTocando());
  camera_->derrubar();
  ASSERT_TRUE(esperarQue([&] { return c->fechamentos == 1; }));
  EXPECT_EQ(espectadoresDe("cam1"), 0);
}

TEST_F(WebRTC, NadaVaiAntesDeConectarEDepoisVaiAUnidadeDoHub) {
  ASSERT_TRUE(ver());
  auto c = api_.ultima();
  ASSERT_TRUE(camera_->esperarTocando());
  uint16_t seq = 0;
  // Sends one key frame as a single RTP packet with the marker bit set. The sequence number rises
  // by one per packet so the hub sees no loss; timestamps 3000 apart at 90 kHz are about 33 ms.
  auto quadro = [&](uint32_t ts) {
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
    auto p = teste::pacoteRtp(96, seq++, ts, true, idr);
    ASSERT_TRUE(camera_->mandar(0, p));
  };
  quadro(0);
  quadro(3000);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c->videos, 0);

  c->mudar(EstadoRtc::conectada);
  quadro(6000);
  // Only the third frame was sent after connecting, so it alone can raise the count; the two
  // earlier ones must not be delivered late.
  ASSERT_TRUE(esperarQue([&] { return c->videos >= 1; }));
  std::lock_guard g(c->m);
  // The key frame as the hub hands it: parameter sets in front, Annex-B.
  const std::vector<uint8_t> inicio = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0, 0, 0, 1, 0x68};
  // Comes before the comparison, which reads `inicio.size()` bytes of the unit. Only the start is
  // compared: the first parameter set whole, then the first byte of the second.
  ASSERT_GE(c->ultimoVideo->size(), inicio.size());
  EXPECT_TRUE(std::equal(inicio.begin(), inicio.end(), c->ultimoVideo->begin()));
}

// --- talk, over the fake connection -------------------------------------------

struct FaixaFalsa : FaixaDeVoz {
  // Ends the track at the first read, so the loop in the test's `levarAVoz` finishes at once and
  // `levadas` goes up.
  std::optional<std::vector<uint8_t>> lerRtp() override { return std::nullopt; }
};

TEST_F(WebRTC, FalaCadaFalhaDevolveAVagaEACadaFaixaUmCarregador) {
  std::atomic<int> vagas{0}, levadas{0};
  std::string camNome;
  ApiFalsa fala;
  usarPecasDoWebRTCParaTeste({.apiAoVivo = {},
                              .apiFala = [&]() -> ApiRtc& { return fala; },
                              .fonte = {},
                              .comecarFala = [&](const std::string& chave) -> Resultado<ChamadaDeFala> {
                                // An unknown camera is refused here before a slot is taken, and
                                // the service must not go on to make a connection.
                                if (chave != "tapo") return falha("câmera não encontrada neste servidor");
                                ++vagas;
                                CameraCfg c;
                                c.chave = "tapo";
                                c.nome = "Porta";
                                return ChamadaDeFala{c, [&, uma = std::make_shared<UmaVez>()] {
                                                       if (uma->primeira()) --vagas;
                                                     }};
                              },
                              .levarAVoz =
                                  [&](FaixaDeVoz& f, const CameraCfg& c) {
                                    camNome = c.nome;
                                    while (f.lerRtp()) {
                                    }
                                    ++levadas;
                                  }});
  auto r = responderFala(0, "outra", "v=0", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "câmera não encontrada neste servidor");
  EXPECT_EQ(fala.quantas(), 0u);

  // For the offer and the answer, talk replaces the stack's error with a sentence of its own; a
  // failure of the local step passes through unchanged.
  const std::pair<std::string, std::string> casos[] = {
      {"oferta", "o navegador mandou uma oferta de voz que não deu para ler"},
      {"resposta", "o navegador não ofereceu voz em G.711"},
      {"local", "pilha: local"},
  };
  for (const auto& [passo, texto] : casos) {
    fala.falharProxima = passo;
    r = responderFala(0, "tapo", "v=0", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, texto);
    EXPECT_EQ(vagas, 0);
    EXPECT_EQ(fala.ultima()->fechamentos, 1);
  }
  // With no connection to close, the slot taken by `comecarFala` must still be given back.
  fala.recusar = true;
  EXPECT_FALSE(responderFala(0, "tapo", "v=0", true));
  EXPECT_EQ(vagas, 0);
  fala.recusar = false;

  r = responderFala(0, "tapo", "v=0", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(vagas, 1);
  auto c = fala.ultima();
  {
    std::function<void(std::unique_ptr<FaixaDeVoz>)> f;
    {
      std::lock_guard g(c->m);
      // Copied under the lock and called outside it, as `mudar` does, to play the stack handing
      // over a new track.
      f = c->aoVoz;
    }
    ASSERT_TRUE(f);
    f(std::make_unique<FaixaFalsa>());
  }
  ASSERT_TRUE(esperarQue([&] { return levadas == 1; }));
  // A plain string, yet fine to read here: it was written before `levadas` went up, and the wait
  // above saw that increment.
  EXPECT_EQ(camNome, "Porta");
  c->mudar(EstadoRtc::fechada);
  ASSERT_TRUE(esperarQue([&] { return vagas == 0; }));
  // Even when the stack itself reports the close, the service still calls `fechar` on its side,
  // once.
  EXPECT_EQ(c->fechamentos, 1);
}

// --- the real stack -------------------------------------------------------------

// Offers as a browser makes them (ICE and DTLS lines included), without
// candidates: nothing is ever sent anywhere.
std::string oferta(const std::string& midias) {
  const std::string ice =
      "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:Zq1x\r\na=ice-pwd:m0Vn3RbTq8sLkPa2YcWd9Ef4\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "1F:2E:3D:4C:5B:6A:79:88:97:A6:B5:C4:D3:E2:F1:00:1F:2E:3D:4C:5B:6A:79:88:97:A6:B5:C4:D3:E2:F1:00\r\n"
      "a=setup:actpass\r\na=rtcp-mux\r\n";
  std::string r = midias;
  // Puts the shared block in place of each "ICE" line, CRLF included, which is the 5 characters
  // replaced. The search restarts from the beginning each time and ends because the block holds no
  // such line itself.
  for (size_t i; (i = r.find("ICE\r\n")) != std::string::npos;) r.replace(i, 5, ice);
  return r;
}

// Three H.264 types that differ in one point each: 102 has another profile, 114 has packetization
// mode 0, and 108 alone has profile 42e01f with mode 1. The answer must pick 108, and type 8 among
// the audio codecs.
const std::string ofertaAoVivo = oferta(
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 102 108 114\r\nICE\r\na=mid:0\r\na=recvonly\r\na=rtcp-rsize\r\n"
    "a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack pli\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f\r\n"
    "a=rtpmap:108 H264/90000\r\na=fmtp:108 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:114 H264/90000\r\na=fmtp:114 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\nICE\r\na=mid:1\r\na=recvonly\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n");

// `formatos` is the list of types on the media line and `mapas` the attribute lines for them. Each
// line in `mapas` must end in CRLF, since the ssrc line is joined straight on.
std::string ofertaDeVoz(const std::string& formatos, const std::string& mapas) {
  return oferta(
      "v=0\r\no=- 4611731400430051337 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS s\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF " +
      formatos + "\r\nICE\r\na=mid:0\r\na=sendrecv\r\na=msid:s t\r\n" + mapas + "a=ssrc:1234 cname:falso\r\n");
}

std::vector<int> portasDosCandidatos(const std::string& sdp) {
  // a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ ...
  std::vector<int> r;
  std::istringstream linhas(sdp);
  for (std::string l; std::getline(linhas, l);) {
    if (!l.starts_with("a=candidate:")) continue;
    std::istringstream campos(l);
    std::string fundacao, componente, transporte, prioridade, endereco;
    int porta = 0;
    // The first field keeps its "a=candidate:" prefix, which does no harm as only the transport
    // and the port are used. A line that does not parse leaves the port at 0, which then fails the
    // caller's range check.
    campos >> fundacao >> componente >> transporte >> prioridade >> endereco >> porta;
    EXPECT_TRUE(transporte == "UDP" || transporte == "udp") << l;
    r.push_back(porta);
  }
  return r;
}

TEST(WebRTCNaPilha, RespondeAoVivoComOH264EOG711DaOfertaNasPortasDaFaixa) {
  auto api = apiDaPlataforma(UsoDaApi::aoVivo);
  auto pc = api->novaConexao("");
  ASSERT_TRUE(pc) << pc.error().texto;
  // The order matters: the offer comes first because the tracks take their payload types from it,
  // then the tracks, the answer, its use as local description, and last the finished text, waited
  // for up to 4 s.
  ASSERT_TRUE((*pc)->definirOferta(ofertaAoVivo));
  ASSERT_TRUE((*pc)->adicionarVideo());
  ASSERT_TRUE((*pc)->adicionarAudio("PCMA", 8000));
  ASSERT_TRUE((*pc)->criarResposta());
  ASSERT_TRUE((*pc)->usarResposta());
  auto sdp = (*pc)->descricaoLocal(4s);
  ASSERT_TRUE(sdp) << sdp.error().texto;
  // The offer's own payload types: H.264 constrained baseline in mode 1, PCMA.
  EXPECT_NE(sdp->find("m=video 9 UDP/TLS/RTP/SAVPF 108\r\n"), std::string::npos) << *sdp;
  EXPECT_NE(sdp->find("a=rtpmap:108 H264/90000"), std::string::npos) << *sdp;
  EXPECT_NE(sdp->find("m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n"), std::string::npos) << *sdp;
  EXPECT_NE(sdp->find("a=sendonly"), std::string::npos) << *sdp;
  EXPECT_NE(sdp->find("a=group:BUNDLE 0 1"), std::string::npos) << *sdp;
  for (const char* p : {"packetization-mode=1", "level-asymmetry-allowed=1", "profile-level-id=42e01f"})
    EXPECT_NE(sdp->find(p), std::string::npos) << p;
  // Checks the candidates that were gathered, and does not demand that there be one.
  for (int p : portasDosCandidatos(*sdp)) {
    EXPECT_GE(p, primeiraPortaDeMidia);
    EXPECT_LE(p, ultimaPortaDeMidia);
  }
  (*pc)->fechar();
  EXPECT_EQ((*pc)->estado(), EstadoRtc::fechada);

  // A camera without audio: only the video is sent.
  auto semAudio = api->novaConexao("");
  ASSERT_TRUE(semAudio);
  ASSERT_TRUE((*semAudio)->definirOferta(ofertaAoVivo));
  ASSERT_TRUE((*semAudio)->adicionarVideo());
  ASSERT_TRUE((*semAudio)->criarResposta());
  ASSERT_TRUE((*semAudio)->usarResposta());
  auto soVideo = (*semAudio)->descricaoLocal(4s);
  ASSERT_TRUE(soVideo);
  // An answer keeps a media section for each one in the offer, so the audio section is still
  // there. Searching for "a=inactive" from this position on makes sure it is audio, and not the
  // video before it, that is switched off.
  const auto audio = soVideo->find("m=audio");
  ASSERT_NE(audio, std::string::npos) << *soVideo;
  EXPECT_NE(soVideo->find("a=sendonly"), std::string::npos) << *soVideo;
  EXPECT_NE(soVideo->find("a=inactive", audio), std::string::npos) << *soVideo;
  (*semAudio)->fechar();

  // What a browser sends that is no offer.
  auto outra = api->novaConexao("");
  ASSERT_TRUE(outra);
  for (const char* lixo : {"", "isto não é SDP", "v=0\r\ns=-\r\n"}) EXPECT_FALSE((*outra)->definirOferta(lixo)) << lixo;

  // Offers that read but carry no H.264 this program can send: no video
  // track, and nothing breaks on their odd lines.
  const std::string semH264[] = {
      oferta("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF\r\nICE\r\na=mid:0\r\n"),
      oferta("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 99999\r\nICE\r\n"
             "a=mid:0\r\na=recvonly\r\na=rtpmap:\r\na=rtpmap:96\r\na=fmtp:96\r\na=fmtp:\r\n"
             "a=rtpmap:99999 H264/90000\r\na=fmtp:99999 packetization-mode=0\r\n"),
      oferta("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 8\r\nICE\r\na=mid:0\r\n"
             "a=recvonly\r\na=rtpmap:8 PCMA/8000\r\n"),
  };
  for (const auto& o : semH264) {
    auto pc = api->novaConexao("");
    ASSERT_TRUE(pc);
    // Either outcome is accepted: the stack may refuse the offer outright, or read it and then
    // find no H.264 to send. What must not happen is a video track being added.
    if ((*pc)->definirOferta(o)) {
      EXPECT_FALSE((*pc)->adicionarVideo()) << o;
    }
    (*pc)->fechar();
  }
}

TEST(WebRTCNaPilha, AFalaSoRecebePCMA8000NoTipo8) {
  auto api = apiDaPlataforma(UsoDaApi::fala);
  auto pc = api->novaConexao("");
  ASSERT_TRUE(pc);
  // No track is added in this test: talk only receives, so the answer is made straight from the
  // offer.
  ASSERT_TRUE((*pc)->definirOferta(
      ofertaDeVoz("111 0 8", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n")));
  auto criada = (*pc)->criarResposta();
  ASSERT_TRUE(criada) << criada.error().texto;
  ASSERT_TRUE((*pc)->usarResposta());
  auto sdp = (*pc)->descricaoLocal(4s);
  ASSERT_TRUE(sdp);
  EXPECT_NE(sdp->find("m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n"), std::string::npos) << *sdp;
  EXPECT_EQ(sdp->find("opus"), std::string::npos) << *sdp;
  EXPECT_EQ(sdp->find("PCMU"), std::string::npos) << *sdp;
  // The browser offered sendrecv; the answer narrows it to receiving.
  EXPECT_NE(sdp->find("a=recvonly"), std::string::npos) << *sdp;
  (*pc)->fechar();

  // A browser that offers congestion feedback on every codec: talk registers no
  // feedback, so none is answered.
  auto comRetorno = api->novaConexao("");
  ASSERT_TRUE(comRetorno);
  ASSERT_TRUE((*comRetorno)
                  ->definirOferta(ofertaDeVoz(
                      "111 8",
                      "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
                      "a=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=rtpmap:8 PCMA/8000\r\n"
                      "a=rtcp-fb:8 transport-cc\r\na=rtcp-fb:8 nack\r\n")));
  ASSERT_TRUE((*comRetorno)->criarResposta());
  ASSERT_TRUE((*comRetorno)->usarResposta());
  auto semRetorno = (*comRetorno)->descricaoLocal(4s);
  ASSERT_TRUE(semRetorno);
  EXPECT_NE(semRetorno->find("a=rtpmap:8 PCMA/8000"), std::string::npos) << *semRetorno;
  EXPECT_EQ(semRetorno->find("a=rtcp-fb"), std::string::npos) << *semRetorno;
  (*comRetorno)->fechar();

  // No G.711 A-law at 8000 Hz, or not on type 8: no answer.
  for (auto [f, m] : {std::pair<std::string, std::string>{"111 0", "a=rtpmap:111 opus/48000/2\r\n"},
                      {"111 0 96", "a=rtpmap:111 opus/48000/2\r\na=rtpmap:96 PCMA/8000\r\n"}}) {
    auto sem = api->novaConexao("");
    ASSERT_TRUE(sem);
    // The offer itself reads well; the refusal has to come from `criarResposta`. That is the step
    // whose failure `responderFala` turns into the sentence about G.711.
    ASSERT_TRUE((*sem)->definirOferta(ofertaDeVoz(f, m)));
    EXPECT_FALSE((*sem)->criarResposta()) << f;
  }
}

}  // namespace
}  // namespace zarvelo
