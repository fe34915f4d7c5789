/*
 * Plays the camera's control interface over HTTP, on top of a small JSON device state. The handler
 * given to escutar records each request and runs tratar under m_, so requests are handled one at a
 * time. login hands out stok_, which later requests must carry in their path; in the secure forms
 * it also sets the keys and the first sequence number that tratar then demands. A batch goes
 * through lote to umPedido, which reads or changes estado_.
 */
#include "testing/tapo_falsa.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

namespace {

// The camera's side of the crypto, written apart from the program's so that a
// shared mistake cannot cancel out.
std::string bytesDe(const std::string& t, const EVP_MD* md) {
  std::string h(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  EVP_Digest(t.data(), t.size(), reinterpret_cast<unsigned char*>(h.data()), &n, md, nullptr);
  h.resize(n);
  return h;
}
// Upper case is part of the scheme, since these strings are joined and hashed again.
std::string hex(const std::string& b) {
  return maiusculas(hexMinusculo({reinterpret_cast<const uint8_t*>(b.data()), b.size()}));
}
std::string sha(const std::string& t) { return hex(bytesDe(t, EVP_sha256())); }
std::string md5(const std::string& t) { return hex(bytesDe(t, EVP_md5())); }

// OpenSSL's own PKCS#7 padding, the camera's way.
std::string aes(const std::string& dados, const std::string& chave, const std::string& iv, bool cifrar) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 20 bytes become 32 and the spare room suffices. The key and iv
  // are read as 16 bytes each whatever the strings' length, so callers must pass full ones.
  std::string s(dados.size() + 32, '\0');
  int n = 0, f = 0;
  auto* o = reinterpret_cast<unsigned char*>(s.data());
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(chave.data()),
                              reinterpret_cast<const unsigned char*>(iv.data()), cifrar) == 1 &&
            EVP_CipherUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(dados.data()),
                             static_cast<int>(dados.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, o + n, &f) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  s.resize(static_cast<size_t>(n + f));
  return s;
}

std::string aleatorioHex(size_t n) {
  std::string b(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n));
  return hex(b);
}

std::string texto(const Json& j, const char* k) {
  // A missing or non-string value gives empty text, so the comparisons fail without an exception.
  auto i = j.find(k);
  return i != j.end() && i->is_string() ? i->get<std::string>() : std::string();
}

Json erro(int codigo) { return Json{{"error_code", codigo}}; }

}  // namespace

TapoFalsa::TapoFalsa(const std::string& endereco, const Certificado& cert, std::string senha, LoginDaTapo forma,
                     int porta)
    : ServidorFalso(8, cert.gravar(), cert.gravarChave()), senha_(std::move(senha)), forma_(forma) {
  // Three levels, group, section and field, which the set branch of umPedido relies on.
  estado_ = {{"led", {{"config", {{"enabled", "on"}}}}},
             {"lens_mask", {{"lens_mask_info", {{"enabled", "off"}}}}},
             {"image", {{"common", {{"inf_type", "auto"}}}}},
             {"target_track", {{"target_track_info", {{"enabled", "off"}}}}}};
  escutar(endereco, porta, [this](const httplib::Request& req, httplib::Response& res) {
    PedidoRecebido p = pedidoDe(req);
    Json resposta;
    std::optional<std::pair<int, std::string>> crua;
    {
      std::lock_guard g(m_);
      pedidos_.push_back(p);
      crua = crua_;
      try {
        // Runs with m_ held, so tratar and its helpers must not call the locking accessors. A raw
        // answer skips it, leaving counters, session and state untouched.
        if (!crua) resposta = tratar(p);
      } catch (const std::exception&) {
        resposta = erro(-40210);  // a request of the wrong shape
      }
    }
    cv_.notify_all();
    if (crua) {
      res.status = crua->first;
      res.set_content(crua->second, "text/html");
      return;
    }
    res.set_content(resposta.dump(), "application/json");
  });
}

// Stops the server while the members its handler uses still exist; the base destructor runs after
// they are gone.
TapoFalsa::~TapoFalsa() { parar(); }

