// People watching and sightings: the watcher against a fake ONVIF camera with
// events, the sightings against the fake portal with photos from the real
// test camera (gst-rtsp-server), all on loopback and on the fake clock.
#include "zarvelo/cameras/gente.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/ambiente.h"
#include "testing/camera_gst.h"
#include "testing/esperar.h"
#include "testing/onvif_eventos_falsos.h"
#include "testing/onvif_falsa.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/portal.h"

namespace zarvelo {
namespace {

using teste::esperarQue;
using ::testing::ElementsAre;

// The fake clock, moved the way the sleepers ask: always up to the nearest
// deadline of a thread that sleeps on it, so a loop that sleeps in steps sees
// each of its steps, and time stands still while it works.
class RelogioDosSonos : public RelogioFalso {
 public:
  bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                  std::stop_token st, const std::function<bool()>& pronto) override {
    {
      std::lock_guard g(m_);
      prazos_.insert(prazo);
    }
    mudou_.notify_all();
    bool r = RelogioFalso::esperarAte(lk, cv, prazo, st, pronto);
    {
      std::lock_guard g(m_);
      prazos_.erase(prazos_.find(prazo));
    }
    mudou_.notify_all();
    return r;
  }

  // Moves on, one sleeper's deadline at a time, until `ate` or until `pronto`
  // holds, never more than `passo` at once. Before each move, and before it
  // returns, it waits (really, up to 20 s) until `dormentes` threads sleep with
  // a deadline ahead, so that no time passes while one of them works and the
  // threads the last move woke have done their work; `antes` runs before each
  // move. False when they did not come.
  bool andar(Monotono::time_point ate, const std::function<bool()>& pronto = {},
             const std::function<void()>& antes = {}, std::chrono::nanoseconds passo = std::chrono::hours(1),
             size_t dormentes = 1) {
    for (;;) {
      if (pronto && pronto()) return true;
      Monotono::time_point proximo;
      {
        std::unique_lock g(m_);
        // Every sleeper the last move woke is up, and enough sleep again.
        auto adiante = [&] {
          const auto depois = prazos_.upper_bound(monotono());
          return depois == prazos_.begin() && static_cast<size_t>(std::distance(depois, prazos_.end())) >= dormentes;
        };
        // Polled as well: the end of what `pronto` looks for wakes nobody here.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!adiante() && !(pronto && pronto()))
          if (mudou_.wait_for(g, std::chrono::milliseconds(5)) == std::cv_status::timeout &&
              std::chrono::steady_clock::now() > limite)
            return false;
        if (pronto && pronto()) return true;
        if (monotono() >= ate) return !pronto;
        proximo = std::min({*prazos_.upper_bound(monotono()), ate, monotono() + passo});
      }
      if (antes) antes();
      avancar(proximo - monotono());
    }
  }
  bool andarPor(std::chrono::nanoseconds d, const std::function<bool()>& pronto = {}, size_t dormentes = 1) {
    return andar(monotono() + d, pronto, {}, std::chrono::hours(1), dormentes);
  }
  // Waits (really, up to 20 s) for a sleeper whose deadline is `d` from now.
  bool esperarSono(std::chrono::nanoseconds d) {
    std::unique_lock g(m_);
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!prazos_.contains(monotono() + d))
      if (mudou_.wait_for(g, std::chrono::milliseconds(5)) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() > fim)
        return false;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable mudou_;
  std::multiset<Monotono::time_point> prazos_;
};

std::vector<teste::PedidoRecebido> pedidosEm(const teste::PortalFalso& p, const std::string& caminho) {
  std::vector<teste::PedidoRecebido> r;
  for (auto& q : p.pedidos())
    if (q.caminho == caminho) r.push_back(q);
  return r;
}

double segundos(Monotono::duration d) { return std::chrono::duration<double>(d).count(); }

// ---- sightings ----

// A picture large enough for a full photo: the test pattern compresses to
// less than a full photo's least size at the default 320 by 240.
teste::CameraGst::Opcoes grande(std::string endereco) {
  return {.endereco = std::move(endereco), .largura = 1280, .altura = 720};
}

class Vista : public ::testing::Test {
 protected:
  Vista() {
    usarRelogioParaTeste(&relogio_);
    // The portal's id for every sighting, and photos wanted.
    portal_.responder("POST", "/farm-api/camera-gente", [this](const teste::PedidoRecebido& p) {
      if (p.json().value("ativo", false)) return teste::RespostaFalsa::json(200, {{"vista", 77}, {"rostos", rostos_}});
      return teste::RespostaFalsa::json(200, {{"ok", true}});
    });
    portal_.responder("POST", "/farm-api/camera-rosto", teste::RespostaFalsa::json(200, {{"ok", true}}));
  }
  ~Vista() override {
    vigia_.reset();  // stops the sighting and waits for it and its photos
    esquecerTransmissoes();
    usarRelogioParaTeste(nullptr);
  }

