#include "zarvelo/printers/http_das_impressoras.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "zarvelo/cameras/cameras.h"  // quadroDoRTSP
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/printers/conectores.h"

namespace zarvelo {

namespace {

const char* const chaveRecusada = "a impressora recusou a chave (confira a chave da API ou o código)";
const char* const nenhumQuadro = "a câmera não mandou nenhum quadro";
const char* const semImagem = "o endereço não devolveu uma imagem";

bool ehToken(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool nomeValido(std::string_view n) { return !n.empty() && std::all_of(n.begin(), n.end(), ehToken); }

// A line break or another control byte in a value would split the request.
bool valorValido(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// The caller's headers over `proprios`, each name canonical and set once.
Feito porCabecalhos(PedidoHttp& p, CabecalhosHttp proprios, const CabecalhosHttp& doChamador) {
  std::map<std::string, std::string> todos;
  const CabecalhosHttp* mapas[] = {&proprios, &doChamador};
  for (const auto* mapa : mapas)
    for (const auto& [k, v] : *mapa) {
      if (!nomeValido(k) || !valorValido(v))
        return falha(Erro(TipoDeErro::formato,
                          fmt::format("o cabeçalho {} tem letras que não podem ir num pedido", utf8Valido(k))));
      todos[nomeCanonico(k)] = v;
    }
  for (auto& [k, v] : todos) p.cabecalhos.emplace_back(k, std::move(v));
  return {};
}

// Appends what fits under `teto`. The buffer doubles as it grows, but never
// past `teto`, and goes straight to `teto` once half of it would be taken.
void anexar(std::string& s, std::string_view pedaco, size_t teto) {
  size_t n = std::min(pedaco.size(), teto - std::min(teto, s.size()));
  if (s.size() + n > s.capacity()) {
    size_t nova = std::max(s.size() + n, 2 * s.capacity());
    s.reserve(nova > teto / 2 ? teto : nova);
  }
  s.append(pedaco.data(), n);
}

// An image buffer is reserved whole up front (untouched pages cost nothing), so
// that growing it never holds two copies; what is left over goes at the end.
void apertar(std::string& s) {
  if (s.capacity() > 2 * s.size() + (64u << 10)) s.shrink_to_fit();
}

// A declared Content-Length within `teto`, to take the whole buffer at once.
size_t tamanhoDeclarado(std::string_view valor, size_t teto) {
  valor = aparar(valor);
  if (valor.empty() || valor.size() > 18 ||
      !std::all_of(valor.begin(), valor.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::min<size_t>(std::stoull(std::string(valor)), teto);
}

// The request runs under the caller's limit and stops with its stop.
Feito noPrazo(const Prazo& prazo, PedidoHttp& p) {
  if (prazo.passou()) return falha(prazo.erro(p.metodo + " " + urlParaTexto(p.url)));
  if (prazo.fim() != Prazo::Relogio::time_point::max())
    p.limite = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(prazo.restante()));
  p.parar = prazo.parada();
  return {};
}

// --- media types ---------------------------------------------------------------

struct TipoDeMidia {
  std::string tipo;  // lower case; empty when the header is missing or unreadable
  std::map<std::string, std::string> parametros;
};

TipoDeMidia lerTipoDeMidia(std::string_view s) {
  TipoDeMidia r;
  size_t i = 0;
  auto brancos = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t ini = i;
    while (i < s.size() && ehToken(s[i])) ++i;
    return minusculas(s.substr(ini, i - ini));
  };
  brancos();
  std::string tipo = token();
  if (tipo.empty() || i >= s.size() || s[i] != '/') return {};
  ++i;
  std::string sub = token();
  if (sub.empty()) return {};
  for (;;) {
    brancos();
    if (i >= s.size()) break;
    if (s[i] != ';') return {};
    ++i;
    brancos();
    if (i >= s.size()) break;  // a trailing ';'
    std::string chave = token();
    if (chave.empty() || i >= s.size() || s[i] != '=') return {};
    ++i;
    std::string valor;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool fechou = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          fechou = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        valor += c;
      }
      if (!fechou) return {};
    } else {
      size_t ini = i;
      while (i < s.size() && ehToken(s[i])) ++i;
      valor = std::string(s.substr(ini, i - ini));
      if (valor.empty()) return {};
    }
    if (r.parametros.count(chave)) return {};
    r.parametros[chave] = std::move(valor);
  }
  r.tipo = tipo + "/" + sub;
  return r;
}

// --- the first part of a multipart stream ----------------------------------------

// Fed the body chunk by chunk; done once the first part is complete, cut at
// the image cap, or known to be missing. Memory stays within the cap plus one
// delimiter, however long the stream runs.
class PrimeiraParte {
 public:
  explicit PrimeiraParte(std::string fronteira) : traco_("--" + std::move(fronteira)) {}

