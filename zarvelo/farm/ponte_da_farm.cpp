/*
 * Runs the farm server's exchange with the portal as a chain: the loop calls a cycle, which builds
 * one list of printers, posts it with the pending hours, parses the answer and only then applies
 * it to the configuration, the cloud list and the store. The list merges configuration, live
 * readings and cloud printers, and is built afresh on every call. The parsers touch no state, so
 * an unreadable body is dropped before anything changes. The start of the current failing period
 * is the one value shared by concurrent syncs, and it has its own lock.
 */
#include "zarvelo/farm/ponte_da_farm.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <mutex>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/nuvem_do_portal.h"
#include "zarvelo/versao.h"

namespace zarvelo {

namespace {

Mutex mSaude;
// Empty while the last recorded sync reached the portal. It is kept on the monotonic clock, so a
// change of the computer's date cannot stretch or shorten the failing period.
std::optional<Monotono::time_point> falhaDoPortalDesde GUARDED_BY(mSaude);

// Same number of entries, and every entry of ours with the same value in the
// answer's (a key missing there reads as empty).
bool mesmoMapa(const std::map<std::string, std::string>& nosso, const std::map<std::string, std::string>& veio) {
  if (nosso.size() != veio.size()) return false;
  for (const auto& [k, v] : nosso) {
    auto it = veio.find(k);
    if ((it == veio.end() ? std::string() : it->second) != v) return false;
  }
  return true;
}

std::string dataDoDesligamento(Parede::time_point t) {
  // Minutes are the finest unit kept: 17:07:09 UTC in a UTC-3 zone gives "14:07".
  HoraNoFuso h = noFuso(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", h.dia, h.mes, h.ano, h.hora, h.minuto);
}

void aplicarResposta(RespostaDaFarm r, bool religar, bancoLocal& b, const std::vector<HoraParaEnviar>& horas) {
  // An absent map leaves the stored one alone, while an empty object clears it. Comparing first
  // avoids writing the configuration again when the portal repeats the same answer every minute.
  if (auto& loc = r.localizacoes; loc && !mesmoMapa(copiaDaConfig().localizacoes, *loc))
    (void)mudarConfig([&](Config& c) { c.localizacoes = *loc; });
  if (auto& nomes = r.nomes; nomes && !mesmoMapa(copiaDaConfig().nomes, *nomes))
    (void)mudarConfig([&](Config& c) { c.nomes = *nomes; });
  if (r.frentes) guardarFrentes(*r.frentes);

  // Runs even when the answer had no `nuvem`: the list is then empty and the previous cloud
  // printers go away.
  guardarNuvemDoPortal(std::move(r.nuvem));

  if (r.desligar) {
    std::string quando = dataDoDesligamento(agora());
    (void)mudarConfig([&](Config& c) {
      c.papel = "estacao";
      c.farm_religar = false;
      c.farm_desligada_em = quando;
    });
    diz("O portal desligou este computador da farm: ele voltou a ser estação.");
    return;  // the hour rows stay unsent
  }
  // Clears the flag only if this request carried it; one set while a request without it was under
  // way stays for the next sync.
  if (religar) (void)mudarConfig([](Config& c) { c.farm_religar = false; });
  if (r.ok && !horas.empty()) b.horasEnviadas(horas);
}

// Entries with a location first, by location; then by lower-cased name.
bool antes(const ImpressoraNaTela& a, const ImpressoraNaTela& b) {
  // Locations compare as text, so "A10" comes before "A3".
  if (a.localizacao.empty() != b.localizacao.empty()) return !a.localizacao.empty();
  if (a.localizacao != b.localizacao) return a.localizacao < b.localizacao;
  return minusculas(a.nome) < minusculas(b.nome);
}

}  // namespace

std::string localizacaoDaImpressora(const Config& c, const ImpressoraCfg& impressora) {
  if (auto it = c.localizacoes.find(impressora.chave); it != c.localizacoes.end() && !it->second.empty())
    return it->second;
  // The code needs letters alone before it and a separator on both sides: "Ender.b12.x" gives
  // "B12", but "X1C-A3-01" fails on the digit in its first part and "Bambu-A3" on the missing last
  // separator.
  static const RE2 padrao(R"(^[A-Za-z]+[-.]([A-Za-z]\d+)[-.])");
  std::string codigo;
  if (RE2::PartialMatch(impressora.nome, padrao, &codigo)) return maiusculas(codigo);
  return {};
}

std::vector<ImpressoraNaTela> impressorasNaTela(bancoLocal& b) {
  Config c = copiaDaConfig();
  auto hoje = b.tempoDeHoje();
  std::vector<DaNuvem> nuvem = nuvemDoPortal();
  std::vector<ImpressoraNaTela> lista;
  lista.reserve(c.impressoras.size() + nuvem.size());
  // What the configuration gives is filled outside the live state's lock: the
  // polling cycle waits on that lock to store each reading.
  for (ImpressoraCfg& i : c.impressoras) {
    ImpressoraNaTela& e = lista.emplace_back();
    e.tem_senha = !i.senha.empty();
    if (const Marca* m = acharMarca(i.marca)) e.marca_nome = m->nome;
    if (auto h = hoje.find(i.chave); h != hoje.end()) e.hoje = h->second;
    e.localizacao = localizacaoDaImpressora(c, i);
    if (auto n = c.nomes.find(i.chave); n != c.nomes.end()) e.nome_no_portal = n->second;
    // Moves the whole configured printer into the entry, so whatever reads `i` has to come before
    // this. The password arrives with it and is cleared right after, leaving `tem_senha` as its
    // only trace.
    static_cast<ImpressoraCfg&>(e) = std::move(i);
    e.senha.clear();
  }
  agoraDasImpressoras().olharComTrava([&](const AgoraDasImpressoras::Mapa& agoraMapa) {
    const auto t = monotono();
    for (ImpressoraNaTela& e : lista) {
      auto a = agoraMapa.find(e.chave);
      // A printer with no live entry keeps `lida` false and an empty reading.
      if (a == agoraMapa.end()) continue;
      e.leitura = a->second.leitura;
      e.lida = true;
      // A default `desde` means no known start, and a start not yet past would give no positive
      // duration; both leave `desde_s` at 0.
      if (a->second.desde != Monotono::time_point{} && t > a->second.desde)
        e.desde_s = std::chrono::duration_cast<std::chrono::seconds>(t - a->second.desde).count();
    }
    return 0;
  });
  for (DaNuvem& n : nuvem) {
    ImpressoraNaTela& e = lista.emplace_back();
    // The prefix keeps cloud keys apart from configured ones, and `rede_da_nuvem` is looked up
    // with it: "x1" becomes "nuvem-x1".
    e.chave = "nuvem-" + n.chave;
    e.nome = n.codigo.empty() ? n.nome : n.codigo;
    if (auto r = c.rede_da_nuvem.find(e.chave); r != c.rede_da_nuvem.end()) {
      e.ip = r->second.ip;
      e.mac = r->second.mac;
    }
    e.marca_nome = n.marca + " (nuvem)";
    e.leitura = std::move(n.leitura);
    e.localizacao = std::move(n.localizacao);
    e.nome_no_portal = std::move(n.nome);
    e.lida = true;
    e.nuvem = true;
  }
  std::sort(lista.begin(), lista.end(), antes);
  return lista;
}

void enviarFarm(bancoLocal& b) {
  Json impressoras = Json::array();
  for (const ImpressoraNaTela& i : impressorasNaTela(b)) {
    // Cloud printers came from the portal, so they are not sent back to it.
    if (i.nuvem) continue;
    impressoras.push_back(Json{{"chave", i.chave},
                               {"marca", i.marca},
                               {"nome", i.nome},
                               {"ip", i.ip},
                               {"serie", i.serie},
                               {"lida", i.lida},
                               {"desde_s", i.desde_s},
                               {"leitura", Json(paraJson(i.leitura))}});
  }
  // At most 500 rows go per sync. This same vector is what gets marked as sent, so rows added
  // during the request wait for a later one.
  const std::vector<HoraParaEnviar> horas = b.horasParaEnviar(500);
  const bool religar = copiaDaConfig().farm_religar;
  Json cameras = camerasParaOPortal();
  if (!cameras.is_array()) cameras = Json::array();

  Json corpo = Json::object();
  corpo["impressoras"] = impressoras.empty() ? Json(nullptr) : impressoras;
  corpo["horas"] = horas.empty() ? Json(nullptr) : Json(paraJson(horas));
  corpo["cameras"] = std::move(cameras);
  corpo["servidor"] = Json{{"ip", ipDaRede()}, {"versao", ZARVELO_VERSAO}, {"religar", religar}};

  std::string texto;
  const std::string json = escreverJson(corpo);
  auto st = chamarPortal(clienteDoPortal(), "POST", "/farm-api/impressoras", &json, &texto);
  if (!st || *st >= 500) return anotarPortal(false);
  // A status such as 404 still proves the portal was reached: it ends the failing period, but its
  // body is ignored.
  if (*st != 200) return anotarPortal(true);
  // A 200 that is not the promised JSON (a captive page, a proxy) changes
  // nothing and counts as the portal failing.
  auto r = lerRespostaDaFarm(texto);
  if (!r) return anotarPortal(false);
  anotarPortal(true);
  aplicarResposta(std::move(*r), religar, b, horas);
}

Feito buscarAcessos(bancoLocal& b) {
  std::string texto;
  auto st = chamarPortal(clienteDoPortal(), "GET", "/farm-api/acessos", nullptr, &texto);
  if (!st) return falha(st.error());
  if (*st != 200) return falha(Erro(fmt::format("o portal respondeu {}", *st)));
  auto acessos = lerAcessos(texto);
  // Each failure returns before the store is touched, so the accounts already there keep working.
  if (!acessos) return falha(std::move(acessos.error()));
  return b.guardarAcessos(*acessos);
}

std::optional<RespostaDaFarm> lerRespostaDaFarm(std::string_view texto) {
  // A field of the wrong type reads as absent (the maps, the list) or false.
  RespostaDaFarm r;
  if (!lerObjetoDeTexto(texto, r)) return std::nullopt;
  return r;
}

// A record without its list is the portal saying there is no account left
// (a revoked login must stop working); anything that is not the record at
// all, or a list of another type, changes nothing.
Resultado<std::vector<AcessoLocal>> lerAcessos(std::string_view texto) {
  auto r = analisarJson(texto);
  // `{}` and `{"acessos":null}` end as an empty list, while `[]` and `{"acessos":"x"}` are errors.
  const Json* lista = r && r->is_object() ? json_detalhe::acharChave(*r, "acessos") : nullptr;
  if (!r || !r->is_object() || (lista && !(lista->is_array() || lista->is_null())))
    return falha(Erro(TipoDeErro::formato, "o portal mandou uma lista de acessos que não deu para ler"));
  std::vector<AcessoLocal> acessos;
  if (lista) (void)lerDeJson(*lista, acessos);
  return acessos;
}

void anotarPortal(bool ok) {
  Trava g(mSaude);
  if (ok)
    falhaDoPortalDesde.reset();
  else if (!falhaDoPortalDesde)
    falhaDoPortalDesde = monotono();
}

bool semInternet() {
  Trava g(mSaude);
  return falhaDoPortalDesde && monotono() - *falhaDoPortalDesde > std::chrono::seconds(120);
}

void reiniciarSaudeDoPortal() {
  Trava g(mSaude);
  falhaDoPortalDesde.reset();
}

PonteDaFarm::PonteDaFarm(bancoLocal& b) : banco_(b), inicio_(agora()) {}

void PonteDaFarm::rodar(std::stop_token st) {
  do {
    // The cycle does not receive the stop token, so a stop takes effect between cycles.
    ciclo();
  } while (dormir(std::chrono::seconds(60), st));
}

void PonteDaFarm::ciclo() {
  Config c = copiaDaConfig();
  if (c.papel != "servidor" || c.chave.empty()) return;
  enviarFarm(banco_);

  const auto t = monotono();
  auto maisDe = [&](const std::optional<Monotono::time_point>& quando, std::chrono::seconds s) {
    return !quando || t - *quando > s;
  };
  // Never fetched counts as due. After a success the wait is more than 120 s, or more than 60 s
  // while the table is empty, so a first account shows up sooner.
  if (maisDe(ultimosAcessos_, std::chrono::seconds(120)) ||
      (banco_.quantosAcessos() == 0 && maisDe(ultimosAcessos_, std::chrono::seconds(60)))) {
    // The time is recorded only on success, so a failed fetch is tried again in the next cycle.
    if (buscarAcessos(banco_)) ultimosAcessos_ = monotono();
  }
  mapaDaRedeDoDia(inicio_);
  // `ultimaLimpeza_` lives in memory only, so the first full cycle after a start also prunes.
  if (maisDe(ultimaLimpeza_, std::chrono::seconds(86400))) {
    banco_.limpar();
    ultimaLimpeza_ = t;
  }
}

void ponteDaFarm(std::stop_token st) { PonteDaFarm(banco()).rodar(st); }

}  // namespace zarvelo
