#include "zarvelo/printers/bambu_conta.h"

#include <algorithm>
#include <set>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/printers/bambu.h"

namespace zarvelo {

namespace {

constexpr auto intervalo = std::chrono::seconds(15);
constexpr auto validadeDaLista = std::chrono::seconds(600);

bool ehBambuDe(const ImpressoraCfg& p, const std::string& serie) { return p.marca == "bambu" && p.serie == serie; }

// The account's records that a pass looks at: a record without a serial would
// match every Bambu printer registered without one, and a repeated serial
// would make two records fight over one printer's code; the first one counts.
template <class F>
void paraCadaRegistro(const std::vector<BambuDaConta>& nuvem, F f) {
  std::set<std::string> vistas;
  for (const auto& b : nuvem)
    if (!b.serie.empty() && vistas.insert(b.serie).second && f(b)) return;
}

std::string anunciado(const std::map<std::string, std::string>& ips, const std::string& serie) {
  auto it = ips.find(serie);
  return it == ips.end() ? std::string() : it->second;
}

bool fora(const Config& c, const std::string& serie) {
  return std::find(c.bambu_fora.begin(), c.bambu_fora.end(), serie) != c.bambu_fora.end();
}

}  // namespace

std::vector<BambuDaConta> bambusDaConta(const std::vector<NaNuvem>& lista) {
  std::vector<BambuDaConta> r;
  for (const auto& n : lista)
    if (!n.codigo.empty()) r.push_back({n.serie, n.nome, n.codigo});
  return r;
}

bool bambusPrecisamMudar(const std::map<std::string, std::string>& ips, const Config& c) {
  bool muda = false;
  paraCadaRegistro(c.bambu_nuvem, [&](const BambuDaConta& b) {
    const std::string ip = anunciado(ips, b.serie);
    bool registrada = false;
    for (const auto& p : c.impressoras) {
      if (!ehBambuDe(p, b.serie)) continue;
      registrada = true;
      if ((!ip.empty() && p.ip != ip) || p.senha != b.codigo) return muda = true;
    }
    return muda = !registrada && !ip.empty() && !fora(c, b.serie);
  });
  return muda;
}

std::vector<std::string> aplicarBambusConhecidas(Config& c, const std::map<std::string, std::string>& ips) {
  std::vector<std::string> novas;
  paraCadaRegistro(c.bambu_nuvem, [&](const BambuDaConta& b) {
    const std::string ip = anunciado(ips, b.serie);
    bool registrada = false;
    for (auto& p : c.impressoras) {
      if (!ehBambuDe(p, b.serie)) continue;
      registrada = true;
      if (!ip.empty()) p.ip = ip;
      p.senha = b.codigo;
    }
    if (!registrada && !ip.empty() && !fora(c, b.serie)) {
      ImpressoraCfg p;
      p.chave = novaChave();
      p.marca = "bambu";
      p.nome = b.nome;
      p.ip = ip;
      p.serie = b.serie;
      p.senha = b.codigo;
      novas.push_back(p.nome);
      c.impressoras.push_back(std::move(p));
    }
    return false;
  });
  return novas;
}

void cadastrarBambusConhecidas() {
  const auto ips = ipsDasBambus();
  if (!bambusPrecisamMudar(ips, copiaDaConfig())) return;
  std::vector<std::string> novas;
  // A failed write is logged by the store; the printers are in use either way.
  (void)mudarConfig([&](Config& c) { novas = aplicarBambusConhecidas(c, ips); });
  // After the configuration lock is gone: the log's lock comes last.
  for (const auto& nome : novas)
    diz("Bambu " + nome + " entrou sozinha na farm local (pela conta Bambu ligada no portal).");
}

void ContaBambuNaFarm::ciclo() {
  const Config c = copiaDaConfig();
  if (c.papel != "servidor") return;
  if (!c.chave.empty() && (!ultimaBusca_ || monotono() - *ultimaBusca_ > validadeDaLista)) {
    if (auto lista = impressorasNaNuvem()) {
      ultimaBusca_ = monotono();
      auto nuvem = bambusDaConta(*lista);
      // An empty list never clears the stored one: a portal hiccup must not unlink the farm.
      if (!nuvem.empty() && nuvem != c.bambu_nuvem) (void)mudarConfig([&](Config& v) { v.bambu_nuvem = nuvem; });
    }
  }
  cadastrarBambusConhecidas();
}

void bambusDaContaNaFarm(std::stop_token parar) {
  ContaBambuNaFarm conta;
  do conta.ciclo();
  while (dormir(intervalo, parar));
}

}  // namespace zarvelo