  // False once it needs no more bytes.
  bool receber(std::string_view pedaco) {
    while (!pedaco.empty() && estado_ != Estado::fim) {
      if (estado_ == Estado::corpo) return receberCorpo(pedaco);
      auto nl = pedaco.find('\n');
      size_t n = nl == std::string_view::npos ? pedaco.size() : nl + 1;
      linha_.append(pedaco.substr(0, n));
      pedaco.remove_prefix(n);
      if (linha_.back() != '\n') {
        if (linha_.size() > maximoDeLinha) acabar(falha(Erro(TipoDeErro::formato, nenhumQuadro)));
        continue;
      }
      if (estado_ == Estado::preambulo)
        lerPreambulo();
      else
        lerCabecalho();
      linha_.clear();
    }
    return estado_ != Estado::fim;
  }

  bool pronto() const { return estado_ == Estado::fim; }
  bool noCorpo() const { return estado_ == Estado::corpo; }
  Resultado<ImagemTirada> resultado() { return std::move(resultado_); }

 private:
  enum class Estado { preambulo, cabecalhos, corpo, fim };
  static constexpr size_t maximoDeLinha = 64u << 10;
  static constexpr size_t maximoDosCabecalhos = 64u << 10;

  void acabar(Resultado<ImagemTirada> r) {
    resultado_ = std::move(r);
    estado_ = Estado::fim;
    corpo_.clear();
    corpo_.shrink_to_fit();
  }

  // A boundary line: the dashes and the boundary, blanks, a line end.
  // "--fronteira--" closes a stream that had no part.
  void lerPreambulo() {
    std::string_view l = linha_;
    if (!comecaCom(l, traco_)) return;
    std::string_view resto = l.substr(traco_.size());
    if (comecaCom(resto, "--")) {
      acabar(falha(Erro(TipoDeErro::formato, nenhumQuadro)));
      return;
    }
    const bool soLf = !terminaCom(resto, "\r\n");
    if (!aparar(resto).empty()) return;
    delimitador_ = (soLf ? "\n" : "\r\n") + traco_;
    estado_ = Estado::cabecalhos;
  }

  void lerCabecalho() {
    tamanhoDosCabecalhos_ += linha_.size();
    if (tamanhoDosCabecalhos_ > maximoDosCabecalhos) {
      acabar(falha(Erro(TipoDeErro::formato, nenhumQuadro)));
      return;
    }
    std::string_view l = aparar(linha_);
    if (l.empty()) {
      estado_ = Estado::corpo;
      if (tamanho_ == 0u)
        entregar();  // declared empty: nothing more to wait for
      else
        corpo_.reserve(tamanho_ ? *tamanho_ : limiteDaImagem + delimitador_.size() + 1);
      return;
    }
    auto dois = l.find(':');
    if (dois == std::string_view::npos) return;
    std::string_view nome = aparar(l.substr(0, dois)), valor = aparar(l.substr(dois + 1));
    if (iguaisSemCaixa(nome, "Content-Type") && tipo_.empty()) tipo_ = std::string(valor);
    if (iguaisSemCaixa(nome, "Content-Length") && !tamanho_ && !valor.empty()) {
      tamanho_ = tamanhoDeclarado(valor, limiteDaImagem);
      if (*tamanho_ == 0 && aparar(valor) != "0") tamanho_.reset();  // unreadable: the delimiter decides
    }
  }

