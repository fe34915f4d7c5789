/*
 * Opens TLS client links over connected sockets and moves bytes through them. `abrirTls` builds an
 * `Estado` with its own `SSL_CTX`, runs the handshake and any further check of the certificate,
 * and gives out a `LigacaoTls` only once both have passed; `discarTls` dials first and then does
 * the same. After that `lerDoFio` and `escreverNoFio` share one loop shape: one SSL call under the
 * link's mutex, its outcome captured in a `Passo`, then a wait on the socket without the mutex.
 * `acordar` only touches the socket, while `fechar` destroys the state and so belongs to the
 * owner.
 */
#include "zarvelo/core/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

// Threads of ours may still be on their way out when the process exits (the
// device sessions' keepers are detached, and a thread's own end still takes
// OpenSSL's locks), so OpenSSL's exit handler, which frees those locks, is
// never registered: the system takes its memory back. Only the process's first
// initialisation decides that, and cpp-httplib's library constructor already
// initialises OpenSSL before any constructor of ours runs: hence from the
// executable's pre-initialisation, which runs before every library's.
void iniciarOpenSsl() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
// Nothing refers to this pointer by name, so `gnu::used` is what keeps it in the binary for the
// loader to call.
[[gnu::used, gnu::section(".preinit_array")]] void (*iniciarAntesDeTudo)() = iniciarOpenSsl;

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a link the
// peer closed. This one is the socket BIO with send(MSG_NOSIGNAL) for writes.
int escreverSemSinal(BIO* b, const char* dados, int n) {
  // Stays -1 if the BIO has no descriptor yet, and `send` then fails with EBADF.
  int fd = -1;
  BIO_get_fd(b, &fd);
  // A retry flag left from an earlier write would make SSL_get_error report a fatal failure as
  // WANT_WRITE, and the caller would wait instead of giving up.
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(fd, dados, static_cast<size_t>(n), MSG_NOSIGNAL);
  // Decides from errno, so nothing that may change errno can go between `send` and this line.
  // EAGAIN on the non-blocking socket sets the flag, which surfaces as SSL_ERROR_WANT_WRITE; EPIPE
  // does not, and surfaces as a failure.
  if (r < 0 && BIO_sock_should_retry(-1)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

// One method table serves all links. It is built once, on first use, under the language's
// guarantee for local statics, and is never freed because live BIOs point to it. All but the write
// is borrowed from the socket BIO, so BIO_set_fd and BIO_NOCLOSE keep their usual meaning.
BIO_METHOD* metodoDoBio() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* s = BIO_s_socket();
    BIO_METHOD* n = BIO_meth_new(BIO_TYPE_SOCKET, "socket sem SIGPIPE");
    BIO_meth_set_write(n, escreverSemSinal);
    BIO_meth_set_read(n, BIO_meth_get_read(s));
    BIO_meth_set_puts(n, BIO_meth_get_puts(s));
    BIO_meth_set_ctrl(n, BIO_meth_get_ctrl(s));
    BIO_meth_set_create(n, BIO_meth_get_create(s));
    BIO_meth_set_destroy(n, BIO_meth_get_destroy(s));
    return n;
  }();
  return m;
}

// Gives an empty string when the value does not convert. The length comes from the conversion and
// not from a terminator, so a name with a zero byte inside stays whole and does not compare equal
// to the part before it.
std::string textoAsn1(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return r;
}

std::vector<std::string> entradas(const X509_NAME* nome, int nid) {
  std::vector<std::string> r;
  if (!nome) return r;
  // Each search resumes after the index just found, starting from -1, and a negative result ends
  // the loop. Repeated entries therefore come out in the order the name holds them.
  for (int i = X509_NAME_get_index_by_NID(nome, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(nome, nid, i))
    r.push_back(textoAsn1(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nome, i))));
  return r;
}

