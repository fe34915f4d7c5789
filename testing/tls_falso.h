#pragma once
// TLS peers for tests: a self-signed certificate made at test time, and a TLS
// server on loopback that serves one connection at a time, either as an echo
// or through a script of the test's own. The server counts handshakes and the
// bytes it received, so a test can tell that a refused client sent nothing.

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

// A self-signed certificate (P-256, an hour long) with this common name and
// organisation; by default loopback's IP and "impressora.local" are among its
// alternative names (`alternativos` in OpenSSL's "IP:...,DNS:..." form).
struct Certificado {
  EVP_PKEY* chave = nullptr;
  X509* x = nullptr;
  explicit Certificado(const std::string& cn, const std::string& org = "Oficina",
                       const std::string& alternativos = "IP:127.0.0.1,DNS:impressora.local");
  ~Certificado();
  Certificado(const Certificado&) = delete;
  Certificado& operator=(const Certificado&) = delete;
  // PEM files of their own (other test processes may run at the same time),
  // readable by every user: a broker that drops its rights still reads them.
  std::string gravar() const;       // the certificate
  std::string gravarChave() const;  // the private key
};

// One accepted connection after its handshake, for a script. Blocking reads
// and writes, bounded by the socket's own 5 s time-outs and by the server's end
// (the Prazo of the stream's calls is not looked at).
class ConexaoTlsFalsa : public Fluxo {
 public:
  // Exactly `n` bytes; false when the client closed or went silent first.
  bool lerExato(std::string& destino, size_t n);
  // Whatever comes next; empty when the client closed.
  std::string lerAlgum();
  bool escrever(std::string_view dados);
  // Bytes this connection received so far.
  size_t recebidos() const { return recebidos_; }
  void acordar() override {}

 protected:
  Resultado<size_t> lerDoFio(char* destino, size_t n, const Prazo& p) override;
  Feito escreverNoFio(std::string_view dados, const Prazo& p) override;

 private:
  friend class ServidorTls;
  ConexaoTlsFalsa(SSL* ssl, std::atomic<size_t>& total) : ssl_(ssl), total_(total) {}
  SSL* ssl_;
  std::atomic<size_t>& total_;
  size_t recebidos_ = 0;
};

class ServidorTls {
 public:
  using Roteiro = std::function<void(ConexaoTlsFalsa&)>;
  // An echo of what it reads. `versaoMaxima` (TLS1_VERSION...) pins the
  // server to one old version, with OpenSSL's security level lowered.
  explicit ServidorTls(const Certificado& c, int versaoMaxima = 0);
  // Runs `roteiro` on every connection after its handshake, then closes it.
  ServidorTls(const Certificado& c, Roteiro roteiro);
  ~ServidorTls();
  ServidorTls(const ServidorTls&) = delete;
  ServidorTls& operator=(const ServidorTls&) = delete;

  int porta() const { return ouvinte_.porta(); }
  int conexoes() const { return conexoes_; }  // TCP connections accepted
  int apertos() const { return apertos_; }    // handshakes completed
  size_t recebidos() const { return recebidos_; }
  // Waits for the current connection to end (so the counts are final).
  bool esperarFim();

 private:
  void iniciar(const Certificado& c, int versaoMaxima);
  void servir();

  SSL_CTX* ctx_ = nullptr;
  Roteiro roteiro_;
  OuvinteTcp ouvinte_;
  std::mutex m_;
  Soquete* atual_ = nullptr;  // the connection being served, woken at the end
  bool parando_ = false;
  std::thread fio_;
  std::atomic<int> apertos_{0}, conexoes_{0}, fins_{0};
  std::atomic<size_t> recebidos_{0};
};

}  // namespace zarvelo::teste
