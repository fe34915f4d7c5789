#include "zarvelo/network/seguranca.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/alarme.h"
#include "zarvelo/network/reles.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr size_t corpoMaximoDaSeguranca = 4u << 20;
const char* const foraDaRede = "o endereço precisa ser um IP da rede local";
const char* const loginComControle = "o usuário e a senha do aparelho não podem ter caracteres de controle";

// Devices: certificates of their own making, no proxy, and a 3xx is an answer like any other.
const ClienteHttp& clienteDaSeguranca() {
  static const ClienteHttp c(OpcoesHttp{.limite = 20s,
                                        .conferirCertificado = false,
                                        .redirecionar = Redirecionar::nunca,
                                        .corpoMaximo = corpoMaximoDaSeguranca,
                                        .cortarCorpo = true,
                                        .semProxy = true,
                                        .soHttp11 = true,
                                        .caminhoComoEsta = true});
  return c;
}

Atendimento& atendimentoDaSeguranca() {
  static Atendimento* a = new Atendimento("pedidos de segurança", "/farm-api/seguranca");
  return *a;
}

// One lock per device ("ip:porta"), alive while some request holds or waits for it.
Mutex mTravas;
std::map<std::string, std::weak_ptr<Mutex>> travasDosAparelhos GUARDED_BY(mTravas);

std::shared_ptr<Mutex> travaDoAparelho(const std::string& chave) {
  Trava g(mTravas);
  auto t = travasDosAparelhos[chave].lock();
  if (!t) {
    t = std::make_shared<Mutex>();
    travasDosAparelhos[chave] = t;
  }
  for (auto it = travasDosAparelhos.begin(); it != travasDosAparelhos.end();)
    it = it->second.expired() ? travasDosAparelhos.erase(it) : std::next(it);
  return t;
}

