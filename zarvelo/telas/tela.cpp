#include "zarvelo/telas/tela.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/janela.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/respostas.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/portal/parear.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/balanca_lida.h"
#include "zarvelo/scale/busca.h"
#include "zarvelo/scale/escuta.h"
#include "zarvelo/scale/portas_nomes.h"
#include "zarvelo/scale/usb.h"
#include "zarvelo/telas/paginas_da_farm.h"
#include "zarvelo/telas/tela_da_rede.h"
#include "zarvelo/web/paginas.h"

namespace zarvelo {

namespace {

Mutex mServicos;

// Made on first use: the farm screen's part reaches into units that may not
// be initialised yet at static initialisation.
std::shared_ptr<const ServicosDaTela>& servicosAtuais() REQUIRES(mServicos) {
  static std::shared_ptr<const ServicosDaTela> s = std::make_shared<const ServicosDaTela>(servicosDoPrograma());
  return s;
}

std::shared_ptr<const ServicosDaTela> servicos() {
  Trava g(mServicos);
  return servicosAtuais();
}

// What a route says while the subsystem behind it is not in this program yet.
constexpr std::string_view faltaServico = "esta parte do programa ainda não está pronta";

struct PedidoAbrir {
  std::string Onde;
  std::string Url;
  static constexpr auto camposJson() {
    return std::tuple{campo("Onde", &PedidoAbrir::Onde), campo("Url", &PedidoAbrir::Url)};
  }
};

struct PedidoEscutar {
  std::string Porta;
  int Baud = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("Porta", &PedidoEscutar::Porta), campo("Baud", &PedidoEscutar::Baud)};
  }
};

struct PedidoEscolher {
  std::string Porta;
  Modo modo;
  int Casas = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("Porta", &PedidoEscolher::Porta), campo("Modo", &PedidoEscolher::modo),
                      campo("Casas", &PedidoEscolher::Casas)};
  }
};

// A body that is missing or not JSON leaves every field empty; so does a field
// of the wrong type, which the record layer already leaves at zero.
template <class T>
T lerCorpo(const httplib::Request& req) {
  T v{};
  (void)lerDeTexto(req.body, v);
  return v;
}

// Only names that the port list gives (which carries the test port too) may
// reach the serial layer.
bool portaConhecida(const ServicosDaTela& s, const std::string& porta) {
  if (!s.portas) return false;
  Json lista = s.portas();
  if (!lista.is_array()) return false;
  return std::any_of(lista.begin(), lista.end(), [&](const Json& p) {
    const Json* nome = p.is_object() ? json_detalhe::acharChave(p, "porta") : nullptr;
    return nome && nome->is_string() && nome->get<std::string>() == porta;
  });
}

std::string hostDaTela() { return fmt::format("127.0.0.1:{}", portaDaTela()); }

// Everything that changes something is taken only as a POST (which the header
// rule then guards), so that a link or an image tag cannot trigger it.
bool mudaAlgo(std::string_view resto) {
  static constexpr std::string_view acoes[] = {"/api/ligar",    "/api/desligar", "/api/procurar",
                                               "/api/escolher", "/api/escutar",  "/api/atualizar-se"};
  return std::find(std::begin(acoes), std::end(acoes), resto) != std::end(acoes);
}

void abrir(const ServicosDaTela& s, const Config& c, const httplib::Request& req, httplib::Response& res) {
  auto p = lerCorpo<PedidoAbrir>(req);
  std::string portal = s.enderecoDoPortal ? s.enderecoDoPortal() : std::string();
  std::string endereco;
  if (p.Onde == "farm") {
    endereco = fmt::format("http://127.0.0.1:{}/{}/farm", portaDaTela(), c.segredo);
  } else if (p.Onde == "ficha") {
    endereco = c.balanca_ficha;
  } else if (p.Onde == "codigo") {
    endereco = s.pareandoAgora ? s.pareandoAgora().link : std::string();
  } else if (p.Onde == "driver") {
    if (p.Url == "toledo") endereco = siteDaBalanca;
    if (s.paginasDosDrivers) {
      auto paginas = s.paginasDosDrivers();
      if (std::find(paginas.begin(), paginas.end(), p.Url) != paginas.end()) endereco = p.Url;
    }
  } else if (p.Onde == "farm-portal") {
    endereco = portal + "/zarvelo/impressoras/farm";
  } else {
    endereco = portal + "/zarvelo/impressoras/balancas";
  }
  responder(res, Json{{"abrir", endereco}});
}

