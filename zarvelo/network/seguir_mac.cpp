#include "zarvelo/network/seguir_mac.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/network/varredura.h"
#include "zarvelo/printers/agora.h"

namespace zarvelo {

namespace {

constexpr size_t batidasDeUmaVez = 64;
constexpr auto pausaDoDespertar = 3s;
constexpr auto intervaloDoCiclo = 60s;
constexpr auto intervaloDoDespertar = 300s;
constexpr int falhasDePerdida = 3;

void baterNaPorta9(const std::string& ip) {
  // Only the kernel's address resolution matters: a socket that cannot be
  // opened or a send that fails is skipped.
  auto s = abrirUdp("", 0);
  if (!s) return;
  (void)s->mandar(std::string_view("\0", 1), ip, 9, Prazo::em(1s));
}

struct Fontes {
  Mutex m;
  FontesDoMAC f GUARDED_BY(m);
};
Fontes& fontes() {
  static Fontes f;
  return f;
}
FontesDoMAC fontesAgora() {
  auto& f = fontes();
  Trava g(f.m);
  FontesDoMAC r = f.f;
  if (!r.arp) r.arp = [] { return tabelaARP(); };
  if (!r.redes) r.redes = [] { return redesLocais(); };
  if (!r.eu) r.eu = [] { return ipDaRede(); };
  if (!r.bater) r.bater = baterNaPorta9;
  return r;
}

struct TrocaPeloMAC {
  bool camera = false;
  std::string chave, mac, ip, nome, de;
};

using IpsPorMAC = std::map<std::string, std::vector<std::string>>;

IpsPorMAC ipsPorMACDe(const VistaARP& arp) {
  IpsPorMAC r;
  for (const auto& [ip, mac] : arp) r[mac].push_back(ip);
  return r;
}

bool mostraEm(const VistaARP& arp, const std::string& ip, const std::string& mac) {
  auto it = arp.find(ip);
  return it != arp.end() && it->second == mac;
}

// The one other address of our networks where `mac` shows, if there is exactly one.
std::optional<std::string> novoEndereco(const IpsPorMAC& ips, const std::string& mac, const std::string& ip,
                                        const std::vector<std::string>& redes) {
  auto it = ips.find(mac);
  if (it == ips.end() || it->second.size() != 1) return std::nullopt;
  const std::string& la = it->second.front();
  if (la == ip || !naRede(la, redes)) return std::nullopt;
  return la;
}

bool respondeAImpressora(const agoraDaImpressora& a) {
  return a.falhas == 0 && !a.leitura.sinal.empty() && a.leitura.sinal != "desligada";
}

}  // namespace

void usarFontesDoMACParaTeste(FontesDoMAC f) {
  auto& x = fontes();
  Trava g(x.m);
  x.f = std::move(f);
}

VistaARP lerVistaARP() { return fontesAgora().arp(); }
std::vector<std::string> redesDoMAC() { return fontesAgora().redes(); }

std::string normalizarMAC(std::string_view texto) {
  std::string digitos;
  for (char c : maiusculas(texto)) {
    if (c == ' ' || c == '-' || c == '.' || c == ':') continue;
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return {};
    digitos += c;
  }
  if (digitos.size() != 12) return {};
  std::string r;
  for (size_t i = 0; i < 12; i += 2) {
    if (i) r += ':';
    r += digitos.substr(i, 2);
  }
  return r;
}

bool macDeGrupo(std::string_view mac) {
  if (mac.size() < 2) return false;
  const char c = mac[1];
  const int v = c >= '0' && c <= '9'
                    ? c - '0'
                    : (c >= 'A' && c <= 'F' ? c - 'A' + 10 : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : 0));
  return v & 1;
}

bool naRede(const std::string& ip, const std::vector<std::string>& redes) {
  const std::string r = redeDoIP(ip);
  return !r.empty() && std::find(redes.begin(), redes.end(), r) != redes.end();
}

std::vector<std::string> alvosDoDespertar(const std::vector<std::string>& redes, const std::string& eu) {
  std::vector<std::string> r;
  for (const auto& rede : redes) {
    if (!terminaCom(rede, ".0") || redeDoIP(rede) != rede) continue;
    const std::string prefixo = rede.substr(0, rede.size() - 1);
    for (int h = 1; h <= 254; ++h) {
      std::string ip = prefixo + std::to_string(h);
      if (ip != eu) r.push_back(std::move(ip));
    }
  }
  return r;
}