bool controle(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The path as it goes on the request line: blanks and bytes past ASCII
// percent-encoded here, so that the HTTP client has nothing left to encode and
// the Digest `uri` holds the very bytes of the request line.
std::string caminhoEnviado(std::string_view caminho) {
  static const char d[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(caminho.size());
  for (unsigned char c : caminho) {
    if (c == ' ' || c >= 0x80) {
      r += '%';
      r += d[c >> 4];
      r += d[c & 15];
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

std::string recusa(int64_t id) {
  JsonOrdenado r = {{"id", id}, {"ok", false}, {"erro", foraDaRede}};
  return escreverJson(r);
}

std::string fazerPedido(const segPedido& p) {
  const std::string chave = fmt::format("{}:{}", p.ip, p.porta);
  auto trava = travaDoAparelho(chave);
  Trava g(*trava);

  JsonOrdenado r = {{"id", p.id}, {"ok", false}};
  std::optional<Erro> erro;
  if (p.tipo == "senha") {
    if (!p.senha.empty() && (!segSemControle(p.usuario) || !segSemControle(p.senha))) {
      erro = Erro(loginComControle);
    } else if (auto g = mudarConfig([&p](Config& c) { segGuardarSenha(c, p); }); !g) {
      // A login the file did not take is not reported as stored.
      erro = std::move(g.error());
    } else {
      diz("Segurança: senha do aparelho " + chave + " guardada pelo portal");
    }
  } else if (p.tipo == "http") {
    auto [resposta, e] = segHttpFazer(p);
    r["status"] = resposta.status;
    r["ctipo"] = resposta.ctipo;
    if (comecaCom(resposta.ctipo, "image/"))
      r["corpo_b64"] = base64(bytesDe(resposta.corpo));
    else
      r["corpo"] = utf8Valido(resposta.corpo);
    erro = std::move(e);
  } else if (p.tipo == "alarme") {
    auto conversa = segAlarmeFazer(p);
    r["respostas"] = conversa.respostas.empty() ? JsonOrdenado(nullptr) : JsonOrdenado(conversa.respostas);
    erro = std::move(conversa.erro);
  } else {
    erro = Erro("pedido de segurança que este programa não conhece: " + p.tipo);
  }
  r["ok"] = !erro;
  if (erro) r["erro"] = erro->texto;
  return escreverJson(r);
}

}  // namespace

void segAtender(const std::vector<segPedido>& pedidos) {
  for (const auto& p : pedidos) {
    if (!segIpLocal(p.ip) || p.porta < 1 || p.porta > 65535)
      atendimentoDaSeguranca().atender(p.id, [id = p.id] { return recusa(id); });
    else
      atendimentoDaSeguranca().atender(p.id, [p] { return fazerPedido(p); });
  }
}

bool segIpLocal(std::string_view ip) {
  auto e = lerEnderecoIp(ip);
  return e && (e->privado() || e->linkLocal());
}

std::optional<SegCfg> segLoginDe(const std::string& ip, int porta) {
  Config c = copiaDaConfig();
  for (auto& s : c.seguranca)
    if (s.ip == ip && s.porta == porta) return std::move(s);
  return std::nullopt;
}

void segGuardarSenha(Config& c, const segPedido& p) {
  std::erase_if(c.seguranca, [&p](const SegCfg& s) { return s.ip == p.ip && s.porta == p.porta; });
  if (!p.senha.empty()) c.seguranca.push_back(SegCfg{p.ip, p.porta, p.usuario, p.senha});
}

bool segSemControle(std::string_view s) {
  for (char c : s)
    if (controle(c)) return false;
  return true;
}

bool segCaminhoAceito(std::string_view caminho) {
  if (!comecaCom(caminho, "/cgi-bin/") || caminho.find("..") != std::string_view::npos) return false;
  for (char c : caminho)
    if (c == '#' || controle(c)) return false;
  // The device decodes the path before it looks at it: so do we. The query is the device's to read.
  const std::string_view antes = caminho.substr(0, caminho.find('?'));
  const std::string m = minusculas(antes);
  if (m.find("%2f") != std::string::npos || m.find("%5c") != std::string::npos) return false;
  const std::string d = decodificarUrl(antes);
  if (d.find("..") != std::string::npos) return false;
  for (char c : d)
    if (c == '\\' || controle(c)) return false;
  return true;
}

std::pair<RespostaDoAparelho, std::optional<Erro>> segHttpFazer(const segPedido& p) {
  auto erro = [](std::string texto, int status = 0) {
    RespostaDoAparelho r;
    r.status = status;
    return std::pair{r, std::optional<Erro>(Erro(std::move(texto)))};
  };

  std::string metodo = maiusculas(p.metodo);
  if (metodo.empty()) metodo = "GET";
  if (metodo != "GET" && metodo != "POST") return erro("método não aceito: " + metodo);
  if (!segCaminhoAceito(p.caminho)) return erro("caminho não aceito: " + p.caminho);
  if (!segSemControle(p.ctipo)) return erro("tipo de conteúdo não aceito");
  auto login = segLoginDe(p.ip, p.porta);
  if (!login) return erro("este servidor da farm ainda não tem a senha do aparelho " + p.ip);
  if (!segSemControle(login->usuario) || !segSemControle(login->senha)) return erro(loginComControle);

  // The URL is made of the address as parsed, never of the portal's text.
  auto ip = lerEnderecoIp(p.ip);
  if (!ip) return erro("o aparelho não respondeu em " + p.ip);
  const std::string caminho = caminhoEnviado(p.caminho);
  const std::string url =
      std::string(p.porta == 443 ? "https://" : "http://") + juntarHostPorta(ip->canonico, p.porta) + caminho;

  std::string desafio;
  for (int tentativa = 0;; ++tentativa) {
    PedidoHttp q;
    q.metodo = metodo;
    q.url = url;
    if (!p.corpo.empty()) {
      q.corpo = p.corpo;
      q.cabecalhos.emplace_back("Content-Type", p.ctipo.empty() ? "application/json" : p.ctipo);
    }
    if (tentativa > 0)
      q.cabecalhos.emplace_back("Authorization",
                                segAutorizacao(desafio, metodo, caminho, login->usuario, login->senha));
    auto resposta = clienteDaSeguranca().fazer(q);
    if (!resposta) {
      if (resposta.error().codigo == CURLE_URL_MALFORMAT) return erro(resposta.error().texto);
      return erro("o aparelho não respondeu em " + p.ip);
    }
    if (resposta->status == 401) {
      if (tentativa == 0) {
        desafio = resposta->cabecalho("WWW-Authenticate");
        if (!desafio.empty()) continue;
      }
      return erro("o aparelho " + p.ip + " recusou o usuário e a senha", 401);
    }
    RespostaDoAparelho r;
    r.status = resposta->status;
    r.ctipo = resposta->cabecalho("Content-Type");
    r.corpo = std::move(resposta->corpo);
    return {std::move(r), std::nullopt};
  }
}

std::string segAutorizacao(std::string_view desafio, std::string_view metodo, std::string_view caminho,
                           std::string_view usuario, std::string_view senha) {
  if (comecaCom(minusculas(aparar(desafio)), "basic")) {
    const std::string par = std::string(usuario) + ":" + std::string(senha);
    return "Basic " + base64(bytesDe(par));
  }
  const std::string realm = segCampoDigest(desafio, "realm");
  const std::string nonce = segCampoDigest(desafio, "nonce");
  const std::string opaque = segCampoDigest(desafio, "opaque");
  const std::string qop = segCampoDigest(desafio, "qop");
  const std::string m = maiusculas(metodo);
  const std::string ha1 = segMd5(fmt::format("{}:{}:{}", usuario, realm, senha));
  const std::string ha2 = segMd5(fmt::format("{}:{}", m, caminho));
  std::string v =
      fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\"", usuario, realm, nonce, caminho);
  if (qop.find("auth") == std::string::npos) {
    v += fmt::format(", response=\"{}\"", segMd5(fmt::format("{}:{}:{}", ha1, nonce, ha2)));
  } else {
    const std::string cnonce = hexAleatorio(8);
    const std::string resposta = segMd5(fmt::format("{}:{}:00000001:{}:auth:{}", ha1, nonce, cnonce, ha2));
    v += fmt::format(", qop=auth, nc=00000001, cnonce=\"{}\", response=\"{}\"", cnonce, resposta);
  }
  if (!opaque.empty()) v += fmt::format(", opaque=\"{}\"", opaque);
  v += ", algorithm=MD5";
  return v;
}

std::string segCampoDigest(std::string_view desafio, std::string_view nome) {
  const std::string d = minusculas(desafio);
  const std::string procurado = minusculas(nome) + "=";
  auto i = d.find(procurado);
  if (i == std::string::npos) return {};
  std::string_view resto = desafio.substr(i + procurado.size());
  if (!resto.empty() && resto.front() == '"') {
    resto.remove_prefix(1);
    return std::string(resto.substr(0, resto.find('"')));
  }
  return std::string(resto.substr(0, resto.find_first_of(", ")));
}

std::string segMd5(std::string_view texto) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(texto.data(), texto.size(), md, &n, EVP_md5(), nullptr) != 1) return {};
  return hexMinusculo(std::span<const uint8_t>(md, n));
}

void esperarASeguranca() { atendimentoDaSeguranca().esperar(); }
void reiniciarASeguranca() { atendimentoDaSeguranca().reiniciar(); }

}  // namespace zarvelo
