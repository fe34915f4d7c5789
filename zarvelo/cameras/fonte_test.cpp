// The hub's fan-out, runs and errors against a connection the test drives.
#include "zarvelo/cameras/fonte.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "testing/camera_falsa.h"
#include "testing/esperar.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Faixa = ConexaoDeCamera::Faixa;
using teste::esperarQue;

// H.264 on payload type 96 with its parameter sets in the description, and G.711 on type 8 without
// an rtpmap: the hub must know PCMA at 8000 Hz from the static type alone.
const char* sdpPadrao =
    "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IA,aM4=\r\na=control:v\r\n"
    "m=audio 0 RTP/AVP 8\r\na=control:a\r\n";
// The sets the tests expect from sdpPadrao's sprop-parameter-sets; change both together.
const Nal spsDoSdp = {0x67, 0x42, 0x00}, ppsDoSdp = {0x68, 0xCE};

// What the fake camera does; shared by the test and every connection it makes.
struct CameraDeTeste {
  // Guards what the hub's thread and the test both touch, including each connection's parada_.
  std::mutex m;
  std::condition_variable_any cv;
  std::string sdp = sdpPadrao;
  // Keyed by the step name given to ConexaoFalsa::passo; a step with no entry succeeds.
  std::map<std::string, Erro> erros;  // "ligar", "descrever", "video", "audio", "tocar"
  bool segurarLigar = false;
  // Shared by every connection: whichever is receiving takes the whole batch, and packets sent
  // earlier wait here.
  std::deque<std::pair<Faixa, std::vector<uint8_t>>> pacotes;
  // Reported only once pacotes is empty, so frames sent before the fall still arrive.
  std::optional<Erro> queda;
  // ligacoes only grows, one per ligar; abertas and tocando fall again in fechar.
  int ligacoes = 0, abertas = 0, tocando = 0;
  // One counter per track, a step per packet, so that neither track shows a sequence gap.
  uint16_t seqVideo = 0, seqAudio = 0;
  std::set<Faixa> preparadas;

  void mandar(Faixa f, std::vector<uint8_t> p) {
    std::lock_guard g(m);
    pacotes.emplace_back(f, std::move(p));
    cv.notify_all();
  }
  // One access unit of single-NAL packets, the marker on the last.
  void quadro(uint32_t ts, std::vector<Nal> nals) {
    // For {delimiter, idr} this sends two packets with the same timestamp, the first without the
    // marker, the second with it. rtp() moves the counter before mandar takes the lock, so keep
    // all sending on one thread.
    for (size_t i = 0; i < nals.size(); ++i) mandar(Faixa::video, rtp(ts, i + 1 == nals.size(), nals[i], 96));
  }
  // Tests check only the size: at 8000 Hz mono, 160 bytes last 20 ms.
  void audio(uint32_t ts, size_t n) { mandar(Faixa::audio, rtp(ts, true, std::vector<uint8_t>(n, 0xD5), 8)); }
  std::vector<uint8_t> rtp(uint32_t ts, bool marcador, const std::vector<uint8_t>& carga, uint8_t pt) {
    return teste::pacoteRtp(pt, pt == 8 ? seqAudio++ : seqVideo++, ts, marcador, carga);
  }
  void cair(Erro e) {
    std::lock_guard g(m);
    queda = std::move(e);
    cv.notify_all();
  }
  void soltar() {
    std::lock_guard g(m);
    segurarLigar = false;
    cv.notify_all();
  }
  // The locked read, for polling while a run may still be opening or closing its connection.
  int abertasAgora() {
    std::lock_guard g(m);
    return abertas;
  }
};