void escolher(const ServicosDaTela& s, const httplib::Request& req, httplib::Response& res) {
  auto p = lerCorpo<PedidoEscolher>(req);
  const Modo& m = p.modo;
  bool paridade = m.paridade == "N" || m.paridade == "E" || m.paridade == "O";
  if (p.Porta.empty() || m.baud == 0 || (m.bits != 7 && m.bits != 8) || !paridade || !portaConhecida(s, p.Porta)) {
    return responderErro(res, 400, "ajuste inválido");
  }
  if (!s.escolherBalanca) return responderErro(res, 503, faltaServico);
  if (auto r = s.escolherBalanca(p.Porta, m, p.Casas, "a janela do programa"); !r) {
    // The port left the list meanwhile; any other error is the setting that could not be written.
    if (r.error().tipo == TipoDeErro::naoExiste) return responderErro(res, 400, "ajuste inválido");
    return responderErro(res, 500, r.error().texto);
  }
  res.status = 204;
}

void escutar(const ServicosDaTela& s, const httplib::Request& req, httplib::Response& res) {
  auto p = lerCorpo<PedidoEscutar>(req);
  if (p.Porta.empty() || !portaConhecida(s, p.Porta)) return responderErro(res, 400, "escolha a porta");
  if (p.Baud == 0) p.Baud = 9600;
  if (!s.escutarPorta) return responderErro(res, 503, faltaServico);
  if (auto r = s.escutarPorta(p.Porta, p.Baud); !r) return responderErro(res, 400, "escolha a porta");
  res.status = 204;
}

void ligar(const ServicosDaTela& s, httplib::Response& res) {
  if (!s.pedirCodigo || !s.pareandoAgora) return responderErro(res, 502, faltaServico);
  if (auto r = s.pedirCodigo(); !r) return responderErro(res, 502, r.error().texto);
  responder(res, s.pareandoAgora());
}

void desligar(const ServicosDaTela& s, httplib::Response& res) {
  if (!s.esquecerEstacao) return responderErro(res, 503, faltaServico);
  Feito gravou = mudarConfig(s.esquecerEstacao);
  // Not saved: the pairing stays, in memory too, and the person is told.
  if (!gravou) return responderErro(res, 500, gravou.error().texto);
  diz("Desligado do portal neste computador.");
  res.status = 204;
}

void atualizarSe(const ServicosDaTela& s, httplib::Response& res) {
  res.status = 204;
  if (!s.atualizarPrograma) {
    diz(fmt::format("Atualização: {}", faltaServico));
    return;
  }
  // The answer goes out at once; the update takes minutes and may end the process.
  std::thread([f = s.atualizarPrograma] {
    if (auto r = f([](std::string_view t) { diz(t); }); !r) diz("Atualização: " + r.error().texto);
  }).detach();
}

// The farm login rule: while the local store holds an account, the farm page
// and API need a session.
void farm(const ServicosDaTela& s, const std::string& P, std::string_view resto, const httplib::Request& req,
          httplib::Response& res) {
  bool pagina = resto == "/farm";
  std::optional<Json> conta;
  int contas = s.quantosAcessos ? s.quantosAcessos() : 0;
  if (contas > 0) {
    conta = s.sessaoDoPedido ? s.sessaoDoPedido(req) : std::nullopt;
    if (!conta) {
      if (!pagina) return responderErro(res, 401, "entre de novo");
      if (!s.paginaDeEntrar) return responderErro(res, 503, faltaServico);
      return s.paginaDeEntrar(res, "", P);
    }
  }
  if (pagina) {
    if (!s.paginaDaFarm) return responderErro(res, 503, faltaServico);
    return s.paginaDaFarm(res, P, "local");
  }
  if (!s.apiDaFarm) return responderErro(res, 503, faltaServico);
  s.apiDaFarm(req, res, std::string(resto.substr(std::string_view("/api/farm/").size())), conta, false);
}

