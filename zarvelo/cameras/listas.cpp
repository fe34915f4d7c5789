// The camera lists: the portal's, built at every farm sync together with the
// on-the-air probes, and the farm screen's, which only reads what the last
// sync and the pan/tilt cache left. Passwords never appear in either.
#include <condition_variable>
#include <mutex>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/gente.h"
#include "zarvelo/cameras/onvif.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

// One task per camera, all at once, so a sync waits about one probe (2 s)
// whatever the number of cameras. Never destroyed, as the other pools.
Tarefas& sondasDasCameras() {
  static auto* t = new Tarefas("câmeras no ar", 64, 1024);
  return *t;
}

Json cameraParaOPortal(const CameraCfg& cam) {
  const bool noAr = cameraNoAr(cam);
  noArDasCameras().anotar(cam.chave, noAr);
  Json o = {{"chave", cam.chave},
            {"nome", cam.nome},
            {"ip", cam.ip},
            {"no_ar", noAr},
            {"girar", cam.girar},
            {"rtc", true},
            {"fala", !cam.senha_tapo.empty()}};
  // Both calls come after the map's lock is released.
  EstadoDaVigia vigia = estadoDaVigia(cam.chave);
  if (!vigia.estado.empty()) o["gente"] = Json{{"estado", vigia.estado}, {"pessoa", vigia.pessoa}};
  if (auto ptz = giroParaATela(noAr, cam)) o["ptz"] = std::move(*ptz);
  return o;
}

}  // namespace

Json camerasParaOPortal() {
  const Config cfg = copiaDaConfig();
  std::vector<Json> lista(cfg.cameras.size());
  Mutex m;
  std::condition_variable cv;
  size_t faltam = cfg.cameras.size();
  auto terminou = [&] {
    Trava g(m);
    if (--faltam == 0) cv.notify_all();
  };
  for (size_t i = 0; i < cfg.cameras.size(); ++i) {
    auto tarefa = [&, i] {
      // Counted as ended even if it throws (the pool catches it), so the sync never waits forever.
      struct AoSair {
        decltype(terminou)& f;
        ~AoSair() { f(); }
      } aoSair{terminou};
      lista[i] = cameraParaOPortal(cfg.cameras[i]);
    };
    if (!sondasDasCameras().lancar(tarefa)) tarefa();  // a full queue: this one here
  }
  {
    TravaMovel lk(m);
    cv.wait(lk, [&] { return faltam == 0; });
  }
  Json r = Json::array();
  for (auto& o : lista)
    if (o.is_object()) r.push_back(std::move(o));
  return r;
}

Json camerasNaTela(bool podeConfigurar) {
  const Config cfg = copiaDaConfig();
  if (cfg.cameras.empty()) return nullptr;
  Json r = Json::array();
  for (const auto& cam : cfg.cameras) {
    Json o = {{"chave", cam.chave}, {"nome", cam.nome},   {"tem_senha", !cam.senha.empty()},
              {"mac", cam.mac},     {"girar", cam.girar}, {"tem_senha_tapo", !cam.senha_tapo.empty()}};
    if (auto noAr = noArDasCameras().ler(cam.chave)) o["no_ar"] = *noAr;
    if (auto g = giroGuardado(cam.chave); g && g->gira) {
      Json posicoes = nullptr;  // none found
      for (const auto& p : g->posicoes) posicoes.push_back(Json{{"t", p.Token}, {"n", p.Nome}});
      o["ptz"] = Json{{"gira", true}, {"posicoes", std::move(posicoes)}};
    }
    if (podeConfigurar) {
      o["ip"] = cam.ip;
      o["porta"] = cam.porta;
      o["usuario"] = cam.usuario;
      o["caminho"] = cam.caminho;
    }
    r.push_back(std::move(o));
  }
  return r;
}

}  // namespace zarvelo
