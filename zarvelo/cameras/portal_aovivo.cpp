// Live frames pushed to the portal while a portal page shows a camera live,
// and the front cameras the portal chose for the printers.
#include <map>
#include <mutex>
#include <thread>

#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr auto pedidoVale = 5s;  // one live request keeps the push going this long
constexpr auto entreEnvios = 250ms;
constexpr auto depoisDeUmErro = 2s;

struct AoVivo {
  Mutex m;
  std::map<std::string, Monotono::time_point> prazos GUARDED_BY(m);  // present exactly while a pusher runs
  std::stop_source parar;                                            // for tests: every pusher ends now
};
AoVivo& aoVivo() {
  static AoVivo* a = new AoVivo;
  return *a;
}

struct Frentes {
  Mutex m;
  std::map<std::string, std::string> mapa GUARDED_BY(m);  // printer key to camera key
};
Frentes& frentes() {
  static Frentes* f = new Frentes;
  return *f;
}

// One upload; its answer is read and dropped, a failure is not repeated.
void postarQuadro(const std::string& chave, const Quadro& quadro, const std::string& erro) {
  PedidoHttp p;
  p.metodo = "POST";
  p.url = enderecoDoPortal() + "/farm-api/imagem";
  p.cabecalhos = {{"Content-Type", "image/jpeg"},
                  {"User-Agent", std::string(agenteDoPortal)},
                  {"X-Estacao", copiaDaConfig().chave},
                  {"X-Chave", chave},
                  {"X-Tipo", "cam"}};
  if (!erro.empty()) p.cabecalhos.emplace_back("X-Erro", escaparUrl(erro, Branco::mais));
  if (quadro) p.corpo = *quadro;
  (void)clienteDoPortal().fazer(p);
}

void empurrar(const CameraCfg& cam, std::stop_token parar) {
  Espectador olhar = assistir(cam);
  uint64_t visto = 0;
  for (;;) {
    {
      // The end is decided under the same lock as a request's extension, so a
      // request either moves this limit or finds the key gone and starts anew.
      auto& a = aoVivo();
      Trava g(a.m);
      auto i = a.prazos.find(cam.chave);
      if (i == a.prazos.end() || monotono() > i->second || parar.stop_requested()) {
        if (i != a.prazos.end()) a.prazos.erase(i);
        break;
      }
    }
    auto r = olhar->proximo(Prazo(Prazo::Relogio::time_point::max(), parar), visto, 12s);
    if (r.erro && r.num == visto) {
      postarQuadro(cam.chave, nullptr, textoDoErro(*r.erro));
      dormir(depoisDeUmErro, parar);
      continue;
    }
    // Counted from this upload's start, so that a frame already waiting after
    // a long wait still goes 250 ms after the one before.
    const auto envio = monotono();
    postarQuadro(cam.chave, r.quadro, "");
    if (auto passou = monotono() - envio; passou < entreEnvios) dormir(entreEnvios - passou, parar);
    visto = r.num;
  }
  olhar.sair();
}

}  // namespace

bool pedirAoVivoAoPortal(const std::string& chave) {
  const Config c = copiaDaConfig();
  auto k = std::find_if(c.cameras.begin(), c.cameras.end(), [&](const CameraCfg& x) { return x.chave == chave; });
  if (k == c.cameras.end()) return false;
  auto& a = aoVivo();
  Trava g(a.m);
  const bool estava = a.prazos.count(chave) > 0;
  a.prazos[chave] = monotono() + pedidoVale;
  if (estava) return true;
  try {
    std::thread([cam = *k, parar = a.parar.get_token()] { empurrar(cam, parar); }).detach();
  } catch (const std::system_error&) {
    a.prazos.erase(chave);  // the next request tries again
  }
  return true;
}

void encerrarEnviosAoVivo() {
  auto& a = aoVivo();
  {
    Trava g(a.m);
    a.parar.request_stop();
  }
  const auto fim = Prazo::em(15s);
  for (;;) {
    {
      Trava g(a.m);
      if (a.prazos.empty() || fim.passou()) {
        a.parar = std::stop_source();
        return;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
}

void guardarFrentes(const std::map<std::string, std::string>& novas) {
  auto& f = frentes();
  Trava g(f.m);
  f.mapa = novas;
}

Json frentesNaTela() {
  auto& f = frentes();
  Trava g(f.m);
  Json r = Json::object();
  if (f.mapa.empty()) return r;
  const Config c = copiaDaConfig();
  for (const auto& [impressora, camera] : f.mapa) {
    auto k = std::find_if(c.cameras.begin(), c.cameras.end(),
                          [&camera = camera](const CameraCfg& x) { return x.chave == camera; });
    if (k != c.cameras.end()) r[impressora] = Json{{"chave", k->chave}, {"nome", k->nome}};
  }
  return r;
}

}  // namespace zarvelo