Json TapoFalsa::tratar(const PedidoRecebido& p) {
  Json corpo = p.json();
  if (!corpo.is_object()) return erro(-40210);
  if (p.caminho == "/") return login(corpo.value("params", Json::object()));
  // Without the empty test, the path /stok=/ds would match before any login.
  if (stok_.empty() || p.caminho != "/stok=" + stok_ + "/ds") return erro(-40401);
  auto recusar = [&] {
    if (recusas_ == 0) return false;
    --recusas_;
    return true;
  };
  if (forma_ == LoginDaTapo::simples) {
    if (recusar()) return erro(recusa_);
    if (texto(corpo, "method") != "multipleRequest") return erro(-40210);
    return lote(corpo);
  }
  // The passthrough: the tag covers the body as it came, with the expected seq.
  if (texto(corpo, "method") != "securePassthrough") return erro(-40210);
  int64_t seq = std::atoll(p.cabecalho("Seq").c_str());
  // Noted before the check, so seqs() shows rejected numbers too. With 7 expected, a valid 7 moves
  // seq_ to 8; a repeated 7 gets -40401 and leaves it at 8.
  seqs_.push_back(seq);
  if (seq != seq_ || p.cabecalho("Tapo_tag") != sha(sha(h_ + cnonce_) + p.corpo + std::to_string(seq)))
    return erro(-40401);
  ++seq_;  // a refused batch used its number too
  if (recusar()) return erro(recusa_);
  std::vector<uint8_t> cifrado;
  if (!deBase64(texto(corpo["params"], "request"), cifrado)) return erro(-40210);
  std::string claro = aes(std::string(cifrado.begin(), cifrado.end()), lsk_, ivb_, false);
  auto interno = analisarJson(claro);
  if (!interno || texto(*interno, "method") != "multipleRequest") return erro(-40210);
  Json r = lote(*interno);
  // The whole batch has already run, so changes whose answers are cut off still stand in estado_.
  if (corte_ && r["result"]["responses"].size() > *corte_) {
    Json& l = r["result"]["responses"];
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(*corte_), l.end());
  }
  std::string resposta = cifradaFixa_ ? *cifradaFixa_ : [&] {
    std::string c = aes(r.dump(), lsk_, ivb_, true);
    return base64({reinterpret_cast<const uint8_t*>(c.data()), c.size()});
  }();
  return Json{{"error_code", 0}, {"result", {{"response", resposta}}}};
}

Json TapoFalsa::login(const Json& params) {
  // Counts refused steps as well: a complete secure login adds two here and one to sessoes_.
  ++logins_;
  if (params.value("username", "") != "admin") return erro(-40210);
  if (params.contains("digest_passwd")) {
    if (cnonce_.empty() || texto(params, "cnonce") != cnonce_) return erro(-40401);
    // The hash starts with h_, while the one used for the keys starts with cnonce_; swapping them
    // breaks the login.
    if (texto(params, "digest_passwd") != sha(h_ + cnonce_ + nonce_) + cnonce_ + nonce_) return erro(-40401);
    std::string p = sha(cnonce_ + h_ + nonce_);
    // AES-128 takes the first 16 of the 32 raw digest bytes, not their hex text.
    lsk_ = bytesDe("lsk" + cnonce_ + nonce_ + p, EVP_sha256()).substr(0, 16);
    ivb_ = bytesDe("ivb" + cnonce_ + nonce_ + p, EVP_sha256()).substr(0, 16);
    stok_ = aleatorioHex(16);
    ++sessoes_;
    // The first batch must carry this number. A new login replaces token and numbering, so the
    // previous session's path stops working.
    seq_ = 7;
    return Json{{"error_code", 0}, {"result", {{"stok", stok_}, {"start_seq", seq_}, {"user_group", "root"}}}};
  }
  if (params.contains("password")) {
    if (trava_) return erro(trava_);
    if (forma_ != LoginDaTapo::simples || !params.value("hashed", false) || texto(params, "password") != md5(senha_))
      return erro(-40401);
    stok_ = aleatorioHex(16);
    ++sessoes_;
    return Json{{"error_code", 0}, {"result", {{"stok", stok_}, {"user_group", "root"}}}};
  }
  // The first step.
  if (trava_) return Json{{"error_code", trava_}, {"result", {{"data", {{"code", trava_}}}}}};
  // Here -40413 is the normal reply to the first step; the lack of a nonce sets this form apart
  // from the secure ones.
  if (forma_ == LoginDaTapo::simples) return Json{{"error_code", -40413}, {"result", {{"data", {{"code", -40413}}}}}};
  // The tag check uses these values too, so starting another login with a new cnonce makes the
  // batches of an open session fail.
  cnonce_ = texto(params, "cnonce");
  nonce_ = aleatorioHex(8);
  h_ = forma_ == LoginDaTapo::seguroMd5 ? md5(senha_) : sha(senha_);
  // The tail is nonce then cnonce, the reverse of digest_passwd. With seguroErrado the hash covers
  // unrelated text, so it does not fit the account's password.
  std::string confirmacao = forma_ == LoginDaTapo::seguroErrado ? sha("outra coisa") + nonce_ + cnonce_
                                                                : sha(cnonce_ + h_ + nonce_) + nonce_ + cnonce_;
  return Json{{"error_code", -40413},
              {"result",
               {{"data",
                 {{"code", -40413},
                  {"encrypt_type", Json::array({"3"})},
                  {"nonce", nonce_},
                  {"device_confirm", confirmacao}}}}}};
}

