#pragma once
// HTTP as the printers and their cameras speak it: one shared client and the
// helpers the connectors build on. Every read from a device is capped (JSON
// 4 MiB, discarded answers 1 MiB, error texts 300 bytes, images 8 MiB, bodies
// searched for a JPEG 4 MiB); a body longer than its cap is cut there, which
// is no transport error (cut JSON just fails to decode).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/printers/conectores.h"  // ImagemTirada

namespace zarvelo {

// Header name to value; names go out in canonical form (`X-Api-Key`).
using CabecalhosHttp = std::map<std::string, std::string>;

inline constexpr size_t limiteDoJson = 4u << 20;
inline constexpr size_t limiteDoDescartado = 1u << 20;
inline constexpr size_t limiteDoTextoDeErro = 300;
inline constexpr std::string_view textoDaRespostaDoEnvioGrande =
    "a impressora respondeu ao arquivo com mais de 64 KiB, uma resposta que não sei ler";
inline constexpr size_t limiteDaImagem = 8u << 20;
inline constexpr size_t limiteDaBusca = 4u << 20;  // a body searched for a JPEG

// The one client of printer and camera requests: no time limit of its own
// (each request runs under its caller's), open connections kept and shared by
// every thread, redirects followed by GET and HEAD only and only to the same
// scheme, host and port (at most 10; any other is an error, never "feito"),
// certificates checked, paths sent as the connectors built them (curl drops
// no dot segment).
const ClienteHttp& clienteDasImpressoras();

// "X-API-KEY" and "x-api-key" become "X-Api-Key": the first letter and each
// one after a hyphen upper-case, the rest lower-case.
std::string nomeCanonico(std::string_view nome);

// "http://" + host:port of the printer: a port written into `ip` comes before
// its `porta`, which comes before its brand's default; an IPv6 literal goes in
// brackets.
std::string base(const ImpressoraCfg& impressora);

// A host as it goes into a URL: an IPv6 literal in brackets, its zone's "%"
// written "%25"; a name or an IPv4 address as it is.
std::string hostNaUrl(std::string_view host);

// Whether an http(s) address a device named is on the printer's own host (any
// port), read the way the HTTP client itself reads it.
bool noHostDaImpressora(const std::string& url, const ImpressoraCfg& impressora);

// One request. With `corpo` the body is its JSON text, sent as
// application/json; with `resposta` the answer is decoded into it (keys
// matched without regard to case). 401 and 403 are the key's refusal; another
// status of 300 or above comes back as "a impressora respondeu <status>: <start
// of the answer>". Transport failures come back unchanged.
Feito pedirJSONTexto(const Prazo& prazo, std::string_view metodo, const std::string& url,
                     const CabecalhosHttp& cabecalhos, const std::optional<std::string>& corpo,
                     const std::function<Feito(std::string_view)>& resposta);

// pedirJSONTexto in two halves, for a caller that runs the exchange itself
// (many at once): the request as it goes out, and what its answer comes to.
// Its request refers to it: it never moves while the exchange runs.
class PedidoJson {
 public:
  // With `lerResposta` the answer's text is kept, up to `limite` bytes; with
  // `maiorTexto` each of its JSON strings only up to that many bytes.
  static Resultado<std::unique_ptr<PedidoJson>> montar(const Prazo& prazo, std::string_view metodo,
                                                       const std::string& url, const CabecalhosHttp& cabecalhos,
                                                       const std::optional<std::string>& corpo, bool lerResposta,
                                                       size_t limite = limiteDoJson, size_t maiorTexto = 0);
  PedidoJson(const PedidoJson&) = delete;
  PedidoJson& operator=(const PedidoJson&) = delete;
  const PedidoHttp& pedido() const { return pedido_; }
  // The answer's text (empty when it was not to be read), or the exchange's
  // error, or the status's sentence as pedirJSONTexto gives them.
  Resultado<std::string> concluir(Resultado<RespostaHttp> r);

 private:
  PedidoJson() = default;
  PedidoHttp pedido_;
  bool lerResposta_ = false;
  size_t limiteDoCorpo_ = limiteDoJson;
  int status_ = 0;
  std::string lido_;
  size_t limite_ = 0, vistos_ = 0;
  bool guardar_ = false;
  // JSON strings cut as the answer arrives: where the answer stands.
  struct Textos {
    size_t maior = 0;  // zero: kept whole
    bool dentro = false, escape = false, cortando = false;
    int hex = 0;  // digits of a \u escape still to come
    size_t tamanho = 0;
  } textos_;
  void anexarCortando(std::string_view pedaco);
};

// A printer's reading as a chain of JSON requests: each step asks one and
// its answer goes to the step after it, which asks again or ends the reading.
// Run one request at a time by `lerAteOFim`, or by a caller that runs many
// readings at once (the farm), with the same rules either way.
class PassosDeLeitura {
 public:
  using Depois = std::function<void(PassosDeLeitura&, Resultado<std::string>)>;
  // The next request; `depois` gets its answer's text or its error (at once
  // when the request could not even be made).
  void pedir(Resultado<std::unique_ptr<PedidoJson>> pedido, Depois depois);
  void terminar(Resultado<LeituraDaImpressora> leitura);
  // The rest of the reading blocks (a raw socket): `resultado` runs it, on a
  // thread that may wait.
  void terminarBloqueando(std::function<Resultado<LeituraDaImpressora>()> resto);
  // The rest needs no network, only the reading of answers already in:
  // `resultado` runs it, so whoever runs many readings on one thread can
  // leave it to another.
  void terminarDepois(std::function<Resultado<LeituraDaImpressora>()> resto);

