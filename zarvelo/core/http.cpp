#include "zarvelo/core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

void iniciarCurl() {
  static std::once_flag uma;
  std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl makes its sockets without close-on-exec: a child started while a
// connection lives (or sits in the pool) would hold it open.
curl_socket_t abrirSoquete(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// One transfer with its own multi handle: the multi handle keeps the open
// connections, and lets a stop wake a transfer that waits on the network.
struct Transferencia {
  CURL* easy = curl_easy_init();
  CURLM* multi = nullptr;
  std::string origem;  // where its last request went: its open connection is there
  // The multi handle's wake-up socket pair is made without close-on-exec; no
  // child gets it all the same, as every child starts with only its three
  // standard descriptors.
  Transferencia() : multi(curl_multi_init()) {}
  ~Transferencia() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct Coleta {
  RespostaHttp* resposta;
  const std::function<bool(const RespostaHttp&)>* aoResponder;
  const std::function<bool(std::string_view)>* aoReceber;
  size_t corpoMaximo;
  bool seguir;  // a 3xx with Location will be followed: its body is not kept
  bool cortar;  // OpcoesHttp::cortarCorpo
  bool descartar = false;
  bool passou = false;
  bool recusado = false;
  bool cortado = false;
  bool cabeca = false;  // a final answer's head arrived whole
};

size_t aoCabecalho(char* dados, size_t, size_t n, void* p) {
  auto& c = *static_cast<Coleta*>(p);
  std::string_view linha(dados, n);
  if (comecaCom(linha, "HTTP/")) {
    // A new answer (an interim 1xx came before): start over.
    c.resposta->cabecalhos.clear();
    c.descartar = false;
    c.cabeca = false;
    // The status is the line's second word.
    std::string_view resto = aparar(linha);
    int st = 0;
    if (auto espaco = resto.find(' '); espaco != std::string_view::npos) {
      resto.remove_prefix(espaco + 1);
      resto = resto.substr(0, resto.find(' '));
      std::from_chars(resto.data(), resto.data() + resto.size(), st);
    }
    c.resposta->status = st;
    return n;
  }
  linha = aparar(linha);
  if (linha.empty()) {
    int st = c.resposta->status;
    if (st >= 200) c.cabeca = true;
    if (c.seguir && st >= 300 && st < 400 && !c.resposta->cabecalho("Location").empty()) c.descartar = true;
    // The final answer's head (not an interim 1xx, not a redirect we follow).
    if (st >= 200 && !c.descartar && c.aoResponder && *c.aoResponder && !(*c.aoResponder)(*c.resposta)) {
      c.recusado = true;
      return 0;
    }
    return n;
  }
  auto dois = linha.find(':');
  if (dois == std::string_view::npos) return n;
  c.resposta->cabecalhos.emplace_back(std::string(aparar(linha.substr(0, dois))),
                                      std::string(aparar(linha.substr(dois + 1))));
  return n;
}

size_t aoCorpo(char* dados, size_t, size_t n, void* p) {
  auto& c = *static_cast<Coleta*>(p);
  if (c.descartar) return n;
  std::string_view pedaco(dados, n);
  if (c.aoReceber && *c.aoReceber) {
    if (!(*c.aoReceber)(pedaco)) {
      c.recusado = true;
      return 0;
    }
    return n;
  }
  if (c.corpoMaximo && c.resposta->corpo.size() + n > c.corpoMaximo) {
    if (c.cortar) {
      c.resposta->corpo.append(pedaco.substr(0, c.corpoMaximo - c.resposta->corpo.size()));
      c.cortado = true;
    } else {
      c.passou = true;
    }
    return 0;
  }
  c.resposta->corpo.append(pedaco);
  return n;
}

long versaoDoCurl(VersaoTls v) {
  switch (v) {
    case VersaoTls::tls10:
      return CURL_SSLVERSION_TLSv1_0;
    case VersaoTls::tls11:
      return CURL_SSLVERSION_TLSv1_1;
    case VersaoTls::tls12:
      return CURL_SSLVERSION_TLSv1_2;
    case VersaoTls::tls13:
      return CURL_SSLVERSION_TLSv1_3;
    default:
      return CURL_SSLVERSION_DEFAULT;
  }
}

bool temCabecalho(const std::vector<std::pair<std::string, std::string>>& cs, std::string_view nome) {
  for (const auto& [k, v] : cs)
    if (iguaisSemCaixa(k, nome)) return true;
  return false;
}

// What goes to another origin when a redirect leaves the first one: nothing
// that could identify or authorise us there.
bool vaiParaOutraOrigem(std::string_view nome) {
  return iguaisSemCaixa(nome, "User-Agent") || iguaisSemCaixa(nome, "Accept") || iguaisSemCaixa(nome, "Content-Type");
}

struct Lista {
  curl_slist* l = nullptr;
  ~Lista() { curl_slist_free_all(l); }
  void limpar() {
    curl_slist_free_all(l);
    l = nullptr;
  }
  void por(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
};

struct Mime {
  curl_mime* m = nullptr;
  ~Mime() { curl_mime_free(m); }
  void limpar() {
    curl_mime_free(m);
    m = nullptr;
  }
};

// One hop's request, as it stands after the redirects so far.
struct Passo {
  std::string metodo;
  std::string url;
  std::string corpo;
  const std::vector<ParteHttp>* partes;
  bool outraOrigem = false;  // we left the first origin: the caller's headers stay behind
};

// From "http://host:port" to "https://host:other-port": the same host, only safer.
bool subidaParaHttps(std::string_view de, std::string_view para) {
  if (!comecaCom(de, "http://") || !comecaCom(para, "https://")) return false;
  de.remove_prefix(7);
  para.remove_prefix(8);
  auto hostDe = de.substr(0, de.rfind(':'));
  auto hostPara = para.substr(0, para.rfind(':'));
  return !hostDe.empty() && hostDe == hostPara;
}

// One request's exchange, hop by hop: `preparar` sets a transfer for the hop
// under way, `concluir` reads how it ended and either gives the outcome or
// readies the next hop of a redirect. Whoever runs the transfers (one request
// on its own, or many on one loop) applies the same rules.
struct Troca {
  const OpcoesHttp& opcoes;
  const PedidoHttp& pedido;
  const std::chrono::milliseconds limite;
  const std::chrono::steady_clock::time_point inicio = std::chrono::steady_clock::now();
  const std::string origem;
  Passo passo;
  int saltos = 0;
  RespostaHttp resposta;
  Coleta coleta{};
  Lista cabecalhos;
  Mime mime;
  // False once the way the exchange ended leaves its connection unfit for another request.
  bool reusar = true;

  // `origemDoPedido`: origemDaUrl(p.url), when the caller has it already.
  Troca(const OpcoesHttp& o, const PedidoHttp& p, std::optional<std::string> origemDoPedido = std::nullopt)
      : opcoes(o),
        pedido(p),
        limite(p.limite.value_or(o.limite)),
        origem(origemDoPedido ? std::move(*origemDoPedido) : origemDaUrl(p.url)),
        passo{p.metodo, p.url, p.corpo, &p.partes} {}

  Erro erroDe(TipoDeErro t, std::string_view oQue, int codigo = 0) const {
    return Erro(t, fmt::format("{} {}: {}", passo.metodo, urlParaTexto(passo.url), oQue), codigo);
  }

  std::optional<Erro> preparar(CURL* h) {
    resposta = RespostaHttp{};
    const bool seguir = opcoes.redirecionar != Redirecionar::nunca;
    // Under mesmaOrigemOuHttps a 3xx may come back as the answer: its body is kept
    // until the destination is known.
    coleta = Coleta{&resposta,
                    &pedido.aoResponder,
                    &pedido.aoReceber,
                    pedido.aoReceber ? 0 : opcoes.corpoMaximo,
                    seguir && opcoes.redirecionar != Redirecionar::mesmaOrigemOuHttps,
                    opcoes.cortarCorpo};
    cabecalhos.limpar();
    mime.limpar();

    curl_easy_setopt(h, CURLOPT_URL, passo.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, abrirSoquete);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // we follow ourselves, under our policy
    if (opcoes.caminhoComoEsta) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, aoCabecalho);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &coleta);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, aoCorpo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &coleta);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opcoes.conferirCertificado ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opcoes.conferirCertificado ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, versaoDoCurl(opcoes.tlsMinimo));
    if (opcoes.semProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (opcoes.bufferDeRecepcao) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(opcoes.bufferDeRecepcao));
    if (opcoes.soHttp11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (opcoes.tlsMinimo == VersaoTls::tls10 || opcoes.tlsMinimo == VersaoTls::tls11)
      curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    if (coleta.corpoMaximo && !coleta.cortar)
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(coleta.corpoMaximo));
    if (limite.count() > 0) {
      auto resta =
          std::chrono::duration_cast<std::chrono::milliseconds>(limite - (std::chrono::steady_clock::now() - inicio));
      if (resta.count() <= 0) return erroDe(TipoDeErro::prazo, "passou o tempo (timeout)");
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(resta.count()));
    }

    // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
    for (const auto& [k, v] : pedido.cabecalhos)
      if (!passo.outraOrigem || vaiParaOutraOrigem(k)) cabecalhos.por(v.empty() ? k + ";" : k + ": " + v);
    cabecalhos.por("Expect:");
    const bool multipart = !passo.partes->empty();
    if (multipart) {
      mime.m = curl_mime_init(h);
      for (const auto& parte : *passo.partes) {
        curl_mimepart* mp = curl_mime_addpart(mime.m);
        curl_mime_name(mp, parte.nome.c_str());
        if (parte.caminho.empty())
          curl_mime_data(mp, parte.dados.data(), parte.dados.size());
        else if (auto c = curl_mime_filedata(mp, parte.caminho.c_str()); c != CURLE_OK)
          return erroDaTroca(c, errno, fraseDaTroca(c, errno));
        if (!parte.arquivo.empty()) curl_mime_filename(mp, parte.arquivo.c_str());
        if (!parte.tipo.empty()) curl_mime_type(mp, parte.tipo.c_str());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.m);
      if (passo.metodo != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, passo.metodo.c_str());
    } else if (passo.metodo == "GET" && passo.corpo.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (passo.metodo == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      const bool comCorpo =
          !passo.corpo.empty() || passo.metodo == "POST" || passo.metodo == "PUT" || passo.metodo == "PATCH";
      if (comCorpo) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(passo.corpo.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, passo.corpo.data());
        // curl would call a raw body a form otherwise.
        if (!temCabecalho(pedido.cabecalhos, "Content-Type") || passo.outraOrigem) cabecalhos.por("Content-Type:");
      }
      if (passo.metodo != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, passo.metodo.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, cabecalhos.l);
    return std::nullopt;
  }

  // The hop ended with `rc` (or a stop, `parado`): the outcome, or nothing
  // when `h` was reset for the next hop, to be prepared again.
  std::optional<Resultado<RespostaHttp>> concluir(CURL* h, CURLcode rc, bool parado) {
    if (parado) {
      reusar = false;
      return falha(erroDe(TipoDeErro::cancelado, "o pedido foi cancelado", CURLE_ABORTED_BY_CALLBACK));
    }
    // A cut or broken body: the connection is not reused.
    if (coleta.cortar && coleta.cabeca && !coleta.descartar && (coleta.cortado || rc != CURLE_OK)) {
      reusar = false;
      resposta.url = passo.url;
      return std::move(resposta);
    }
    if (coleta.passou || rc == CURLE_FILESIZE_EXCEEDED) {
      reusar = false;
      return falha(erroDe(TipoDeErro::formato, fmt::format("a resposta passou de {} bytes", coleta.corpoMaximo), rc));
    }
    if (coleta.recusado) {
      // The caller had what it wanted: the answer as it stands.
      resposta.url = passo.url;
      return std::move(resposta);
    }
    if (rc != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      // curl's own message is English and may quote what the peer sent: the
      // sentence comes from its code.
      return falha(erroDaTroca(
          rc, osErrno, fmt::format("{} {}: {}", passo.metodo, urlParaTexto(passo.url), fraseDaTroca(rc, osErrno))));
    }

    resposta.url = passo.url;
    const int st = resposta.status;
    const bool seguir = opcoes.redirecionar != Redirecionar::nunca;
    char* destino = nullptr;
    if (seguir && st >= 300 && st < 400) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &destino);
    if (!destino) return std::move(resposta);

    std::string novo = destino;
    const std::string novaOrigem = origemDaUrl(novo);
    reusar = false;
    if (opcoes.soLeiturasRedirecionam && passo.metodo != "GET" && passo.metodo != "HEAD")
      return falha(erroDe(TipoDeErro::outro, fmt::format("mandou para outro endereço ({}), que não sigo num comando",
                                                         novaOrigem.empty() ? "?" : novaOrigem)));
    if (opcoes.redirecionar == Redirecionar::mesmaOrigemOuHttps && novaOrigem != origem &&
        !subidaParaHttps(origem, novaOrigem)) {
      reusar = true;
      return std::move(resposta);
    }
    if (novaOrigem.empty()) return falha(erroDe(TipoDeErro::formato, "mandou para um endereço que não entendi"));
    if (!comecaCom(novaOrigem, "http://") && !comecaCom(novaOrigem, "https://"))
      return falha(erroDe(TipoDeErro::outro, "mandou para um endereço que não é http nem https"));
    if (opcoes.redirecionar == Redirecionar::mesmaOrigem && novaOrigem != origem)
      return falha(erroDe(TipoDeErro::outro, fmt::format("mandou para outro endereço ({}), que não sigo", novaOrigem)));
    if (saltos + 1 > opcoes.maxRedirecionamentos) return falha(erroDe(TipoDeErro::outro, "redirecionou vezes demais"));
    reusar = true;

    // Browsers' rules: 303 always becomes a GET, 301 and 302 turn a POST into a GET;
    // 307 and 308 repeat the request as it was.
    static const std::vector<ParteHttp> nenhuma;
    if ((st == 303 && passo.metodo != "HEAD") || ((st == 301 || st == 302) && passo.metodo == "POST")) {
      passo.metodo = "GET";
      passo.corpo.clear();
      passo.partes = &nenhuma;
    }
    passo.url = std::move(novo);
    if (novaOrigem != origem) passo.outraOrigem = true;
    ++saltos;
    curl_easy_reset(h);
    return std::nullopt;
  }
};

}  // namespace

