// A sighting: the portal is told that someone is at a camera, gets photos of it
// on a schedule (one a second while someone watches the camera live) and is
// told again once nobody has been there for 20 s.
#include <array>
#include <atomic>
#include <optional>

#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/gente.h"
#include "zarvelo/cameras/webrtc.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// ---- threads started and left running ----

void FiosSoltos::lancar(std::function<void()> f) {
  std::list<std::unique_ptr<Fio>> prontos;
  Trava g(mu_);
  for (auto i = fios_.begin(); i != fios_.end();) {
    auto j = i++;
    if ((*j)->acabou.load()) prontos.splice(prontos.end(), fios_, j);
  }
  auto novo = std::make_unique<Fio>();
  Fio* p = novo.get();
  p->fio = std::jthread([p, f = std::move(f)] {
    rodarSemDeixarEscapar("das câmeras", f);
    p->acabou.store(true);
  });
  fios_.push_back(std::move(novo));
  // `prontos` ends here: their threads are over or about to be, so the join is short.
}

FiosSoltos::~FiosSoltos() { juntar(); }

void FiosSoltos::juntar() {
  std::list<std::unique_ptr<Fio>> todos;
  {
    Trava g(mu_);
    todos.swap(fios_);
  }
  todos.clear();  // joins, outside the lock: a thread that starts another must not wait for us
}

size_t FiosSoltos::vivos() {
  Trava g(mu_);
  size_t n = 0;
  for (const auto& f : fios_) n += !f->acabou.load();
  return n;
}

// ---- the sighting's state in the watcher ----

namespace {

constexpr auto semNinguemPor = 20s;  // a sighting ends this long after the last off

struct respostaDaVista {
  int64_t vista = 0;
  bool rostos = false;
  static constexpr auto camposJson() {
    return std::tuple{campo("vista", &respostaDaVista::vista), campo("rostos", &respostaDaVista::rostos)};
  }
};

struct AbrirVista {
  std::string chave, tipo;
  bool ativo = true;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &AbrirVista::chave), campo("tipo", &AbrirVista::tipo),
                      campo("ativo", &AbrirVista::ativo)};
  }
};

struct FecharVista {
  std::string chave, tipo;
  bool ativo = false;
  int64_t vista = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &FecharVista::chave), campo("tipo", &FecharVista::tipo),
                      campo("ativo", &FecharVista::ativo), campo("vista", &FecharVista::vista)};
  }
};

// Sightings go to the portal only from a paired computer.
bool pareado() { return !copiaDaConfig().chave.empty(); }

// When the first photos of a sighting are due, from its start.
constexpr std::array<std::chrono::milliseconds, 7> primeirasFotos = {0ms,    1500ms,  3000ms, 5000ms,
                                                                     8000ms, 12000ms, 20000ms};
constexpr int maximoDeFotos = 40;  // scheduled photos of one sighting while nobody watches

}  // namespace

void vigiaDeGente::mudouPara(bool ligado, Monotono::time_point quando) {
  Trava g(mu);
  if (ligado) {
    ativo = true;
  } else if (ativo) {
    saiuEm = quando;
    ativo = false;
  }
}

bool vigiaDeGente::acabou() {
  Trava g(mu);
  return !ativo && monotono() - saiuEm > semNinguemPor;
}

bool vigiaDeGente::emVistaAgora() {
  Trava g(mu);
  return emVista;
}

bool vigiaDeGente::esperarVendo(std::chrono::nanoseconds d, std::chrono::nanoseconds passo) {
  const auto fim = monotono() + d;
  for (;;) {
    if (fechado() || acabou()) return true;
    if (monotono() >= fim) return acabou();
    if (!dormir(passo, parada())) return true;
  }
}
bool vigiaDeGente::esperarOuAcabar(std::chrono::nanoseconds d) { return esperarVendo(d, 500ms); }
bool vigiaDeGente::esperarPoucoOuAcabar(std::chrono::nanoseconds d) { return esperarVendo(d, 100ms); }

void vigiaDeGente::comecarVista(const CameraCfg& cam) {
  std::string tipo;
  {
    Trava g(mu);
    if (emVista) return;
    emVista = true;
    tipo = pessoa ? "pessoa" : "movimento";
  }
  tarefas_.lancar([this, cam, tipo] { vista(cam, tipo); });
}

vigiaDeGente::~vigiaDeGente() {
  fechar();
  tarefas_.juntar();
}