  // For whoever runs the requests: the one to send now (null once the
  // reading has ended); its outcome goes to `responder`.
  const PedidoHttp* proximo();
  void responder(Resultado<RespostaHttp> r);
  bool bloqueia() const { return resto_ && bloqueia_; }
  Resultado<LeituraDaImpressora> resultado();

 private:
  std::unique_ptr<PedidoJson> pedido_;
  std::optional<Erro> semPedido_;  // the request could not be made
  Depois depois_;
  std::optional<Resultado<LeituraDaImpressora>> fim_;
  std::function<Resultado<LeituraDaImpressora>()> resto_;
  bool bloqueia_ = false;
};

// The reading's requests one after another on the calling thread.
Resultado<LeituraDaImpressora> lerAteOFim(PassosDeLeitura& passos);
// The reading's requests one after another on `pedidos`, beside every other
// reading it runs; `aoFim` runs on its thread once the reading has ended
// (then `resultado`, which may block when `bloqueia`, gives it).
void lerEntreMuitas(PedidosHttp& pedidos, std::shared_ptr<PassosDeLeitura> passos, std::function<void()> aoFim);

// The same with a reader of the answer's text that makes a value of it: the
// value, or the request's error, or the reader's.
template <class T, class Ler>
Resultado<T> pedirJSONLido(const Prazo& prazo, std::string_view metodo, const std::string& url,
                           const CabecalhosHttp& cabecalhos, const std::optional<std::string>& corpo, Ler&& ler) {
  std::optional<Resultado<T>> lido;
  auto f = pedirJSONTexto(prazo, metodo, url, cabecalhos, corpo, [&](std::string_view t) -> Feito {
    lido = ler(t);
    if (!*lido) return falha(lido->error());
    return {};
  });
  if (!f) return falha(std::move(f.error()));
  return std::move(*lido);
}

template <class Resposta = Json, class Corpo = std::nullopt_t>
Feito pedirJSON(const Prazo& prazo, std::string_view metodo, const std::string& url,
                const CabecalhosHttp& cabecalhos = {}, const Corpo& corpo = std::nullopt,
                Resposta* resposta = nullptr) {
  std::optional<std::string> texto;
  if constexpr (!std::is_same_v<Corpo, std::nullopt_t>) texto = paraTexto(corpo);
  std::function<Feito(std::string_view)> ler;
  if (resposta) ler = [resposta](std::string_view t) { return lerDeTexto(t, *resposta); };
  return pedirJSONTexto(prazo, metodo, url, cabecalhos, texto, ler);
}

// One multipart/form-data POST that streams the file at `caminho` from disk
// (exact Content-Length, never chunked): the extra form fields first, then the
// file under `campo`, declared as `nomeDoArquivo`. Never follows a redirect, so
// neither the file nor a key header leaves the printer. The reply body (at
// most 64 KiB) comes back; 401/403 and any other status of 300 or above fail
// with their sentences, and a connection dropped mid-body says so.
Resultado<std::string> subirArquivo(const Prazo& prazo, const std::string& url, const std::string& caminho,
                                    const std::string& campo, const CabecalhosHttp& campos,
                                    const std::string& nomeDoArquivo, const CabecalhosHttp& cabecalhos);

// One image from an address that may answer with a still, a multipart stream
// such as MJPEG (its first part is taken, then the stream is left), or any
// body that holds a JPEG.
Resultado<ImagemTirada> pedirImagem(const Prazo& prazo, const std::string& url, const CabecalhosHttp& cabecalhos = {});

// The same without headers, following redirects only on the address's own
// host (http to https allowed); a 3xx elsewhere comes back as a failure.
Resultado<ImagemTirada> pedirImagemNoHost(const Prazo& prazo, const std::string& url);

// A still from a printer's camera address: rtsp:// and rtsps:// (any case) go
// to the cameras' RTSP still, anything else to pedirImagem without headers.
Resultado<ImagemTirada> fotoDaCameraIP(const Prazo& prazo, const std::string& url);

}  // namespace zarvelo