class ConexaoFalsa : public ConexaoDeCamera {
 public:
  explicit ConexaoFalsa(CameraDeTeste& c) : c_(c) {}
  Feito ligar() override {
    std::unique_lock lk(c_.m);
    ++c_.ligacoes;
    ++c_.abertas;
    // The wait gives up the lock, so soltar and parar can get in. parada_ is in the condition so
    // that a held connection can still be stopped; passo then turns that into the error.
    c_.cv.wait(lk, [&] { return !c_.segurarLigar || parada_; });
    return passo("ligar");
  }
  Resultado<Sdp> descrever() override {
    std::lock_guard g(c_.m);
    // Rewrapped because passo carries no Sdp; the description is parsed on each call, so a test
    // may change sdp before joining.
    if (auto r = passo("descrever"); !r) return std::unexpected(r.error());
    return lerSdp(c_.sdp);
  }
  Feito preparar(const MidiaSdp&, const FormatoSdp&, Faixa f) override {
    std::lock_guard g(c_.m);
    // Separate names let a test fail the audio SETUP while the video one succeeds.
    auto r = passo(f == Faixa::video ? "video" : "audio");
    if (r) c_.preparadas.insert(f);
    return r;
  }
  Feito tocar() override {
    std::lock_guard g(c_.m);
    auto r = passo("tocar");
    if (r) ++c_.tocando;
    return r;
  }
  Feito receber(const std::function<void(Faixa, const PacoteRtp&)>& pacote,
                const std::function<bool()>& seguir) override {
    for (;;) {
      std::deque<std::pair<Faixa, std::vector<uint8_t>>> lote;
      {
        std::unique_lock lk(c_.m);
        // Waking at least every 10 ms keeps seguir well within the 200 ms that ConexaoDeCamera
        // promises, even when no packet comes.
        c_.cv.wait_for(lk, 10ms, [&] { return !c_.pacotes.empty() || c_.queda || parada_; });
        // A stop wins over packets still queued; a fall does not.
        if (parada_) return falha("conexão encerrada pelo programa (terminated)");
        if (c_.pacotes.empty() && c_.queda) return falha(*c_.queda);
        // Taking the batch under the lock and delivering it after lets the test go on sending
        // while the hub works.
        lote.swap(c_.pacotes);
      }
      for (auto& [f, bytes] : lote)
        if (auto p = lerRtp(bytes)) pacote(f, *p);
      // The one end without an error: the hub itself wanted no more.
      if (!seguir()) return {};
    }
  }
  void parar() override {
    // Set under the lock the waits use, so a waiter cannot miss it; notify_all because connections
    // share one cv.
    std::lock_guard g(c_.m);
    parada_ = true;
    c_.cv.notify_all();
  }
  void fechar() override {
    std::lock_guard g(c_.m);
    // Expects one call for each ligar, even one that failed, since ligar counts the connection
    // before its outcome is known.
    --c_.abertas;
    // A connection may close before it ever played; the test keeps the count from going below
    // zero.
    if (c_.tocando) --c_.tocando;
  }

 private:
  // The caller holds c_.m. A stop comes before any planned error, and its text holds "terminated",
  // as ConexaoDeCamera::parar requires.
  Feito passo(const std::string& nome) {
    if (parada_) return falha("conexão encerrada pelo programa (terminated)");
    if (auto i = c_.erros.find(nome); i != c_.erros.end()) return falha(i->second);
    return {};
  }
  CameraDeTeste& c_;
  // Per connection and never cleared: stopping a replaced source leaves the new one's connection
  // running.
  bool parada_ = false;
};

// The key is fixed, so camera("nova") is the same camera with another password and replaces its
// source; a test wanting a separate source must change chave.
CameraCfg camera(std::string senha = "s", int porta = 0) {
  CameraCfg c;
  c.chave = "c1";
  c.ip = "10.1.2.3";
  c.porta = porta;
  c.usuario = "admin";
  c.senha = std::move(senha);
  return c;
}

// Adds no parameter sets itself: a test lists those it expects in front.
std::vector<uint8_t> bytesDe(std::initializer_list<Nal> nals) { return anexoB({}, nals); }

