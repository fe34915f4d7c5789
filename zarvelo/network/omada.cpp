#include "zarvelo/network/omada.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "zarvelo/core/http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/reles.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr size_t corpoMaximo = 8u << 20;
constexpr size_t jsonMaximo = 1u << 20;
const char* const exemplo = "https://192.168.0.2:443";

// Controllers sign their own certificates; a redirect is followed only on the
// controller itself (http to https allowed), so a token never leaves it.
const ClienteHttp& clienteDoOmada() {
  static const ClienteHttp c(OpcoesHttp{.limite = 25s,
                                        .conferirCertificado = false,
                                        .redirecionar = Redirecionar::mesmaOrigemOuHttps,
                                        .maxRedirecionamentos = 10,
                                        .corpoMaximo = corpoMaximo,
                                        .cortarCorpo = true,
                                        .semProxy = true,
                                        .caminhoComoEsta = true});
  return c;
}

// The token request carries the client secret: it goes to the given address or nowhere.
const ClienteHttp& clienteDoToken() {
  static const ClienteHttp c(OpcoesHttp{.limite = 25s,
                                        .conferirCertificado = false,
                                        .redirecionar = Redirecionar::nunca,
                                        .corpoMaximo = jsonMaximo,
                                        .cortarCorpo = true,
                                        .semProxy = true,
                                        .caminhoComoEsta = true});
  return c;
}

Atendimento& atendimento() {
  static Atendimento* a = new Atendimento("pedidos do controlador", "/farm-api/omada");
  return *a;
}

// The whole program performs one controller request at a time.
Mutex vezDoOmada;

// The token lock guards the learned ids and the one cached token.
Mutex mToken;
std::map<std::string, std::string> omadacDoControlador GUARDED_BY(mToken);
struct Token {
  std::string chave;  // base|omadac|client id|client secret
  std::string texto;
  Monotono::time_point ate{};
} tokenDoOmada GUARDED_BY(mToken);

bool metodoDoOmada(std::string_view m) {
  return m == "GET" || m == "PUT" || m == "POST" || m == "PATCH" || m == "DELETE";
}

bool regraDoCaminho(std::string_view metodo, std::string_view c) {
  if (c.empty() || c.front() != '/' || c.find("..") != std::string_view::npos ||
      c.find_first_of("\r\n#") != std::string_view::npos)
    return false;
  if (comecaCom(c, "/openapi/") && !comecaCom(c, "/openapi/authorize/")) return metodoDoOmada(metodo);
  if (c == "/api/info" || comecaCom(c, "/v3/api-docs")) return metodo == "GET";
  return false;
}

// The path as a web server reads it: "." segments gone, runs of "/" merged.
std::string semPontos(std::string_view d) {
  std::string r;
  for (const auto& s : dividir(d, '/')) {
    if (s.empty() || s == ".") continue;
    r += '/';
    r += s;
  }
  if (r.empty() || terminaCom(d, "/") || terminaCom(d, "/.")) r += '/';
  return r;
}

// The body as JSON within 1 MiB; null when it is not JSON.
Json jsonDoCorpo(std::string_view corpo) {
  if (corpo.size() > jsonMaximo) return Json();
  auto j = analisarJson(corpo);
  return j ? *j : Json();
}

int64_t inteiro(const Json& j, const char* chave, int64_t padrao = 0) {
  if (!j.is_object()) return padrao;
  auto it = j.find(chave);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : padrao;
}

std::string texto(const Json& j, const char* chave) {
  if (!j.is_object()) return {};
  auto it = j.find(chave);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& campo(const Json& j, const char* chave) {
  static const Json nada;
  if (!j.is_object()) return nada;
  auto it = j.find(chave);
  return it != j.end() ? *it : nada;
}

Erro naoRespondeu(const std::string& base) { return Erro("o controlador não respondeu em " + base); }

std::string fazerPedido(const omadaConf& conf, const omadaPedido& p) {
  std::pair<RespostaDoControlador, std::optional<Erro>> feito;
  {
    Trava vez(vezDoOmada);
    feito = omadaFazer(conf, p);
  }
  const auto& [r, erro] = feito;
  JsonOrdenado j = {{"id", p.id},
                    {"status", r.status},
                    {"corpo", utf8Valido(r.corpo)},
                    {"erro", erro ? erro->texto : std::string()},
                    {"omadac", r.omadac}};
  return escreverJson(j);
}

}  // namespace

void omadaAtender(const std::string& url, const std::string& omadac, const std::string& cliente,
                  const std::string& segredo, const std::vector<omadaPedido>& pedidos) {
  const omadaConf conf{url, omadac, cliente, segredo};
  for (const auto& p : pedidos) atendimento().atender(p.id, [conf, p] { return fazerPedido(conf, p); });
}

