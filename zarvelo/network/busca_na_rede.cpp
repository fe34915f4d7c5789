/*
 * Runs a network scan as one background task and turns its devices into the JSON the farm screen
 * reads. comecarBusca claims the progress record and hands buscaParaATela to a detached thread,
 * whose result closes that record. buscaParaATela sweeps or reuses the last sweep, then matches a
 * copy of it with the configuration and the cloud list, so the stored devices stay unmatched. Two
 * records hold the state, each under its own mutex: the last sweep, and the count of running
 * threads that esperarABusca waits on.
 */
#include "zarvelo/network/busca_na_rede.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/mapa_da_rede.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr auto limiteDaBusca = 180s;
constexpr auto reusoDaBusca = 120s;

struct UltimaBusca {
  Mutex m;  // held for a whole buscaParaATela
  std::vector<Achada> achadas GUARDED_BY(m);
  std::vector<std::string> redes GUARDED_BY(m);
  Parede::time_point quando GUARDED_BY(m){};
  // The age of a sweep is measured on this clock, so setting the computer's time neither expires a
  // sweep nor prolongs it.
  Monotono::time_point quandoMonotono GUARDED_BY(m){};
};
UltimaBusca& ultimaBusca() {
  static UltimaBusca u;
  return u;
}

struct Tarefa {
  Mutex m;
  std::condition_variable cv;
  int rodando GUARDED_BY(m) = 0;  // scan tasks and map uploads still running
  ProcuraDaRede procura GUARDED_BY(m);
};

Tarefa& tarefa() {
  static Tarefa t;
  return t;
}

// Short-lived work of the scan on a thread of its own; tests wait for it.
template <class F>
void soltar(F f) {
  {
    // Counted before the thread exists, so a wait begun right after soltar cannot see zero. The
    // map upload starts inside the scan's own f, so the count goes 1, 2, 1, 0 with no zero in
    // between.
    Trava g(tarefa().m);
    ++tarefa().rodando;
  }
  std::thread([f = std::move(f)]() mutable {
    f();
    Trava g(tarefa().m);
    if (--tarefa().rodando == 0) tarefa().cv.notify_all();
  }).detach();
}

Varredura procurar(const Prazo& prazo) {
  ProcuraDaRede f;
  {
    Trava g(tarefa().m);
    // Copied under the lock but called outside it: soltar needs this mutex while a sweep is under
    // way.
    f = tarefa().procura;
  }
  if (f) return f(prazo);
  return procurarNaRede(prazo, redesLocais(), ipDaRede());
}

std::string juntarNota(std::string comeco, const std::string& antes) { return std::string(aparar(comeco + antes)); }

template <class T>
Json listaOuNulo(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  return Json(paraJson(v));
}

}  // namespace

std::string horaRFC3339(Parede::time_point t) {
  std::tm l = horaLocal(t);
  long off = l.tm_gmtoff;
  const char sinal = off < 0 ? '-' : '+';
  // The sign goes out first, so the divisions work on a positive number: -12600 s gives 3 h and
  // 1800 s, written -03:30.
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", l.tm_year + 1900, l.tm_mon + 1, l.tm_mday,
                     l.tm_hour, l.tm_min, l.tm_sec, sinal, off / 3600, (off % 3600) / 60);
}