class Fonte : public ::testing::Test {
 protected:
  void SetUp() override {
    // In place before any source exists, so each run measures its idle time on the test's clock.
    usarRelogioParaTeste(&relogio_);
    // The URL is ignored: every source's connections talk to the one camera_.
    registro_ =
        std::make_unique<RegistroDeFontes>([this](const UrlRtsp&) { return std::make_unique<ConexaoFalsa>(camera_); });
  }
  void TearDown() override {
    // Ending the registry first waits for every run, so none is left using relogio_ or camera_
    // afterwards.
    registro_.reset();
    usarRelogioParaTeste(nullptr);
  }
  // Asks the registry each time, so a changed configuration goes through the replacement path.
  std::expected<Assinatura, ErroDaFonte> entrar(assinanteDaFonte a = {}, CameraCfg c = camera(),
                                                std::chrono::milliseconds limite = 5s) {
    return registro_->fonteDe(c)->entrar(a, Prazo::em(limite));
  }
  // The units a subscriber got until a short quiet.
  static std::vector<PedacoDaFonte> pegar(Assinatura& s, size_t n) {
    // The 2 s are for each unit, not for the total; fewer than n units means a wait ran out or the
    // stream ended.
    std::vector<PedacoDaFonte> r;
    while (r.size() < n)
      if (auto p = s.proximo(Prazo::em(2s)))
        r.push_back(*p);
      else
        break;
    return r;
  }

  RelogioFalso relogio_;
  CameraDeTeste camera_;
  std::unique_ptr<RegistroDeFontes> registro_;
};

// The low five bits give the H.264 type: 0x65 is 5, a key frame, and 0x41 is 1, a frame that needs
// earlier ones.
const Nal idr = {0x65, 1}, naoIdr = {0x41, 2};

TEST_F(Fonte, DoisConsumidoresUmaConexaoEOSegundoComecaNaChave) {
  auto a = entrar();
  ASSERT_TRUE(a) << a.error().texto;
  auto inicio = std::chrono::steady_clock::now();
  camera_.quadro(0, {idr});
  camera_.quadro(3000, {naoIdr});
  // Taking both units before the second consumer joins makes sure they went out without it.
  ASSERT_EQ(pegar(*a, 2).size(), 2u);
  auto b = entrar();
  ASSERT_TRUE(b);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);  // already playing: at once
  // Reaches the first consumer only; the second is still waiting for a key frame.
  camera_.quadro(6000, {naoIdr});
  camera_.quadro(9000, {{0x09, 0xF0}, idr});
  auto deA = pegar(*a, 2), deB = pegar(*b, 1);
  ASSERT_EQ(deA.size(), 2u);
  ASSERT_EQ(deB.size(), 1u);
  EXPECT_TRUE(deB[0].chave);
  // The description's sets go in front of the key frame; one byte string for everyone.
  EXPECT_EQ(*deB[0].bytes, bytesDe({spsDoSdp, ppsDoSdp, {0x09, 0xF0}, idr}));
  // Compares pointers, not contents: both consumers must hold the same block.
  EXPECT_EQ(deA[1].bytes.get(), deB[0].bytes.get());
  EXPECT_EQ(camera_.ligacoes, 1);
  auto i = registro_->fonteDe(camera())->info();
  EXPECT_EQ(i.codec, "h264");
  EXPECT_EQ(i.audio, "PCMA");
  EXPECT_EQ(i.taxaAudio, 8000);
}

