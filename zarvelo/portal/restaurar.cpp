/*
 * Waits in 15 s steps to refill a configuration that holds no devices. restaurarConfig checks the
 * live configuration, asks the portal for its list, picks the heaviest readable copy on disk and
 * hands both to juntarNaConfig. That function first joins the two sources outside the live
 * configuration, the portal's entries leading, and then adds the result inside mudarConfig, where
 * entries already live win over restored ones.
 */
#include "zarvelo/portal/restaurar.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

namespace {

constexpr int passes = 120;
constexpr auto intervalo = std::chrono::seconds(15);

// The portal's entries first, each completed from the copy's entry of the same
// key; then the copy's entries the portal does not know. Empty and repeated
// keys are left out.
template <class T, class Completar>
std::vector<T> juntarListas(const std::vector<T>& doPortal, const std::vector<T>& daCopia, Completar completar) {
  std::vector<T> r;
  std::set<std::string> tomadas;
  for (T x : doPortal) {
    if (x.chave.empty() || tomadas.count(x.chave)) continue;
    auto local = std::find_if(daCopia.begin(), daCopia.end(), [&](const T& y) { return y.chave == x.chave; });
    if (local != daCopia.end()) completar(x, *local);
    // Recorded before the move below, after which x.chave can no longer be relied on.
    tomadas.insert(x.chave);
    r.push_back(std::move(x));
  }
  // insert().second is true just for a key not seen yet, so portal k1 with copy k1, k2, k2 gives
  // k1, k2.
  for (const T& x : daCopia)
    if (!x.chave.empty() && tomadas.insert(x.chave).second) r.push_back(x);
  return r;
}

template <class T>
bool temChave(const std::vector<T>& v, const std::string& chave) {
  return std::any_of(v.begin(), v.end(), [&](const T& x) { return x.chave == chave; });
}

}  // namespace

void juntarNaConfig(const ListaGuardada& lista, const Config& copia) {
  auto impressoras = juntarListas(lista.impressoras, copia.impressoras, [](ImpressoraCfg& p, const ImpressoraCfg& l) {
    // Password, port and camera come from the copy even when the portal sent some; the serial only
    // fills a gap.
    p.senha = l.senha;
    p.porta = l.porta;
    p.camera = l.camera;
    if (p.serie.empty()) p.serie = l.serie;
  });
  auto cameras = juntarListas(lista.cameras, copia.cameras, [](CameraCfg& p, const CameraCfg& l) {
    p.usuario = l.usuario;
    p.senha = l.senha;
    p.porta = l.porta;
    p.caminho = l.caminho;
  });

  // A failed write is logged by the store; the merged devices are in use either way.
  (void)mudarConfig([&](Config& c) {
    std::map<std::string, std::string> codigos;
    for (const auto& b : c.bambu_nuvem) codigos[b.serie] = b.codigo;
    for (auto p : impressoras) {
      // Checked against the live list at the moment of writing, so a device added while the portal
      // was being asked keeps its own entry.
      if (temChave(c.impressoras, p.chave)) continue;
      if (p.marca == "bambu" && !p.serie.empty()) {
        // The account link may have added this printer already under a key of its own.
        auto mesma = std::find_if(c.impressoras.begin(), c.impressoras.end(),
                                  [&](const ImpressoraCfg& x) { return x.marca == "bambu" && x.serie == p.serie; });
        if (mesma != c.impressoras.end()) {
          mesma->chave = p.chave;
          mesma->nome = p.nome;
          if (mesma->senha.empty()) mesma->senha = p.senha;
          continue;
        }
      }
      if (p.marca == "bambu" && p.senha.empty()) {
        auto it = codigos.find(p.serie);
        if (it != codigos.end()) p.senha = it->second;
      }
      c.impressoras.push_back(std::move(p));
    }
    for (const auto& cam : cameras)
      if (!temChave(c.cameras, cam.chave)) c.cameras.push_back(cam);
    // Taken whole or not at all: a single live entry is enough to keep the copy's list out.
    if (c.seguranca.empty()) c.seguranca = copia.seguranca;
    if (c.bambu_fora.empty()) c.bambu_fora = copia.bambu_fora;
    // modo and casas travel with porta, so a live port keeps its own settings.
    if (c.porta.empty() && !copia.porta.empty()) {
      c.porta = copia.porta;
      c.modo = copia.modo;
      c.casas = copia.casas;
    }
    if (c.dias_de_detalhe == 0) c.dias_de_detalhe = copia.dias_de_detalhe;
  });
}

void restaurarConfig(std::stop_token parar) {
  for (int passe = 0; passe < passes; ++passe) {
    if (!dormir(intervalo, parar)) return;
    Config agoraMesmo = copiaDaConfig();
    if (pesoDaConfig(agoraMesmo) > 0) return;
    // Without a key the portal is not asked, but the pass still counts towards the 120.
    if (agoraMesmo.chave.empty()) continue;

    ListaGuardada lista;
    auto status = chamar(clienteDoPortal(), "GET", "/farm-api/guardadas", std::nullopt, &lista, parar);
    // No answer, 0 and 5xx lead to another pass. Any other status goes on with what the list
    // holds: after a 404 with an empty list, the copy alone can restore.
    if (!status || *status == 0 || *status >= 500) continue;

    Config melhor;
    std::string deOnde;
    int pesoMelhor = 0;
    for (const auto& caminho : configsGuardadas()) {
      auto [c, ok] = lerConfigDoArquivo(caminho);
      if (!ok) continue;
      int peso = pesoDaConfig(c);
      // Strictly greater: of equally heavy copies the first listed stays, and one of weight 0 is
      // not taken, which leaves melhor at its defaults.
      if (peso > pesoMelhor) {
        melhor = std::move(c);
        pesoMelhor = peso;
        deOnde = caminho;
      }
    }
    if (lista.impressoras.empty() && lista.cameras.empty() && pesoMelhor == 0) return;

    juntarNaConfig(lista, melhor);
    Config depois = copiaDaConfig();
    anotarErro(fmt::format("configuração refeita: {} impressoras e {} câmeras (lista do portal de {}; cópia local {})",
                           depois.impressoras.size(), depois.cameras.size(), lista.em, deOnde));
    diz(fmt::format("Voltaram {} impressoras e {} câmeras que este computador tinha antes de a configuração se perder.",
                    depois.impressoras.size(), depois.cameras.size()));
    return;
  }
}

}  // namespace zarvelo