void vigiaDeGente::vista(const CameraCfg& cam, const std::string& tipo) {
  struct Fim {
    vigiaDeGente* v;
    ~Fim() {
      Trava g(v->mu);
      v->emVista = false;
    }
  } fim{this};

  respostaDaVista r;
  if (pareado()) (void)chamar(clienteDoPortal(), "POST", "/farm-api/camera-gente", AbrirVista{cam.chave, tipo}, &r);

  const auto inicio = monotono();
  int postadas = 0;
  uint64_t ciclos = 0, vivos = 0;
  std::optional<Monotono::time_point> ultima;  // none counts as long ago
  // Held while a background full photo runs; shared with that task, which may outlive the sighting.
  auto cheiaRodando = std::make_shared<std::atomic<bool>>(false);

  for (; !acabou(); ++ciclos) {
    if (fechado()) return;  // stopped between two cycles: no closing message
    const bool vendo = alguemVendo(cam.chave);
    const bool fotos = r.vista > 0 && r.rostos;

    if (fotos && vendo) {
      if (ultima && monotono() - *ultima < 1s && esperarPoucoOuAcabar(1s - (monotono() - *ultima))) break;
      ultima = monotono();
      auto atual = cameraDaConfig(cam.chave);
      if (!atual) continue;
      bool livre = false;
      if (vivos % 5 == 0 && cheiaRodando->compare_exchange_strong(livre, true)) {
        tarefas_.lancar([this, c = *atual, id = r.vista, cheiaRodando] {
          auto foto = fotoCheiaDaCamera(c, parada());
          if (foto && !foto->empty()) postarRosto(c.chave, id, *foto, true);
          cheiaRodando->store(false);
        });
      } else if (auto foto = fotoDaCamera(*atual); foto && !foto->bytes.empty()) {
        postarRosto(atual->chave, r.vista, std::string(foto->bytes.begin(), foto->bytes.end()), false);
      }
      ++vivos;
    } else if (fotos && postadas < maximoDeFotos) {
      Monotono::time_point devida;
      if (ciclos < primeirasFotos.size()) {
        devida = inicio + primeirasFotos[ciclos];
      } else if (ultima) {
        devida = *ultima + (monotono() - inicio >= 120s ? 30s : 10s);
      } else {
        devida = monotono();
      }
      if (const auto agora = monotono(); devida > agora && esperarOuAcabar(devida - agora)) break;
      if (auto atual = cameraDaConfig(cam.chave)) {
        std::string jpeg;
        if (auto cheia = fotoCheiaDaCamera(*atual, parada())) {
          jpeg = std::move(*cheia);
        } else if (auto foto = fotoDaCamera(*atual)) {
          jpeg.assign(foto->bytes.begin(), foto->bytes.end());
        }
        if (!jpeg.empty()) {
          postarRosto(atual->chave, r.vista, jpeg, true);
          ++postadas;
        }
      }
      ultima = monotono();
    } else if (esperarOuAcabar(5s)) {
      break;
    }
  }

  if (pareado())
    (void)chamar(clienteDoPortal(), "POST", "/farm-api/camera-gente", FecharVista{cam.chave, tipo, false, r.vista});
}

// ---- what a sighting uses ----

std::optional<CameraCfg> cameraDaConfig(const std::string& chave) {
  Config c = copiaDaConfig();
  for (auto& k : c.cameras)
    if (k.chave == chave) return std::move(k);
  return std::nullopt;
}

bool alguemVendo(const std::string& chave) { return espectadoresDe(chave) > 0 || quadroRecente(chave) != nullptr; }

void postarRosto(const std::string& chave, int64_t vista, const std::string& jpeg, bool cheia) {
  const std::string estacao = copiaDaConfig().chave;
  if (estacao.empty()) return;
  PedidoHttp p;
  p.metodo = "POST";
  p.url = enderecoDoPortal() + "/farm-api/camera-rosto?vista=" + std::to_string(vista) +
          "&chave=" + escaparUrl(chave, Branco::mais) + "&cheia=" + (cheia ? "1" : "0");
  p.cabecalhos = {{"Content-Type", "image/jpeg"}, {"User-Agent", std::string(agenteDoPortal)}, {"X-Estacao", estacao}};
  p.corpo = jpeg;
  (void)clienteDoPortal().fazer(p);
}

Resultado<std::string> fotoCheiaDaCamera(const CameraCfg& cam, std::stop_token st) {
  auto fonte = fonteDe(cam);
  auto entrada = fonte->entrar(assinanteDaFonte{.video = true, .audio = false, .fila = 4}, Prazo::em(12s, st));
  if (!entrada) return falha(Erro(entrada.error()));
  Assinatura assinatura = std::move(*entrada);

  // The hub starts every subscriber at a key frame; anything else is skipped all the same.
  std::optional<PedacoDaFonte> chave;
  const Prazo espera = Prazo::em(6s, st);
  while (!chave && !espera.passou()) {
    auto u = assinatura.proximo(espera);
    if (!u) {
      if (assinatura.acabou()) break;
      continue;
    }
    if (u->video && u->chave && u->bytes) chave = std::move(u);
  }
  // One key frame is all a full photo needs: the camera's stream is left at once.
  assinatura.sair();
  if (!chave) return falha(Erro("a câmera não mandou quadro-chave"));

  auto ffmpeg = caminhoDoFfmpeg();
  if (!ffmpeg) return falha(ffmpeg.error());
  const std::string_view unidade(reinterpret_cast<const char*>(chave->bytes->data()), chave->bytes->size());
  auto r = rodarFfmpeg(argumentosDaFotoInteira(fonte->info().codec == "h265" ? "h265" : "h264"), unidade,
                       Prazo::em(10s, st));
  if (r.erro || r.tempoEsgotado || r.saida.size() < 1000) return falha(Erro("não deu para tirar a foto cheia"));
  if (cam.girar != 0) return girarJPEG(std::move(r.saida), cam.girar);
  return std::move(r.saida);
}

}  // namespace zarvelo