void casarAchadas(std::vector<Achada>& achadas, const Config& config, std::vector<NaNuvem>& nuvem) {
  std::map<std::string, size_t> porSerie;  // the later entry of a serial counts
  for (size_t i = 0; i < nuvem.size(); ++i) porSerie[nuvem[i].serie] = i;

  for (auto& a : achadas) {
    if (a.marca == "camera") {
      for (const auto& c : config.cameras) {
        // No break here: a match by MAC must replace an earlier match by address, which counts
        // only when one side has no MAC.
        if (!c.mac.empty() && c.mac == a.mac)
          a.cadastrada = c.chave;
        else if (a.cadastrada.empty() && c.ip == a.ip && (c.mac.empty() || a.mac.empty()))
          a.cadastrada = c.chave;
      }
      continue;
    }
    // A printer at the same address is only remembered, since a later one may match by MAC or
    // serial, which is stronger proof.
    const ImpressoraCfg* noEndereco = nullptr;
    for (const auto& p : config.impressoras) {
      if ((!p.mac.empty() && p.mac == a.mac) || (!p.serie.empty() && p.serie == a.serie)) {
        a.cadastrada = p.chave;
        if (p.ip != a.ip)
          a.nota = juntarNota(
              fmt::format("É a {}, que mudou de IP ({} → {}): o programa acerta sozinho. ", p.nome, p.ip, a.ip),
              a.nota);
        break;
      }
      if (p.ip == a.ip) noEndereco = &p;
    }
    if (a.cadastrada.empty() && noEndereco) {
      const auto& p = *noEndereco;
      if (p.marca == a.marca && (p.mac.empty() || a.mac.empty() || p.mac == a.mac))
        a.cadastrada = p.chave;
      else
        a.nota = juntarNota(fmt::format("O IP {} está no cadastro da {}, que é outro aparelho e deve ter mudado de "
                                        "IP. Cadastre esta como nova. ",
                                        a.ip, p.nome),
                            a.nota);
    }
    if (!a.serie.empty()) {
      auto it = porSerie.find(a.serie);
      if (it != porSerie.end()) {
        auto& n = nuvem[it->second];
        a.na_nuvem = true;
        a.nome_nuvem = n.nome;
        a.conta = n.conta;
        n.ip = a.ip;
      }
    }
  }
}

Json buscaParaATela(const Prazo& prazo, bool forcar) {
  auto& u = ultimaBusca();
  // A second caller waits here for the whole sweep and then, unless it forces a new one, reuses
  // that result.
  Trava g(u.m);
  const bool fresca = forcar || u.achadas.empty() || monotono() - u.quandoMonotono > reusoDaBusca;
  if (fresca) {
    Varredura v = procurar(prazo);
    // What devices said of themselves is cut short and clean before it is kept.
    for (Achada& a : v.achadas) limparAchada(a);
    u.achadas = std::move(v.achadas);
    u.redes = std::move(v.redes);
    u.quando = agora();
    u.quandoMonotono = monotono();
    guardarRedeVista(u.achadas, u.redes, u.quando);
    soltar([achadas = u.achadas, redes = u.redes] { enviarRedeAoPortal(achadas, redes); });
  }
  // Matching is done again on each call, so a printer configured after the sweep is recognised
  // even when the sweep is reused.
  std::vector<Achada> achadas = u.achadas;

  std::optional<Erro> erroDaNuvem;
  std::vector<NaNuvem> nuvem;
  if (!copiaDaConfig().chave.empty()) {
    avancar("Buscando as impressoras da nuvem no portal", 0, 1, -1, 97, 100);
    auto lista = impressorasNaNuvem();
    if (lista)
      nuvem = std::move(*lista);
    else
      erroDaNuvem = lista.error();
  }
  casarAchadas(achadas, copiaDaConfig(), nuvem);
  for (auto& n : nuvem) n.codigo.clear();

  std::string erro;
  if (erroDaNuvem)
    erro = "Não consegui buscar as impressoras da nuvem no portal: " + erroDaNuvem->texto;
  else if (copiaDaConfig().chave.empty())
    erro = "Este computador não está ligado ao portal: a lista da nuvem aparece depois de ligar.";

  Json r = Json::object();
  r["achadas"] = listaOuNulo(achadas);
  r["nuvem"] = listaOuNulo(nuvem);
  r["redes"] = u.redes.empty() ? Json(nullptr) : Json(u.redes);
  r["quando"] = horaRFC3339(u.quando);
  r["erro_nuvem"] = erro;
  return r;
}

void comecarBusca(bool forcar) {
  if (!comecarAndamento()) return;
  soltar([forcar] { fecharAndamento(buscaParaATela(Prazo::em(limiteDaBusca), forcar)); });
}

void usarProcuraDaRedeParaTeste(ProcuraDaRede f) {
  Trava g(tarefa().m);
  tarefa().procura = std::move(f);
}

void esperarABusca() {
  TravaMovel lk(tarefa().m);
  tarefa().cv.wait(lk, [&]() REQUIRES(tarefa().m) { return tarefa().rodando == 0; });
}

void reiniciarABusca() {
  // Waits first, because a scan still running would fill the record again after it was cleared.
  esperarABusca();
  {
    auto& u = ultimaBusca();
    Trava g(u.m);
    u.achadas.clear();
    u.redes.clear();
    u.quando = {};
    u.quandoMonotono = {};
  }
  reiniciarAndamento();
}

}  // namespace zarvelo
