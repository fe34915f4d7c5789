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
  // holds, never more than `passo` at once. Between two moves it waits (really,
  // up to 20 s) for a sleeper whose deadline lies ahead; `antes` runs before
  // each move. False when no sleeper came.
  bool andar(Monotono::time_point ate, const std::function<bool()>& pronto = {},
             const std::function<void()>& antes = {}, std::chrono::nanoseconds passo = std::chrono::hours(1)) {
    while (monotono() < ate) {
      if (pronto && pronto()) return true;
      Monotono::time_point proximo;
      {
        std::unique_lock g(m_);
        auto adiante = [&] { return prazos_.upper_bound(monotono()) != prazos_.end(); };
        // Polled as well: the end of what `pronto` looks for wakes nobody here.
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!adiante() && !(pronto && pronto()))
          if (mudou_.wait_for(g, std::chrono::milliseconds(5)) == std::cv_status::timeout &&
              std::chrono::steady_clock::now() > limite)
            return false;
        if (!adiante()) return true;
        proximo = std::min({*prazos_.upper_bound(monotono()), ate, monotono() + passo});
      }
      if (antes) antes();
      avancar(proximo - monotono());
    }
    return !pronto || pronto();
  }
  bool andarPor(std::chrono::nanoseconds d, const std::function<bool()>& pronto = {}) {
    return andar(monotono() + d, pronto);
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
    usarRelogio(&relogio_);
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
    usarRelogio(nullptr);
  }

  CameraCfg camera(const teste::CameraGst& gst, const std::string& chave, int girar = 0) {
    CameraCfg c;
    c.chave = chave;
    c.nome = "Câmera " + chave;
    c.ip = gst.url().substr(7, gst.url().find(':', 7) - 7);
    c.porta = gst.porta();
    c.girar = girar;
    mudarConfig([&](Config& cfg) { cfg.cameras.push_back(c); });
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
  // watching never looks stale; the relay's own sleeps count as sleepers too.
  uint64_t visto = olho->num();
  auto quadroNovo = [&] {
    auto r = olho->proximo(Prazo::em(5s), visto, 5s);
    visto = r.num;
  };
  ASSERT_TRUE(relogio_.andar(inicio + 5500ms, {}, quadroNovo, 100ms));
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

}  // namespace
}  // namespace zarvelo