  CameraCfg camera(const teste::CameraGst& gst, const std::string& chave, int girar = 0) {
    const CameraCfg c = teste::cameraDoGst(gst, chave, girar);
    EXPECT_TRUE(mudarConfig([&](Config& cfg) { cfg.cameras.push_back(c); }));
    return c;
  }
  // Someone is there from now on: the sighting starts.
  void comecar(const CameraCfg& c) {
    vigia_->mudouPara(true, monotono());
    vigia_->comecarVista(c);
  }
  bool fechada() { return !vigia_->emVistaAgora(); }
  std::vector<double> fotosEm(Monotono::time_point inicio) {
    std::vector<double> r;
    for (auto& p : pedidosEm(portal_, "/farm-api/camera-rosto")) r.push_back(segundos(p.quando - inicio));
    return r;
  }

  teste::Ambiente amb_;
  teste::PortalFalso portal_;
  teste::NoPortalFalso noPortal_{portal_};
  RelogioDosSonos relogio_;
  bool rostos_ = true;
  std::unique_ptr<vigiaDeGente> vigia_ = std::make_unique<vigiaDeGente>();
};

TEST_F(Vista, AberturaFotosNoHorarioEFechamentoVinteSegundosDepois) {
  teste::CameraGst gst(grande("127.0.0.150"));
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  teste::parearNoFalso(portal_, "estacao-1");
  const CameraCfg cam = camera(gst, "c 1/ä");
  const auto inicio = monotono();
  comecar(cam);

  ASSERT_TRUE(relogio_.andar(inicio + 45s));
  // Nobody left yet; the schedule after the first seven goes every 10 s from the last attempt.
  EXPECT_THAT(fotosEm(inicio), ElementsAre(0, 1.5, 3, 5, 8, 12, 20, 30, 40));
  vigia_->mudouPara(false, monotono());
  // A new on within the 20 s keeps the same sighting.
  ASSERT_TRUE(relogio_.andar(inicio + 60s));
  vigia_->mudouPara(true, monotono());
  vigia_->mudouPara(false, monotono());
  ASSERT_TRUE(relogio_.andarPor(30s, [&] { return fechada(); }));
  EXPECT_TRUE(fechada());
  EXPECT_GT(segundos(monotono() - inicio), 80);
  EXPECT_LT(segundos(monotono() - inicio), 81);

  auto gente = pedidosEm(portal_, "/farm-api/camera-gente");
  ASSERT_EQ(gente.size(), 2u);
  EXPECT_EQ(gente[0].corpo, R"({"chave":"c 1/ä","tipo":"movimento","ativo":true})");
  EXPECT_EQ(gente[1].corpo, R"({"chave":"c 1/ä","tipo":"movimento","ativo":false,"vista":77})");
  EXPECT_EQ(gente[0].cabecalho("X-Estacao"), "estacao-1");

  auto fotos = pedidosEm(portal_, "/farm-api/camera-rosto");
  EXPECT_THAT(fotosEm(inicio), ElementsAre(0, 1.5, 3, 5, 8, 12, 20, 30, 40, 50, 60, 70, 80));
  for (const auto& f : fotos) {
    EXPECT_EQ(f.consulta, "vista=77&chave=c+1%2F%C3%A4&cheia=1");
    EXPECT_EQ(f.cabecalho("Content-Type"), "image/jpeg");
    EXPECT_EQ(f.cabecalho("X-Estacao"), "estacao-1");
    EXPECT_EQ(f.cabecalho("User-Agent"), agenteDoPortal);
  }
  // A full photo: the camera's own size, from one key frame.
  auto img = decodificarJPEG(fotos[0].corpo);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->largura, 1280);
  EXPECT_EQ(img->altura, 720);
}

