#include "zarvelo/core/tls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "testing/tomada.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

// A self-signed certificate made for the test, with loopback's IP among its names.
struct Certificado {
  EVP_PKEY* chave = nullptr;
  X509* x = nullptr;
  Certificado(const std::string& cn, const std::string& org = "Oficina") {
    chave = EVP_EC_gen("P-256");
    x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, chave);
    X509_NAME* nome = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(nome, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, nome);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, valor] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:impressora.local"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
    X509_sign(x, chave, EVP_sha256());
  }
  ~Certificado() {
    X509_free(x);
    EVP_PKEY_free(chave);
  }
  // A PEM file of its own (other test processes may run at the same time).
  std::string gravar() const {
    std::string caminho = ::testing::TempDir() + "ca-XXXXXX";
    int fd = mkstemp(caminho.data());
    FILE* f = fdopen(fd, "w");
    PEM_write_X509(f, x);
    fclose(f);
    return caminho;
  }
};

// A TLS server on loopback for one connection at a time: after the handshake it
// echoes what it reads and counts the bytes, so a test can tell that a refused
// client sent nothing at all.
class ServidorTls {
 public:
  explicit ServidorTls(const Certificado& c, int versaoMaxima = 0) {
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, c.x);
    SSL_CTX_use_PrivateKey(ctx_, c.chave);
    if (versaoMaxima) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, versaoMaxima);
      SSL_CTX_set_max_proto_version(ctx_, versaoMaxima);
    }
    auto o = ouvirTcp("127.0.0.1", 0);
    EXPECT_TRUE(o);
    ouvinte_ = std::move(*o);
    fio_ = std::thread([this] { servir(); });
  }
  ~ServidorTls() {
    ouvinte_.acordar();
    fio_.join();
    SSL_CTX_free(ctx_);
  }
  int porta() const { return ouvinte_.porta(); }
  int apertos() const { return apertos_; }  // handshakes completed
  size_t recebidos() const { return recebidos_; }
  // Waits for the current connection to end (so the counts are final).
  bool esperarFim() {
    for (int i = 0; i < 300 && conexoes_ != fins_; ++i) std::this_thread::sleep_for(10ms);
    return conexoes_ == fins_;
  }

 private:
  void servir() {
    OpcoesTcp o;
    o.ocioso = 5s;
    for (;;) {
      auto s = ouvinte_.aceitar(Prazo(), o);
      if (!s) return;
      ++conexoes_;
      // Blocking I/O, bounded by the socket's own 5 s time-outs.
      fcntl(s->fd(), F_SETFL, fcntl(s->fd(), F_GETFL) & ~O_NONBLOCK);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, s->fd());
      if (SSL_accept(ssl) == 1) {
        ++apertos_;
        char buf[4096];
        for (;;) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          recebidos_ += static_cast<size_t>(n);
          if (SSL_write(ssl, buf, n) <= 0) break;
        }
      }
      SSL_free(ssl);
      ERR_clear_error();
      ++fins_;
    }
  }

  SSL_CTX* ctx_ = nullptr;
  OuvinteTcp ouvinte_;
  std::thread fio_;
  std::atomic<int> apertos_{0}, conexoes_{0}, fins_{0};
  std::atomic<size_t> recebidos_{0};
};

OpcoesTls semConferir(VersaoTls minimo = VersaoTls::padrao) {
  OpcoesTls o;
  o.conferir = ConferenciaTls::nenhuma();
  o.minimo = minimo;
  return o;
}

std::string eco(LigacaoTls& l, const std::string& texto) {
  if (!l.escrever(texto, Prazo::em(2s))) return "(não escreveu)";
  auto r = l.lerExato(texto.size(), Prazo::em(2s));
  return r ? *r : "(" + r.error().texto + ")";
}

TEST(Tls, ACadeiaRecusaOAutoassinadoEConfereONome) {
  Certificado cert("SERIE0001");
  ServidorTls srv(cert);

  auto sistema = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s));
  ASSERT_FALSE(sistema);
  EXPECT_EQ(sistema.error().tipo, TipoDeErro::certificado);
  EXPECT_NE(sistema.error().texto.find("self-signed"), std::string::npos) << sistema.error().texto;

  const std::string ca = cert.gravar();
  OpcoesTls comCa;
  comCa.conferir = ConferenciaTls::cadeiaENome(ca);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), comCa);
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(eco(*l, "oi"), "oi");
  l->fechar();

  // The same trusted certificate under a name it does not carry.
  auto s = discar("127.0.0.1", srv.porta(), Prazo::em(3s));
  ASSERT_TRUE(s);
  auto outroNome = abrirTls(std::move(*s), "portal.exemplo", Prazo::em(3s), comCa);
  ASSERT_FALSE(outroNome);
  EXPECT_EQ(outroNome.error().tipo, TipoDeErro::certificado);
  ASSERT_TRUE(srv.esperarFim());
  EXPECT_EQ(srv.recebidos(), 2u);  // only the one echo that was allowed

  OpcoesTls semArquivo;
  semArquivo.conferir = ConferenciaTls::cadeiaENome(::testing::TempDir() + "nao-existe.pem");
  auto semCa = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), semArquivo);
  ASSERT_FALSE(semCa);
  EXPECT_EQ(semCa.error().tipo, TipoDeErro::certificado);
  std::remove(ca.c_str());
}

