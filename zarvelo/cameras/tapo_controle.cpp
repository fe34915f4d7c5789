#include "zarvelo/cameras/tapo_controle.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view textoSenha =
    "a câmera recusou a senha da conta Tapo: é a senha da conta do app Tapo dona da câmera (quem entra com Google ou "
    "Apple precisa criar uma senha no app). Depois de várias tentativas erradas a câmera trava uns 30 minutos";
constexpr std::string_view textoSemResposta = "a câmera não respondeu na porta 443: confira se está ligada e o IP";
constexpr std::string_view textoChaveMudou =
    "a chave do certificado da câmera mudou desde a primeira conexão: a conexão foi recusada (se a câmera foi "
    "trocada, reinicie o programa)";
constexpr int portaTapo = 443;
constexpr size_t corpoMaximo = 1u << 20;  // a camera's answer is read up to here
constexpr size_t cabecaMaxima = 64 * 1024;
constexpr auto limiteDoPedido = 8s;
constexpr auto limiteDaConexao = 4s;
constexpr auto limiteDoAperto = 5s;
constexpr auto vidaDaSessao = 600s;
constexpr auto vidaDaRecusa = 60s;

// --- hashes and the passthrough cipher ------------------------------------------

std::string resumo(std::string_view texto, const EVP_MD* md) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(texto.data(), texto.size(), h, &n, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(h), n);
}

std::string hexMaiusculo(std::string_view bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    r += hex[c >> 4];
    r += hex[c & 15];
  }
  return r;
}

std::string sha256(std::string_view t) { return hexMaiusculo(resumo(t, EVP_sha256())); }

using Bloco = std::array<uint8_t, 16>;

Bloco primeiros16(std::string_view t) {
  std::string h = resumo(t, EVP_sha256());
  Bloco b{};
  for (size_t i = 0; i < b.size() && i < h.size(); ++i) b[i] = static_cast<uint8_t>(h[i]);
  return b;
}

// AES-128-CBC without OpenSSL's padding: the pad is ours, because only its last
// byte is looked at on the way back.
Resultado<std::string> aes(std::string_view dados, const Bloco& chave, const Bloco& iv, bool cifrar) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string saida(dados.size() + 16, '\0');
  int n = 0, fim = 0;
  auto* out = reinterpret_cast<unsigned char*>(saida.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, chave.data(), iv.data(), cifrar ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(dados.data()),
                       static_cast<int>(dados.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + n, &fim) != 1)
    return falha(Erro(TipoDeErro::outro, "não deu para cifrar o pedido da câmera"));
  saida.resize(static_cast<size_t>(n + fim));
  return saida;
}

// --- numbers in answers -------------------------------------------------------

