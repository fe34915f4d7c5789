#include "zarvelo/core/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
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
    auto partes = dividir(aparar(linha), ' ');
    int st = 0;
    if (partes.size() >= 2) std::from_chars(partes[1].data(), partes[1].data() + partes[1].size(), st);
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
  void por(const std::string& s) { l = curl_slist_append(l, s.c_str()); }
};

struct Mime {
  curl_mime* m = nullptr;
  ~Mime() { curl_mime_free(m); }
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
  const auto limite = pedido.limite.value_or(opcoes_.limite);
  const auto inicio = std::chrono::steady_clock::now();
  const std::string origem = origemDaUrl(pedido.url);
  auto erroDe = [&](const Passo& p, TipoDeErro t, std::string_view oQue, int codigo = 0) {
    return Erro(t, fmt::format("{} {}: {}", p.metodo, urlParaTexto(p.url), oQue), codigo);
  };

  Passo passo{pedido.metodo, pedido.url, pedido.corpo, &pedido.partes};
  auto t = reserva_->tomar(origem);
  if (!t->easy || !t->multi) return falha(Erro("não deu para preparar o pedido HTTP"));

  for (int saltos = 0;; ++saltos) {
    CURL* h = t->easy;
    RespostaHttp resposta;
    const bool seguir = opcoes_.redirecionar != Redirecionar::nunca;
    // Under mesmaOrigemOuHttps a 3xx may come back as the answer: its body is kept
    // until the destination is known.
    Coleta coleta{&resposta,
                  &pedido.aoResponder,
                  &pedido.aoReceber,
                  pedido.aoReceber ? 0 : opcoes_.corpoMaximo,
                  seguir && opcoes_.redirecionar != Redirecionar::mesmaOrigemOuHttps,
                  opcoes_.cortarCorpo};

    curl_easy_setopt(h, CURLOPT_URL, passo.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, abrirSoquete);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // we follow ourselves, under our policy
    if (opcoes_.caminhoComoEsta) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, aoCabecalho);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &coleta);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, aoCorpo);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &coleta);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opcoes_.conferirCertificado ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opcoes_.conferirCertificado ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, versaoDoCurl(opcoes_.tlsMinimo));
    if (opcoes_.semProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (opcoes_.bufferDeRecepcao) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(opcoes_.bufferDeRecepcao));
    if (opcoes_.soHttp11) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (opcoes_.tlsMinimo == VersaoTls::tls10 || opcoes_.tlsMinimo == VersaoTls::tls11)
      curl_easy_setopt(h, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
    if (coleta.corpoMaximo && !coleta.cortar)
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(coleta.corpoMaximo));
    if (limite.count() > 0) {
      auto resta =
          std::chrono::duration_cast<std::chrono::milliseconds>(limite - (std::chrono::steady_clock::now() - inicio));
      if (resta.count() <= 0) return falha(erroDe(passo, TipoDeErro::prazo, "passou o tempo (timeout)"));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(resta.count()));
    }

    Lista cabecalhos;
    // "Name;" is curl's way to send a header with an empty value ("Name:" would drop it).
    for (const auto& [k, v] : pedido.cabecalhos)
      if (!passo.outraOrigem || vaiParaOutraOrigem(k)) cabecalhos.por(v.empty() ? k + ";" : k + ": " + v);
    cabecalhos.por("Expect:");
    Mime mime;
    const bool multipart = !passo.partes->empty();
    if (multipart) {
      mime.m = curl_mime_init(h);
      for (const auto& parte : *passo.partes) {
        curl_mimepart* mp = curl_mime_addpart(mime.m);
        curl_mime_name(mp, parte.nome.c_str());
        if (parte.caminho.empty())
          curl_mime_data(mp, parte.dados.data(), parte.dados.size());
        else if (auto c = curl_mime_filedata(mp, parte.caminho.c_str()); c != CURLE_OK)
          return falha(erroDaTroca(c, errno, fraseDaTroca(c, errno)));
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

    if (parado) return falha(erroDe(passo, TipoDeErro::cancelado, "o pedido foi cancelado", CURLE_ABORTED_BY_CALLBACK));
    // A cut or broken body: the connection is not reused.
    if (coleta.cortar && coleta.cabeca && !coleta.descartar && (coleta.cortado || rc != CURLE_OK)) {
      resposta.url = passo.url;
      return resposta;
    }
    if (coleta.passou || rc == CURLE_FILESIZE_EXCEEDED)
      return falha(
          erroDe(passo, TipoDeErro::formato, fmt::format("a resposta passou de {} bytes", coleta.corpoMaximo), rc));
    if (coleta.recusado) {
      // The caller had what it wanted: the answer as it stands.
      resposta.url = passo.url;
      reserva_->devolver(std::move(t), origemDaUrl(passo.url));
      return resposta;
    }
    if (rc != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      // curl's own message is English and may quote what the peer sent: the
      // sentence comes from its code.
      Erro e = erroDaTroca(rc, osErrno,
                           fmt::format("{} {}: {}", passo.metodo, urlParaTexto(passo.url), fraseDaTroca(rc, osErrno)));
      reserva_->devolver(std::move(t), origemDaUrl(passo.url));
      return falha(std::move(e));
    }

    resposta.url = passo.url;
    const int st = resposta.status;
    char* destino = nullptr;
    if (seguir && st >= 300 && st < 400) curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &destino);
    if (!destino) {
      reserva_->devolver(std::move(t), origemDaUrl(passo.url));
      return resposta;
    }

    std::string novo = destino;
    const std::string novaOrigem = origemDaUrl(novo);
    if (opcoes_.soLeiturasRedirecionam && passo.metodo != "GET" && passo.metodo != "HEAD")
      return falha(erroDe(passo, TipoDeErro::outro,
                          fmt::format("mandou para outro endereço ({}), que não sigo num comando",
                                      novaOrigem.empty() ? "?" : novaOrigem)));
    if (opcoes_.redirecionar == Redirecionar::mesmaOrigemOuHttps && novaOrigem != origem &&
        !subidaParaHttps(origem, novaOrigem)) {
      reserva_->devolver(std::move(t), origemDaUrl(passo.url));
      return resposta;
    }
    if (novaOrigem.empty()) return falha(erroDe(passo, TipoDeErro::formato, "mandou para um endereço que não entendi"));
    if (!comecaCom(novaOrigem, "http://") && !comecaCom(novaOrigem, "https://"))
      return falha(erroDe(passo, TipoDeErro::outro, "mandou para um endereço que não é http nem https"));
    if (opcoes_.redirecionar == Redirecionar::mesmaOrigem && novaOrigem != origem)
      return falha(
          erroDe(passo, TipoDeErro::outro, fmt::format("mandou para outro endereço ({}), que não sigo", novaOrigem)));
    if (saltos + 1 > opcoes_.maxRedirecionamentos)
      return falha(erroDe(passo, TipoDeErro::outro, "redirecionou vezes demais"));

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
    curl_easy_reset(h);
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