std::string RespostaHttp::cabecalho(std::string_view nome) const {
  for (const auto& [k, v] : cabecalhos)
    if (iguaisSemCaixa(k, nome)) return v;
  return {};
}

// Idle transfers, the most recently used last, each filed under the origin of
// its last request, whose connection it likely still holds open. A request
// takes the latest one of its origin; without one it makes a new transfer
// while the reserve has room, so that a client of many peers read in turn
// (the printers of a farm) keeps one connection to each, and takes the
// oldest idle one only once the reserve is full.
struct ClienteHttp::Reserva {
  using Lista = std::list<std::unique_ptr<Transferencia>>;
  size_t maximo;
  Mutex m;
  Lista livres GUARDED_BY(m);
  std::unordered_map<std::string, std::vector<Lista::iterator>> porOrigem GUARDED_BY(m);

  std::unique_ptr<Transferencia> tirar(Lista::iterator it) REQUIRES(m) {
    auto& daOrigem = porOrigem[(*it)->origem];
    std::erase(daOrigem, it);
    if (daOrigem.empty()) porOrigem.erase((*it)->origem);
    auto t = std::move(*it);
    livres.erase(it);
    return t;
  }

  std::unique_ptr<Transferencia> tomar(const std::string& origem) {
    std::unique_ptr<Transferencia> t;
    {
      Trava g(m);
      if (auto i = porOrigem.find(origem); i != porOrigem.end()) return tirar(i->second.back());
      if (!livres.empty() && livres.size() >= maximo) t = tirar(livres.begin());
    }
    if (!t) t = std::make_unique<Transferencia>();
    return t;
  }
  void devolver(std::unique_ptr<Transferencia> t, std::string origem) {
    curl_easy_reset(t->easy);  // keeps the live connections
    t->origem = std::move(origem);
    std::unique_ptr<Transferencia> velha;  // closed outside the lock
    Trava g(m);
    if (maximo == 0) return;
    if (livres.size() >= maximo) velha = tirar(livres.begin());
    livres.push_back(std::move(t));
    porOrigem[livres.back()->origem].push_back(std::prev(livres.end()));
  }
};