// Only borrows `x`; the caller still frees it. A field the certificate lacks stays empty, and of
// several common names only the first is kept.
CertificadoTls lerCertificado(X509* x) {
  CertificadoTls c;
  auto cn = entradas(X509_get_subject_name(x), NID_commonName);
  if (!cn.empty()) c.nomeComum = cn.front();
  c.organizacoes = entradas(X509_get_subject_name(x), NID_organizationName);
  auto emissor = entradas(X509_get_issuer_name(x), NID_commonName);
  if (!emissor.empty()) c.emissor = emissor.front();
  // The decoded list is a new allocation, freed below; null means there is no usable
  // subjectAltName, and the list of names stays empty.
  if (auto* nomes = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(nomes); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(nomes, i);
      if (g->type == GEN_DNS) {
        c.nomesAlternativos.push_back(textoAsn1(g->d.dNSName));
      } else if (g->type == GEN_IPADD) {
        char ip[INET6_ADDRSTRLEN] = {};
        int n = ASN1_STRING_length(g->d.iPAddress);
        const unsigned char* b = ASN1_STRING_get0_data(g->d.iPAddress);
        if (n == 4 || n == 16) inet_ntop(n == 4 ? AF_INET : AF_INET6, b, ip, sizeof ip);
        if (ip[0]) c.nomesAlternativos.push_back(ip);
      }
    }
    GENERAL_NAMES_free(nomes);
  }
  // The hash covers the encoded public key alone, not the certificate, so a certificate renewed
  // with the same key still matches its pin. SHA-256 gives 32 bytes, hence 64 hex digits. If
  // encoding or hashing fails, `chavePublica` stays empty. The key is borrowed from `x`, but `der`
  // is allocated by i2d_PUBKEY and must be freed.
  if (EVP_PKEY* chave = X509_get0_pubkey(x)) {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(chave, &der);
    if (n > 0) {
      unsigned char h[EVP_MAX_MD_SIZE];
      unsigned int hn = 0;
      if (EVP_Digest(der, static_cast<size_t>(n), h, &hn, EVP_sha256(), nullptr))
        c.chavePublica = hexMinusculo(std::span<const uint8_t>(h, hn));
    }
    OPENSSL_free(der);
  }
  return c;
}

// Releases its reference on every return path, including those before an SSL exists; SSL_CTX_free
// accepts null.
struct Ctx {
  SSL_CTX* p = nullptr;
  ~Ctx() { SSL_CTX_free(p); }
};

int versaoMinima(VersaoTls v) {
  switch (v) {
    case VersaoTls::tls10:
      return TLS1_VERSION;
    case VersaoTls::tls11:
      return TLS1_1_VERSION;
    case VersaoTls::tls12:
      return TLS1_2_VERSION;
    case VersaoTls::tls13:
      return TLS1_3_VERSION;
    // Zero stands for `padrao`: `abrirTls` then sets no floor and OpenSSL's configured one
    // remains.
    default:
      return 0;
  }
}

}  // namespace

// ---- pins and checks

bool PinosTls::conferir(const std::string& chave, const std::string& chavePublica) {
  Trava g(m_);
  // Lookup and insertion are one step under the lock, so two first links racing on the same
  // `chave` cannot both pin. With "k1" stored first, a later "k1" returns true and "k2" returns
  // false, leaving "k1" in place.
  auto [it, novo] = pinos_.try_emplace(chave, chavePublica);
  return novo || it->second == chavePublica;
}

// The next `conferir` under this `chave` pins whatever key it is given, as on first use.
void PinosTls::esquecer(const std::string& chave) {
  Trava g(m_);
  pinos_.erase(chave);
}

void PinosTls::limpar() {
  Trava g(m_);
  pinos_.clear();
}

PinosTls& pinosTls() {
  static PinosTls p;
  return p;
}

ConferenciaTls ConferenciaTls::cadeiaENome(std::string arquivoDeCAs) {
  ConferenciaTls c;
  c.arquivoDeCAs = std::move(arquivoDeCAs);
  return c;
}