Json TapoFalsa::lote(const Json& interno) {
  Json respostas = Json::array();
  // at() throws when a key is missing, and the handler turns that into -40210 for the whole
  // request.
  const Json& pedidos = interno.at("params").at("requests");
  for (const auto& p : pedidos) {
    internos_.push_back(p);
    respostas.push_back(umPedido(p));
  }
  // The batch reports 0 even when single answers inside it carry errors.
  return Json{{"error_code", 0}, {"result", {{"responses", respostas}}}};
}

Json TapoFalsa::umPedido(const Json& pedido) {
  const std::string metodo = texto(pedido, "method");
  const Json params = pedido.value("params", Json::object());
  auto resposta = [&](int codigo, Json result = Json::object()) {
    return Json{{"method", metodo}, {"result", std::move(result)}, {"error_code", codigo}};
  };
  if (metodo == "rebootDevice") {
    // The token was checked once for the batch, so its remaining requests still run; the next HTTP
    // request gets -40401 until a new login.
    stok_.clear();  // the camera forgets its sessions on the way down
    return resposta(0);
  }
  if (metodo == "do") return resposta(params.contains("msg_alarm") ? 0 : -40210);
  if (params.size() != 1) return resposta(-40210);
  const std::string grupo = params.begin().key();
  if (!estado_.contains(grupo)) return resposta(-40210);
  if (metodo.rfind("get", 0) == 0) return resposta(0, {{grupo, estado_[grupo]}});
  if (metodo.rfind("set", 0) == 0) {
    // Merges field by field: setting enabled to off in led's config leaves the other fields as
    // they were.
    for (auto& [sub, campos] : params[grupo].items())
      for (auto& [k, v] : campos.items()) estado_[grupo][sub][k] = v;
    return resposta(0);
  }
  return resposta(-40210);
}

void TapoFalsa::semControle(const std::string& grupo) {
  std::lock_guard g(m_);
  // Afterwards both get and set on this group answer -40210.
  estado_.erase(grupo);
}
void TapoFalsa::recusarLote(int codigo, int vezes) {
  std::lock_guard g(m_);
  // With vezes 2, the next two valid batches are refused and the third runs.
  recusa_ = codigo;
  recusas_ = vezes;
}
void TapoFalsa::travar(int codigo) {
  std::lock_guard g(m_);
  // A nonzero code stops the first step and the password login, but not the digest_passwd step; 0
  // lifts it.
  trava_ = codigo;
}
void TapoFalsa::cortarRespostas(size_t n) {
  std::lock_guard g(m_);
  // Affects the secure forms alone, as does respostaCifrada; a count beyond the number of answers
  // cuts nothing.
  corte_ = n;
}
void TapoFalsa::respostaCifrada(std::string b) {
  std::lock_guard g(m_);
  cifradaFixa_ = std::move(b);
}
void TapoFalsa::respostaCrua(int status, std::string corpo) {
  std::lock_guard g(m_);
  // Applies to logins and batches alike, whatever the request holds.
  crua_ = {status, std::move(corpo)};
}
int TapoFalsa::logins() const {
  std::lock_guard g(m_);
  return logins_;
}
int TapoFalsa::sessoes() const {
  std::lock_guard g(m_);
  return sessoes_;
}
std::vector<Json> TapoFalsa::internos() const {
  std::lock_guard g(m_);
  return internos_;
}
std::vector<std::string> TapoFalsa::metodos() const {
  std::lock_guard g(m_);
  std::vector<std::string> r;
  // Lists the methods inside the batches in order of arrival, with an empty entry for a request
  // that has none.
  for (const auto& p : internos_) r.push_back(texto(p, "method"));
  return r;
}
std::vector<int64_t> TapoFalsa::seqs() const {
  std::lock_guard g(m_);
  return seqs_;
}
std::string TapoFalsa::stok() const {
  std::lock_guard g(m_);
  return stok_;
}
Json TapoFalsa::estado() const {
  std::lock_guard g(m_);
  return estado_;
}
std::vector<std::string> TapoFalsa::caminhos() const {
  std::vector<std::string> r;
  for (const auto& p : pedidos()) r.push_back(p.caminho);
  return r;
}

}  // namespace zarvelo::teste