TEST_F(Fonte, AudioSoDepoisDaPrimeiraChave) {
  // Asks for no video, yet the camera's key frame still opens its audio: the 160-byte packet is
  // dropped and the 320-byte one is the first unit.
  auto s = entrar({.video = false, .audio = true});
  ASSERT_TRUE(s);
  camera_.audio(0, 160);
  camera_.quadro(0, {naoIdr});
  camera_.quadro(3000, {idr});
  camera_.audio(160, 320);
  auto p = pegar(*s, 1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_FALSE(p[0].video);
  EXPECT_EQ(p[0].bytes->size(), 320u);
  EXPECT_EQ(p[0].duracao, 40ms);
  EXPECT_EQ(duracaoDoAudio(160, 1, 8000), 20ms);
  // Two channels share the bytes: 320 / 2 = 160 samples, 20 ms.
  EXPECT_EQ(duracaoDoAudio(320, 2, 8000), 20ms);
}

TEST_F(Fonte, ConjuntosDoProprioFluxoQuandoADescricaoNaoTem) {
  camera_.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  auto s = entrar();
  ASSERT_TRUE(s);
  Nal sps = {0x67, 7}, pps = {0x68, 8}, sps2 = {0x67, 9};
  camera_.quadro(0, {idr});
  camera_.quadro(3000, {sps, pps, idr});
  camera_.quadro(6000, {idr});
  camera_.quadro(9000, {sps2});  // an SPS alone leaves the pair as it was
  camera_.quadro(12000, {idr});
  auto p = pegar(*s, 5);
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(*p[0].bytes, bytesDe({idr}));
  // Sets twice: once put in front by the hub, once in the unit itself, which is passed on whole.
  EXPECT_EQ(*p[1].bytes, bytesDe({sps, pps, sps, pps, idr}));
  EXPECT_EQ(*p[2].bytes, bytesDe({sps, pps, idr}));
  // p[3] is the unit with sps2 alone; this key frame still gets the earlier pair, not a mix of new
  // SPS and old PPS.
  EXPECT_EQ(*p[4].bytes, bytesDe({sps, pps, idr}));
}

TEST_F(Fonte, H265SemUmDosConjuntosNuncaOsPoeNaFrente) {
  // VPS and SPS but no PPS: an incomplete trio is not used at all.
  camera_.sdp = "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\na=fmtp:97 sprop-vps=QAE=;sprop-sps=QgE=\r\n";
  auto s = entrar();
  ASSERT_TRUE(s);
  // H.265 keeps the type above the lowest bit of the first byte, hence 19 << 1; type 19 is a key
  // frame.
  camera_.quadro(0, {{19 << 1, 1, 5}});
  auto p = pegar(*s, 1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].chave);
  EXPECT_EQ(*p[0].bytes, bytesDe({{19 << 1, 1, 5}}));
  EXPECT_EQ(registro_->fonteDe(camera())->info().codec, "h265");
}