// Compares a secret without telling, by the time it takes, how much of it a guess got right.
bool mesmoSegredo(std::string_view dado, std::string_view esperado) {
  return dado.size() == esperado.size() && CRYPTO_memcmp(dado.data(), esperado.data(), esperado.size()) == 0;
}

// Host and secret prefix: what every guarded path needs.
bool foraDoSegredo(const Config& c, std::string_view caminho, std::string_view host) {
  // A configuration without a secret would open the screen to "//"; refuse it.
  if (c.segredo.empty() || host != hostDaTela()) return true;
  const std::string prefixo = "/" + c.segredo + "/";
  return !mesmoSegredo(caminho.substr(0, std::min(caminho.size(), prefixo.size())), prefixo);
}

constexpr std::string_view prefixoDasPilhas = "/pilhas/";

bool foraDaTela(std::string_view caminho, std::string_view host) {
  if (caminho == "/vivo") return false;
  if (caminho == "/pulso" || comecaCom(caminho, prefixoDasPilhas) || comecaCom(caminho, "/abrir/"))
    return host != hostDaTela();
  return foraDoSegredo(copiaDaConfig(), caminho, host);
}

// --- one-time addresses ---------------------------------------------------------
//
// The browser is opened through a command line that any local user can read in
// the process list: it gets an address without the secret, which the screen
// swaps once, within a minute, for a redirect to the secret path. The address
// is signed with the secret itself, so a second start (another process with the
// same configuration) can make one that the working instance takes.

constexpr std::string_view prefixoDeUmaVez = "/abrir/";

Mutex mUsados;
std::map<std::string, long long> usados GUARDED_BY(mUsados);  // the one-time keys already swapped, with their end

long long segundosAgora() {
  return std::chrono::duration_cast<std::chrono::seconds>(agora().time_since_epoch()).count();
}

std::string assinatura(const std::string& segredo, std::string_view fim, std::string_view chave,
                       std::string_view destino) {
  std::string texto = fmt::format("abrir\n{}\n{}\n{}", fim, chave, destino);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), segredo.data(), static_cast<int>(segredo.size()),
            reinterpret_cast<const unsigned char*>(texto.data()), texto.size(), mac, &n) ||
      n < 16)
    return {};
  return hexMinusculo(std::span<const uint8_t>(mac, 16));
}