TEST(Tls, OPinoAceitaOPrimeiroERecusaUmaChaveTrocada) {
  PinosTls pinos;
  OpcoesTls o;
  o.conferir = ConferenciaTls::nomeEPino("SERIE0001", "impressora-1", &pinos);
  std::string chave;
  {
    Certificado cert("SERIE0001");
    ServidorTls srv(cert);
    for (int i = 0; i < 2; ++i) {
      auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
      ASSERT_TRUE(l) << l.error().texto;
      EXPECT_EQ(eco(*l, "ping"), "ping");
      chave = l->certificado().chavePublica;
    }
    EXPECT_EQ(chave.size(), 64u);
  }
  Certificado outra("SERIE0001");  // same name, new key: someone else answers at that address
  ServidorTls srv(outra);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().tipo, TipoDeErro::certificado);
  EXPECT_NE(l.error().texto.find("mudou"), std::string::npos) << l.error().texto;
  ASSERT_TRUE(srv.esperarFim());
  EXPECT_EQ(srv.apertos(), 1);
  EXPECT_EQ(srv.recebidos(), 0u);

  pinos.esquecer("impressora-1");
  auto depois = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
  ASSERT_TRUE(depois) << depois.error().texto;
  EXPECT_NE(depois->certificado().chavePublica, chave);
}

TEST(Tls, NomeErradoRecusadoAntesDeQualquerByteENadaFicaFixado) {
  Certificado cert("SERIE0001");
  ServidorTls srv(cert);
  PinosTls pinos;
  OpcoesTls o;
  o.conferir = ConferenciaTls::nomeEPino("SERIE0002", "impressora-2", &pinos);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().tipo, TipoDeErro::certificado);
  EXPECT_NE(l.error().texto.find("\"SERIE0001\""), std::string::npos) << l.error().texto;
  ASSERT_TRUE(srv.esperarFim());
  EXPECT_EQ(srv.apertos(), 1);  // the handshake happened; the check came after it
  EXPECT_EQ(srv.recebidos(), 0u);
  // A refused name pins nothing: the first key seen under that key is still open.
  EXPECT_TRUE(pinos.conferir("impressora-2", "outra"));
}

TEST(Tls, CertificadoLidoParaSondas) {
  Certificado cert("SERIE0003", "Fabricante X");
  ServidorTls srv(cert);
  auto c = lerCertificadoTls("127.0.0.1", srv.porta(), Prazo::em(3s));
  ASSERT_TRUE(c) << c.error().texto;
  EXPECT_EQ(c->nomeComum, "SERIE0003");
  EXPECT_EQ(c->emissor, "SERIE0003");
  EXPECT_EQ(c->organizacoes, std::vector<std::string>{"Fabricante X"});
  EXPECT_EQ(c->nomesAlternativos, (std::vector<std::string>{"127.0.0.1", "impressora.local"}));
}

TEST(Tls, PrazosDoApertoEDaLeituraEOLeitorAcordado) {
  // A peer that accepts and never answers the handshake.
  teste::Tomada muda(teste::Tomada::muda);
  auto t0 = Relogio::now();
  auto h = discarTls("127.0.0.1", muda.porta(), Prazo::em(200ms), semConferir());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().tipo, TipoDeErro::prazo);
  EXPECT_LT(Relogio::now() - t0, 1s);

  Certificado cert("SERIE0001");
  ServidorTls srv(cert);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), semConferir());
  ASSERT_TRUE(l) << l.error().texto;
  char c;
  auto r = l->lerAlgum(&c, 1, Prazo::em(150ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);

  // A reader blocked on the link does not stop another thread from writing.
  auto leitura = std::async(std::launch::async, [&] { return l->lerExato(4, Prazo::em(5s)); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l->escrever("pong", Prazo::em(2s)));
  auto lido = leitura.get();
  ASSERT_TRUE(lido) << lido.error().texto;
  EXPECT_EQ(*lido, "pong");

  std::stop_source parar;
  auto espera = std::async(std::launch::async, [&] { return l->lerAlgum(&c, 1, Prazo::em(10s, parar.get_token())); });
  std::this_thread::sleep_for(50ms);
  parar.request_stop();
  auto s = espera.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().tipo, TipoDeErro::cancelado);

  t0 = Relogio::now();
  auto bloqueada = std::async(std::launch::async, [&] { return l->lerAlgum(&c, 1, Prazo::em(10s)); });
  std::this_thread::sleep_for(50ms);
  l->acordar();
  auto a = bloqueada.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().tipo, TipoDeErro::cancelado);
  EXPECT_LT(Relogio::now() - t0, 2s);
  EXPECT_FALSE(l->aberta());
}

TEST(Tls, PisoBaixoSoNaLigacaoQuePede) {
  Certificado cert("CAMERA01");
  ServidorTls velho(cert, TLS1_VERSION);
  auto padrao = discarTls("127.0.0.1", velho.porta(), Prazo::em(3s), semConferir());
  ASSERT_FALSE(padrao);
  EXPECT_EQ(padrao.error().tipo, TipoDeErro::certificado) << padrao.error().texto;
  {
    auto l = discarTls("127.0.0.1", velho.porta(), Prazo::em(3s), semConferir(VersaoTls::tls10));
    ASSERT_TRUE(l) << l.error().texto;
    EXPECT_EQ(l->versao(), "TLSv1");
    EXPECT_EQ(eco(*l, "oi"), "oi");
  }
  // The next link with the default floor is as strict as before.
  auto depois = discarTls("127.0.0.1", velho.porta(), Prazo::em(3s), semConferir());
  ASSERT_FALSE(depois);
  EXPECT_EQ(depois.error().tipo, TipoDeErro::certificado) << depois.error().texto;
}

}  // namespace
}  // namespace zarvelo
