#include "zarvelo/telas/tela_da_rede.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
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

std::mutex mApi;
ApiDaFarm apiAtual;

ApiDaFarm api() {
  std::lock_guard g(mApi);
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

RespostaCurta vivoDaRede(const CabecaDoPedido&) {
  return RespostaCurta{200, "text/plain; charset=utf-8", "zarvelo " ZARVELO_VERSAO, {}};
}

OpcoesDoServidor opcoesDaRede(SessoesDaRede& sessoes) {
  OpcoesDoServidor o;
  o.nome = "tela da rede";
  // Every open live view holds a worker for its whole life; phones and
  // computers of a workshop keep a few pages each, every one with its views.
  o.maxFios = 96;
  // Above the farm API's own 64 KiB, so that the API refuses a large body in its own words.
  o.maxCorpo = 128 << 10;
  o.rapidas["/vivo"] = vivoDaRede;
  // Every login costs a key derivation: a flood of them queues on two workers
  // of their own, and the farm API and the pages keep theirs.
  o.aParte = {"/entrar"};
  o.maxFiosAParte = 2;
  o.maxFilaAParte = 256;
  // An address that has been trying waits behind one that has not: a flood
  // from many addresses never queues in front of a person's first try.
  o.ordemAParte = [&sessoes](const CabecaDoPedido& c) { return static_cast<int>(sessoes.tentativasRecentes(c.ip)); };
  // The login form is small; a large body there is refused before it is read.
  // The farm API answers an oversized body the way it answers a malformed one.
  o.guarda = [](const CabecaDoPedido& c) -> std::optional<RespostaCurta> {
    const bool entrar = c.caminho == "/entrar";
    if (!entrar && !comecaCom(c.caminho, "/api/farm/")) return std::nullopt;
    std::string n = c.valor("Content-Length");
    size_t tamanho = 0;
    auto [fim, ec] = std::from_chars(n.data(), n.data() + n.size(), tamanho);
    const size_t limite = entrar ? maxFormularioDeEntrar : size_t{64 << 10};
    if (n.empty() || (ec == std::errc() && fim == n.data() + n.size() && tamanho <= limite)) return std::nullopt;
    if (entrar) return RespostaCurta{413, "text/plain; charset=utf-8", "o corpo do pedido é grande demais\n", {}};
    return RespostaCurta{400, "text/plain; charset=utf-8", "pedido inválido\n", {}};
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
  std::lock_guard g(mApi);
  apiAtual = std::move(a);
}

void servicosDaFarmNaTela(ServicosDaTela& s) {
  s.quantosAcessos = [] { return static_cast<int>(banco().quantosAcessos()); };
  s.sessaoDoPedido = [](const httplib::Request& req) -> std::optional<Json> {
    if (auto a = sessoesDaRede().sessaoDoPedido(req)) return contaParaATela(*a);
    return std::nullopt;
  };
  s.entrarNaTela = [](const httplib::Request& req, httplib::Response& res, const std::string& base,
                      const std::string& alvo,
                      const std::string& lugar) { sessoesDaRede().entrarNaTela(req, res, base, alvo, lugar); };
  s.sairDaTela = [](const httplib::Request& req, httplib::Response& res, const std::string& alvo) {
    sessoesDaRede().sairDaTela(req, res, alvo);
  };
  s.paginaDaFarm = paginaDaFarm;
  s.paginaDeEntrar = paginaDeEntrar;
  s.apiDaFarm = [](const httplib::Request& req, httplib::Response& res, const std::string& acao,
                   const std::optional<Json>& conta, bool pelaRede) { api()(req, res, acao, conta, pelaRede); };
}

httplib::Server::Handler rotasDaRede(SessoesDaRede& sessoes) {
  return [&sessoes](const httplib::Request& req, httplib::Response& res) {
    const std::string& p = req.path;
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
  std::lock_guard g(m_);
  if (servidor_) servidor_->parar();
}

std::unique_ptr<Servidor> TelaDaRede::abrir() {
  auto s = std::make_unique<Servidor>(opcoesDaRede(sessoes_));
  rotearTudo(s->rotas(), rotasDaRede(sessoes_));
  auto p = s->ouvir("0.0.0.0", porta_);
  if (!p) return nullptr;
  // Every interface on both families; a computer without IPv6 serves IPv4 alone.
  (void)s->ouvir("::", *p);
  s->comecar();
  porta_ = *p;
  return s;
}

void TelaDaRede::checar() {
  std::lock_guard g(m_);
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
  std::lock_guard g(m_);
  return servidor_ != nullptr;
}

int TelaDaRede::porta() {
  std::lock_guard g(m_);
  return porta_;
}

void vigiarATelaDaRede(std::stop_token st) {
  // The logins of the farm screen saved right before a self-update come back first.
  carregarSessoesGuardadas();
  TelaDaRede(sessoesDaRede(), portaDaRede()).rodar(st);
}

}  // namespace zarvelo