ClienteHttp::ClienteHttp(OpcoesHttp opcoes) : opcoes_(std::move(opcoes)), reserva_(std::make_unique<Reserva>()) {
  reserva_->maximo = opcoes_.transferenciasGuardadas;
  iniciarCurl();
}

ClienteHttp::~ClienteHttp() = default;

Resultado<RespostaHttp> ClienteHttp::fazer(const PedidoHttp& pedido) const {
  Troca troca(opcoes_, pedido);
  auto t = reserva_->tomar(troca.origem);
  if (!t->easy || !t->multi) return falha(Erro("não deu para preparar o pedido HTTP"));

  for (;;) {
    CURL* h = t->easy;
    if (auto e = troca.preparar(h)) return falha(std::move(*e));
    // Run the transfer on its multi handle, so that a stop wakes it at once.
    CURLcode rc = CURLE_OK;
    bool parado = pedido.parar.stop_requested();
    if (!parado) {
      curl_multi_add_handle(t->multi, h);
      {
        CURLM* m = t->multi;
        std::stop_callback acordar(pedido.parar, [m] { curl_multi_wakeup(m); });
        for (;;) {
          int correndo = 0;
          if (curl_multi_perform(m, &correndo) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
          }
          if (!correndo) {
            int resto = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &resto))
              if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
            break;
          }
          if (pedido.parar.stop_requested()) {
            parado = true;
            break;
          }
          curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
      }
      curl_multi_remove_handle(t->multi, h);
    }
    auto fim = troca.concluir(h, rc, parado);
    if (!fim) continue;
    if (troca.reusar) reserva_->devolver(std::move(t), origemDaUrl(troca.passo.url));
    return std::move(*fim);
  }
}

