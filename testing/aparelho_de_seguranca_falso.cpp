/*
 * Answers each request from a handler that records it, looks up a scripted answer, checks the
 * login and then sends the challenge or the answer. The routes are shared between the test and the
 * handler and are guarded by m_. The login check rebuilds the expected Authorization value from
 * the options and compares it with what the client sent.
 */
#include "testing/aparelho_de_seguranca_falso.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <span>

#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

namespace {

std::string md5(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return hexMinusculo(std::span<const uint8_t>(md, n));
}

// The fields of a Digest answer: name=value or name="value", joined by commas.
std::map<std::string, std::string> camposDigest(std::string_view v) {
  std::map<std::string, std::string> r;
  size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == ',')) ++i;
    auto igual = v.find('=', i);
    // Text with no '=' after it ends the parse; the fields read so far are kept.
    if (igual == std::string_view::npos) break;
    std::string nome(aparar(v.substr(i, igual - i)));
    i = igual + 1;
    std::string valor;
    if (i < v.size() && v[i] == '"') {
      auto fim = v.find('"', i + 1);
      // A comma inside the quotes stays in the value. Without a closing quote fim is npos, the
      // count becomes huge and substr cuts it at the end of the text.
      valor = std::string(v.substr(i + 1, fim - i - 1));
      i = fim == std::string_view::npos ? v.size() : fim + 1;
    } else {
      auto fim = v.find(',', i);
      valor = std::string(aparar(v.substr(i, fim - i)));
      i = fim == std::string_view::npos ? v.size() : fim;
    }
    r[nome] = valor;
  }
  return r;
}

// %XX escapes undone, as the HTTP server library undoes them in header values.
std::string semEscapes(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be there: "/a%20b" becomes "/a b", while a final "%2" is copied as it
    // stands.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

}  // namespace

// The base is built before o_, so it reads the certificate and key before o is moved from.
AparelhoDeSegurancaFalso::AparelhoDeSegurancaFalso(OpcoesDoAparelho o)
    : ServidorFalso(8, o.certificado, o.chave), o_(std::move(o)) {
  escutar(o_.endereco, o_.porta, [this](const httplib::Request& req, httplib::Response& res) {
    PedidoRecebido p = pedidoDe(req);
    std::optional<RespostaFalsa> r;
    {
      std::lock_guard g(m_);
      // Recorded before the login check, so a test also sees the requests that were refused.
      pedidos_.push_back(p);
      cv_.notify_all();
      // There is no break, so the last route added for a path wins. The answer is copied, so the
      // lock is not held while the response is written.
      for (const auto& [caminho, resposta] : rotas_)
        if (caminho == p.caminho) r = resposta;
    }
    if (!entrou(p)) {
      res.status = 401;
      std::string desafio;
      if (o_.desafio == Desafio::basic) {
        desafio = std::string("Basic realm=\"") + realm + "\"";
      } else {
        desafio = std::string("Digest realm=\"") + realm + "\", nonce=\"" + nonce + "\"";
        if (o_.desafio == Desafio::digestComQop) desafio += ", qop=\"auth,auth-int\"";
        if (!o_.opaque.empty()) desafio += ", opaque=\"" + o_.opaque + "\"";
        desafio += ", algorithm=MD5";
      }
      if (!o_.semCabecalho) res.set_header("WWW-Authenticate", desafio);
      res.set_content("<html>401 negado</html>", "text/html");
      return;
    }
    if (!r) {
      r.emplace();
      r->tipo = "text/plain";
      r->corpo = "alvo " + p.alvo;
    }
    res.status = r->status;
    for (const auto& [k, v] : r->cabecalhos) res.set_header(k, v);
    res.set_content(r->corpo, r->tipo.c_str());
  });
}

// Stops here and not in the base alone, because the handler uses o_ and rotas_, which are gone by
// the time the base destructor runs.
AparelhoDeSegurancaFalso::~AparelhoDeSegurancaFalso() { parar(); }

void AparelhoDeSegurancaFalso::rota(const std::string& caminho, RespostaFalsa r) {
  std::lock_guard g(m_);
  rotas_.emplace_back(caminho, std::move(r));
}

bool AparelhoDeSegurancaFalso::entrou(const PedidoRecebido& p) const {
  if (o_.desafio == Desafio::nenhum) return true;
  const std::string a = p.cabecalho("Authorization");
  if (o_.desafio == Desafio::basic) {
    const std::string par = o_.usuario + ":" + o_.senha;
    return a == "Basic " + base64(std::span(reinterpret_cast<const uint8_t*>(par.data()), par.size()));
  }
  if (!comecaCom(a, "Digest ")) return false;
  auto c = camposDigest(std::string_view(a).substr(7));
  // The server library hands header values over with their %XX undone, so the
  // uri is compared in that form; the hash is taken over the request line's own
  // bytes, so only a client whose uri held those very bytes gets in.
  if (c["username"] != o_.usuario || c["realm"] != realm || c["nonce"] != nonce || c["uri"] != semEscapes(p.alvo))
    return false;
  // A missing field reads as empty, so a client may leave opaque out only when the device has
  // none, and must echo it otherwise.
  if (c["algorithm"] != "MD5" || c["opaque"] != o_.opaque) return false;
  const std::string ha1 = md5(o_.usuario + ":" + realm + ":" + o_.senha);
  const std::string ha2 = md5(p.metodo + ":" + p.alvo);
  if (o_.desafio == Desafio::digestComQop) {
    // Both qop values are offered but only auth is accepted. The counter must be that of a first
    // use of the nonce: a client that goes on to 00000002 is refused.
    if (c["qop"] != "auth" || c["nc"] != "00000001" || c["cnonce"].size() != 16) return false;
    return c["response"] == md5(ha1 + ":" + nonce + ":" + c["nc"] + ":" + c["cnonce"] + ":auth:" + ha2);
  }
  // count() works here because this branch has not touched c["qop"]; indexing it earlier would
  // have inserted the key.
  return !c.count("qop") && c["response"] == md5(ha1 + ":" + nonce + ":" + ha2);
}

}  // namespace zarvelo::teste