ConferenciaTls ConferenciaTls::nomeEPino(std::string nome, std::string chaveDoPino, PinosTls* pinos) {
  ConferenciaTls c;
  c.cadeia = false;
  // Chosen now and kept as a bare pointer, so a `PinosTls` passed in must outlive this object, its
  // copies and the options that hold them.
  PinosTls* onde = pinos ? pinos : &pinosTls();
  c.depois = [nome = std::move(nome), chave = std::move(chaveDoPino), onde](const CertificadoTls& cert) -> Feito {
    // The name first: a key is pinned only for the device it claims to be.
    if (cert.nomeComum != nome)
      return falha(Erro(TipoDeErro::certificado, "o certificado é de \"" + cert.nomeComum + "\", não de \"" + nome +
                                                     "\": a conexão foi recusada"));
    if (!onde->conferir(chave, cert.chavePublica))
      return falha(Erro(TipoDeErro::certificado, "a chave do certificado de \"" + nome +
                                                     "\" mudou desde a primeira conexão: a conexão foi recusada"));
    return {};
  };
  return c;
}

// With the chain off, `f` is the sole judge, and what it receives are the certificate's own
// claims, which OpenSSL has not vouched for. An empty `f` amounts to `nenhuma`.
ConferenciaTls ConferenciaTls::propria(std::function<Feito(const CertificadoTls&)> f) {
  ConferenciaTls c;
  c.cadeia = false;
  c.depois = std::move(f);
  return c;
}

ConferenciaTls ConferenciaTls::nenhuma() {
  ConferenciaTls c;
  c.cadeia = false;
  return c;
}

// ---- the link

struct LigacaoTls::Estado {
  // Filled last by `abrirTls`; during the handshake the socket is still that function's parameter.
  Soquete s;
  Ctx ctx;
  Mutex m;
  SSL* ssl PT_GUARDED_BY(m) = nullptr;  // around every SSL_* call on `ssl`
  // Written before the link is handed over and not changed afterwards, which is why
  // `certificado()` reads it without the mutex.
  CertificadoTls certificado;
  bool pronta = false;  // the handshake finished: close_notify may go out
  // The body runs before the members are destroyed, so the SSL and its BIO go while the context
  // and the socket still exist.
  ~Estado() {
    if (ssl) SSL_free(ssl);
  }
};

LigacaoTls::LigacaoTls() = default;
LigacaoTls::~LigacaoTls() { fechar(); }
LigacaoTls::LigacaoTls(LigacaoTls&&) noexcept = default;
// The old link is closed first, with its close_notify. Without the self-assignment test that close
// would destroy the very state being moved. Moving the base out of `o` leaves `o.e_` alone, so the
// next line can still take it.
LigacaoTls& LigacaoTls::operator=(LigacaoTls&& o) noexcept {
  if (this != &o) {
    fechar();
    Fluxo::operator=(std::move(o));
    e_ = std::move(o.e_);
  }
  return *this;
}

// A link that was woken counts as closed even before the owner calls `fechar`.
bool LigacaoTls::aberta() const { return e_ && e_->s.aberto() && !e_->s.acordado(); }

// The reference points into the link's state: copy the record if it must survive `fechar` or a
// move.
const CertificadoTls& LigacaoTls::certificado() const {
  static const CertificadoTls nenhum;
  return e_ ? e_->certificado : nenhum;
}

std::string LigacaoTls::versao() const {
  if (!e_ || !e_->ssl) return {};
  Trava g(e_->m);
  return SSL_get_version(e_->ssl);
}

const std::string& LigacaoTls::nome() const {
  static const std::string vazio;
  return e_ ? e_->s.nome() : vazio;
}

// Takes no mutex and leaves the state in place, since a blocked reader is still using it. That
// reader wakes, sees `acordado()` and returns `cancelado`.
void LigacaoTls::acordar() {
  if (e_) e_->s.acordar();
}

void LigacaoTls::fechar() {
  if (!e_) return;
  // close_notify makes sense only after a finished handshake and on a socket that has not been
  // shut down.
  if (e_->ssl && e_->pronta && e_->s.aberto() && !e_->s.acordado()) {
    // This scope must end before `e_.reset()`: the mutex lives inside the state, and destroying it
    // while locked is undefined behaviour.
    Trava g(e_->m);
    ERR_clear_error();
    SSL_shutdown(e_->ssl);  // one try: the socket is non-blocking, nothing waits for the peer
  }
  e_.reset();
}