// --- many requests on one loop -------------------------------------------------

namespace {

// The requests of a PedidosHttp go to several multi handles, each peer always
// to the same one (its open connection is in that handle's cache): curl walks
// a handle's whole cache of connections each time a transfer leaves it, and
// with a farm's thousands of printers on one handle that walk was most of the
// cycle.
constexpr size_t partesDoLaco = 64;

struct Parte;

// One request of a PedidosHttp while it runs. Its exchange refers to its
// request: it never moves.
struct Voo {
  PedidoHttp pedido;
  PedidosHttp::AoFim aoFim;
  std::optional<Troca> troca;
  CURL* easy = nullptr;
  Parte* parte = nullptr;
};

// A socket curl no longer watches (its connection idle between requests)
// stays in the epoll set with what it watched last, marked here: a connection
// kept open is dropped and added again at each request otherwise, two calls
// into the kernel per transfer. One that wakes the loop while marked (the
// peer closed it, or sent what nobody asked) leaves the set then; each leaves
// it before it closes.
struct Quietos {
  int ep;
  std::vector<bool> marcados;  // by descriptor

  bool marcado(curl_socket_t s) const { return s >= 0 && static_cast<size_t>(s) < marcados.size() && marcados[s]; }
  void marcar(curl_socket_t s, bool sim) {
    if (s < 0) return;
    if (static_cast<size_t>(s) >= marcados.size()) {
      if (!sim) return;
      marcados.resize(static_cast<size_t>(s) + 1);
    }
    marcados[s] = sim;
  }
  void tirar(curl_socket_t s) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, s, nullptr);
    marcar(s, false);
  }
  static int fechar(void* eu, curl_socket_t s) {
    static_cast<Quietos*>(eu)->tirar(s);
    return ::close(s);
  }
};