void acordarARP() {
  const FontesDoMAC f = fontesAgora();
  const auto alvos = alvosDoDespertar(f.redes(), f.eu());
  {
    Tarefas batidas("despertar do ARP", batidasDeUmaVez, batidasDeUmaVez);
    for (const auto& ip : alvos) {
      // The queue holds as many as run: a full pool makes the start wait.
      while (!batidas.lancar([&f, ip] { f.bater(ip); })) std::this_thread::sleep_for(1ms);
    }
    batidas.esperarVazio();
  }
  dormir(pausaDoDespertar);
}

bool algumPerdido(const VistaARP& arp, const Config& config) {
  const auto falhas = agoraDasImpressoras().olharComTrava([](const AgoraDasImpressoras::Mapa& m) {
    std::map<std::string, int> r;
    for (const auto& [k, a] : m) r[k] = a.falhas;
    return r;
  });
  for (const auto& p : config.impressoras) {
    if (p.mac.empty() || mostraEm(arp, p.ip, p.mac)) continue;
    auto it = falhas.find(p.chave);
    if (it != falhas.end() && it->second >= falhasDePerdida) return true;
  }
  for (const auto& c : config.cameras) {
    if (c.mac.empty() || mostraEm(arp, c.ip, c.mac)) continue;
    auto noAr = noArDasCameras().ler(c.chave);
    if (noAr && !*noAr) return true;
  }
  return false;
}

void acertarPeloMAC(const VistaARP& arp) {
  const IpsPorMAC ips = ipsPorMACDe(arp);
  const std::vector<std::string> redes = redesDoMAC();
  Config cfg = copiaDaConfig();

  std::map<std::string, bool> respondeImpressora, respondeCamera;
  agoraDasImpressoras().olharComTrava([&](const AgoraDasImpressoras::Mapa& m) {
    for (const auto& p : cfg.impressoras) {
      auto it = m.find(p.chave);
      respondeImpressora[p.chave] = it != m.end() && respondeAImpressora(it->second);
    }
    return 0;
  });
  for (const auto& c : cfg.cameras) respondeCamera[c.chave] = noArDasCameras().ler(c.chave).value_or(false);

  // A camera holding a printer's MAC was learned by mistake: the printer keeps it.
  std::set<std::string> macsDeImpressoras, camerasErradas;
  for (const auto& p : cfg.impressoras)
    if (!p.mac.empty()) macsDeImpressoras.insert(p.mac);
  for (const auto& c : cfg.cameras)
    if (!c.mac.empty() && macsDeImpressoras.count(c.mac)) camerasErradas.insert(c.chave);
  if (!camerasErradas.empty()) {
    (void)mudarConfig([&](Config& c) {
      for (auto& cam : c.cameras)
        if (camerasErradas.count(cam.chave)) cam.mac.clear();
    });
    anotarErro(fmt::format("{} câmera(s) estavam com o MAC de uma impressora: MAC tirado", camerasErradas.size()));
    cfg = copiaDaConfig();
  }

  std::map<std::string, std::string> donoDoMAC;
  for (const auto& p : cfg.impressoras)
    if (!p.mac.empty()) donoDoMAC[p.mac] = p.chave;
  for (const auto& c : cfg.cameras)
    if (!c.mac.empty()) donoDoMAC[c.mac] = c.chave;

  // The portal's cloud printers follow silently, one write each.
  for (const auto& [chave, r] : cfg.rede_da_nuvem) {
    if (r.mac.empty() || mostraEm(arp, r.ip, r.mac)) continue;
    auto la = novoEndereco(ips, r.mac, r.ip, redes);
    if (!la) continue;
    (void)mudarConfig([&, chave = chave](Config& c) {
      auto it = c.rede_da_nuvem.find(chave);
      if (it != c.rede_da_nuvem.end()) it->second.ip = *la;
    });
  }

  std::vector<TrocaPeloMAC> trocas;
  auto olhar = [&](bool camera, const std::string& chave, const std::string& nome, const std::string& ip,
                   const std::string& mac, bool responde) {
    if (!mac.empty()) {
      if (mostraEm(arp, ip, mac)) return;
      if (auto la = novoEndereco(ips, mac, ip, redes)) trocas.push_back({camera, chave, mac, *la, nome, ip});
      return;
    }
    auto aqui = arp.find(ip);
    if (aqui == arp.end() || !responde) return;
    const std::string& m = aqui->second;
    if (macDeGrupo(m)) return;
    auto dono = donoDoMAC.find(m);
    if (dono != donoDoMAC.end() && dono->second != chave) return;
    const auto& onde = ips.at(m);
    if (std::any_of(onde.begin(), onde.end(), [&](const std::string& x) { return x != ip; })) return;
    donoDoMAC[m] = chave;
    trocas.push_back({camera, chave, m, "", nome, ip});
  };
  for (const auto& p : cfg.impressoras) olhar(false, p.chave, p.nome, p.ip, p.mac, respondeImpressora[p.chave]);
  for (const auto& c : cfg.cameras) olhar(true, c.chave, c.nome, c.ip, c.mac, respondeCamera[c.chave]);
  if (trocas.empty()) return;

  (void)mudarConfig([&](Config& c) {
    for (const auto& t : trocas) {
      auto aplicar = [&](auto& lista) {
        for (auto& e : lista) {
          if (e.chave != t.chave) continue;
          e.mac = t.mac;
          if (!t.ip.empty()) e.ip = t.ip;
        }
      };
      if (t.camera)
        aplicar(c.cameras);
      else
        aplicar(c.impressoras);
    }
  });
  for (const auto& t : trocas) {
    if (t.ip.empty()) continue;
    const std::string texto = fmt::format("{} {} mudou de IP ({} → {}): achada pelo MAC {}.",
                                          t.camera ? "A câmera" : "A impressora", t.nome, t.de, t.ip, t.mac);
    diz(texto);
    anotarErro(texto);
  }
}