namespace {

// What one SSL_* call left behind, taken under the link's lock.
struct Passo {
  int erro = SSL_ERROR_NONE;
  int errnoDoSistema = 0;
  unsigned long fila = 0;
};

// Must run right after the SSL call, on the same thread: SSL_get_error consults that thread's
// error queue, and a later call could overwrite errno. The oldest queued error is kept as the
// cause and the rest dropped, so they cannot colour the next call.
Passo depoisDe(SSL* ssl, int r) {
  Passo p;
  if (r > 0) return p;
  p.erro = SSL_get_error(ssl, r);
  p.errnoDoSistema = errno;
  p.fila = ERR_get_error();
  ERR_clear_error();
  return p;
}

// Why the chain was refused, in our words (the library's are English).
std::string porqueDaCadeia(long v) {
  switch (v) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "é assinado por ele mesmo";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "quem o assinou não é de confiança";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "venceu";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "ainda não vale: confira a data do computador";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "é de outro nome";
    case X509_V_ERR_CERT_REVOKED:
      return "foi revogado";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "a assinatura não confere";
    default:
      return fmt::format("código {}", v);
  }
}

// Goes from the most specific source to the least: OpenSSL's queue, then errno for a failed system
// call, then a plain end of connection. A reset by the peer, for instance, usually leaves the
// queue empty and ECONNRESET in errno.
Erro erroDoPasso(const Passo& p, std::string_view oque) {
  if (p.fila) {
    Erro e = Erro::deOpenssl(p.fila, oque);
    return e;
  }
  if (p.erro == SSL_ERROR_SYSCALL && p.errnoDoSistema) return Erro::deErrno(p.errnoDoSistema, oque);
  return erroDeFimDaConexao(oque);
}

}  // namespace

// Zero means the peer ended the stream; a deadline or a wake-up is an error instead. Both are
// tested on every turn, so a wait that ends for whatever reason is judged again here, and an
// expired deadline fails even with data ready.
Resultado<size_t> LigacaoTls::lerDoFio(char* destino, size_t n, const Prazo& p) {
  if (!e_) return falha(Erro("ler: a conexão TLS não está aberta"));
  const std::string oque = "ler de " + e_->s.nome();
  for (;;) {
    if (e_->s.acordado()) return falha(Erro(TipoDeErro::cancelado, oque + ": a conexão foi fechada"));
    if (p.passou()) return falha(p.erro(oque));
    size_t lidos = 0;
    Passo passo;
    {
      Trava g(e_->m);
      ERR_clear_error();
      passo = depoisDe(e_->ssl, SSL_read_ex(e_->ssl, destino, n, &lidos));
    }
    switch (passo.erro) {
      case SSL_ERROR_NONE:
        return lidos;
      case SSL_ERROR_WANT_READ:
        if (auto w = e_->s.esperarLeitura(p); !w) return falha(w.error());
        continue;
      // A read may have to send first, for example to answer a TLS 1.3 key update, so the wait
      // follows what OpenSSL asks for and not the direction of the call.
      case SSL_ERROR_WANT_WRITE:
        if (auto w = e_->s.esperarEscrita(p); !w) return falha(w.error());
        continue;
      case SSL_ERROR_ZERO_RETURN:
        // `acordar` shuts the socket down, which looks just like the peer ending the link. Going
        // round again lets the test at the top report `cancelado` instead of a normal end.
        if (e_->s.acordado()) continue;
        return size_t{0};
      default: {
        if (e_->s.acordado()) continue;
        if (passo.erro == SSL_ERROR_SYSCALL && !passo.fila && !passo.errnoDoSistema) return size_t{0};
        Erro e = erroDoPasso(passo, oque);
        if (e.tipo == TipoDeErro::certificado) e.tipo = TipoDeErro::outro;  // the check passed long ago
        return falha(std::move(e));
      }
    }
  }
}