void trocarDeUmaVez(const httplib::Request& req, httplib::Response& res) {
  Config c = copiaDaConfig();
  if (c.segredo.empty() || req.get_header_value("Host") != hostDaTela()) return responderErro(res, 403, "não");
  std::string_view resto = std::string_view(req.path).substr(prefixoDeUmaVez.size());
  size_t barra = resto.find('/');
  if (barra == std::string_view::npos) return responderErro(res, 403, "não");
  std::string_view destino = resto.substr(barra);
  auto partes = dividir(resto.substr(0, barra), '-');
  if (partes.size() != 3) return responderErro(res, 403, "não");
  long long fim = 0;
  auto [p, ec] = std::from_chars(partes[0].data(), partes[0].data() + partes[0].size(), fim);
  const long long agoraS = segundosAgora();
  std::string esperada = assinatura(c.segredo, partes[0], partes[1], destino);
  if (ec != std::errc() || p != partes[0].data() + partes[0].size() || fim < agoraS || fim > agoraS + 120 ||
      esperada.empty() || partes[2].size() != esperada.size() ||
      CRYPTO_memcmp(partes[2].data(), esperada.data(), esperada.size()) != 0)
    return responderErro(res, 403, "não");
  {
    Trava g(mUsados);
    std::erase_if(usados, [&](const auto& u) { return u.second < agoraS; });
    if (!usados.emplace(partes[1], fim).second) return responderErro(res, 403, "não");
  }
  res.status = 303;
  res.set_header("Location", "/" + c.segredo + std::string(destino));
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

void guardado(const httplib::Request& req, httplib::Response& res) {
  Config c = copiaDaConfig();
  std::string P = "/" + c.segredo;
  if (foraDoSegredo(c, req.path, req.get_header_value("Host"))) return responderErro(res, 403, "não");
  std::string_view resto = std::string_view(req.path).substr(P.size());
  auto s = servicos();

  if (resto == "/entrar" || resto == "/sair") {
    if (resto == "/entrar") {
      if (!s->entrarNaTela) return responderErro(res, 503, faltaServico);
      return s->entrarNaTela(req, res, P, P + "/farm", "neste computador");
    }
    if (!s->sairDaTela) return responderErro(res, 503, faltaServico);
    return s->sairDaTela(req, res, P + "/farm");
  }
  bool post = req.method == "POST";
  if (post && req.get_header_value("X-Brontel-Tela") != "1") return responderErro(res, 403, "não");
  if (resto == "/farm" || comecaCom(resto, "/api/farm/")) return farm(*s, P, resto, req, res);
  if (!post && mudaAlgo(resto)) return responderErro(res, 403, "não");

  if (resto == "/") {
    std::string pagina(paginaDaTela());
    for (size_t i = 0; (i = pagina.find("__VERSAO__", i)) != std::string::npos; i += versao.size()) {
      pagina.replace(i, std::string_view("__VERSAO__").size(), versao);
    }
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy", politicaDaPagina(pagina));
    res.set_content(pagina, "text/html; charset=utf-8");
  } else if (resto == "/api/estado") {
    lerRapido(std::chrono::seconds(5));
    responder(res, estado());
  } else if (resto == "/api/usb") {
    // The flag tells the platform; the page does not rely on it.
    responder(res, Json{{"usb", s->usb ? s->usb() : Json::array()}, {"windows", false}});
  } else if (resto == "/api/portas") {
    responder(res, Json{{"portas", s->portas ? s->portas() : Json::array()},
                        {"modos", s->modos ? s->modos() : Json::array()}});
  } else if (resto == "/api/versoes") {
    responder(res, s->versoes ? s->versoes() : Json::object());
  } else if (resto == "/api/abrir") {
    abrir(*s, c, req, res);
  } else if (resto == "/api/ligar") {
    ligar(*s, res);
  } else if (resto == "/api/desligar") {
    desligar(*s, res);
  } else if (resto == "/api/escolher") {
    escolher(*s, req, res);
  } else if (resto == "/api/procurar") {
    if (!s->procurarAgora) return responderErro(res, 503, faltaServico);
    s->procurarAgora();
    res.status = 204;
  } else if (resto == "/api/escutar") {
    escutar(*s, req, res);
  } else if (resto == "/api/atualizar-se") {
    atualizarSe(*s, res);
  } else {
    responderErro(res, 404, "404 page not found");
  }
}

}  // namespace

void usarServicosDaTelaParaTeste(ServicosDaTela s) {
  auto novo = std::make_shared<const ServicosDaTela>(std::move(s));
  Trava g(mServicos);
  servicosAtuais() = std::move(novo);
}

ServicosDaTela servicosDaTela() { return *servicos(); }

ServicosDaTela servicosDoPrograma() {
  ServicosDaTela s;
  servicosDaBalancaNaTela(s);

  s.enderecoDoPortal = enderecoDoPortal;
  s.estadoDoPortal = estadoDoPortal;
  s.pareandoAgora = [] {
    Pareando p = pareandoAgora();
    return PareandoNaTela{p.codigo, p.link};
  };
  s.pedirCodigo = pedirCodigo;
  s.esquecerEstacao = esquecerEstacao;

  s.versoes = versoes;
  s.atualizarPrograma = atualizarPrograma;

  // The farm screen of this computer: logins, sessions and pages.
  servicosDaFarmNaTela(s);
  return s;
}

void servicosDaBalancaNaTela(ServicosDaTela& s) {
  s.portas = [] { return Json(paraJson(listarPortas())); };
  s.modos = [] { return Json(paraJson(std::vector<Modo>(modos.begin(), modos.end()))); };
  s.procura = [] {
    EstadoDaProcura e = estadoDaProcura();
    return ProcuraNaTela{e.procurando, e.procurandoEm, e.aviso};
  };
  s.procurarAgora = procurarAgora;
  s.escolherBalanca = escolherBalanca;
  s.escuta = [] { return Json(paraJson(estadoDaEscuta())); };
  s.escutarPorta = escutarPorta;
  s.usb = [] { return Json(paraJson(dispositivosUSB())); };
  s.paginasDosDrivers = paginasDosDrivers;
}

