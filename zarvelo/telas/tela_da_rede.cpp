#include "zarvelo/telas/tela_da_rede.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/respostas.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/farm/ponte_da_farm.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/telas/api_da_farm.h"
#include "zarvelo/telas/paginas_da_farm.h"
#include "zarvelo/telas/tela.h"
#include "zarvelo/versao.h"

namespace zarvelo {

namespace {

constexpr size_t maxFormularioDeEntrar = 8 << 10;

Mutex mApi;
ApiDaFarm apiAtual GUARDED_BY(mApi);

ApiDaFarm api() {
  Trava g(mApi);
  return apiAtual ? apiAtual : ApiDaFarm(apiDaFarm);
}

// -1 without the variable, else the port it names (0: any).
int portaDoAmbiente() {
  const char* v = std::getenv("ZARVELO_REDE_PORTA");
  if (!v || !*v) return -1;
  int p = 0;
  auto [fim, ec] = std::from_chars(v, v + std::strlen(v), p);
  if (ec != std::errc() || *fim != '\0' || p < 0 || p > 65535) return -1;
  return p;
}

// --- the Host guard ----------------------------------------------------------------
//
// A page elsewhere can point a name of its own at this computer (DNS
// rebinding) and then read the screen as its own origin: only this
// computer's addresses and names, on the screen's port, are served.

// This computer's names (lower case): its host name, that name under ".local"
// and under the resolver's search domains, and "localhost".
std::vector<std::string> nomesDaMaquina() {
  std::vector<std::string> r{"localhost"};
  char nome[256] = {};
  if (::gethostname(nome, sizeof nome - 1) != 0 || !*nome) return r;
  const std::string eu = minusculas(nome);
  r.push_back(eu);
  if (eu.find('.') != std::string::npos) return r;
  r.push_back(eu + ".local");
  std::ifstream conf("/etc/resolv.conf");
  for (std::string l; std::getline(conf, l);) {
    auto c = dividir(l, ' ');
    std::erase_if(c, [](const std::string& x) { return aparar(x).empty(); });
    if (c.empty() || (c[0] != "search" && c[0] != "domain")) continue;
    for (size_t i = 1; i < c.size(); ++i) r.push_back(eu + "." + minusculas(aparar(c[i])));
  }
  return r;
}

struct Proprios {
  std::vector<std::string> nomes;
  std::vector<std::array<unsigned char, 16>> v6;
  std::vector<std::array<unsigned char, 4>> v4;
};

Mutex mProprios;
std::shared_ptr<const Proprios> proprios GUARDED_BY(mProprios);
std::optional<Monotono::time_point> propriosDe GUARDED_BY(mProprios);

// Addresses come and go (a DHCP lease, a cable): read again every few seconds.
std::shared_ptr<const Proprios> deste() {
  Trava g(mProprios);
  const auto t = monotono();
  if (proprios && propriosDe && t - *propriosDe < std::chrono::seconds(5) && t >= *propriosDe) return proprios;
  auto p = std::make_shared<Proprios>();
  p->nomes = nomesDaMaquina();
  for (const auto& i : interfacesDaRede())
    for (const auto& e : i.enderecos) {
      const std::string ip = e.ip.substr(0, e.ip.find('%'));
      if (e.v6) {
        std::array<unsigned char, 16> b{};
        if (::inet_pton(AF_INET6, ip.c_str(), b.data()) == 1) p->v6.push_back(b);
      } else {
        std::array<unsigned char, 4> b{};
        if (::inet_pton(AF_INET, ip.c_str(), b.data()) == 1) p->v4.push_back(b);
      }
    }
  proprios = std::move(p);
  propriosDe = t;
  return proprios;
}

}  // namespace

bool hostDestaMaquina(std::string_view host, int porta) {
  std::string h = minusculas(aparar(host));
  size_t doisPontos = h.rfind(':');
  if (doisPontos == std::string::npos || (h.find(']') != std::string::npos && doisPontos < h.find(']'))) return false;
  if (h.substr(doisPontos + 1) != std::to_string(porta)) return false;
  h.resize(doisPontos);
  auto p = deste();
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    std::array<unsigned char, 16> b{};
    const std::string ip = h.substr(1, h.size() - 2);
    return ::inet_pton(AF_INET6, ip.c_str(), b.data()) == 1 && std::find(p->v6.begin(), p->v6.end(), b) != p->v6.end();
  }
  std::array<unsigned char, 4> b{};
  if (::inet_pton(AF_INET, h.c_str(), b.data()) == 1) return std::find(p->v4.begin(), p->v4.end(), b) != p->v4.end();
  if (!h.empty() && h.back() == '.') h.pop_back();
  return std::find(p->nomes.begin(), p->nomes.end(), h) != p->nomes.end();
}

