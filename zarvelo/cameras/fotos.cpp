// One current still of a configured camera, taken from its live relay, with a
// short cache per camera so a burst of requests shares one wait.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr auto cacheVale = 1500ms;  // a result this young is served again as it is
constexpr auto reservaVale = 15s;   // a good still this young hides a failure
constexpr std::chrono::milliseconds esperaDaFoto = 12s;
std::atomic<long long> esperaEmMs{esperaDaFoto.count()};

struct fotoGuardada {
  Mutex mu;  // held for a whole fetch: the requests for one camera go one at a time
  std::string img GUARDED_BY(mu);
  std::optional<Erro> erro GUARDED_BY(mu);
  Monotono::time_point quando GUARDED_BY(mu){};
  bool tentou GUARDED_BY(mu) = false;  // the zero time counts as long ago
};

struct Fotos {
  Mutex m;
  std::map<std::string, std::shared_ptr<fotoGuardada>> porChave GUARDED_BY(m);
};
Fotos& fotosGuardadas() {
  static Fotos* f = new Fotos;
  return *f;
}

Resultado<ImagemDaCamera> comoImagem(const std::string& jpeg) {
  return ImagemDaCamera{std::vector<uint8_t>(jpeg.begin(), jpeg.end()), "image/jpeg"};
}

// The still's own time-out names the wait it ran out of, and stays a deadline
// error so the portal's wording still recognises it.
Erro semFotoATempo(std::chrono::milliseconds espera) {
  const long long ms = espera.count();
  return Erro(TipoDeErro::prazo,
              "a câmera não mandou a foto em " +
                  (ms % 1000 == 0 ? std::to_string(ms / 1000) + " segundos" : std::to_string(ms) + " milissegundos"));
}

}  // namespace

void limiteDasFotos(std::optional<std::chrono::milliseconds> limite) {
  esperaEmMs = limite.value_or(esperaDaFoto).count();
}

Resultado<ImagemDaCamera> fotoDaCamera(const CameraCfg& camera) {
  std::shared_ptr<fotoGuardada> f;
  {
    auto& r = fotosGuardadas();
    Trava g(r.m);
    auto& lugar = r.porChave[camera.chave];
    if (!lugar) lugar = std::make_shared<fotoGuardada>();
    f = lugar;
  }
  if (auto q = quadroRecente(camera.chave)) return comoImagem(*q);

  Trava g(f->mu);
  if (f->tentou && monotono() - f->quando < cacheVale) {
    if (f->erro) return falha(*f->erro);
    return comoImagem(f->img);
  }
  const std::chrono::milliseconds espera(esperaEmMs.load());
  const Prazo limite = Prazo::em(espera);
  QuadroEsperado r;
  {
    Espectador olhar = assistir(camera);
    r = olhar->proximo(limite, olhar->num(), espera);
  }
  if (r.erro && (r.erro->tipo == TipoDeErro::prazo || limite.passou())) r.erro = semFotoATempo(espera);
  const auto agora = monotono();
  if (r.erro && f->tentou && !f->img.empty() && !f->erro && agora - f->quando < reservaVale) return comoImagem(f->img);
  f->tentou = true;
  f->quando = agora;
  f->erro = r.erro;
  f->img = r.quadro ? *r.quadro : std::string();
  if (f->erro) return falha(*f->erro);
  return comoImagem(f->img);
}

}  // namespace zarvelo