// Empty `dados` succeeds without touching the link. On an error, some leading bytes may already
// have gone out, so the message cannot simply be sent again. The mutex covers one SSL_write_ex at
// a time, which lets a reader in between the pieces.
Feito LigacaoTls::escreverNoFio(std::string_view dados, const Prazo& p) {
  if (!e_) return falha(Erro("escrever: a conexão TLS não está aberta"));
  const std::string oque = "escrever para " + e_->s.nome();
  while (!dados.empty()) {
    if (e_->s.acordado()) return falha(Erro(TipoDeErro::cancelado, oque + ": a conexão foi fechada"));
    size_t escritos = 0;
    Passo passo;
    {
      Trava g(e_->m);
      ERR_clear_error();
      passo = depoisDe(e_->ssl, SSL_write_ex(e_->ssl, dados.data(), dados.size(), &escritos));
    }
    switch (passo.erro) {
      case SSL_ERROR_NONE:
        // Advances only on success, because after WANT_WRITE or WANT_READ OpenSSL expects the same
        // bytes again. With partial writes, 20000 bytes may go as 16384, one full record, and then
        // 3616.
        dados.remove_prefix(escritos);
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (auto w = e_->s.esperarEscrita(p); !w) return falha(w.error());
        continue;
      case SSL_ERROR_WANT_READ:
        if (auto w = e_->s.esperarLeitura(p); !w) return falha(w.error());
        continue;
      default: {
        if (e_->s.acordado()) continue;
        Erro e = erroDoPasso(passo, oque);
        if (e.tipo == TipoDeErro::certificado) e.tipo = TipoDeErro::outro;
        return falha(std::move(e));
      }
    }
  }
  return {};
}