namespace {

RespostaCurta foraDoHost() {
  RespostaCurta r{421, "text/plain; charset=utf-8", "não\n", {}};
  cabecalhosDaTela(r);
  return r;
}

OpcoesDoServidor opcoesDaRede(SessoesDaRede& sessoes, const std::atomic<int>& porta) {
  OpcoesDoServidor o;
  o.nome = "tela da rede";
  // Phones and computers of a workshop keep a few pages each; their live
  // views hold no worker (the views' writer takes each one once it is checked).
  o.maxFios = 96;
  // Above the farm API's own 64 KiB, so that the API refuses a large body in its own words.
  o.maxCorpo = 128 << 10;
  o.rapidas["/vivo"] = [&porta](const CabecaDoPedido& c) {
    if (!hostDestaMaquina(c.valor("Host"), porta)) return foraDoHost();
    RespostaCurta r{200, "text/plain; charset=utf-8", "zarvelo " ZARVELO_VERSAO, {}};
    cabecalhosDaTela(r);
    return r;
  };
  // Every login costs a key derivation: a flood of them queues on two workers
  // of their own, and the farm API and the pages keep theirs.
  o.aParte = {"/entrar"};
  o.maxFiosAParte = 2;
  o.maxFilaAParte = 256;
  // An address that has been trying waits behind one that has not: a flood
  // from many addresses never queues in front of a person's first try.
  o.ordemAParte = [&sessoes](const CabecaDoPedido& c) { return static_cast<int>(sessoes.tentativasRecentes(c.ip)); };
  // The login form is small; a large body there is refused before it is read.
  // The farm API answers an oversized body the way it answers a malformed one,
  // once it is known to come with a session: without one it is a login to redo.
  o.guarda = [&sessoes, &porta](const CabecaDoPedido& c) -> std::optional<RespostaCurta> {
    if (!hostDestaMaquina(c.valor("Host"), porta)) return foraDoHost();
    const bool entrar = c.caminho == "/entrar";
    if (!entrar && !comecaCom(c.caminho, "/api/farm/")) return std::nullopt;
    std::string n = c.valor("Content-Length");
    size_t tamanho = 0;
    auto [fim, ec] = std::from_chars(n.data(), n.data() + n.size(), tamanho);
    const size_t limite = entrar ? maxFormularioDeEntrar : size_t{64 << 10};
    if (n.empty() || (ec == std::errc() && fim == n.data() + n.size() && tamanho <= limite)) return std::nullopt;
    RespostaCurta r{400, "text/plain; charset=utf-8", "pedido inválido\n", {}};
    if (entrar)
      r = RespostaCurta{413, "text/plain; charset=utf-8", "o corpo do pedido é grande demais\n", {}};
    else if (!sessoes.sessaoDosCabecalhos(c.cabecalhos, TelaDaSessao::rede))
      r = RespostaCurta{401, "text/plain; charset=utf-8", "entre de novo\n", {}};
    cabecalhosDaTela(r);
    return r;
  };
  return o;
}

}  // namespace

int portaDaRede() {
  int e = portaDoAmbiente();
  return e < 0 ? portaFixaDaRede : e;
}

std::string arquivoDaPortaDaRede() { return pastaDados() + "/rede.porta"; }

void usarApiDaFarmParaTeste(ApiDaFarm a) {
  Trava g(mApi);
  apiAtual = std::move(a);
}

void servicosDaFarmNaTela(ServicosDaTela& s) {
  s.quantosAcessos = [] { return static_cast<int>(banco().quantosAcessos()); };
  s.sessaoDoPedido = [](const httplib::Request& req) -> std::optional<Json> {
    if (auto a = sessoesDaRede().sessaoDoPedido(req, TelaDaSessao::local)) return contaParaATela(*a);
    return std::nullopt;
  };
  s.entrarNaTela = [](const httplib::Request& req, httplib::Response& res, const std::string& base,
                      const std::string& alvo,
                      const std::string& lugar) { sessoesDaRede().entrarNaTela(req, res, base, alvo, lugar); };
  s.sairDaTela = [](const httplib::Request& req, httplib::Response& res, const std::string& alvo) {
    sessoesDaRede().sairDaTela(req, res, alvo, "/" + copiaDaConfig().segredo);
  };
  s.paginaDaFarm = paginaDaFarm;
  s.paginaDeEntrar = paginaDeEntrar;
  s.apiDaFarm = [](const httplib::Request& req, httplib::Response& res, const std::string& acao,
                   const std::optional<Json>& conta, bool pelaRede) { api()(req, res, acao, conta, pelaRede); };
}

