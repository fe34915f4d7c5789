#include "testing/tls_falso.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace zarvelo::teste {

using namespace std::chrono_literals;

Certificado::Certificado(const std::string& cn, const std::string& org, const std::string& alternativos) {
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
  for (auto [nid, valor] :
       {std::pair{NID_subject_alt_name, alternativos.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    if (!*valor) continue;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x, chave, EVP_sha256());
}

Certificado::~Certificado() {
  X509_free(x);
  EVP_PKEY_free(chave);
}

namespace {

template <class F>
std::string gravarPem(const char* modelo, F escrever) {
  std::string caminho = ::testing::TempDir() + modelo;
  int fd = mkstemp(caminho.data());
  fchmod(fd, 0644);
  FILE* f = fdopen(fd, "w");
  escrever(f);
  fclose(f);
  return caminho;
}

}  // namespace

std::string Certificado::gravar() const {
  return gravarPem("ca-XXXXXX", [&](FILE* f) { PEM_write_X509(f, x); });
}

std::string Certificado::gravarChave() const {
  return gravarPem("chave-XXXXXX",
                   [&](FILE* f) { PEM_write_PrivateKey(f, chave, nullptr, nullptr, 0, nullptr, nullptr); });
}

bool ConexaoTlsFalsa::lerExato(std::string& destino, size_t n) {
  destino.assign(n, '\0');
  size_t feito = 0;
  while (feito < n) {
    int r = SSL_read(ssl_, destino.data() + feito, static_cast<int>(n - feito));
    if (r <= 0) return false;
    feito += static_cast<size_t>(r);
    recebidos_ += static_cast<size_t>(r);
    total_ += static_cast<size_t>(r);
  }
  return true;
}

std::string ConexaoTlsFalsa::lerAlgum() {
  char buf[16384];
  int r = SSL_read(ssl_, buf, sizeof buf);
  if (r <= 0) return {};
  recebidos_ += static_cast<size_t>(r);
  total_ += static_cast<size_t>(r);
  return std::string(buf, static_cast<size_t>(r));
}

bool ConexaoTlsFalsa::escrever(std::string_view dados) {
  while (!dados.empty()) {
    int r = SSL_write(ssl_, dados.data(), static_cast<int>(dados.size()));
    if (r <= 0) return false;
    dados.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

Resultado<size_t> ConexaoTlsFalsa::lerDoFio(char* destino, size_t n, const Prazo&) {
  int r = SSL_read(ssl_, destino, static_cast<int>(std::min<size_t>(n, 1 << 30)));
  if (r <= 0) return size_t{0};
  recebidos_ += static_cast<size_t>(r);
  total_ += static_cast<size_t>(r);
  return static_cast<size_t>(r);
}

Feito ConexaoTlsFalsa::escreverNoFio(std::string_view dados, const Prazo&) {
  if (!escrever(dados)) return falha(erroDeFimDaConexao("escrever"));
  return {};
}

ServidorTls::ServidorTls(const Certificado& c, int versaoMaxima) {
  roteiro_ = [](ConexaoTlsFalsa& con) {
    for (;;) {
      std::string s = con.lerAlgum();
      if (s.empty() || !con.escrever(s)) return;
    }
  };
  iniciar(c, versaoMaxima);
}

ServidorTls::ServidorTls(const Certificado& c, Roteiro roteiro) : roteiro_(std::move(roteiro)) { iniciar(c, 0); }

void ServidorTls::iniciar(const Certificado& c, int versaoMaxima) {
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

ServidorTls::~ServidorTls() {
  {
    std::lock_guard g(m_);
    parando_ = true;
    if (atual_) atual_->acordar();
  }
  ouvinte_.acordar();
  fio_.join();
  SSL_CTX_free(ctx_);
}

bool ServidorTls::esperarFim() {
  for (int i = 0; i < 300 && conexoes_ != fins_; ++i) std::this_thread::sleep_for(10ms);
  return conexoes_ == fins_;
}

void ServidorTls::servir() {
  OpcoesTcp o;
  o.ocioso = 5s;
  for (;;) {
    auto s = ouvinte_.aceitar(Prazo(), o);
    if (!s) return;
    {
      std::lock_guard g(m_);
      if (parando_) return;
      atual_ = &*s;
    }
    ++conexoes_;
    // Blocking I/O, bounded by the socket's own 5 s time-outs.
    fcntl(s->fd(), F_SETFL, fcntl(s->fd(), F_GETFL) & ~O_NONBLOCK);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, s->fd());
    if (SSL_accept(ssl) == 1) {
      ++apertos_;
      ConexaoTlsFalsa con(ssl, recebidos_);
      roteiro_(con);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    {
      std::lock_guard g(m_);
      atual_ = nullptr;
    }
    ++fins_;
  }
}

}  // namespace zarvelo::teste