TEST_F(Fonte, Duracoes) {
  int64_t ultimo = -1;
  EXPECT_EQ(duracaoDoVideo(0, ultimo), 66ms);
  // 3000 / 90000 s. Without a usable step the answer is 66 ms.
  EXPECT_EQ(duracaoDoVideo(3000, ultimo), 33'333'333ns);
  EXPECT_EQ(duracaoDoVideo(3000, ultimo), 66ms);  // no step
  EXPECT_EQ(duracaoDoVideo(1000, ultimo), 66ms);  // backwards
  // ultimo follows even a backwards time, so the next step is measured from 1000: 91000 - 1000 is
  // 90000 ticks, one second, too long to be believed.
  EXPECT_EQ(ultimo, 1000);
  EXPECT_EQ(duracaoDoVideo(91000, ultimo), 66ms);  // a whole second
  // One tick, 1 / 90000 s, cut to whole nanoseconds.
  EXPECT_EQ(duracaoDoVideo(91001, ultimo), 11'111ns);
}

TEST_F(Fonte, UmConsumidorParadoNaoSeguraOsOutros) {
  auto parado = entrar({.fila = 3});
  auto rapido = entrar({.fila = 100});
  ASSERT_TRUE(parado && rapido);
  // Key frames at 0 and 10. The stopped consumer keeps 0, 1 and 2; from 3 on its queue is full,
  // and key frame 10 finds it full too.
  for (uint32_t i = 0; i < 20; ++i) camera_.quadro(i * 3000, {i % 10 == 0 ? idr : naoIdr});
  // Emptying the fast queue first shows the hub got through all twenty while the other consumer
  // took nothing.
  EXPECT_EQ(pegar(*rapido, 20).size(), 20u);
  EXPECT_GT(parado->perdidos(), 0u);
  // Its three, then nothing until the next key frame: frames after a gap would not decode.
  auto tres = pegar(*parado, 3);
  ASSERT_EQ(tres.size(), 3u);
  EXPECT_TRUE(tres[0].chave);
  // There is room again, but this frame follows a gap and must be skipped; the key frame after it
  // is the next unit.
  camera_.quadro(60000, {naoIdr});
  camera_.quadro(63000, {idr});
  auto depois = pegar(*parado, 1);
  ASSERT_EQ(depois.size(), 1u);
  EXPECT_TRUE(depois[0].chave);
}

TEST_F(Fonte, ParaQuinzeSegundosDepoisDoUltimoSair) {
  {
    auto s = entrar();
    ASSERT_TRUE(s);
  }
  auto fonte = registro_->fonteDe(camera());
  // Exactly 15 s is not yet too long. The real sleep gives the run time to ask seguir several
  // times.
  relogio_.avancar(15s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fonte->ligada());
  {
    auto s = entrar();  // before the end: the same connection
    ASSERT_TRUE(s);
    EXPECT_EQ(camera_.ligacoes, 1);
  }
  // Joining cancelled the first count, so this leaving starts a new one: 14 s keeps the
  // connection, 15.1 s ends it.
  relogio_.avancar(14s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fonte->ligada());
  relogio_.avancar(1100ms);
  EXPECT_TRUE(esperarQue([&] { return !fonte->ligada(); }, 2s));
  // Checked without polling: the connection must be closed before ligada() turns false.
  EXPECT_EQ(camera_.abertasAgora(), 0);
  // The next consumer starts the next run.
  auto s = entrar();
  ASSERT_TRUE(s);
  EXPECT_EQ(camera_.ligacoes, 2);
  EXPECT_EQ(fonte->geracao(), 2u);
}

TEST_F(Fonte, EntrarDesisteNoLimiteEAConexaoContinua) {
  camera_.segurarLigar = true;
  auto s = entrar({}, camera(), 100ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().texto, "a câmera não respondeu a tempo");
  EXPECT_FALSE(s.error().estranho);
  auto fonte = registro_->fonteDe(camera());
  // The caller that gave up is no longer counted, yet the run it started goes on connecting.
  EXPECT_EQ(fonte->assinantes(), 0u);
  EXPECT_TRUE(fonte->ligada());
  camera_.soltar();
  ASSERT_TRUE(esperarQue([&] {
    std::lock_guard g(camera_.m);
    return camera_.tocando == 1;
  }));
  // A run whose only caller gave up must also end by idleness, though nobody ever took a unit from
  // it.
  relogio_.avancar(16s);
  EXPECT_TRUE(esperarQue([&] { return !fonte->ligada(); }, 2s));
}

TEST_F(Fonte, ErrosNasPalavrasDoHub) {
  struct Caso {
    const char* passo;
    const char* texto;
    int porta;
    std::string esperado;
    bool estranho = false;
  };
  // Statuses with a known meaning get their own sentence, whichever step they came from. 461 has
  // none, so it alone is marked estranho and keeps the camera's words, with the address and its
  // password hidden.
  const Caso casos[] = {
      {"descrever", "a câmera respondeu 401 Unauthorized ao DESCRIBE", 0, erroDeCredenciais().texto},
      {"video", "a câmera respondeu 404 Not Found ao SETUP", 0, erroDeCaminho().texto},
      {"ligar", "Connection refused", 8554, "a câmera recusou a conexão na porta do vídeo (8554): confira o IP"},
      {"ligar", "conectar: timeout", 0, erroSemResposta().texto},
      {"tocar", "a câmera respondeu 453 Not Enough Bandwidth ao PLAY", 0, erroDePoucasConexoes().texto},
      {"tocar", "a câmera respondeu 461 Unsupported Transport a rtsp://admin:s@10.1.2.3/x", 0,
       "a câmera não abriu o vídeo: a câmera respondeu 461 Unsupported Transport a (endereço da câmera)", true},
  };
  int n = 0;
  for (const auto& c : casos) {
    camera_.erros = {{c.passo, Erro(c.texto)}};
    CameraCfg cam = camera("s", c.porta);
    // A key of its own gives each case a fresh source, untouched by the case before.
    cam.chave = "erro" + std::to_string(n++);
    auto s = entrar({}, cam);
    ASSERT_FALSE(s) << c.texto;
    EXPECT_EQ(s.error().texto, c.esperado);
    EXPECT_EQ(s.error().estranho, c.estranho);
    // When entrar reports the failure the run is already over, so the next caller can start a new
    // one.
    EXPECT_FALSE(registro_->fonteDe(cam)->ligada());
  }
  // A failed audio SETUP only drops the audio.
  camera_.erros = {{"audio", Erro("a câmera respondeu 461 Unsupported Transport ao SETUP")}};
  auto s = entrar();
  ASSERT_TRUE(s);
  EXPECT_EQ(registro_->fonteDe(camera())->info().audio, "");
  EXPECT_EQ(registro_->fonteDe(camera())->info().taxaAudio, 0);
}

TEST_F(Fonte, SemH264NemH265) {
  camera_.sdp = "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";
  auto s = entrar();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().texto, "a câmera não manda vídeo em H.264 nem H.265");
  // Marked estranho because another way of reading the camera may still manage this format.
  EXPECT_TRUE(s.error().estranho);
  // Both offered: H.264 wins, whatever comes first.
  auto f = escolherFaixas(
      lerSdp("m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\nm=video 0 RTP/AVP 96 0\r\na=rtpmap:96 H264/90000\r\n"));
  EXPECT_EQ(f.video, 1);
  EXPECT_EQ(f.formatoVideo, 0);
  // The audio is found by its format, not its track's kind: payload type 0, G.711 by its static
  // number, is second in the second video track.
  EXPECT_EQ(f.audio, 1);
  EXPECT_EQ(f.formatoAudio, 1);
}

