#include "zarvelo/core/tela.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "zarvelo/core/balanca_lida.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/janela.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/web/paginas.h"

namespace zarvelo {

namespace {

std::mutex mServicos;
std::shared_ptr<const ServicosDaTela> servicosAtuais = std::make_shared<ServicosDaTela>();

std::shared_ptr<const ServicosDaTela> servicos() {
  std::lock_guard g(mServicos);
  return servicosAtuais;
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
  diz("Desligado do portal neste computador.");
  // Forgotten in memory either way; the person learns when it would come back at the next start.
  if (!gravou) return responderErro(res, 500, gravou.error().texto);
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

void guardado(const httplib::Request& req, httplib::Response& res) {
  Config c = copiaDaConfig();
  std::string P = "/" + c.segredo;
  // A configuration without a secret would open the screen to "//"; refuse it.
  if (c.segredo.empty() || req.get_header_value("Host") != hostDaTela() || !comecaCom(req.path, P + "/")) {
    return responderErro(res, 403, "não");
  }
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

void usarServicosDaTela(ServicosDaTela s) {
  auto novo = std::make_shared<const ServicosDaTela>(std::move(s));
  std::lock_guard g(mServicos);
  servicosAtuais = std::move(novo);
}

ServicosDaTela servicosDaTela() { return *servicos(); }

void responder(httplib::Response& res, const Json& valor) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(escreverJson(valor) + "\n", "application/json");
}

void responderErro(httplib::Response& res, int status, std::string_view texto) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(texto) + "\n", "text/plain; charset=utf-8");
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
  if (req.path == "/pulso" || req.path == "/pilhas") {
    // The guardian always names the host; a page elsewhere in the browser cannot.
    if (req.get_header_value("Host") != hostDaTela()) return responderErro(res, 403, "não");
    res.status = 200;
    res.set_content(req.path == "/pulso" ? respostaDoPulso() : respostaDasPilhas(), "text/plain; charset=utf-8");
    return;
  }
  guardado(req, res);
}

// --- the server ---------------------------------------------------------------

ServidorDaTela::~ServidorDaTela() {
  srv_.stop();
  if (fio_.joinable()) fio_.join();
}

void ServidorDaTela::servir() {
  // The socket already listens since ouvirTela, so nothing is lost before this runs.
  fio_ = std::jthread([this] { srv_.listen_after_bind(); });
}

Resultado<std::unique_ptr<ServidorDaTela>> ouvirTela(int porta) {
  // A client that goes away mid-answer must cost a failed write, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<ServidorDaTela> t(new ServidorDaTela());
  httplib::Server& srv = t->srv_;
  int* escuta = &t->socket_;
  srv.set_socket_options([escuta](socket_t sock) {
    *escuta = sock;
    int um = 1;
    // SO_REUSEADDR lets a restarted child bind over TIME_WAIT leftovers; the
    // library's SO_REUSEPORT would let a second instance share the port.
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &um, sizeof um);
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  // Each connection holds a worker for as long as it is kept alive, and a
  // streamed answer for its whole life. Count: a window and two browser tabs
  // keep up to 6 connections each (18), a pairing or a farm action waits up to
  // 15 s on the portal, the farm live views stream; 48 workers leave well over
  // half the pool free for the guardian's /vivo, which must answer within 2 s.
  srv.new_task_queue = [] { return new httplib::ThreadPool(48); };
  srv.set_read_timeout(std::chrono::seconds(10));
  srv.set_write_timeout(std::chrono::seconds(10));
  // Short keep-alive: an idle page connection gives its worker back after 2 s.
  srv.set_keep_alive_timeout(2);
  srv.set_keep_alive_max_count(100);
  srv.set_payload_max_length(1 << 20);
  // Every method goes to the one handler, after the library has read the body
  // (a pre-routing handler would see the request before its body arrives).
  const char* todas = ".*";
  srv.Get(todas, rotas);
  srv.Post(todas, rotas);
  srv.Put(todas, rotas);
  srv.Delete(todas, rotas);
  srv.Patch(todas, rotas);
  srv.Options(todas, rotas);
  errno = 0;
  if (porta == 0) {
    int p = srv.bind_to_any_port("127.0.0.1");
    if (p <= 0) return falha(Erro::deErrno(errno ? errno : EADDRNOTAVAIL));
    t->porta_ = p;
  } else {
    if (!srv.bind_to_port("127.0.0.1", porta)) return falha(Erro::deErrno(errno ? errno : EADDRINUSE));
    t->porta_ = porta;
  }
  // The library listens with a backlog of 5; a burst of page polls would then
  // push the guardian's connection into SYN retries.
  if (t->socket_ >= 0) ::listen(t->socket_, SOMAXCONN);
  return t;
}

// --- showing it ----------------------------------------------------------------

void abrirTela(const Config& c) {
  std::string url = enderecoDaTela(c);
  if (!abrirJanela(url)) abrirNavegador(url);
}

void abrirNoNavegador(std::string_view url) {
  std::string local = fmt::format("http://127.0.0.1:{}/", portaDaTela());
  if (comecaCom(url, "https://") || comecaCom(url, local)) abrirNavegador(std::string(url));
}

}  // namespace zarvelo