// One multi handle and its timer; its sockets sit in the loop's epoll set,
// tagged with its number, so that each wake-up costs only the transfers it
// concerns.
struct Parte {
  int ep;
  uint32_t numero;
  Quietos* quietos;
  CURLM* multi = curl_multi_init();
  std::optional<std::chrono::steady_clock::time_point> relogio;

  Parte(int epoll, uint32_t n, size_t conexoes, Quietos* q) : ep(epoll), numero(n), quietos(q) {
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, aoSoquete);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, aoRelogio);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(conexoes));
  }
  ~Parte() { curl_multi_cleanup(multi); }
  Parte(const Parte&) = delete;
  Parte& operator=(const Parte&) = delete;

  static int aoSoquete(CURL*, curl_socket_t s, int oQue, void* eu, void*) {
    auto& p = *static_cast<Parte*>(eu);
    if (oQue == CURL_POLL_REMOVE) {
      p.quietos->marcar(s, true);
      return 0;
    }
    p.quietos->marcar(s, false);
    epoll_event ev{};
    ev.events = (oQue & CURL_POLL_IN ? EPOLLIN : 0u) | (oQue & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.u64 = (static_cast<uint64_t>(p.numero) << 32) | static_cast<uint32_t>(s);
    if (::epoll_ctl(p.ep, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) ::epoll_ctl(p.ep, EPOLL_CTL_ADD, s, &ev);
    return 0;
  }
  static int aoRelogio(CURLM*, long ms, void* eu) {
    auto& p = *static_cast<Parte*>(eu);
    if (ms < 0)
      p.relogio.reset();
    else
      p.relogio = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    return 0;
  }
};

}  // namespace