TEST_F(Fonte, CameraQueFechaNoMeioAcabaComPoucasConexoes) {
  auto a = entrar(), b = entrar();
  ASSERT_TRUE(a && b);
  camera_.quadro(0, {idr});
  camera_.cair(Erro("a câmera fechou a conexão (EOF)"));
  for (auto* s : {&*a, &*b}) {
    // acabou stays false while units wait, so the key frame sent before the fall must be taken
    // first.
    while (s->proximo(Prazo::em(2s))) {
    }
    EXPECT_TRUE(s->acabou());
    ASSERT_TRUE(s->erroDoFim());
    EXPECT_TRUE(ePoucasConexoes(*s->erroDoFim()));
  }
  // The run's end removes its subscribers itself, although both Assinatura objects are still
  // alive.
  EXPECT_EQ(registro_->fonteDe(camera())->assinantes(), 0u);
}

TEST_F(Fonte, SenhaNovaFazFonteNovaEAVelhaAcabaSemErro) {
  auto velha = entrar();
  ASSERT_TRUE(velha);
  auto fonteVelha = registro_->fonteDe(camera());
  CameraCfg renomeada = camera();
  // The name has no part in the address, so the source and its viewers stay; the new password
  // below does change it.
  renomeada.nome = "outra";
  EXPECT_EQ(registro_->fonteDe(renomeada), fonteVelha);  // the address is the same
  auto nova = entrar({}, camera("nova"));
  ASSERT_TRUE(nova);
  EXPECT_NE(registro_->fonteDe(camera("nova")), fonteVelha);
  while (velha->proximo(Prazo::em(2s))) {
  }
  EXPECT_TRUE(velha->acabou());
  // The connection did end with the "terminated" error, but a stop the hub asked for is not
  // reported as a failure.
  EXPECT_FALSE(velha->erroDoFim());
  EXPECT_EQ(camera_.ligacoes, 2);
  // Polled because the old connection may still be closing on its own thread.
  EXPECT_TRUE(esperarQue([&] { return camera_.abertasAgora() == 1; }));
}

