#include "zarvelo/network/varredura.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/detalhes.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/network/identificar.h"
#include "zarvelo/network/sondas.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

// Connects of the sweep in flight at once, all on the scan's own thread.
constexpr size_t conexoesEmVoo = 512;
// Hosts read at once; each host's port probes run on the probe pool, so the
// threads of a whole scan stay well under 64 however many hosts answer.
constexpr size_t leitoresDeAparelhos = 12;
// What the naming stage and the upload keep of the scan's time: the reading of
// hosts ends this much before the scan's limit (a quarter of what is left, on
// a shorter limit), and the naming ends `margemDoEnvio` before it (a twentieth),
// so that the result and its upload to the portal come within the limit.
constexpr auto reservaDosNomes = 12s;
constexpr auto margemDoEnvio = 5s;

// `prazo` ended `antes` sooner (at most `fracao` of what is left of it).
Prazo maisCedo(const Prazo& prazo, std::chrono::nanoseconds antes, int fracao) {
  if (prazo.fim() == Prazo::Relogio::time_point::max()) return prazo;
  return Prazo(prazo.fim() - std::min(antes, prazo.restante() / fracao), prazo.parada());
}
constexpr auto limiteDoConnect = 1500ms;
constexpr int avisoACada = 50;
constexpr size_t maximoDeRedes = 4;

constexpr const char* etapaPortas = "Batendo nas portas da rede";
constexpr const char* etapaLendo = "Lendo cada aparelho que respondeu";
constexpr const char* etapaNomes = "Perguntando o nome e o fabricante de cada um";

struct EstadoDoAndamento {
  Mutex m;
  Andamento a GUARDED_BY(m);
  std::optional<Monotono::time_point> inicio GUARDED_BY(m);
};
EstadoDoAndamento& andamentoDaBusca() {
  static EstadoDoAndamento e;
  return e;
}

bool ipv4(std::string_view ip, uint32_t& valor) {
  in_addr a{};
  if (::inet_pton(AF_INET, std::string(ip).c_str(), &a) != 1) return false;
  valor = ntohl(a.s_addr);
  return true;
}

bool privado(uint32_t v) {
  return (v >> 24) == 10 || (v >> 20) == ((172u << 4) | 1u) || (v >> 16) == ((192u << 8) | 168u);
}

}  // namespace

const std::array<int, 28> portasDaBusca = {8883, 7125, 8899, 8898, 80,   4408,  5000, 9999, 8080, 2883,
                                           8000, 21,   22,   23,   443,  554,   990,  1883, 2020, 3000,
                                           4409, 6000, 8081, 8888, 9883, 18910, 9009, 37777};

void avancar(std::string_view etapa, int feitos, int total, int aparelhos, double de, double ate) {
  auto& e = andamentoDaBusca();
  Trava g(e.m);
  e.a.etapa = std::string(etapa);
  e.a.feitos = feitos;
  e.a.total = total;
  if (aparelhos >= 0) e.a.aparelhos = aparelhos;
  const double pct = total <= 0 ? de : de + (ate - de) * feitos / total;
  if (pct > e.a.pct) e.a.pct = pct;
}

Andamento verAndamento() {
  auto& e = andamentoDaBusca();
  Trava g(e.m);
  Andamento a = e.a;
  if (e.inicio) a.segundos = std::chrono::duration_cast<std::chrono::seconds>(monotono() - *e.inicio).count();
  return a;
}

bool comecarAndamento() {
  auto& e = andamentoDaBusca();
  Trava g(e.m);
  if (e.a.rodando) return false;
  e.a = Andamento{};
  e.a.rodando = true;
  e.a.etapa = "Começando";
  e.inicio = monotono();
  return true;
}

void fecharAndamento(Json resultado) {
  auto& e = andamentoDaBusca();
  Trava g(e.m);
  e.a.rodando = false;
  e.a.etapa = "Pronto";
  e.a.pct = 100;
  e.a.resultado = std::move(resultado);
}

void reiniciarAndamento() {
  auto& e = andamentoDaBusca();
  Trava g(e.m);
  e.a = Andamento{};
  e.inicio.reset();
}

std::vector<std::string> redesDasInterfaces(const std::vector<InterfaceDeRede>& interfaces, const std::string& eu) {
  std::vector<std::string> redes;
  for (const auto& i : interfaces) {
    if (!i.ativa || i.loopback) continue;
    for (const auto& e : i.enderecos) {
      uint32_t v = 0;
      if (e.v6 || !ipv4(e.ip, v) || !privado(v)) continue;
      const std::string r = redeDoIP(e.ip);
      if (redes.size() < maximoDeRedes && std::find(redes.begin(), redes.end(), r) == redes.end()) redes.push_back(r);
    }
  }
  const std::string minha = redeDoIP(eu);
  auto it = std::find(redes.begin(), redes.end(), minha);
  if (!minha.empty() && it != redes.end()) std::iter_swap(redes.begin(), it);
  return redes;
}

std::vector<std::string> redesLocais() { return redesDasInterfaces(interfacesDaRede(), ipDaRede()); }