struct PedidosHttp::Estado {
  const ClienteHttp& cliente;
  const size_t conexoes;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  int acorda = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Quietos quietos{ep, {}};
  // Made as peers need them; number n + 1 tags the sockets of partes[n] (0 is `acorda`).
  std::vector<std::unique_ptr<Parte>> partes = std::vector<std::unique_ptr<Parte>>(partesDoLaco);
  std::deque<std::unique_ptr<Voo>> fila;
  std::unordered_map<CURL*, std::unique_ptr<Voo>> voando;
  // Transfers kept for the next requests: each keeps its buffers, not its
  // connection. As many as the most that ran at once, up to `conexoes`: a
  // farm's cycle makes and frees none of them again.
  std::vector<CURL*> livres;
  // The origin of each URL asked, as origemDaUrl reads it: a loop asks the
  // same few URLs again and again, and parsing each one cost more than its
  // lookup. Emptied when it passes twice `conexoes`.
  std::unordered_map<std::string, std::string> origens;
  std::atomic<bool> algumParado{false};
  // No proxy in the environment, read at each run: said to curl up front, as
  // it would otherwise read the environment again for every transfer.
  bool semProxyNoAmbiente = false;
  std::chrono::steady_clock::time_point podado = std::chrono::steady_clock::now();

  Estado(const ClienteHttp& c, size_t n) : cliente(c), conexoes(n) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = 0;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, acorda, &e);
  }
  ~Estado() {
    for (auto& [h, v] : voando) {
      curl_multi_remove_handle(v->parte->multi, h);
      curl_easy_cleanup(h);
    }
    for (CURL* h : livres) curl_easy_cleanup(h);
    partes.clear();
    ::close(ep);
    ::close(acorda);
  }

  void acordar() {
    uint64_t um = 1;
    (void)!::write(acorda, &um, sizeof um);
  }

  std::string origemDe(const std::string& url) {
    if (auto it = origens.find(url); it != origens.end()) return it->second;
    if (origens.size() >= 2 * conexoes) origens.clear();
    return origens.emplace(url, origemDaUrl(url)).first->second;
  }

  Parte& parteDe(const std::string& origem) {
    const size_t n = std::hash<std::string>{}(origem) % partes.size();
    if (!partes[n]) partes[n] = std::make_unique<Parte>(ep, static_cast<uint32_t>(n + 1), conexoes, &quietos);
    return *partes[n];
  }

  CURL* transferencia() {
    if (livres.empty()) return curl_easy_init();
    CURL* h = livres.back();
    livres.pop_back();
    return h;
  }
  void guardar(CURL* h) {
    curl_easy_reset(h);
    if (livres.size() < std::max(cliente.opcoes().transferenciasGuardadas, conexoes))
      livres.push_back(h);
    else
      curl_easy_cleanup(h);
  }

  // The outcome goes to its caller; the transfer goes back to the reserve.
  void acabar(std::unique_ptr<Voo> v, Resultado<RespostaHttp> r) {
    if (v->easy) guardar(v->easy);
    v->easy = nullptr;
    auto aoFim = std::move(v->aoFim);
    v.reset();
    if (aoFim) aoFim(std::move(r));
  }

  // A multi handle's names cache is shared by its transfers, and curl walks
  // the whole of it after every transfer to drop what is old. So entries live
  // on, and one transfer a minute asks for the walk with curl's usual age.
  std::optional<Erro> preparar(Voo& v) {
    auto erro = v.troca->preparar(v.easy);
    if (erro) return erro;
    if (semProxyNoAmbiente) curl_easy_setopt(v.easy, CURLOPT_PROXY, "");
    // Its connection's socket leaves the epoll set before it closes.
    curl_easy_setopt(v.easy, CURLOPT_CLOSESOCKETFUNCTION, Quietos::fechar);
    curl_easy_setopt(v.easy, CURLOPT_CLOSESOCKETDATA, &quietos);
    const auto agora = std::chrono::steady_clock::now();
    const bool podar = agora - podado >= std::chrono::seconds(60);
    if (podar) podado = agora;
    curl_easy_setopt(v.easy, CURLOPT_DNS_CACHE_TIMEOUT, podar ? 60L : -1L);
    return std::nullopt;
  }

  void comecar() {
    while (!fila.empty()) {
      auto v = std::move(fila.front());
      fila.pop_front();
      if (v->pedido.parar.stop_requested()) {
        Troca t(cliente.opcoes(), v->pedido);
        acabar(std::move(v),
               falha(t.erroDe(TipoDeErro::cancelado, "o pedido foi cancelado", CURLE_ABORTED_BY_CALLBACK)));
        continue;
      }
      v->easy = transferencia();
      if (!v->easy) {
        acabar(std::move(v), falha(Erro("não deu para preparar o pedido HTTP")));
        continue;
      }
      v->troca.emplace(cliente.opcoes(), v->pedido, origemDe(v->pedido.url));
      if (auto erro = preparar(*v)) {
        acabar(std::move(v), falha(std::move(*erro)));
        continue;
      }
      v->parte = &parteDe(v->troca->origem);
      if (curl_multi_add_handle(v->parte->multi, v->easy) != CURLM_OK) {
        acabar(std::move(v), falha(Erro("não deu para preparar o pedido HTTP")));
        continue;
      }
      CURL* h = v->easy;
      voando.emplace(h, std::move(v));
    }
  }

  // One hop ended: the next hop goes out (on the same handle), or the request ends.
  void terminou(CURL* h, CURLcode rc, bool parado) {
    auto it = voando.find(h);
    if (it == voando.end()) return;
    auto v = std::move(it->second);
    voando.erase(it);
    curl_multi_remove_handle(v->parte->multi, h);
    auto fim = v->troca->concluir(h, rc, parado);
    if (!fim) {
      if (auto erro = preparar(*v))
        fim = falha(std::move(*erro));
      else if (curl_multi_add_handle(v->parte->multi, h) != CURLM_OK)
        fim = falha(Erro("não deu para preparar o pedido HTTP"));
      else {
        voando.emplace(h, std::move(v));
        return;
      }
    }
    acabar(std::move(v), std::move(*fim));
  }

  void colher() {
    for (auto& p : partes) {
      if (!p) continue;
      int resto = 0;
      while (CURLMsg* msg = curl_multi_info_read(p->multi, &resto))
        if (msg->msg == CURLMSG_DONE) terminou(msg->easy_handle, msg->data.result, false);
    }
  }

  void pararOsQue(bool todos) {
    std::vector<CURL*> parados;
    for (auto& [h, v] : voando)
      if (todos || v->pedido.parar.stop_requested()) parados.push_back(h);
    for (CURL* h : parados) terminou(h, CURLE_OK, true);
  }

  // The wait until the earliest timer of a handle, at most `teto`.
  int espera(int teto) const {
    const auto agora = std::chrono::steady_clock::now();
    int r = teto;
    for (const auto& p : partes)
      if (p && p->relogio) {
        auto falta = std::chrono::ceil<std::chrono::milliseconds>(*p->relogio - agora);
        r = std::min(r, static_cast<int>(std::clamp<long long>(falta.count(), 0, teto)));
      }
    return r;
  }

  void vencidos() {
    const auto agora = std::chrono::steady_clock::now();
    int correndo = 0;
    for (auto& p : partes)
      if (p && p->relogio && agora >= *p->relogio) {
        p->relogio.reset();
        curl_multi_socket_action(p->multi, CURL_SOCKET_TIMEOUT, 0, &correndo);
      }
  }
};