TEST_F(Vista, SemRespostaDoPortalNaoHaFotosEFechaComVistaZero) {
  teste::parearNoFalso(portal_, "estacao-1");
  portal_.responder("POST", "/farm-api/camera-gente", teste::RespostaFalsa::json(503, "fora"));
  CameraCfg cam;
  cam.chave = "longe";
  const auto inicio = monotono();
  comecar(cam);
  vigia_->mudouPara(false, inicio);
  ASSERT_TRUE(relogio_.andarPor(30s, [&] { return fechada(); }));
  EXPECT_NEAR(segundos(monotono() - inicio), 20.5, 0.01);  // looked at in 5 s steps, each in 0.5 s ones
  auto gente = pedidosEm(portal_, "/farm-api/camera-gente");
  ASSERT_EQ(gente.size(), 2u);
  EXPECT_EQ(gente[1].json(), (Json{{"chave", "longe"}, {"tipo", "movimento"}, {"ativo", false}, {"vista", 0}}));
  EXPECT_TRUE(pedidosEm(portal_, "/farm-api/camera-rosto").empty());
}

TEST_F(Vista, ForaDoPareamentoNadaVaiAoPortal) {
  CameraCfg cam;
  cam.chave = "c2";
  comecar(cam);
  vigia_->mudouPara(false, monotono());
  ASSERT_TRUE(relogio_.andarPor(30s, [&] { return fechada(); }));
  postarRosto("c2", 5, "\xFF\xD8", true);
  EXPECT_TRUE(portal_.pedidos().empty());
}

TEST_F(Vista, PararOWatcherEncerraAVista) {
  teste::parearNoFalso(portal_, "estacao-1");
  rostos_ = false;
  CameraCfg cam;
  cam.chave = "c3";
  comecar(cam);
  ASSERT_TRUE(relogio_.andarPor(7s));
  // Stopped during a wait: the portal still hears of the end.
  vigia_->fechar();
  ASSERT_TRUE(esperarQue([&] { return fechada(); }));
  auto gente = pedidosEm(portal_, "/farm-api/camera-gente");
  ASSERT_EQ(gente.size(), 2u);
  EXPECT_EQ(gente[1].json().value("vista", -1), 77);
  EXPECT_TRUE(pedidosEm(portal_, "/farm-api/camera-rosto").empty());
}

TEST_F(Vista, FotoCheiaGiradaEErros) {
  teste::CameraGst gst(grande("127.0.0.152"));
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera(gst, "c4", 90);
  auto foto = fotoCheiaDaCamera(cam);
  ASSERT_TRUE(foto) << foto.error().texto;
  auto img = decodificarJPEG(*foto);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->largura, 720);
  EXPECT_EQ(img->altura, 1280);
  // The hub was left as soon as the key frame came.
  EXPECT_TRUE(esperarQue([&] { return fonteDe(cam)->assinantes() == 0; }));

  CameraCfg fechada = cam;
  fechada.chave = "c4-fechada";
  fechada.ip = "127.0.0.153";
  fechada.porta = 9;
  auto erro = fotoCheiaDaCamera(fechada);
  ASSERT_FALSE(erro);
  EXPECT_EQ(erro.error().texto, erroDeConexaoRecusada(9).texto);
}

TEST_F(Vista, FotoCheiaQueFalhaViraFotoComum) {
  // At 64 by 48 the test pattern's key frame makes too small a picture for a full photo.
  teste::CameraGst gst({.endereco = "127.0.0.155", .largura = 64, .altura = 48});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  teste::parearNoFalso(portal_, "estacao-1");
  const CameraCfg cam = camera(gst, "c6");
  auto cheia = fotoCheiaDaCamera(cam);
  ASSERT_FALSE(cheia);
  EXPECT_EQ(cheia.error().texto, "não deu para tirar a foto cheia");
  comecar(cam);
  // The schedule's first photo is due at once: no time needs to pass.
  ASSERT_TRUE(esperarQue([&] { return !pedidosEm(portal_, "/farm-api/camera-rosto").empty(); }, 20s));
  auto foto = pedidosEm(portal_, "/farm-api/camera-rosto")[0];
  EXPECT_EQ(foto.parametro("cheia"), "1");
  auto img = decodificarJPEG(foto.corpo);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->largura, 64);
}