// `est` is a local and `s` a parameter, so on an early return the SSL is freed before the socket
// is destroyed.
Resultado<LigacaoTls> abrirTls(Soquete s, std::string_view nome, const Prazo& p, const OpcoesTls& o) {
  const std::string oque = "TLS com " + s.nome();
  auto erroAbrindo = [&](std::string_view o2) {
    return Erro::deOpenssl(ERR_get_error(), oque + ": " + std::string(o2));
  };
  std::string host(nome);
  // A bracketed IPv6 address loses its brackets, "[::1]" becoming "::1", because the address check
  // below needs the bare form.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto est = std::make_unique<LigacaoTls::Estado>();
  // Each link gets a context of its own, so the lower security level set below cannot leak into
  // another link.
  est->ctx.p = SSL_CTX_new(TLS_client_method());
  SSL_CTX* ctx = est->ctx.p;
  if (!ctx) return falha(erroAbrindo("não deu para preparar o TLS"));
  if (int v = versaoMinima(o.minimo)) SSL_CTX_set_min_proto_version(ctx, v);
  if (o.minimo == VersaoTls::tls10 || o.minimo == VersaoTls::tls11) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // Many devices end a link without close_notify: that is an ordinary end here.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let `escreverNoFio` advance record by record and release the mutex between
  // them. The second mode allows a pending write to be retried from another buffer address, which
  // OpenSSL otherwise rejects.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (o.conferir.cadeia) {
    int ok = o.conferir.arquivoDeCAs.empty()
                 ? SSL_CTX_set_default_verify_paths(ctx)
                 : SSL_CTX_load_verify_locations(ctx, o.conferir.arquivoDeCAs.c_str(), nullptr);
    if (ok != 1) {
      Erro e = erroAbrindo("não deu para ler as autoridades de " + o.conferir.arquivoDeCAs);
      e.tipo = TipoDeErro::certificado;
      return falha(std::move(e));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    // The handshake goes on whatever the certificate is; `depois`, if set, judges it afterwards.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  // SSL_new copies the context's settings, so all the configuration above has to come before it.
  est->ssl = SSL_new(ctx);
  SSL* ssl = est->ssl;
  if (!ssl) return falha(erroAbrindo("não deu para preparar o TLS"));
  BIO* bio = BIO_new(metodoDoBio());
  if (!bio) return falha(erroAbrindo("não deu para preparar o TLS"));
  // BIO_NOCLOSE leaves the descriptor to the `Soquete`; otherwise freeing the SSL would close it
  // too.
  BIO_set_fd(bio, s.fd(), BIO_NOCLOSE);
  // The SSL now owns the BIO, which is why it is not freed here.
  SSL_set_bio(ssl, bio, bio);
  const bool ip = ehIpLiteral(host);
  if (!ip && !host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
  // Has to be set before SSL_connect, as the comparison is part of the handshake. A mismatch then
  // shows up as the verify result that `porqueDaCadeia` words as "é de outro nome".
  if (o.conferir.cadeia) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    int ok =
        ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    if (ok != 1) return falha(Erro(TipoDeErro::certificado, oque + ": nome que não dá para conferir: " + host));
  }

  // Needs no mutex, since no other thread can reach `est` yet.
  for (;;) {
    ERR_clear_error();
    Passo passo = depoisDe(ssl, SSL_connect(ssl));
    if (passo.erro == SSL_ERROR_NONE) break;
    if (passo.erro == SSL_ERROR_WANT_READ) {
      if (auto w = s.esperarLeitura(p); !w) return falha(w.error());
      continue;
    }
    if (passo.erro == SSL_ERROR_WANT_WRITE) {
      if (auto w = s.esperarEscrita(p); !w) return falha(w.error());
      continue;
    }
    // Asked before the error queue, which would only say that verification failed, not why. With
    // the chain off the result may also be non-OK, but it decided nothing and is ignored.
    long v = SSL_get_verify_result(ssl);
    if (o.conferir.cadeia && v != X509_V_OK)
      return falha(Erro(TipoDeErro::certificado, oque + ": o certificado não foi aceito (" + porqueDaCadeia(v) + ")",
                        static_cast<int>(v)));
    Erro e = erroDoPasso(passo, oque);
    if ((e.tipo == TipoDeErro::outro || e.tipo == TipoDeErro::fechado) && !passo.fila)
      e.texto = oque + ": o outro lado fechou a conexão no começo do TLS";
    return falha(std::move(e));
  }

  if (X509* x = SSL_get1_peer_certificate(ssl)) {
    est->certificado = lerCertificado(x);
    X509_free(x);
  } else if (o.conferir.depois) {
    return falha(Erro(TipoDeErro::certificado, oque + ": o outro lado não mostrou certificado"));
  }
  // The link is still ours alone: nothing was written but the handshake, and a
  // refused peer gets nothing more (the socket closes with `est`).
  if (o.conferir.depois) {
    if (auto ok = o.conferir.depois(est->certificado); !ok) {
      // Copies the error, so the type chosen by the check survives and only the text gains the
      // link's name.
      Erro e = ok.error();
      e.texto = oque + ": " + e.texto;
      return falha(std::move(e));
    }
  }
  est->pronta = true;
  // The BIO holds the descriptor's number, so it keeps working once the socket object has moved.
  est->s = std::move(s);
  LigacaoTls l;
  l.e_ = std::move(est);
  return l;
}

Resultado<LigacaoTls> discarTls(std::string_view host, int porta, const Prazo& p, const OpcoesTls& o) {
  auto s = discar(host, porta, p, o.tcp);
  if (!s) return falha(s.error());
  return abrirTls(std::move(*s), host, p, o);
}

Resultado<CertificadoTls> lerCertificadoDer(std::string_view der) {
  const auto* b = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances the pointer it is given, so it gets `b` and not the view's own. The X509 it
  // returns belongs to this function.
  X509* x = d2i_X509(nullptr, &b, static_cast<long>(der.size()));
  if (!x) return falha(Erro(TipoDeErro::certificado, "o certificado não se lê"));
  CertificadoTls c = lerCertificado(x);
  X509_free(x);
  return c;
}

Resultado<CertificadoTls> lerCertificadoTls(std::string_view host, int porta, const Prazo& p) {
  OpcoesTls o;
  o.conferir = ConferenciaTls::nenhuma();
  auto l = discarTls(host, porta, p, o);
  if (!l) return falha(l.error());
  // An unchecked link opens even when the peer showed no certificate, and its record is then
  // empty; this turns that into an error for the probe.
  if (l->certificado().chavePublica.empty())
    return falha(Erro(TipoDeErro::certificado, "TLS com " + juntarHostPorta(host, porta) + ": nenhum certificado"));
  return l->certificado();
}

}  // namespace zarvelo