Json estado() {
  auto s = servicos();
  Config c = copiaDaConfig();
  const BalancaLida b = balancaLida();
  ProcuraNaTela procura = s->procura ? s->procura() : ProcuraNaTela{};
  double idade = -1;
  if (b.quando != Parede::time_point{}) idade = std::chrono::duration<double>(agora() - b.quando).count();
  PareandoNaTela pareando = s->pareandoAgora ? s->pareandoAgora() : PareandoNaTela{};

  Json e = Json::object();
  e["versao"] = versao;
  e["porta"] = b.porta;
  e["ajuste"] = b.ajuste;
  e["modo"] = Json(paraJson(b.modo));
  e["casas"] = c.casas;
  e["peso"] = std::isfinite(b.peso) ? b.peso : 0.0;
  e["estavel"] = b.estavel;
  e["situacao"] = b.situacao;
  e["bruto"] = b.bruto;
  e["cru"] = b.cru;
  e["idade"] = idade;
  e["erro"] = b.erro;
  e["procurando"] = procura.procurando;
  e["diario"] = linhasDoDiario();
  e["aviso"] = procura.aviso;
  e["procurando_em"] = procura.procurandoEm;
  e["configurada"] = !c.porta.empty();
  e["escuta"] = s->escuta ? s->escuta() : Json::object();
  e["ligado"] = !c.chave.empty();
  e["nome"] = c.nome;
  e["conta"] = c.conta;
  e["balanca_id"] = c.balanca_id;
  e["balanca_nome"] = c.balanca_nome;
  e["ficha"] = c.balanca_ficha;
  e["tirada"] = c.balanca_tirada;
  e["pareando"] = Json(paraJson(pareando));
  e["portal"] = s->estadoDoPortal ? s->estadoDoPortal() : std::string();
  e["papel"] = c.papel;
  e["farm_n"] = static_cast<int>(c.impressoras.size());
  return e;
}

void rotas(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/vivo") {
    res.status = 200;
    res.set_content(fmt::format("zarvelo {}", versao), "text/plain; charset=utf-8");
    return;
  }
  const bool pilhas = comecaCom(req.path, prefixoDasPilhas);
  if (req.path == "/pulso" || pilhas) {
    // The guardian always names the host; a page elsewhere in the browser cannot.
    if (req.get_header_value("Host") != hostDaTela()) return responderErro(res, 403, "não");
    // The stacks only to whoever holds the guardian's key: another user of this
    // computer reaches the port too.
    if (pilhas && (chaveDasPilhas().empty() ||
                   !mesmoSegredo(std::string_view(req.path).substr(prefixoDasPilhas.size()), chaveDasPilhas())))
      return responderErro(res, 403, "não");
    res.status = 200;
    res.set_content(pilhas ? respostaDasPilhas() : respostaDoPulso(), "text/plain; charset=utf-8");
    return;
  }
  if (comecaCom(req.path, prefixoDeUmaVez)) return trocarDeUmaVez(req, res);
  guardado(req, res);
}

// --- the server ---------------------------------------------------------------

namespace {

// A holder of the port that fails this many /vivo in a row (2 s each, 1 s
// apart) is no instance that is merely busy.
constexpr int tentativasAteTirarOSurdo = 3;

RespostaCurta comCabecalhos(RespostaCurta r) {
  cabecalhosDaTela(r);
  return r;
}

RespostaCurta recusaDaTela() { return comCabecalhos(RespostaCurta{403, "text/plain; charset=utf-8", "não\n", {}}); }

OpcoesDoServidor opcoesDaTela() {
  OpcoesDoServidor o;
  o.nome = "tela local";
  // A ceiling, not a start: the idle screen holds no worker. A window and two
  // browser tabs keep up to 6 connections each, a pairing or a farm action
  // waits up to 15 s on the portal, the farm live views stream.
  o.maxFios = 48;
  o.maxCorpo = 1 << 20;
  // What the guardian checks, answered ahead of the pool.
  o.rapidas["/vivo"] = [](const CabecaDoPedido&) {
    return comCabecalhos(RespostaCurta{200, "text/plain; charset=utf-8", fmt::format("zarvelo {}", versao), {}});
  };
  o.rapidas["/pulso"] = [](const CabecaDoPedido& c) {
    if (c.valor("Host") != hostDaTela()) return recusaDaTela();
    return comCabecalhos(RespostaCurta{200, "text/plain; charset=utf-8", respostaDoPulso(), {}});
  };
  // Host and secret path decide before a body is read.
  o.guarda = [](const CabecaDoPedido& c) -> std::optional<RespostaCurta> {
    if (foraDaTela(c.caminho, c.valor("Host"))) return recusaDaTela();
    return std::nullopt;
  };
  return o;
}

}  // namespace