TEST_F(Vista, AoVivoUmaFotoPorSegundoECheiaACadaCinco) {
  teste::CameraGst gst(grande("127.0.0.154"));
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  teste::parearNoFalso(portal_, "estacao-1");
  const CameraCfg cam = camera(gst, "c5");
  // Someone watches the MJPEG relay.
  Espectador olho = assistir(cam);
  auto primeiro = olho->proximo(Prazo(), 0, 15s);
  ASSERT_FALSE(primeiro.erro) << primeiro.erro->texto;
  ASSERT_TRUE(alguemVendo("c5"));

  const auto inicio = monotono();
  comecar(cam);
  // Time moves in small steps, each once the relay has a fresh frame, so the
  // watching never looks stale, and only while both the sighting and the
  // relay's watch sleep: a still posted while time moved would be late.
  uint64_t visto = olho->num();
  auto quadroNovo = [&] {
    auto r = olho->proximo(Prazo::em(5s), visto, 5s);
    visto = r.num;
  };
  ASSERT_TRUE(relogio_.andar(inicio + 5500ms, {}, quadroNovo, 100ms, 2));
  // Cycles 0 and 5 take a full photo in the background; the others post the relay's still, one a second.
  const bool seis = esperarQue([&] { return pedidosEm(portal_, "/farm-api/camera-rosto").size() == 6; }, 20s);
  ASSERT_TRUE(seis);
  std::vector<double> stills;
  int cheias = 0;
  for (auto& f : pedidosEm(portal_, "/farm-api/camera-rosto")) {
    if (f.parametro("cheia") == "1") {
      ++cheias;
      continue;
    }
    stills.push_back(segundos(f.quando - inicio));
    auto img = decodificarJPEG(f.corpo);
    EXPECT_TRUE(img && img->largura == 1280);
  }
  EXPECT_EQ(cheias, 2);
  ASSERT_EQ(stills.size(), 4u);
  EXPECT_GE(stills[0], 1);
  for (size_t i = 1; i < stills.size(); ++i) EXPECT_GE(stills[i] - stills[i - 1], 0.999) << i;
  EXPECT_LT(stills.back(), 5);
}

// ---- the watcher ----

// One pull answer with these notifications, parsed as the watcher gets it.
noXML puxada(const std::string& mensagens) {
  return lerXML("<env:Envelope><env:Body><tev:PullMessagesResponse>" + mensagens +
                "</tev:PullMessagesResponse></env:Body></env:Envelope>");
}
using teste::EventosFalsos;
const std::string topicoPessoa = "tns1:RuleEngine/PeopleDetector/People";
const std::string topicoMovimento = "tns1:RuleEngine/CellMotionDetector/Motion";