PedidosHttp::PedidosHttp(const ClienteHttp& cliente, size_t conexoes)
    : e_(std::make_unique<Estado>(cliente, conexoes)) {}

PedidosHttp::~PedidosHttp() = default;

void PedidosHttp::pedir(PedidoHttp pedido, AoFim aoFim) {
  auto v = std::make_unique<Voo>();
  v->pedido = std::move(pedido);
  v->aoFim = std::move(aoFim);
  e_->fila.push_back(std::move(v));
}

void PedidosHttp::rodar(std::stop_token parar) {
  Estado& e = *e_;
  e.semProxyNoAmbiente = true;
  for (const char* nome : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(nome); v && *v) e.semProxyNoAmbiente = false;
  std::stop_callback acordar(parar, [&e] { e.acordar(); });
  // A request's own stop wakes the loop too; its callback lives as long as the run.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> paradas;
  auto vigiarParadas = [&] {
    for (auto& v : e.fila)
      if (v->pedido.parar.stop_possible())
        paradas.push_back(
            std::make_unique<std::stop_callback<std::function<void()>>>(v->pedido.parar, std::function<void()>([&e] {
                                                                          e.algumParado = true;
                                                                          e.acordar();
                                                                        })));
  };
  std::vector<epoll_event> prontos(256);
  int correndo = 0;
  for (;;) {
    vigiarParadas();
    e.comecar();
    e.colher();
    if (parar.stop_requested()) {
      e.pararOsQue(true);
      while (!e.fila.empty()) {
        vigiarParadas();
        e.comecar();
        e.pararOsQue(true);
      }
      return;
    }
    if (e.algumParado.exchange(false)) e.pararOsQue(false);
    if (!e.fila.empty()) continue;
    if (e.voando.empty()) return;

    const int n = ::epoll_wait(e.ep, prontos.data(), static_cast<int>(prontos.size()), e.espera(1000));
    for (int k = 0; k < n; ++k) {
      const uint64_t marca = prontos[k].data.u64;
      if (marca == 0) {
        uint64_t lido;
        (void)!::read(e.acorda, &lido, sizeof lido);
        continue;
      }
      const size_t numero = static_cast<size_t>(marca >> 32);
      if (numero == 0 || numero > e.partes.size() || !e.partes[numero - 1]) continue;
      const auto s = static_cast<curl_socket_t>(marca & 0xffffffffu);
      if (e.quietos.marcado(s)) {
        e.quietos.tirar(s);
        continue;
      }
      const uint32_t ev = prontos[k].events;
      const int mascara = (ev & EPOLLIN ? CURL_CSELECT_IN : 0) | (ev & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                          (ev & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
      curl_multi_socket_action(e.partes[numero - 1]->multi, s, mascara, &correndo);
    }
    e.vencidos();
  }
}

std::string origemDaUrl(std::string_view url) {
  iniciarCurl();
  CURLU* u = curl_url();
  if (!u) return {};
  std::string r;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
    char *esquema = nullptr, *host = nullptr, *porta = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &esquema, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &porta, CURLU_DEFAULT_PORT) == CURLUE_OK)
      r = minusculas(esquema) + "://" + minusculas(host) + ":" + porta;
    curl_free(esquema);
    curl_free(host);
    curl_free(porta);
  }
  curl_url_cleanup(u);
  return r;
}