bool ipMenor(std::string_view a, std::string_view b) {
  uint32_t va = 0, vb = 0;
  const bool ha = ipv4(a, va), hb = ipv4(b, vb);
  if (ha && hb) return va < vb;
  if (ha != hb) return ha;
  return a < b;
}

AlvosDaBusca::AlvosDaBusca(std::vector<std::string> redes, std::string eu, std::vector<int> portas)
    : eu_(std::move(eu)), portas_(std::move(portas)) {
  for (const auto& r : redes) {
    auto ponto = r.rfind('.');
    if (ponto == std::string::npos) continue;
    prefixos_.push_back(r.substr(0, ponto + 1));
    int hosts = 254;
    if (comecaCom(eu_, prefixos_.back())) {
      const std::string resto = eu_.substr(prefixos_.back().size());
      for (int h = 1; h <= 254; ++h)
        if (resto == std::to_string(h)) --hosts;
    }
    total_ += hosts * static_cast<int>(portas_.size());
  }
}

std::optional<Alvo> AlvosDaBusca::proximo() {
  if (portas_.empty()) return std::nullopt;
  while (rede_ < prefixos_.size()) {
    if (host_ > 254) {
      ++rede_;
      host_ = 1;
      porta_ = 0;
      continue;
    }
    std::string ip = prefixos_[rede_] + std::to_string(host_);
    if (ip == eu_) {
      ++host_;
      continue;
    }
    Alvo a{std::move(ip), portas_[porta_]};
    if (++porta_ == portas_.size()) {
      porta_ = 0;
      ++host_;
    }
    return a;
  }
  return std::nullopt;
}

Varredura procurarNaRede(const Prazo& prazo, const std::vector<std::string>& redes, const std::string& eu) {
  Varredura v;
  v.redes = redes;

  Mutex m;  // the readers' lock: found list, hosts read
  std::map<std::string, std::set<int>> respondeu;
  int sondados = 0;

  AlvosDaBusca alvos(redes, eu, std::vector<int>(portasDaBusca.begin(), portasDaBusca.end()));
  const int total = alvos.total();
  avancar(etapaPortas, 0, total, -1, 0, 60);

  std::vector<Achada> daDescoberta;
  std::thread descoberta([&] { daDescoberta = procurarElegoo(redes, prazo); });

  // Every connect of the sweep from this one thread, many in flight at once.
  varrerConexoes(
      prazo, conexoesEmVoo, limiteDoConnect,
      [&]() -> std::optional<AlvoTcp> {
        auto a = alvos.proximo();
        if (!a) return std::nullopt;
        return AlvoTcp{std::move(a->ip), a->porta};
      },
      [&](const AlvoTcp& a, bool aberta) {
        const int feitos = ++sondados;
        if (aberta) respondeu[a.host].insert(a.porta);
        if (feitos % avisoACada == 0 || feitos == total)
          avancar(etapaPortas, feitos, total, static_cast<int>(respondeu.size()), 0, 60);
      });

  // Reading each host that answered, a bounded number at a time.
  std::vector<std::pair<std::string, std::set<int>>> hosts(respondeu.begin(), respondeu.end());
  const int nHosts = static_cast<int>(hosts.size());
  avancar(etapaLendo, 0, nHosts, nHosts, 60, 88);
  int lidos = 0;
  const Prazo nomes = maisCedo(prazo, margemDoEnvio, 20);
  const Prazo leitura = maisCedo(prazo, reservaDosNomes, 4);
  {
    std::atomic<size_t> proximo{0};
    std::vector<std::jthread> leitores;
    for (size_t i = 0; i < std::min(leitoresDeAparelhos, hosts.size()); ++i)
      leitores.emplace_back([&] {
        for (size_t k; (k = proximo++) < hosts.size();) {
          const auto& [ip, portas] = hosts[k];
          Achada a;
          if (auto r = reconhecer(leitura, ip, portas))
            a = std::move(*r);
          else
            a = desconhecida(leitura, ip, portas);
          a.portas.assign(portas.begin(), portas.end());
          a.detalhes = coletarDetalhes(leitura, ip, portas);
          int feitos = 0;
          {
            Trava g(m);
            v.achadas.push_back(std::move(a));
            feitos = ++lidos;
          }
          avancar(etapaLendo, feitos, nHosts, -1, 60, 88);
        }
      });
  }
  descoberta.join();

  for (auto& d : daDescoberta) {
    const bool visto = std::any_of(v.achadas.begin(), v.achadas.end(), [&](const Achada& a) { return a.ip == d.ip; });
    if (!visto) v.achadas.push_back(std::move(d));
  }

  avancar(etapaNomes, 0, 1, static_cast<int>(v.achadas.size()), 88, 97);
  identificar(nomes, v.achadas);
  std::stable_sort(v.achadas.begin(), v.achadas.end(), [](const Achada& a, const Achada& b) {
    if (a.marca_nome != b.marca_nome) return a.marca_nome < b.marca_nome;
    return ipMenor(a.ip, b.ip);
  });
  return v;
}

}  // namespace zarvelo