// A JSON number as an integer (truncated); anything else is `padrao`.
int64_t inteiro(const Json* j, int64_t padrao) {
  if (!j) return padrao;
  if (j->is_number_integer()) return j->get<int64_t>();
  if (j->is_number_unsigned()) {
    auto u = j->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (j->is_number_float()) {
    double d = std::trunc(j->get<double>());
    if (!std::isfinite(d)) return padrao;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return padrao;
}

const Json* em(const Json& j, std::initializer_list<std::string_view> caminho) {
  const Json* p = &j;
  for (auto k : caminho) {
    if (!p->is_object()) return nullptr;
    auto i = p->find(std::string(k));
    if (i == p->end()) return nullptr;
    p = &*i;
  }
  return p;
}

}  // namespace

std::string textoEm(const Json& j, std::initializer_list<std::string_view> caminho) {
  const Json* p = em(j, caminho);
  return p && p->is_string() ? p->get<std::string>() : std::string();
}

int codigoDe(const Json& j) {
  int64_t c = inteiro(em(j, {"error_code"}), 0);
  return static_cast<int>(std::clamp<int64_t>(c, INT32_MIN, INT32_MAX));
}

namespace {

// --- one HTTP/1.1 exchange on the camera's link -------------------------------
// The camera's key is pinned, which the shared HTTP client cannot do; the
// exchange is small: one POST with a length, one answer read to its end.

struct Resposta {
  int status = 0;
  std::string corpo;
  bool manter = false;  // the link can carry the next request
};

struct Troca {
  Resultado<Resposta> r;
  bool algoLido = false;  // some of the answer came: the request reached the camera
};

Troca trocar(Fluxo& l, std::string_view pedido, const Prazo& p) {
  Troca t{falha(Erro()), false};
  if (auto e = l.escrever(pedido, p); !e) {
    t.r = falha(e.error());
    return t;
  }
  Resposta r;
  size_t cabeca = 0;
  auto linha = [&]() -> Resultado<std::string> {
    auto s = l.lerLinha(p, 16 * 1024);
    if (!s) return s;
    t.algoLido = true;
    cabeca += s->size() + 1;
    if (cabeca > cabecaMaxima) return falha(Erro(TipoDeErro::formato, "cabeçalho grande demais"));
    if (!s->empty() && s->back() == '\r') s->pop_back();
    return s;
  };
  std::map<std::string, std::string> cab;
  bool http10 = false;
  for (;;) {  // informational answers (100, 103) come before the real one
    auto status = linha();
    if (!status) {
      t.r = falha(status.error());
      return t;
    }
    auto partes = dividir(*status, ' ');
    if (partes.size() < 2 || !comecaCom(partes[0], "HTTP/1.")) {
      t.r = falha(Erro(TipoDeErro::formato, "resposta que não é HTTP"));
      return t;
    }
    http10 = partes[0] == "HTTP/1.0";
    r.status = std::atoi(partes[1].c_str());
    cab.clear();
    for (;;) {
      auto h = linha();
      if (!h) {
        t.r = falha(h.error());
        return t;
      }
      if (h->empty()) break;
      size_t dp = h->find(':');
      if (dp == std::string::npos) continue;
      cab[minusculas(aparar(std::string_view(*h).substr(0, dp)))] =
          std::string(aparar(std::string_view(*h).substr(dp + 1)));
    }
    if (r.status >= 200 || r.status < 100) break;
  }
  std::string conexao = minusculas(cab["connection"]);
  r.manter = http10 ? conexao == "keep-alive" : conexao != "close";
  if (minusculas(cab["transfer-encoding"]).find("chunked") != std::string::npos) {
    for (;;) {
      auto tam = linha();
      if (!tam) {
        t.r = falha(tam.error());
        return t;
      }
      size_t n = std::strtoull(tam->c_str(), nullptr, 16);
      if (n == 0) {
        for (;;) {  // trailers up to the empty line
          auto tr = linha();
          if (!tr) {
            t.r = falha(tr.error());
            return t;
          }
          if (tr->empty()) break;
        }
        break;
      }
      if (n > corpoMaximo - r.corpo.size()) {
        n = corpoMaximo - r.corpo.size();
        r.manter = false;
      }
      auto pedaco = l.lerExato(n, p);
      if (!pedaco) {
        t.r = falha(pedaco.error());
        return t;
      }
      r.corpo += *pedaco;
      if (!r.manter) break;
      if (auto fim = l.lerLinha(p, 16); !fim) {
        t.r = falha(fim.error());
        return t;
      }
    }
  } else if (cab.contains("content-length")) {
    size_t n = std::strtoull(cab["content-length"].c_str(), nullptr, 10);
    if (n > corpoMaximo) {
      n = corpoMaximo;
      r.manter = false;
    }
    auto corpo = l.lerExato(n, p);
    if (!corpo) {
      t.r = falha(corpo.error());
      return t;
    }
    r.corpo = std::move(*corpo);
  } else {  // to the end of the link
    r.manter = false;
    char b[16 * 1024];
    while (r.corpo.size() < corpoMaximo) {
      auto n = l.lerAlgum(b, std::min(sizeof b, corpoMaximo - r.corpo.size()), p);
      if (!n) {
        t.r = falha(n.error());
        return t;
      }
      if (*n == 0) break;
      r.corpo.append(b, *n);
    }
  }
  t.r = std::move(r);
  return t;
}

DiscagemDaTapo& discagem() {
  static DiscagemDaTapo d;
  return d;
}

// --- the session --------------------------------------------------------------

// A batch the camera refused keeps its code: some codes lead to a new login.
struct FalhaTapo {
  Erro erro;
  std::optional<int> cod;
};
template <class T>
using ResultadoTapo = std::expected<T, FalhaTapo>;

std::unexpected<FalhaTapo> falhaTapo(Erro e) { return std::unexpected<FalhaTapo>(FalhaTapo{std::move(e), {}}); }
std::unexpected<FalhaTapo> erroDeSessaoTapo(int cod) {
  return std::unexpected<FalhaTapo>(FalhaTapo{erroDaTapo(cod), cod});
}

struct sessaoTapo {
  Mutex mu;
  std::string stok GUARDED_BY(mu);
  bool seguro GUARDED_BY(mu) = false;
  Bloco lsk GUARDED_BY(mu){};
  Bloco ivb GUARDED_BY(mu){};
  int64_t seq GUARDED_BY(mu) = 0;
  std::string senhaH GUARDED_BY(mu);
  std::string cnonce GUARDED_BY(mu);
  Monotono::time_point criada GUARDED_BY(mu){};
  std::string senhaDe;                               // set before the session is shared; read under the control lock
  std::optional<LigacaoTls> ligacao GUARDED_BY(mu);  // kept for the next request

  Resultado<std::string> cifrar(std::string_view claro) const REQUIRES(mu) {
    std::string t(claro);
    size_t pad = 16 - t.size() % 16;
    t.append(pad, static_cast<char>(pad));
    return aes(t, lsk, ivb, true);
  }
  Resultado<std::string> decifrar(std::string_view cifrado) const REQUIRES(mu) {
    if (cifrado.empty() || cifrado.size() % 16 != 0)
      return falha(Erro(TipoDeErro::formato, "resposta cifrada com tamanho errado"));
    auto claro = aes(cifrado, lsk, ivb, false);
    if (!claro) return claro;
    size_t pad = static_cast<unsigned char>(claro->back());
    if (pad < 1 || pad > 16 || pad > claro->size())
      return falha(Erro(TipoDeErro::formato, "resposta cifrada sem o enchimento certo"));
    claro->resize(claro->size() - pad);
    return claro;
  }
  ResultadoTapo<std::vector<Json>> pedir(const std::vector<Json>& comandos, const CameraCfg& cam) REQUIRES(mu);
};

std::string pedidoHttp(const CameraCfg& cam, std::string_view caminho, std::string_view corpo,
                       const std::vector<std::pair<std::string, std::string>>& extras) {
  std::string r = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nReferer: https://{}\r\nAccept: application/json\r\n"
      "User-Agent: Tapo CameraClient Android\r\nRequestbyapp: true\r\n"
      "Content-Type: application/json; charset=UTF-8\r\n",
      caminho, cam.ip, cam.ip);
  for (const auto& [n, v] : extras) r += fmt::format("{}: {}\r\n", n, v);
  r += fmt::format("Content-Length: {}\r\n\r\n", corpo.size());
  r += corpo;
  return r;
}

// One request to the camera on the session's link (a new one when there is
// none, or when a kept one turns out closed before answering).
Resultado<Json> postTapo(std::optional<LigacaoTls>& ligacao, std::string_view caminho, std::string_view corpo,
                         const std::vector<std::pair<std::string, std::string>>& extras, const CameraCfg& cam) {
  const Prazo p = Prazo::em(limiteDoPedido);
  const Erro semResposta(TipoDeErro::semResposta, std::string(textoSemResposta));
  // The address goes into the Host and Referer lines: no blank or control byte may break them.
  if (std::any_of(cam.ip.begin(), cam.ip.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
    return falha(semResposta);
  const std::string pedido = pedidoHttp(cam, caminho, corpo, extras);
  for (int tentativa = 0;; ++tentativa) {
    const bool reusada = ligacao.has_value();
    if (!ligacao) {
      auto hp = separarHostPorta(cam.ip, portaTapo);
      if (!hp) return falha(semResposta);
      OpcoesTcp tcp;
      tcp.ocioso = std::chrono::duration_cast<std::chrono::seconds>(limiteDoPedido);
      const Prazo pc = p.noMaximo(limiteDaConexao);
      auto s = discagem() ? discagem()(hp->host, hp->porta, pc) : discar(hp->host, hp->porta, pc, tcp);
      if (!s) return falha(semResposta);
      bool chaveMudou = false;
      OpcoesTls o;
      o.minimo = VersaoTls::tls10;
      o.tcp = tcp;
      const std::string pino = "tapo|" + cam.chave + "|" + cam.ip;
      o.conferir = ConferenciaTls::propria([&](const CertificadoTls& c) -> Feito {
        if (c.chavePublica.empty() || !pinosTls().conferir(pino, c.chavePublica)) {
          chaveMudou = true;
          return falha(Erro(TipoDeErro::certificado, std::string(textoChaveMudou)));
        }
        return {};
      });
      auto l = abrirTls(std::move(*s), hp->host, p.noMaximo(limiteDoAperto), o);
      if (!l) {
        if (chaveMudou) return falha(Erro(TipoDeErro::certificado, std::string(textoChaveMudou)));
        return falha(semResposta);
      }
      ligacao.emplace(std::move(*l));
    }
    Troca t = trocar(*ligacao, pedido, p);
    if (!t.r || !t.r->manter) ligacao.reset();
    if (!t.r) {
      // A kept link the camera closed in the meantime: once more on a new one.
      if (reusada && !t.algoLido && tentativa == 0 && !p.passou()) continue;
      return falha(semResposta);
    }
    auto j = analisarJson(t.r->corpo);
    if (!j || !j->is_object())
      return falha(Erro(TipoDeErro::formato,
                        fmt::format("a câmera respondeu algo que não deu para ler (HTTP {})", t.r->status)));
    return std::move(*j);
  }
}

Json login(Json params) {
  params["username"] = "admin";
  return Json{{"method", "login"}, {"params", std::move(params)}};
}

// A new session (without `senhaDe`), or the login's error.
Resultado<std::unique_ptr<sessaoTapo>> entrarTapo(const CameraCfg& cam, std::optional<LigacaoTls>& ligacao) {
  auto s = std::make_unique<sessaoTapo>();
  Trava g(s->mu);  // nobody else has it yet: uncontended
  const std::vector<uint8_t> aleatorio = bytesAleatorios(8);
  const std::string cnonce =
      hexMaiusculo(std::string_view(reinterpret_cast<const char*>(aleatorio.data()), aleatorio.size()));
  auto primeira = postTapo(ligacao, "/", escreverJson(login({{"cnonce", cnonce}, {"encrypt_type", "3"}})), {}, cam);
  if (!primeira) return falha(primeira.error());
  const std::string nonce = textoEm(*primeira, {"result", "data", "nonce"});
  const std::string confirmacao = textoEm(*primeira, {"result", "data", "device_confirm"});
  if (!nonce.empty() && !confirmacao.empty()) {
    std::string h;
    for (bool forte : {true, false}) {
      std::string forma = hashTapo(cam.senha_tapo, forte);
      if (sha256(cnonce + forma + nonce) + nonce + cnonce == confirmacao) {
        h = std::move(forma);
        break;
      }
    }
    if (h.empty()) return falha(erroSenhaTapo());
    const std::string digest = sha256(h + cnonce + nonce) + cnonce + nonce;
    auto r =
        postTapo(ligacao, "/",
                 escreverJson(login({{"cnonce", cnonce}, {"digest_passwd", digest}, {"encrypt_type", "3"}})), {}, cam);
    if (!r) return falha(r.error());
    std::string stok = textoEm(*r, {"result", "stok"});
    if (stok.empty()) return falha(erroDaTapo(codigoDe(*r)));
    const std::string pp = sha256(cnonce + h + nonce);
    s->stok = std::move(stok);
    s->seguro = true;
    s->lsk = primeiros16("lsk" + cnonce + nonce + pp);
    s->ivb = primeiros16("ivb" + cnonce + nonce + pp);
    s->seq = inteiro(em(*r, {"result", "start_seq"}), 1);
    s->senhaH = std::move(h);
    s->cnonce = cnonce;
    s->criada = monotono();
    return s;
  }
  auto r = postTapo(ligacao, "/",
                    escreverJson(login({{"hashed", true}, {"password", hashTapo(cam.senha_tapo, false)}})), {}, cam);
  if (!r) return falha(r.error());
  std::string stok = textoEm(*r, {"result", "stok"});
  if (stok.empty()) {
    int c = codigoDe(*r);
    if (c == -40411 || c == -40401 || c == -40210) return falha(erroSenhaTapo());
    return falha(erroDaTapo(c));
  }
  s->stok = std::move(stok);
  s->criada = monotono();
  return s;
}

ResultadoTapo<std::vector<Json>> sessaoTapo::pedir(const std::vector<Json>& comandos, const CameraCfg& cam) {
  const std::string interno =
      escreverJson(Json{{"method", "multipleRequest"}, {"params", {{"requests", Json(comandos)}}}});
  const std::string caminho = "/stok=" + stok + "/ds";
  Json resposta;
  if (!seguro) {
    auto r = postTapo(ligacao, caminho, interno, {}, cam);
    if (!r) return falhaTapo(r.error());
    resposta = std::move(*r);
  } else {
    auto cifrado = cifrar(interno);
    if (!cifrado) return falhaTapo(cifrado.error());
    const std::string externo = escreverJson(
        Json{{"method", "securePassthrough"},
             {"params", {{"request", base64({reinterpret_cast<const uint8_t*>(cifrado->data()), cifrado->size()})}}}});
    const std::string n = std::to_string(seq);
    const std::string tag = sha256(sha256(senhaH + cnonce) + externo + n);
    auto r = postTapo(ligacao, caminho, externo, {{"Seq", n}, {"Tapo_tag", tag}}, cam);
    ++seq;
    if (!r) return falhaTapo(r.error());
    if (int c = codigoDe(*r); c != 0) return erroDeSessaoTapo(c);
    std::vector<uint8_t> bytes;
    if (!deBase64(textoEm(*r, {"result", "response"}), bytes))
      return falhaTapo(Erro(TipoDeErro::formato, "resposta cifrada que não deu para ler"));
    auto claro = decifrar(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!claro) return falhaTapo(claro.error());
    auto j = analisarJson(*claro);
    if (!j || !j->is_object()) return falhaTapo(Erro(TipoDeErro::formato, "resposta da câmera que não deu para ler"));
    resposta = std::move(*j);
  }
  if (int c = codigoDe(resposta); c != 0) return erroDeSessaoTapo(c);
  const Json* lista = em(resposta, {"result", "responses"});
  std::vector<Json> r;
  r.reserve(comandos.size());
  for (size_t i = 0; i < comandos.size(); ++i) {
    if (lista && lista->is_array() && i < lista->size() && (*lista)[i].is_object())
      r.push_back((*lista)[i]);
    else
      r.push_back(Json{{"error_code", -1}});
  }
  return r;
}

struct Recusa {
  Erro erro;
  Monotono::time_point quando;
};

// The control lock and what it guards; held only to read or change them.
struct Controle {
  Mutex m;
  std::map<std::string, std::shared_ptr<sessaoTapo>> sessoesTapo GUARDED_BY(m);
  std::map<std::string, Recusa> recusasTapo GUARDED_BY(m);
};
Controle& controle() {
  static Controle c;
  return c;
}

}  // namespace

Erro erroSenhaTapo() { return Erro(TipoDeErro::proibido, std::string(textoSenha)); }
bool ehErroSenhaTapo(const Erro& e) { return e.tipo == TipoDeErro::proibido && e.texto == textoSenha; }

Erro erroDaTapo(int codigo) {
  switch (codigo) {
    case -64303:
      return Erro("a câmera está no modo privacidade: desligue a privacidade antes");
    case -40411:
    case -40401:
      return erroSenhaTapo();
    case -40404:
      return Erro("a câmera está travada por senhas erradas seguidas: espere uns 30 minutos");
    case -40210:
    case -40106:
      return Erro("essa câmera não tem esse controle");
    default:
      return Erro(fmt::format("a câmera recusou (código {})", codigo));
  }
}

std::string hashTapo(std::string_view texto, bool forte) {
  return hexMaiusculo(resumo(texto, forte ? EVP_sha256() : EVP_md5()));
}

Resultado<std::vector<Json>> conversarTapo(const std::vector<Json>& comandos, const CameraCfg& cam) {
  if (cam.senha_tapo.empty()) return falha("ponha a senha da conta Tapo no cadastro da câmera (a mesma do microfone)");
  const std::string chaveDeControle = cam.chave + "|" + cam.ip + "|" + cam.senha_tapo;
  auto& c = controle();
  std::shared_ptr<sessaoTapo> s;
  {
    Trava g(c.m);
    if (auto r = c.recusasTapo.find(chaveDeControle);
        r != c.recusasTapo.end() && monotono() - r->second.quando < vidaDaRecusa)
      return falha(r->second.erro);
    auto& lugar = c.sessoesTapo[cam.chave];
    if (!lugar || lugar->senhaDe != chaveDeControle) {
      lugar = std::make_shared<sessaoTapo>();
      lugar->senhaDe = chaveDeControle;
    }
    s = lugar;
  }
  Trava sessao(s->mu);
  for (int passo = 0;; ++passo) {
    if (s->stok.empty() || monotono() - s->criada > vidaDaSessao) {
      auto nova = entrarTapo(cam, s->ligacao);
      if (!nova) {
        const Erro& e = nova.error();
        if (ehErroSenhaTapo(e) || e.texto.find("travada") != std::string::npos) {
          Trava g(c.m);
          c.recusasTapo[chaveDeControle] = Recusa{e, monotono()};
        }
        return falha(e);
      }
      sessaoTapo& n = **nova;
      Trava h(n.mu);
      s->stok = std::move(n.stok);
      s->seguro = n.seguro;
      s->lsk = n.lsk;
      s->ivb = n.ivb;
      s->seq = n.seq;
      s->senhaH = std::move(n.senhaH);
      s->cnonce = std::move(n.cnonce);
      s->criada = n.criada;
    }
    auto r = s->pedir(comandos, cam);
    if (r) return std::move(*r);
    if (passo == 0 && r.error().cod && (*r.error().cod == -40401 || *r.error().cod == -1)) {
      s->stok.clear();
      continue;
    }
    return falha(std::move(r.error().erro));
  }
}

void usarDiscagemDaTapoParaTeste(DiscagemDaTapo d) { discagem() = std::move(d); }

void esquecerSessaoTapo(const std::string& chave) {
  auto& c = controle();
  Trava g(c.m);
  c.sessoesTapo.erase(chave);
}

void esquecerSessoesTapo() {
  auto& c = controle();
  Trava g(c.m);
  c.sessoesTapo.clear();
  c.recusasTapo.clear();
}

}  // namespace zarvelo