Resultado<std::string> omadaBase(const omadaConf& conf) {
  const Erro invalido(fmt::format("endereço do controlador inválido (ex.: {})", exemplo));
  std::string_view u = aparar(conf.url);
  while (!u.empty() && u.back() == '/') u.remove_suffix(1);
  const auto sep = u.find("://");
  if (sep == std::string_view::npos) return falha(invalido);
  const std::string esquema = minusculas(u.substr(0, sep));
  if (esquema != "http" && esquema != "https") return falha(invalido);
  std::string_view autoridade = u.substr(sep + 3);
  autoridade = autoridade.substr(0, autoridade.find_first_of("/?#"));
  if (auto arroba = autoridade.rfind('@'); arroba != std::string_view::npos) autoridade.remove_prefix(arroba + 1);

  std::string_view host, porta;
  bool colchetes = false, comPorta = false;
  if (!autoridade.empty() && autoridade.front() == '[') {
    const auto fim = autoridade.find(']');
    if (fim == std::string_view::npos) return falha(invalido);
    colchetes = true;
    host = autoridade.substr(1, fim - 1);
    std::string_view resto = autoridade.substr(fim + 1);
    if (!resto.empty()) {
      if (resto.front() != ':') return falha(invalido);
      comPorta = true;
      porta = resto.substr(1);
    }
  } else {
    const auto dois = autoridade.find(':');
    host = autoridade.substr(0, dois);
    if (dois != std::string_view::npos) {
      comPorta = true;
      porta = autoridade.substr(dois + 1);
    }
  }
  if (host.empty() || host.find_first_of(" \t") != std::string_view::npos) return falha(invalido);
  if (comPorta) {
    int n = 0;
    bool ok = !porta.empty() && porta.size() <= 5;
    for (char c : porta) ok = ok && c >= '0' && c <= '9';
    if (ok)
      for (char c : porta) n = n * 10 + (c - '0');
    if (!ok || n < 1 || n > 65535) return falha(invalido);
  }

  auto ip = lerEnderecoIp(host);
  if (!ip || !(ip->privado() || ip->loopback() || ip->linkLocal()))
    return falha(Erro("o endereço do controlador precisa ser um IP da rede local"));
  if (ip->v6 != colchetes) return falha(invalido);
  return esquema + "://" + std::string(autoridade);
}

bool omadaCaminhoPermitido(std::string_view metodo, std::string_view caminho) {
  if (!regraDoCaminho(metodo, caminho)) return false;
  // The controller decodes the path and drops "." segments before it routes:
  // the rule holds for what it will read too.
  const auto q = caminho.find('?');
  const std::string consulta(q == std::string_view::npos ? std::string_view() : caminho.substr(q));
  const std::string d = decodificarUrl(caminho.substr(0, q));
  for (char c : d)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return regraDoCaminho(metodo, d + consulta) && regraDoCaminho(metodo, semPontos(d) + consulta);
}

Resultado<std::string> omadaIdDoControlador(const std::string& base) {
  {
    Trava g(mToken);
    auto it = omadacDoControlador.find(base);
    if (it != omadacDoControlador.end() && !it->second.empty()) return it->second;
  }
  PedidoHttp q;
  q.url = base + "/api/info";
  auto resposta = clienteDoOmada().fazer(q);
  if (!resposta) return falha(naoRespondeu(base));
  const std::string id = omadaIdDaInfo(resposta->corpo);
  if (id.empty()) return falha(Erro("isso em " + base + " não parece um controlador Omada"));
  Trava g(mToken);
  omadacDoControlador[base] = id;
  return id;
}

Resultado<std::string> omadaTokenPara(const std::string& base, bool renovar, const omadaConf& conf) {
  Trava g(mToken);
  const std::string chave = fmt::format("{}|{}|{}|{}", base, conf.omadac, conf.cliente, conf.segredo);
  if (!renovar && chave == tokenDoOmada.chave && monotono() < tokenDoOmada.ate) return tokenDoOmada.texto;
  if (conf.cliente.empty() || conf.segredo.empty())
    return falha(Erro("falta o Client ID ou o Client Secret do controlador"));

  PedidoHttp q;
  q.metodo = "POST";
  q.url = base + "/openapi/authorize/token?grant_type=client_credentials";
  q.cabecalhos = {{"Content-Type", "application/json"}};
  q.corpo = escreverJson(
      JsonOrdenado{{"omadacId", conf.omadac}, {"client_id", conf.cliente}, {"client_secret", conf.segredo}});
  auto resposta = clienteDoToken().fazer(q);
  if (!resposta) return falha(naoRespondeu(base));
  auto lido = omadaLerToken(resposta->corpo);
  if (!lido) return falha(lido.error());
  tokenDoOmada = Token{chave, lido->texto, monotono() + lido->dura};
  return lido->texto;
}

std::string omadaIdDaInfo(std::string_view corpo) { return texto(campo(jsonDoCorpo(corpo), "result"), "omadacId"); }

Resultado<TokenDoOmada> omadaLerToken(std::string_view corpo) {
  const Json j = jsonDoCorpo(corpo);
  if (!j.is_object()) return falha(Erro("resposta estranha do controlador ao pedir o token"));
  const Json& result = campo(j, "result");
  std::string token = texto(result, "accessToken");
  if (inteiro(j, "errorCode") != 0 || token.empty())
    return falha(Erro("o controlador recusou o Client ID e o Client Secret: " + texto(j, "msg")));
  const int64_t expira = inteiro(result, "expiresIn");
  const auto dura = expira <= 300 ? std::chrono::seconds(7080) : std::chrono::seconds(expira - 120);
  return TokenDoOmada{std::move(token), dura};
}