ServidorDaTela::ServidorDaTela() : srv_(opcoesDaTela()) {
  rotearTudo(srv_.rotas(), rotas);
  cabecalhosEmTodas(srv_.rotas());
}

void ServidorDaTela::servir() { srv_.comecar(); }

Resultado<std::unique_ptr<ServidorDaTela>> ouvirTela(int porta) {
  std::unique_ptr<ServidorDaTela> t(new ServidorDaTela());
  auto p = t->srv_.ouvir("127.0.0.1", porta);
  if (!p) return falha(p.error());
  t->porta_ = *p;
  return t;
}

TomadaDaTela tomarATela(std::chrono::milliseconds espera) {
  const auto fim = monotono() + espera;
  const std::string onde = fmt::format("127.0.0.1:{}", portaDaTela());
  int surdo = 0;  // tries in a row where the port was taken and nothing answered on it
  for (bool primeira = true;; primeira = false) {
    auto t = ouvirTela(portaParaOuvir());
    if (t) return {std::move(*t), false, {}};
    if (vivo()) return {nullptr, true, t.error()};
    // This program left holding the port without answering (hung, its guardian
    // gone) would keep every later start out: it goes, and the port is ours.
    if (t.error().tipo == TipoDeErro::ocupado && ++surdo >= tentativasAteTirarOSurdo &&
        acabarComDonoDaPorta(portaDaTela())) {
      surdo = 0;
      continue;
    }
    if (t.error().tipo != TipoDeErro::ocupado || monotono() >= fim) {
      anotarErro(fmt::format("a porta {} continua ocupada por outro programa: {}", onde, t.error().texto));
      return {nullptr, false, t.error()};
    }
    if (primeira)
      anotarErro(fmt::format("a porta {} está ocupada e nada do programa responde nela ({}): tento de novo por {} s",
                             onde, t.error().texto, std::chrono::ceil<std::chrono::seconds>(espera).count()));
    dormir(1s);
  }
}

// --- showing it ----------------------------------------------------------------

std::string enderecoDeUmaVez(const Config& c, std::string_view destino, std::chrono::seconds validade) {
  std::string fim = std::to_string(segundosAgora() + validade.count());
  std::string chave = hexAleatorio(16);
  return fmt::format("http://127.0.0.1:{}{}{}-{}-{}{}", portaDaTela(), prefixoDeUmaVez, fim, chave,
                     assinatura(c.segredo, fim, chave, destino), destino);
}

namespace {
void pedirAbrir(const char* url) { abrirNoNavegador(url); }
}  // namespace

void abrirTela(const Config& c) {
  // The window is made in this process: its address goes through no command line.
  if (!abrirJanela(enderecoDaTela(c), pedirAbrir)) abrirNavegador(enderecoDeUmaVez(c, "/"));
}

void abrirNoNavegador(std::string_view url) {
  std::string local = fmt::format("http://127.0.0.1:{}/", portaDaTela());
  if (comecaCom(url, "https://")) return abrirNavegador(std::string(url));
  if (!comecaCom(url, local)) return;
  Config c = copiaDaConfig();
  std::string comSegredo = local + c.segredo + "/";
  if (!c.segredo.empty() && comecaCom(url, comSegredo))
    return abrirNavegador(enderecoDeUmaVez(c, url.substr(comSegredo.size() - 1)));
  abrirNavegador(std::string(url));
}

}  // namespace zarvelo