TEST(LerAvisos, PessoasEMovimento) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  teste::Ambiente amb;
  reiniciarConfig();
  struct Caso {
    const char* nome;
    std::string mensagens;
    bool pessoa, ativo, emVista;
  } casos[] = {
      {"movimento antes de saber de gente abre vista", EventosFalsos::aviso(topicoMovimento, {{"IsMotion", "true"}}),
       false, true, true},
      // The learning pass sees the person topic first, so the motion item no longer counts.
      {"movimento ligado antes de pessoa desligada",
       EventosFalsos::aviso(topicoMovimento, {{"IsMotion", "true"}}) +
           EventosFalsos::aviso(topicoPessoa, {{"IsPeople", "false"}}),
       true, false, false},
      {"TRUE com espaço liga", EventosFalsos::aviso(topicoPessoa, {{"IsPeople", " TRUE "}}), true, true, true},
      {"yes não é valor", EventosFalsos::aviso(topicoPessoa, {{"IsPeople", "yes"}}), true, false, false},
      {"nome do item diz human", EventosFalsos::aviso("tns1:VideoAnalytics/Objeto", {{"HumanPresent", "1"}}), true,
       true, true},
      {"nem pessoa nem movimento", EventosFalsos::aviso("tns1:Device/Trigger/DigitalInput", {{"LogicalState", "true"}}),
       false, false, false},
      {"sem Data nada conta",
       "<wsnt:NotificationMessage><wsnt:Topic>tns1:RuleEngine/CellMotionDetector/Motion</wsnt:Topic>"
       "<wsnt:Message><tt:Message><tt:Source><tt:SimpleItem Name=\"IsMotion\" Value=\"true\"/></tt:Source>"
       "</tt:Message></wsnt:Message></wsnt:NotificationMessage>",
       false, false, false},
  };
  CameraCfg cam;
  cam.chave = "k";
  for (const auto& c : casos) {
    vigiaDeGente v;
    v.lerAvisos(puxada(c.mensagens), cam);
    std::lock_guard g(v.mu);
    EXPECT_EQ(v.pessoa, c.pessoa) << c.nome;
    EXPECT_EQ(v.ativo, c.ativo) << c.nome;
    EXPECT_EQ(v.emVista, c.emVista) << c.nome;
  }
  // Once people were seen, motion is ignored for the watcher's life; the kind of the sighting follows.
  vigiaDeGente v;
  v.lerAvisos(puxada(EventosFalsos::aviso(topicoPessoa, {{"IsPeople", "false"}})), cam);
  v.lerAvisos(puxada(EventosFalsos::aviso(topicoMovimento, {{"IsMotion", "true"}})), cam);
  EXPECT_FALSE(v.emVistaAgora());
}

class Vigia : public ::testing::Test {
 protected:
  // Each test's camera on an address of its own: ctest may run two of them at once, each on port 2020.
  static std::string enderecoDoTeste() {
    static const std::map<std::string, std::string> enderecos = {
        {"AssinaPuxaRenovaECancela", "127.0.0.160"}, {"SenhaMudadaAssinaDeNovoDepoisDaEspera", "127.0.0.163"},
        {"FalhasEEsperas", "127.0.0.164"},           {"ForaDoArEsperaSemTentar", "127.0.0.165"},
        {"SupervisorSegueAsCameras", "127.0.0.166"}, {"CameraQueRespondeCheioNaHoraEEspacada", "127.0.0.168"},
    };
    auto i = enderecos.find(::testing::UnitTest::GetInstance()->current_test_info()->name());
    return i == enderecos.end() ? "127.0.0.167" : i->second;
  }
  Vigia() {
    usarRelogioParaTeste(&relogio_);
    noArDasCameras().esquecer();
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.cameras = {cam_}; }));
  }
  ~Vigia() override {
    parar();
    noArDasCameras().esquecer();
    usarRelogioParaTeste(nullptr);
  }
  void rodar() {
    fio_ = std::jthread([this] { vigia_->rodar(cam_.chave); });
  }
  void parar() {
    if (!vigia_) return;
    vigia_->fechar();
    if (fio_.joinable()) fio_.join();
    vigia_.reset();
  }
  std::string estado() { return estadoDe(*vigia_); }
  static std::string estadoDe(vigiaDeGente& v) {
    std::lock_guard g(v.mu);
    return v.estado;
  }
  void mudarCamera(const std::function<void(CameraCfg&)>& f) {
    f(cam_);
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.cameras = {cam_}; }));
  }

  teste::Ambiente amb_;
  teste::PortalFalso portal_;
  teste::NoPortalFalso noPortal_{portal_};
  RelogioDosSonos relogio_;
  CameraCfg cam_ = [] {
    CameraCfg c;
    c.chave = "cam-1";
    c.nome = "Portão";
    c.ip = enderecoDoTeste();
    c.usuario = "admin";
    c.senha = "s3nha&";
    return c;
  }();
  teste::OnvifFalsa onvif_{enderecoDoTeste(), "admin", "s3nha&"};
  std::unique_ptr<vigiaDeGente> vigia_ = std::make_unique<vigiaDeGente>();
  std::jthread fio_;
};