bool omadaTokenVencido(int status, std::string_view corpo) {
  const int64_t codigo = inteiro(jsonDoCorpo(corpo), "errorCode");
  return status == 401 || codigo == -44112 || codigo == -44113;
}

std::optional<JsonOrdenado> omadaFichaDaInfo(std::string_view corpo) {
  const Json j = jsonDoCorpo(corpo);
  const Json& result = campo(j, "result");
  if (!j.is_object() || inteiro(j, "errorCode") != 0 || !result.is_object() || campo(result, "omadacId").is_null())
    return std::nullopt;
  JsonOrdenado r;
  for (const char* k : {"omadacId", "controllerVer", "apiVer", "type", "configured"})
    if (result.contains(k)) r[k] = paraJson(result[k]);
  return r;
}

std::pair<RespostaDoControlador, std::optional<Erro>> omadaFazer(const omadaConf& conf, const omadaPedido& p) {
  RespostaDoControlador r;
  auto erro = [&r](Erro e) {
    r.status = 0;
    r.corpo.clear();
    return std::pair{r, std::optional<Erro>(std::move(e))};
  };

  auto base = omadaBase(conf);
  if (!base) return erro(base.error());
  std::string metodo = maiusculas(p.metodo);
  if (metodo.empty()) metodo = "GET";
  if (!metodoDoOmada(metodo)) return erro(Erro("método não aceito: " + metodo));
  if (!omadaCaminhoPermitido(metodo, p.caminho)) return erro(Erro("caminho não aceito: " + p.caminho));

  std::string id = conf.omadac;
  if (id.empty() && p.caminho != "/api/info") {
    auto achado = omadaIdDoControlador(*base);
    if (!achado) return erro(achado.error());
    id = *achado;
  }
  r.omadac = id;

  // The id, the portal's or the controller's own, becomes one path segment; the
  // path it makes is judged again, and "." or ".." would move it.
  std::string caminho = p.caminho;
  const std::string marca = "{omadacId}";
  if (caminho.find(marca) != std::string::npos) {
    const std::string segmento = escaparUrl(id);
    for (auto i = caminho.find(marca); i != std::string::npos; i = caminho.find(marca, i + segmento.size()))
      caminho.replace(i, marca.size(), segmento);
    if (id == "." || id == ".." || !omadaCaminhoPermitido(metodo, caminho))
      return erro(Erro("caminho não aceito: " + caminho));
  }
  const bool comToken = comecaCom(caminho, "/openapi/");
  // The portal's bytes as they came; null or nothing sends no body.
  std::string corpo = p.corpo.texto;
  if (corpo == "null") corpo.clear();
  omadaConf comId = conf;
  comId.omadac = id;

  for (int tentativa = 0;; ++tentativa) {
    PedidoHttp q;
    q.metodo = metodo;
    q.url = *base + caminho;
    if (!corpo.empty()) {
      q.corpo = corpo;
      q.cabecalhos.emplace_back("Content-Type", "application/json");
    }
    if (comToken) {
      auto token = omadaTokenPara(*base, tentativa > 0, comId);
      if (!token) return erro(token.error());
      q.cabecalhos.emplace_back("Authorization", "AccessToken=" + *token);
    }
    auto resposta = clienteDoOmada().fazer(q);
    if (!resposta) {
      if (resposta.error().codigo == CURLE_URL_MALFORMAT) return erro(resposta.error());
      return erro(naoRespondeu(*base));
    }
    if (comToken && tentativa == 0 && omadaTokenVencido(resposta->status, resposta->corpo)) continue;
    r.status = resposta->status;
    r.corpo = std::move(resposta->corpo);
    return {std::move(r), std::nullopt};
  }
}

std::optional<JsonOrdenado> omadaNaRede(const std::string& ip, const std::vector<int>& portas) {
  for (int porta : portas) {
    if (porta != 443 && porta != 8043) continue;
    const std::string url = "https://" + juntarHostPorta(ip, porta);
    PedidoHttp q;
    q.url = url + "/api/info";
    q.limite = 3s;
    auto resposta = clienteDoOmada().fazer(q);
    if (!resposta) continue;
    auto ficha = omadaFichaDaInfo(resposta->corpo);
    if (!ficha) continue;
    JsonOrdenado r = {{"url", url}};
    for (auto it = ficha->begin(); it != ficha->end(); ++it) r[it.key()] = std::move(*it);
    return r;
  }
  return std::nullopt;
}

void esperarOOmada() { atendimento().esperar(); }

void reiniciarOOmada() {
  atendimento().reiniciar();
  Trava g(mToken);
  omadacDoControlador.clear();
  tokenDoOmada = Token{};
}

}  // namespace zarvelo