Rota rotasDaRede(SessoesDaRede& sessoes, const std::atomic<int>& porta) {
  return [&sessoes, &porta](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
    if (!hostDestaMaquina(req.get_header_value("Host"), porta)) return responderErro(res, 421, "não");
    if (p == "/vivo") {
      res.status = 200;
      res.set_content("zarvelo " ZARVELO_VERSAO, "text/plain; charset=utf-8");
      return;
    }
    if (p == "/entrar") return sessoes.entrarNaTela(req, res, "", "/", "pela rede");
    if (p == "/sair") return sessoes.sairDaTela(req, res, "/");
    if (auto conta = sessoes.sessaoDoPedido(req)) {
      if (p == "/") return paginaDaFarm(res, "", "rede");
      if (comecaCom(p, "/api/farm/"))
        return api()(req, res, p.substr(std::string_view("/api/farm/").size()), contaParaATela(*conta), true);
      return responderErro(res, 404, "404 page not found");
    }
    if (comecaCom(p, "/api/")) return responderErro(res, 401, "entre de novo");
    paginaDeEntrar(res, "", "");
  };
}

TelaDaRede::TelaDaRede(SessoesDaRede& sessoes, int porta) : sessoes_(sessoes), porta_(porta) {}

TelaDaRede::~TelaDaRede() {
  Trava g(m_);
  if (servidor_) servidor_->parar();
}

std::unique_ptr<Servidor> TelaDaRede::abrir() {
  auto s = std::make_unique<Servidor>(opcoesDaRede(sessoes_, portaAberta_));
  rotearTudo(s->rotas(), rotasDaRede(sessoes_, portaAberta_));
  cabecalhosEmTodas(s->rotas());
  auto p = s->ouvir("0.0.0.0", porta_);
  if (!p) return nullptr;
  // Every interface on both families; a computer without IPv6 serves IPv4 alone.
  (void)s->ouvir("::", *p);
  portaAberta_ = *p;
  s->comecar();
  porta_ = *p;
  return s;
}

void TelaDaRede::checar() {
  Trava g(m_);
  const bool servidor = copiaDaConfig().papel == "servidor";
  if (!servidor && servidor_) {
    // Returns at once: open live views end on their own.
    servidor_->parar();
    servidor_.reset();
    diz("Tela da farm fechada na rede (este computador voltou a ser estação).");
  } else if (servidor && !servidor_) {
    const bool qualquer = porta_ == 0;
    servidor_ = abrir();
    if (servidor_) {
      if (qualquer && portaDoAmbiente() == 0) {
        if (auto r = gravarArquivo(arquivoDaPortaDaRede(), std::to_string(porta_) + "\n"); !r)
          anotarErro("não consegui anotar a porta da tela da rede: " + r.error().texto);
      }
      std::thread(liberarNaRedeSozinho).detach();
      std::thread(liberarVideoNoFirewall).detach();
      diz(fmt::format("Tela da farm aberta na rede: http://{}:{}", ipDaRede(), porta_));
    }
  }
  const auto t = monotono();
  if (!ultimaVarredura_ || t - *ultimaVarredura_ >= std::chrono::seconds(60)) {
    sessoes_.varrer();
    ultimaVarredura_ = t;
  }
}

void TelaDaRede::rodar(std::stop_token st) {
  do {
    checar();
  } while (dormir(std::chrono::seconds(5), st));
}

bool TelaDaRede::aberta() {
  Trava g(m_);
  return servidor_ != nullptr;
}

int TelaDaRede::porta() {
  Trava g(m_);
  return porta_;
}

void vigiarATelaDaRede(std::stop_token st) {
  // The logins of the farm screen saved right before a self-update come back first.
  carregarSessoesGuardadas();
  TelaDaRede(sessoesDaRede(), portaDaRede()).rodar(st);
}

}  // namespace zarvelo