std::string urlParaTexto(std::string_view url) {
  auto corte = url.find_first_of("?#");
  if (corte != std::string_view::npos) url = url.substr(0, corte);
  return mascararCredenciais(url);
}

std::string fraseDaTroca(int codigoCurl, long errnoDoSistema) {
  switch (static_cast<CURLcode>(codigoCurl)) {
    case CURLE_OPERATION_TIMEDOUT:
      return "não respondeu a tempo";
    case CURLE_COULDNT_CONNECT:
      switch (errnoDoSistema) {
        case ECONNREFUSED:
          return "recusou a conexão";
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
          return "não há caminho na rede até o endereço";
        case ETIMEDOUT:
          return "não respondeu a tempo";
        default:
          return "não aceitou a conexão";
      }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "não achei esse nome na rede";
    case CURLE_URL_MALFORMAT:
      return "o endereço não é um endereço http ou https que eu entenda";
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also what an answer without an HTTP status line gives.
      return "o endereço ou a resposta não é HTTP que eu entenda";
    case CURLE_SEND_ERROR:
      return "a conexão caiu enquanto o pedido ia";
    case CURLE_RECV_ERROR:
      return "a conexão caiu enquanto a resposta vinha";
    case CURLE_GOT_NOTHING:
      return "fechou a conexão sem responder";
    case CURLE_PARTIAL_FILE:
      return "a resposta veio cortada";
    case CURLE_OUT_OF_MEMORY:
      // What a header line of megabytes gives, not a machine out of memory.
      return "a resposta trouxe uma parte grande demais para ler";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return "a resposta não é HTTP que eu entenda";
    case CURLE_BAD_CONTENT_ENCODING:
      return "a resposta veio numa compressão que não consegui abrir";
    case CURLE_TOO_MANY_REDIRECTS:
      return "redirecionou vezes demais";
    case CURLE_FILESIZE_EXCEEDED:
      return "a resposta passou do tamanho que aceito";
    case CURLE_READ_ERROR:
    case CURLE_FILE_COULDNT_READ_FILE:
      return "não consegui ler o arquivo a enviar";
    case CURLE_ABORTED_BY_CALLBACK:
      return "o pedido foi cancelado";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "o certificado do servidor não foi aceito";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return "a conexão segura (TLS) falhou";
    default:
      return fmt::format("a troca com o servidor falhou (código {} do cliente HTTP)", codigoCurl);
  }
}

bool conexaoCaiu(const Erro& e) {
  switch (static_cast<CURLcode>(e.codigo)) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

Erro erroDaTroca(int codigoCurl, long errnoDoSistema, std::string texto) {
  Erro e = Erro::deCurl(codigoCurl, texto);
  if (codigoCurl == CURLE_COULDNT_CONNECT) {
    switch (errnoDoSistema) {
      case ECONNREFUSED:
        e.tipo = TipoDeErro::recusado;
        break;
      case EHOSTUNREACH:
      case ENETUNREACH:
      case EHOSTDOWN:
      case ENETDOWN:
        e.tipo = TipoDeErro::inalcancavel;
        break;
      case ETIMEDOUT:
        e.tipo = TipoDeErro::prazo;
        break;
      default:
        break;
    }
  }
  return e;
}

}  // namespace zarvelo