  // The part ends at its declared length when it has one, else at the next
  // delimiter (a line end, the dashes and the boundary, then "--", a blank or
  // a line end); past the cap it is cut there.
  bool receberCorpo(std::string_view pedaco) {
    const size_t teto = limiteDaImagem + delimitador_.size() + 1;
    const size_t antes = corpo_.size();
    if (tamanho_) {
      size_t quer = *tamanho_;
      anexar(corpo_, pedaco, quer);
      if (corpo_.size() >= quer) {
        corpo_.resize(quer);
        entregar();
      }
      return !pronto();
    }
    anexar(corpo_, pedaco, teto);
    // A part that is empty: the boundary right after its headers.
    if (comecaCom(corpo_, traco_) && corpo_.size() > traco_.size() && confirma(traco_.size())) {
      corpo_.clear();
      entregar();
      return false;
    }
    size_t de = antes > delimitador_.size() ? antes - delimitador_.size() : 0;
    for (size_t p = corpo_.find(delimitador_, de); p != std::string::npos; p = corpo_.find(delimitador_, p + 1)) {
      size_t depois = p + delimitador_.size();
      if (depois >= corpo_.size()) break;  // one more byte tells whether it is the delimiter
      if (confirma(depois)) {
        corpo_.resize(p);
        if (corpo_.size() > limiteDaImagem) corpo_.resize(limiteDaImagem);
        entregar();
        return false;
      }
    }
    if (corpo_.size() >= teto) {
      corpo_.resize(limiteDaImagem);
      entregar();
    }
    return !pronto();
  }

  bool confirma(size_t i) const {
    char c = corpo_[i];
    return c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  }

  void entregar() {
    apertar(corpo_);
    ImagemTirada img{std::move(corpo_), tipo_.empty() ? "image/jpeg" : tipo_};
    acabar(std::move(img));
  }

  std::string traco_;
  std::string delimitador_;
  Estado estado_ = Estado::preambulo;
  std::string linha_;
  size_t tamanhoDosCabecalhos_ = 0;
  std::string tipo_;
  std::optional<size_t> tamanho_;
  std::string corpo_;
  Resultado<ImagemTirada> resultado_ = falha(Erro(TipoDeErro::formato, nenhumQuadro));
};

// The first JPEG inside a body: from the first FF D8 to the first FF D9 after
// it, searched in the first 4 MiB only.
class JpegNoMeio {
 public:
  bool receber(std::string_view pedaco) {
    for (size_t i = 0; i < pedaco.size() && !achou_; ++i, ++lidos_) {
      if (lidos_ >= limiteDaBusca) return false;
      auto c = static_cast<unsigned char>(pedaco[i]);
      if (!dentro_) {
        if (anteriorFF_ && c == 0xD8) {
          dentro_ = true;
          jpeg_ = "\xFF\xD8";
        }
        anteriorFF_ = c == 0xFF;
        continue;
      }
      // Inside: copy up to the next FF D9 or the end of this chunk at once.
      size_t fim = std::min(pedaco.size(), i + (limiteDaBusca - lidos_));
      std::string_view resto = pedaco.substr(i, fim - i);
      size_t de = jpeg_.size() > 2 ? jpeg_.size() - 1 : 2;
      anexar(jpeg_, resto, limiteDaBusca);
      size_t p = jpeg_.find("\xFF\xD9", de);
      if (p != std::string::npos) {
        size_t usados = p + 2 - (jpeg_.size() - resto.size());
        jpeg_.resize(p + 2);
        achou_ = true;
        lidos_ += usados;
        return false;
      }
      lidos_ += resto.size();
      return lidos_ < limiteDaBusca;
    }
    return !achou_ && lidos_ < limiteDaBusca;
  }
  Resultado<ImagemTirada> resultado() {
    if (!achou_) return falha(Erro(TipoDeErro::formato, semImagem));
    return ImagemTirada{std::move(jpeg_), "image/jpeg"};
  }