TEST_F(Fonte, TrocadaAindaConectandoDizOErroDaParada) {
  camera_.segurarLigar = true;
  std::optional<std::expected<Assinatura, ErroDaFonte>> r;
  std::jthread t([&] { r = entrar(); });
  ASSERT_TRUE(esperarQue([&] {
    std::lock_guard g(camera_.m);
    return camera_.ligacoes == 1;
  }));
  // The replacement stops the old source, which frees ligar although segurarLigar is still true.
  registro_->fonteDe(camera("nova"));
  t.join();
  ASSERT_FALSE(*r);
  // Unlike a viewer already watching, a caller still waiting to join has no subscription to end
  // quietly, so it gets the stop as an error.
  EXPECT_TRUE(r->error().estranho);
  EXPECT_TRUE(comecaCom(r->error().texto, "a câmera não abriu o vídeo: ")) << r->error().texto;
}

// The system's words carry the address: a port that reads like a status
// ("401", "404", "503") does not change what the failure was.
TEST(ErroDaFonte, RecusaEPrazoPeloTipoQualquerQueSejaAPorta) {
  // 34015 holds "401", 40412 "404" and 34531 "453": matching the text before the kind would blame
  // the password, the path or too many viewers.
  for (int porta : {34015, 40412, 45031, 50399, 34531}) {
    const std::string onde = "conectar a 127.0.0.1:" + std::to_string(porta);
    EXPECT_EQ(erroDaFonte(Erro::deErrno(ECONNREFUSED, onde), porta).texto, erroDeConexaoRecusada(porta).texto) << porta;
    EXPECT_EQ(erroDaFonte(Erro::deErrno(ETIMEDOUT, onde), porta).texto, erroSemResposta().texto) << porta;
  }
}

// A connection the camera closed or reset, in the program's own words:
// by its kind, whatever address the words carry.
TEST(ErroDaFonte, ConexaoFechadaPeloTipo) {
  for (int e : {ECONNRESET, EPIPE, ECONNABORTED}) {
    const Erro doCliente = Erro::deErrno(e, "ler de 127.0.0.1:34015");
    EXPECT_EQ(doCliente.tipo, TipoDeErro::fechado) << doCliente.texto;
    EXPECT_TRUE(ePoucasConexoes(erroDaFonte(doCliente, 34015))) << doCliente.texto;
  }
  // The kind must win here too: the port's "404" would otherwise give the sentence about the path.
  EXPECT_TRUE(ePoucasConexoes(erroDaFonte(Erro(TipoDeErro::fechado, "ler de 10.0.0.4:40412: fechada"), 40412)));
}

TEST_F(Fonte, PalavrasDoClienteSemEndereco) {
  auto e = erroDaFonte(Erro("rtsp://u:p@h/x: algo estranho"), 554);
  // Everything from the address on is replaced, so the words after it are lost as well.
  EXPECT_EQ(e.texto, "a câmera não abriu o vídeo: (endereço da câmera)");
  EXPECT_TRUE(e.estranho);
  // These errors carry only words, so here the text decides.
  EXPECT_TRUE(ePoucasConexoes(erroDaFonte(Erro("Connection reset by peer"), 554)));
  EXPECT_TRUE(ePoucasConexoes(erroDaFonte(Erro("503 Service Unavailable"), 554)));
  EXPECT_EQ(erroDaFonte(Erro("context deadline exceeded"), 554).texto, erroSemResposta().texto);

  // The first two in a row are held back, the third and fourth shown; "outro" shows at once and
  // resets the count, so the next is held back again.
  PoucasConexoesSeguidas p;
  EXPECT_FALSE(p.publicar(erroDePoucasConexoes()));
  EXPECT_FALSE(p.publicar(erroDePoucasConexoes()));
  EXPECT_TRUE(p.publicar(erroDePoucasConexoes()));
  EXPECT_TRUE(p.publicar(erroDePoucasConexoes()));
  EXPECT_TRUE(p.publicar(Erro("outro")));
  EXPECT_FALSE(p.publicar(erroDePoucasConexoes()));
}

}  // namespace
}  // namespace zarvelo