TEST_F(Vigia, AssinaPuxaRenovaECancela) {
  ASSERT_TRUE(onvif_.ok());
  EventosFalsos eventos(onvif_, "https://127.0.0.99/onvif/event_service");  // moved to the camera's own address
  teste::parearNoFalso(portal_, "estacao-1");
  portal_.responder("POST", "/farm-api/camera-gente", teste::RespostaFalsa::json(200, {{"vista", 9}}));
  rodar();
  ASSERT_TRUE(onvif_.esperarChamadas("PullMessages", 1));
  EXPECT_EQ(estado(), "ok");

  auto criar = onvif_.chamadas("CreatePullPointSubscription");
  ASSERT_EQ(criar.size(), 1u);
  EXPECT_EQ(criar[0].pedido.caminho, "/onvif/event_service");
  EXPECT_TRUE(criar[0].autenticada) << criar[0].motivo;
  EXPECT_EQ(criar[0].textoDoCabecalho("Action"),
            "http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest");
  EXPECT_EQ(criar[0].textoDoCabecalho("To"), "http://" + cam_.ip + ":2020/onvif/event_service");
  EXPECT_THAT(criar[0].pedido.corpo,
              ::testing::HasSubstr("<tev:CreatePullPointSubscription xmlns:tev=\"http://www.onvif.org/ver10/events/"
                                   "wsdl\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><tev:Initial"));
  auto puxar = onvif_.chamadas("PullMessages")[0];
  EXPECT_EQ(puxar.pedido.caminho, "/onvif/assinatura/1");
  EXPECT_EQ(puxar.texto("Timeout"), "PT20S");
  EXPECT_EQ(puxar.texto("MessageLimit"), "50");

  // An empty pull that came back at once: the next one waits 1 s.
  ASSERT_TRUE(relogio_.esperarSono(1s));
  const size_t antes = onvif_.contar("PullMessages");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(onvif_.contar("PullMessages"), antes);

  // Someone comes: the sighting opens with the kind "pessoa". The pull that
  // brought the news came back at once too, and the next one waits as well.
  eventos.avisar(EventosFalsos::aviso(topicoPessoa, {{"IsPeople", "true"}}));
  const auto quando = monotono();
  relogio_.avancar(1s);
  ASSERT_TRUE(onvif_.esperarChamadas("PullMessages", antes + 1));
  ASSERT_TRUE(relogio_.esperarSono(1s));
  EXPECT_EQ(monotono(), quando + 1s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(onvif_.contar("PullMessages"), antes + 1);
  ASSERT_TRUE(esperarQue([&] { return !pedidosEm(portal_, "/farm-api/camera-gente").empty(); }));
  EXPECT_EQ(pedidosEm(portal_, "/farm-api/camera-gente")[0].json().value("tipo", ""), "pessoa");
  EXPECT_TRUE(estadoDaVigia("cam-1").estado.empty());  // not the supervisor's watcher

  // The subscription is renewed at the first cycle after 240 s, never before.
  const auto criada = onvif_.chamadas("CreatePullPointSubscription")[0].pedido.quando;
  ASSERT_TRUE(relogio_.andar(criada + 240s, {}, {}, std::chrono::hours(1), 2));
  EXPECT_EQ(onvif_.contar("Renew"), 0u);
  ASSERT_TRUE(relogio_.andarPor(
      2s, [&] { return onvif_.contar("Renew") == 1; }, 2));
  auto renovar = onvif_.chamadas("Renew");
  ASSERT_EQ(renovar.size(), 1u);
  EXPECT_EQ(renovar[0].texto("TerminationTime"), "PT600S");
  EXPECT_EQ(renovar[0].pedido.caminho, "/onvif/assinatura/1");
  // Renewed, it outlives its first 600 s.
  ASSERT_TRUE(relogio_.andarPor(400s, {}, 2));
  EXPECT_TRUE(eventos.assinada());
  EXPECT_EQ(onvif_.contar("Renew"), 2u);
  EXPECT_EQ(eventos.assinaturas(), 1);

  // Stopped: the camera is told to drop the subscription.
  parar();
  auto cancelar = onvif_.chamadas("Unsubscribe");
  ASSERT_EQ(cancelar.size(), 1u);
  EXPECT_EQ(cancelar[0].pedido.caminho, "/onvif/assinatura/1");
  EXPECT_FALSE(eventos.assinada());
}

// A camera that answers every pull at once with nearly 1 MiB of events is
// pulled at the pace of one that answers at once with nothing: about once a
// second, not as fast as it answers.
TEST_F(Vigia, CameraQueRespondeCheioNaHoraEEspacada) {
  ASSERT_TRUE(onvif_.ok());
  EventosFalsos eventos(onvif_);
  std::string cheia;
  while (cheia.size() < 800 * 1024) cheia += EventosFalsos::aviso(topicoMovimento, {{"IsMotion", "false"}});
  eventos.responderSempre(cheia);
  rodar();
  ASSERT_TRUE(onvif_.esperarChamadas("PullMessages", 1));
  ASSERT_TRUE(relogio_.esperarSono(1s));
  const int antes = eventos.puxadas();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(eventos.puxadas(), antes);  // time stands still: no pull comes
  ASSERT_TRUE(relogio_.andarPor(10s));
  EXPECT_GE(eventos.puxadas() - antes, 5);
  EXPECT_LE(eventos.puxadas() - antes, 11);
  EXPECT_EQ(estado(), "ok");
}

TEST_F(Vigia, SenhaMudadaAssinaDeNovoDepoisDaEspera) {
  ASSERT_TRUE(onvif_.ok());
  EventosFalsos eventos(onvif_);
  rodar();
  ASSERT_TRUE(onvif_.esperarChamadas("PullMessages", 1));
  // Someone was there when the camera changed: the change ends it with an off.
  eventos.avisar(EventosFalsos::aviso(topicoPessoa, {{"IsPeople", "true"}}));
  ASSERT_TRUE(relogio_.andarPor(3s, [&] { return vigia_->emVistaAgora(); }));
  mudarCamera([](CameraCfg& c) { c.senha = "nova"; });
  ASSERT_TRUE(relogio_.andarPor(
      3s, [&] { return onvif_.contar("Unsubscribe") == 1; }, 2));
  ASSERT_TRUE(esperarQue([&] { return estado() == "a câmera mudou: assinando de novo"; }));
  // The old subscription is dropped with the account it was made with.
  EXPECT_TRUE(onvif_.chamadas("Unsubscribe")[0].autenticada);
  EXPECT_FALSE(eventos.assinada());
  onvif_.mudarConta("admin", "nova");
  // A quick failure: the back-off's first wait, 60 s.
  ASSERT_TRUE(relogio_.esperarSono(60s));
  const auto deNovo = monotono() + 60s;
  EXPECT_EQ(eventos.assinaturas(), 1);
  // The sighting, whose end that off started, closes during the wait, while
  // the watcher and it both sleep; then the watcher is the one sleeper left.
  ASSERT_TRUE(relogio_.andarPor(
      59s, [&] { return !vigia_->emVistaAgora(); }, 2));
  EXPECT_LT(monotono(), deNovo);
  EXPECT_EQ(eventos.assinaturas(), 1);
  ASSERT_TRUE(relogio_.andar(deNovo + 1s, [&] { return eventos.assinaturas() == 2; }));
  EXPECT_FALSE(vigia_->emVistaAgora());
  ASSERT_TRUE(esperarQue([&] {
    auto p = onvif_.chamadas("PullMessages");
    return !p.empty() && p.back().pedido.caminho == "/onvif/assinatura/2";
  }));
  EXPECT_EQ(estado(), "ok");
  EXPECT_TRUE(onvif_.chamadas("CreatePullPointSubscription").back().autenticada);
}

TEST_F(Vigia, FalhasEEsperas) {
  struct Caso {
    const char* nome;
    std::function<void(teste::OnvifFalsa&)> preparar;
    std::string estado;
    std::vector<std::chrono::seconds> esperas;  // the waits after the first failures, in turn
  } casos[] = {
      {"sem serviço de eventos", [](teste::OnvifFalsa&) {}, erroSemEventos().texto, {1800s, 1800s}},
      {"assinatura recusada com falha SOAP",
       [](teste::OnvifFalsa& o) {
         o.anunciar("Events", o.base() + "/onvif/event_service");
         o.falhar("CreatePullPointSubscription",
                  teste::RespostaOnvif::falhaSoap(500, "env:Receiver", "ter:ActionNotSupported", "Not supported"));
       },
       erroSemEventos().texto,
       {1800s}},
      {"resposta sem endereço da assinatura",
       [](teste::OnvifFalsa& o) {
         o.anunciar("Events", o.base() + "/onvif/event_service");
         o.aoChamar("CreatePullPointSubscription", [](const teste::ChamadaOnvif&) {
           return teste::RespostaOnvif::ok("<tev:CreatePullPointSubscriptionResponse/>");
         });
       },
       erroSemEventos().texto,
       {1800s}},
      {"senha recusada",
       [](teste::OnvifFalsa& o) { o.mudarConta("admin", "outra"); },
       onvifSenhaRecusada,
       {60s, 120s, 240s}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::OnvifFalsa camera("127.0.0.161", "admin", "s3nha&");
    ASSERT_TRUE(camera.ok());
    camera.anunciar("Events", "");
    c.preparar(camera);
    mudarCamera([](CameraCfg& k) { k.ip = "127.0.0.161"; });
    vigia_ = std::make_unique<vigiaDeGente>();
    rodar();
    for (auto espera : c.esperas) {
      ASSERT_TRUE(relogio_.esperarSono(espera));
      EXPECT_EQ(estado(), c.estado);
      relogio_.avancar(espera);
    }
    parar();
  }

  // Port 2020 refused: no events either.
  mudarCamera([](CameraCfg& k) { k.ip = "127.0.0.162"; });
  vigia_ = std::make_unique<vigiaDeGente>();
  rodar();
  ASSERT_TRUE(relogio_.esperarSono(1800s));
  EXPECT_EQ(estado(), erroSemEventos().texto);
  parar();
}

TEST_F(Vigia, ForaDoArEsperaSemTentar) {
  ASSERT_TRUE(onvif_.ok());
  EventosFalsos eventos(onvif_);
  noArDasCameras().anotar("cam-1", false);
  rodar();
  ASSERT_TRUE(relogio_.esperarSono(60s));
  EXPECT_TRUE(onvif_.chamadas().empty());
  EXPECT_EQ(estado(), "");
  // Back on the air: the next check subscribes.
  noArDasCameras().anotar("cam-1", true);
  relogio_.avancar(60s);
  ASSERT_TRUE(onvif_.esperarChamadas("PullMessages", 1));
}

TEST_F(Vigia, SupervisorSegueAsCameras) {
  ASSERT_TRUE(onvif_.ok());
  EventosFalsos eventos(onvif_);
  mudarCamera([](CameraCfg& c) { c.usuario = ""; });
  std::jthread supervisor([](std::stop_token st) { vigiarGente(st); });
  ASSERT_TRUE(relogio_.esperarSono(20s));
  relogio_.avancar(20s);
  ASSERT_TRUE(relogio_.esperarSono(60s));
  // No user name, no watcher.
  EXPECT_EQ(vigiaDe("cam-1"), nullptr);
  EXPECT_EQ(estadoDaVigia("cam-1").estado, "");

  mudarCamera([](CameraCfg& c) { c.usuario = "admin"; });
  relogio_.avancar(60s);
  ASSERT_TRUE(onvif_.esperarChamadas("PullMessages", 1));
  ASSERT_TRUE(esperarQue([&] { return estadoDaVigia("cam-1").estado == "ok"; }));
  auto v = vigiaDe("cam-1");
  ASSERT_NE(v, nullptr);
  // The supervisor is back asleep before the camera goes, so its next round is due in 60 s.
  ASSERT_TRUE(relogio_.esperarSono(60s));

  // Removed: its watcher stops at the next round and drops the subscription.
  // Time moves only while both sleep: the watcher, seeing its camera gone,
  // goes back to sleep before the supervisor's round has run.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.cameras.clear(); }));
  ASSERT_TRUE(relogio_.andarPor(
      61s, [&] { return vigiaDe("cam-1") == nullptr; }, 2));
  EXPECT_TRUE(v->fechado());
  ASSERT_TRUE(onvif_.esperarChamadas("Unsubscribe", 1));
  EXPECT_EQ(estadoDaVigia("cam-1").estado, "");
  supervisor.request_stop();
}

}  // namespace
}  // namespace zarvelo