 private:
  size_t lidos_ = 0;
  bool anteriorFF_ = false;
  bool dentro_ = false;
  bool achou_ = false;
  std::string jpeg_;
};

}  // namespace

namespace {

// No time limit of the client's own (each request runs under its caller's),
// certificates checked, paths as the connectors built them; a redirect is
// followed only by a read, and only on its own scheme, host and port.
OpcoesHttp opcoesDosAparelhos(Redirecionar redirecionar, size_t guardadas) {
  return OpcoesHttp{.limite = std::chrono::milliseconds(0),
                    .conferirCertificado = true,
                    .redirecionar = redirecionar,
                    .maxRedirecionamentos = 10,
                    .soLeiturasRedirecionam = true,
                    .corpoMaximo = 0,
                    .transferenciasGuardadas = guardadas,
                    .caminhoComoEsta = true};
}

}  // namespace

const ClienteHttp& clienteDasImpressoras() {
  // Never destroyed: requests may still run while the process exits. Room for
  // the transfers of many printers: the callers that reach one at a time, and
  // the farm's loop, which keeps as many idle transfers for its next cycle
  // (their connections it keeps itself).
  static const ClienteHttp* c = new ClienteHttp(opcoesDosAparelhos(Redirecionar::mesmaOrigem, 1024));
  return *c;
}

std::string nomeCanonico(std::string_view nome) {
  std::string r(nome);
  bool maiuscula = true;
  for (char& c : r) {
    if (std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80)
      c = maiuscula ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                    : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    maiuscula = c == '-';
  }
  return r;
}

std::string base(const ImpressoraCfg& impressora) {
  auto hp = hostEPorta(impressora);
  // An address that does not read as host and port goes as it is, and the
  // request says what is wrong with it.
  if (!hp) return fmt::format("http://{}:{}", impressora.ip, porta(impressora));
  return "http://" + hostNaUrl(hp->host) + ":" + std::to_string(hp->porta);
}

std::string hostNaUrl(std::string_view host) {
  std::string h(host);
  if (h.find(':') == std::string::npos || h.front() == '[') return h;
  // An IPv6 zone's "%" is "%25" inside a URL.
  for (size_t p = h.find('%'); p != std::string::npos; p = h.find('%', p + 3)) h.replace(p, 1, "%25");
  return "[" + h + "]";
}

bool noHostDaImpressora(const std::string& url, const ImpressoraCfg& impressora) {
  if (!comecaComSemCaixa(url, "http://") && !comecaComSemCaixa(url, "https://")) return false;
  const std::string origem = origemDaUrl(url);  // "scheme://host:port", the host as curl will dial it
  auto hp = hostEPorta(impressora);
  const size_t inicio = origem.find("://");
  const size_t fim = origem.rfind(':');
  if (!hp || inicio == std::string::npos || fim == std::string::npos || fim < inicio + 3) return false;
  return iguaisSemCaixa(std::string_view(origem).substr(inicio + 3, fim - inicio - 3), hostNaUrl(hp->host));
}

Resultado<std::unique_ptr<PedidoJson>> PedidoJson::montar(const Prazo& prazo, std::string_view metodo,
                                                          const std::string& url, const CabecalhosHttp& cabecalhos,
                                                          const std::optional<std::string>& corpo, bool lerResposta,
                                                          size_t limite, size_t maiorTexto) {
  std::unique_ptr<PedidoJson> j(new PedidoJson);
  j->lerResposta_ = lerResposta;
  j->limiteDoCorpo_ = limite;
  j->textos_.maior = maiorTexto;
  PedidoHttp& p = j->pedido_;
  p.metodo = std::string(metodo);
  p.url = url;
  CabecalhosHttp proprios;
  if (corpo) {
    p.corpo = *corpo;
    proprios["Content-Type"] = "application/json";
  }
  if (auto f = porCabecalhos(p, std::move(proprios), cabecalhos); !f) return falha(std::move(f.error()));
  if (auto f = noPrazo(prazo, p); !f) return falha(std::move(f.error()));
  PedidoJson* eu = j.get();
  p.aoResponder = [eu](const RespostaHttp& r) {
    eu->status_ = r.status;
    if (r.status == 401 || r.status == 403) return false;  // the body is not read
    if (r.status < 300) {
      eu->limite_ = eu->lerResposta_ ? eu->limiteDoCorpo_ : limiteDoDescartado;
      eu->guardar_ = eu->lerResposta_;
    } else {
      eu->limite_ = limiteDoTextoDeErro;
      eu->guardar_ = true;
    }
    return true;
  };
  p.aoReceber = [eu](std::string_view pedaco) {
    size_t n = std::min(pedaco.size(), eu->limite_ - eu->vistos_);
    if (eu->guardar_ && eu->textos_.maior && eu->status_ < 300)
      eu->anexarCortando(pedaco.substr(0, n));
    else if (eu->guardar_)
      anexar(eu->lido_, pedaco.substr(0, n), eu->limite_);
    eu->vistos_ += n;
    return eu->vistos_ < eu->limite_;
  };
  return j;
}

// Each string's bytes past the longest are dropped until its closing quote;
// the cut falls where no escape is open, so what is kept still parses (a
// character cut in two is mended by the lenient parser, and the reading's
// texts are cut on a character's end well before).
void PedidoJson::anexarCortando(std::string_view pedaco) {
  Textos& t = textos_;
  size_t de = 0;  // the start of the run of bytes to keep
  auto guardar = [&](size_t ate) {
    if (ate > de) anexar(lido_, pedaco.substr(de, ate - de), limite_);
  };
  for (size_t i = 0; i < pedaco.size(); ++i) {
    const char c = pedaco[i];
    if (!t.dentro) {
      if (c == '"') {
        t.dentro = true;
        t.tamanho = 0;
      }
      continue;
    }
    if (t.cortando) {
      if (t.escape)
        t.escape = false;
      else if (c == '\\')
        t.escape = true;
      else if (c == '"') {
        t.cortando = t.dentro = false;
        de = i;  // the closing quote is kept
      }
      continue;
    }
    if (t.escape) {
      t.escape = false;
      if (c == 'u') t.hex = 4;
    } else if (t.hex > 0) {
      --t.hex;
    } else if (c == '\\') {
      t.escape = true;
    } else if (c == '"') {
      t.dentro = false;
      continue;
    }
    if (++t.tamanho >= t.maior && !t.escape && t.hex == 0) {
      guardar(i + 1);
      t.cortando = true;
    }
  }
  if (!t.cortando) guardar(pedaco.size());
}

Resultado<std::string> PedidoJson::concluir(Resultado<RespostaHttp> r) {
  if (!r) return falha(std::move(r.error()));
  status_ = r->status;
  if (status_ == 401 || status_ == 403) return falha(Erro::deStatus(status_, chaveRecusada));
  if (status_ >= 300)
    return falha(Erro::deStatus(status_, fmt::format("a impressora respondeu {}: {}", status_, aparar(lido_))));
  if (!lerResposta_) return std::string();
  // Cut at the cap: the value cannot be whole, even where what was kept parses.
  if (vistos_ >= limite_) return falha(erroDeAnalise(limite_));
  return std::move(lido_);
}

Feito pedirJSONTexto(const Prazo& prazo, std::string_view metodo, const std::string& url,
                     const CabecalhosHttp& cabecalhos, const std::optional<std::string>& corpo,
                     const std::function<Feito(std::string_view)>& resposta) {
  auto j = PedidoJson::montar(prazo, metodo, url, cabecalhos, corpo, static_cast<bool>(resposta));
  if (!j) return falha(std::move(j.error()));
  auto texto = (*j)->concluir(clienteDasImpressoras().fazer((*j)->pedido()));
  if (!texto) return falha(std::move(texto.error()));
  if (!resposta) return {};
  return resposta(*texto);
}

void PassosDeLeitura::pedir(Resultado<std::unique_ptr<PedidoJson>> pedido, Depois depois) {
  depois_ = std::move(depois);
  if (pedido)
    pedido_ = std::move(*pedido);
  else
    semPedido_ = std::move(pedido.error());
}

void PassosDeLeitura::terminar(Resultado<LeituraDaImpressora> leitura) { fim_ = std::move(leitura); }

void PassosDeLeitura::terminarBloqueando(std::function<Resultado<LeituraDaImpressora>()> resto) {
  resto_ = std::move(resto);
  bloqueia_ = true;
}

void PassosDeLeitura::terminarDepois(std::function<Resultado<LeituraDaImpressora>()> resto) {
  resto_ = std::move(resto);
  bloqueia_ = false;
}

const PedidoHttp* PassosDeLeitura::proximo() {
  for (;;) {
    if (fim_ || resto_) return nullptr;
    if (pedido_) return &pedido_->pedido();
    if (!semPedido_) {
      // A step that neither asked nor ended: nothing more will come.
      fim_ = falha(Erro("a leitura da impressora parou no meio"));
      return nullptr;
    }
    Erro e = std::move(*semPedido_);
    semPedido_.reset();
    auto depois = std::move(depois_);
    depois(*this, falha(std::move(e)));
  }
}

void PassosDeLeitura::responder(Resultado<RespostaHttp> r) {
  if (!pedido_) return;
  auto pedido = std::move(pedido_);
  auto depois = std::move(depois_);
  depois(*this, pedido->concluir(std::move(r)));
}

Resultado<LeituraDaImpressora> PassosDeLeitura::resultado() {
  if (resto_) {
    auto resto = std::move(resto_);
    resto_ = nullptr;
    return resto();
  }
  if (!fim_) return falha(Erro("a leitura da impressora parou no meio"));
  return std::move(*fim_);
}

// Here, beside the steps it makes, so that whatever is built with the steps
// has the interface's own parts.
std::unique_ptr<PassosDeLeitura> Conector::LerEmPassos(const Prazo&, ImpressoraCfg) const { return nullptr; }

Resultado<LeituraDaImpressora> lerAteOFim(PassosDeLeitura& passos) {
  while (const PedidoHttp* p = passos.proximo()) passos.responder(clienteDasImpressoras().fazer(*p));
  return passos.resultado();
}

void lerEntreMuitas(PedidosHttp& pedidos, std::shared_ptr<PassosDeLeitura> passos, std::function<void()> aoFim) {
  const PedidoHttp* p = passos->proximo();
  if (!p) return aoFim();
  pedidos.pedir(*p, [&pedidos, passos, aoFim = std::move(aoFim)](Resultado<RespostaHttp> r) mutable {
    passos->responder(std::move(r));
    lerEntreMuitas(pedidos, std::move(passos), std::move(aoFim));
  });
}

Resultado<std::string> subirArquivo(const Prazo& prazo, const std::string& url, const std::string& caminho,
                                    const std::string& campo, const CabecalhosHttp& campos,
                                    const std::string& nomeDoArquivo, const CabecalhosHttp& cabecalhos) {
  // Opening it here gives the system's own error for a missing or unreadable file.
  if (std::FILE* f = std::fopen(caminho.c_str(), "rb"))
    std::fclose(f);
  else
    return falha(Erro::deErrno(errno, caminho));
  static const ClienteHttp* envios = new ClienteHttp(opcoesDosAparelhos(Redirecionar::nunca, 8));
  PedidoHttp p;
  p.metodo = "POST";
  p.url = url;
  if (auto f = porCabecalhos(p, {}, cabecalhos); !f) return falha(std::move(f.error()));
  if (auto f = noPrazo(prazo, p); !f) return falha(std::move(f.error()));
  for (const auto& [k, v] : campos) {
    ParteHttp parte;
    parte.nome = k;
    parte.dados = v;
    p.partes.push_back(std::move(parte));
  }
  ParteHttp doArquivo;
  doArquivo.nome = campo;
  doArquivo.arquivo = nomeDoArquivo;
  doArquivo.tipo = "application/octet-stream";
  doArquivo.caminho = caminho;
  p.partes.push_back(std::move(doArquivo));
  constexpr size_t limiteDaResposta = 64u << 10;
  std::string lido;
  p.aoReceber = [&](std::string_view pedaco) {
    anexar(lido, pedaco, limiteDaResposta);
    return lido.size() < limiteDaResposta;
  };
  auto r = envios->fazer(p);
  if (!r) {
    if (conexaoCaiu(r.error()))
      return falha(
          Erro::comFrase(r.error().tipo,
                         "a impressora fechou a conexão no meio do envio do arquivo (ela pode estar pedindo a chave "
                         "da API, ou recusou o tamanho): " +
                             r.error().texto));
    return falha(std::move(r.error()));
  }
  if (r->status == 401 || r->status == 403) return falha(Erro::deStatus(r->status, chaveRecusada));
  if (r->status >= 300)
    return falha(Erro::deStatus(r->status, fmt::format("a impressora respondeu {} ao receber o arquivo: {}", r->status,
                                                       aparar(lido.substr(0, limiteDoTextoDeErro)))));
  // A reply cut at the cap is no reply: whatever it said past the cut is lost.
  if (lido.size() >= limiteDaResposta)
    return falha(Erro::comFrase(TipoDeErro::formato, std::string(textoDaRespostaDoEnvioGrande)));
  return lido;
}

namespace {

// Images at addresses the printer itself named: a redirect may not take them
// to another host.
const ClienteHttp& clienteNoMesmoHost() {
  static const ClienteHttp* c = new ClienteHttp(opcoesDosAparelhos(Redirecionar::mesmaOrigemOuHttps, 16));
  return *c;
}

// A device's word for its image's type is not taken: the bytes say JPEG or PNG, or it is no image.
Resultado<ImagemTirada> pelosBytes(Resultado<ImagemTirada> r) {
  if (!r) return r;
  const std::string_view tipo = tipoDaImagem(r->bytes);
  if (tipo.empty()) return falha(Erro(TipoDeErro::formato, semImagem));
  r->tipo = std::string(tipo);
  return r;
}

Resultado<ImagemTirada> pedirImagemCom(const ClienteHttp& cliente, const Prazo& prazo, const std::string& url,
                                       const CabecalhosHttp& cabecalhos) {
  PedidoHttp p;
  p.url = url;
  if (auto f = porCabecalhos(p, {}, cabecalhos); !f) return falha(std::move(f.error()));
  if (auto f = noPrazo(prazo, p); !f) return falha(std::move(f.error()));

  enum class Modo { nenhum, multipart, imagem, busca } modo = Modo::nenhum;
  std::string tipo;
  std::optional<PrimeiraParte> parte;
  JpegNoMeio busca;
  std::string imagem;
  bool semFronteira = false;
  p.aoResponder = [&](const RespostaHttp& r) {
    if (r.status >= 300) return false;
    TipoDeMidia t = lerTipoDeMidia(r.cabecalho("Content-Type"));
    tipo = t.tipo;
    if (comecaCom(tipo, "multipart/")) {
      auto it = t.parametros.find("boundary");
      if (it == t.parametros.end() || it->second.empty()) {
        semFronteira = true;
        return false;
      }
      modo = Modo::multipart;
      parte.emplace(it->second);
    } else if (comecaCom(tipo, "image/")) {
      modo = Modo::imagem;
      size_t declarado = tamanhoDeclarado(r.cabecalho("Content-Length"), limiteDaImagem);
      imagem.reserve(declarado ? declarado : limiteDaImagem);
    } else {
      modo = Modo::busca;
    }
    return true;
  };
  p.aoReceber = [&](std::string_view pedaco) {
    switch (modo) {
      case Modo::multipart:
        return parte->receber(pedaco);
      case Modo::imagem:
        anexar(imagem, pedaco, limiteDaImagem);
        return imagem.size() < limiteDaImagem;
      case Modo::busca:
        return busca.receber(pedaco);
      default:
        return false;
    }
  };
  auto r = cliente.fazer(p);
  if (modo == Modo::multipart && parte->pronto()) return pelosBytes(parte->resultado());
  if (semFronteira) return falha(Erro(TipoDeErro::formato, nenhumQuadro));
  if (!r) {
    // A stream that failed before its first part began sent no frame; one cut
    // inside the part keeps the read's own error.
    if (modo == Modo::multipart && !parte->noCorpo() && r.error().tipo != TipoDeErro::cancelado)
      return falha(Erro(TipoDeErro::formato, nenhumQuadro));
    return falha(std::move(r.error()));
  }
  if (r->status >= 300) return falha(Erro::deStatus(r->status, fmt::format("a câmera respondeu {}", r->status)));
  switch (modo) {
    case Modo::multipart:
      if (parte->noCorpo()) return falha(Erro(TipoDeErro::formato, "a câmera parou de mandar no meio do quadro"));
      return falha(Erro(TipoDeErro::formato, nenhumQuadro));
    case Modo::imagem:
      apertar(imagem);
      return pelosBytes(ImagemTirada{std::move(imagem), tipo});
    default:
      return busca.resultado();
  }
}

}  // namespace

Resultado<ImagemTirada> pedirImagem(const Prazo& prazo, const std::string& url, const CabecalhosHttp& cabecalhos) {
  return pedirImagemCom(clienteDasImpressoras(), prazo, url, cabecalhos);
}

Resultado<ImagemTirada> pedirImagemNoHost(const Prazo& prazo, const std::string& url) {
  return pedirImagemCom(clienteNoMesmoHost(), prazo, url, {});
}

Resultado<ImagemTirada> fotoDaCameraIP(const Prazo& prazo, const std::string& url) {
  if (!comecaComSemCaixa(url, "rtsp://") && !comecaComSemCaixa(url, "rtsps://")) return pedirImagem(prazo, url);
  if (prazo.passou()) return falha(prazo.erro("a foto da câmera"));
  auto quadro = quadroDoRTSP(prazo, url);
  if (!quadro) return falha(std::move(quadro.error()));
  return ImagemTirada{std::string(quadro->begin(), quadro->end()), "image/jpeg"};
}

}  // namespace zarvelo