void consertarBambuSobrescrita() {
  const Config cfg = copiaDaConfig();
  std::map<std::string, BambuDaConta> daConta;
  for (const auto& b : cfg.bambu_nuvem)
    if (!b.serie.empty()) daConta.emplace(b.serie, b);
  auto precisa = [&](const ImpressoraCfg& p) {
    return !p.serie.empty() && daConta.count(p.serie) && p.marca != "bambu";
  };
  if (std::none_of(cfg.impressoras.begin(), cfg.impressoras.end(), precisa)) return;

  std::vector<std::string> textos;
  (void)mudarConfig([&](Config& c) {
    std::vector<ImpressoraCfg> copias;
    for (auto& p : c.impressoras) {
      if (!precisa(p)) continue;
      const BambuDaConta& b = daConta.at(p.serie);
      ImpressoraCfg outra = p;
      outra.chave = novaChave();
      outra.serie.clear();
      outra.mac.clear();
      textos.push_back(fmt::format(
          "O cadastro da Bambu {} tinha virado {} ({}): voltou a ser da Bambu, e a {} ganhou cadastro próprio.", b.nome,
          p.nome, p.ip, p.nome));
      ImpressoraCfg bambu;
      bambu.chave = p.chave;
      bambu.marca = "bambu";
      bambu.nome = b.nome;
      bambu.serie = b.serie;
      bambu.senha = b.codigo;
      p = std::move(bambu);
      copias.push_back(std::move(outra));
    }
    for (auto& o : copias) c.impressoras.push_back(std::move(o));
  });
  for (const auto& t : textos) {
    diz(t);
    anotarErro(t);
  }
}

void cicloDoMAC(std::optional<Monotono::time_point>& ultimoDespertar) {
  consertarBambuSobrescrita();
  const Config cfg = copiaDaConfig();
  if (cfg.impressoras.empty() && cfg.cameras.empty()) return;
  VistaARP arp = lerVistaARP();
  if (algumPerdido(arp, cfg) && (!ultimoDespertar || monotono() - *ultimoDespertar > intervaloDoDespertar)) {
    const auto agoraMesmo = monotono();
    acordarARP();
    arp = lerVistaARP();
    ultimoDespertar = agoraMesmo;
  }
  acertarPeloMAC(arp);
}

void seguirPeloMAC(std::stop_token st) {
  std::optional<Monotono::time_point> ultimoDespertar;
  while (dormir(intervaloDoCiclo, st)) cicloDoMAC(ultimoDespertar);
}

}  // namespace zarvelo
