#pragma once
// TLS client links on OpenSSL 3 over our TCP sockets, for devices and probes.
//
// Every link says how its peer is checked (`ConferenciaTls`): a chain to a
// trusted root plus the dialled name, the subject's name plus a pinned public
// key, the caller's own check, or nothing where the caller asks for that. The
// check ends before the link is handed over, so no application byte is ever
// written to a peer that failed it; a failed check closes the link.
//
// Threads: one thread reads at a time; any thread may write whole messages
// (writes are serialised), and any thread may call `acordar`, which shuts the
// socket down so a blocked reader returns at once. Every SSL_* call runs under
// the link's own lock, and the waits between them (poll) run outside it, so a
// reader waiting for data never holds up a writer and no two threads are ever
// inside OpenSSL with the same SSL* at once. The owner closes the link
// (`fechar` or the destructor).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

enum class VersaoTls { padrao, tls10, tls11, tls12, tls13 };

// What a peer's certificate says, for checks and for probes.
struct CertificadoTls {
  std::string nomeComum;                       // the subject's common name (CN)
  std::vector<std::string> organizacoes;       // the subject's organisation names (O)
  std::string emissor;                         // the issuer's common name
  std::vector<std::string> nomesAlternativos;  // DNS names and IP addresses of subjectAltName
  std::string chavePublica;                    // SHA-256 of the SubjectPublicKeyInfo, lower-case hex
};

// Public keys pinned on first use, by a key the caller chooses (a printer's
// serial, a camera's key), for the life of the process.
class PinosTls {
 public:
  // Whether `chavePublica` is the one pinned under `chave`; the first call pins it.
  bool conferir(const std::string& chave, const std::string& chavePublica);
  void esquecer(const std::string& chave);
  void limpar();

 private:
  Mutex m_;
  std::map<std::string, std::string> pinos_ GUARDED_BY(m_);
};
// The process's pins.
PinosTls& pinosTls();

struct ConferenciaTls {
  // OpenSSL checks the chain to a trusted root and the dialled name (a host name
  // against the DNS names, an IP against the IP addresses) during the handshake.
  bool cadeia = true;
  std::string arquivoDeCAs;  // empty: the system's trust store
  // Runs after the handshake, before the link is handed over.
  std::function<Feito(const CertificadoTls&)> depois;

  // The portal and anything with a real certificate.
  static ConferenciaTls cadeiaENome(std::string arquivoDeCAs = {});
  // Devices with their own certificates: the subject's CN must equal `nome`,
  // and its public key must be the one pinned under `chaveDoPino` (the first
  // link that passes the name pins its key). `pinos` null: the process's pins.
  static ConferenciaTls nomeEPino(std::string nome, std::string chaveDoPino, PinosTls* pinos = nullptr);
  static ConferenciaTls propria(std::function<Feito(const CertificadoTls&)> f);
  // Encrypted but unchecked: only where the caller asks for it.
  static ConferenciaTls nenhuma();
};

struct OpcoesTls {
  ConferenciaTls conferir = ConferenciaTls::cadeiaENome();
  // TLS 1.0 and 1.1 also lower OpenSSL's security level, for this link only:
  // the old devices that need them offer nothing else.
  VersaoTls minimo = VersaoTls::padrao;
  OpcoesTcp tcp;
};

class LigacaoTls : public Fluxo {
 public:
  LigacaoTls();
  ~LigacaoTls() override;
  LigacaoTls(LigacaoTls&&) noexcept;
  LigacaoTls& operator=(LigacaoTls&&) noexcept;

  bool aberta() const;
  const CertificadoTls& certificado() const;
  std::string versao() const;  // "TLSv1.3"
  const std::string& nome() const;
  void acordar() override;
  // The owner: sends close_notify when it can without waiting, then closes.
  void fechar();

 protected:
  Resultado<size_t> lerDoFio(char* destino, size_t n, const Prazo& p) override;
  Feito escreverNoFio(std::string_view dados, const Prazo& p) override;

 private:
  friend Resultado<LigacaoTls> abrirTls(Soquete, std::string_view, const Prazo&, const OpcoesTls&);
  struct Estado;
  std::unique_ptr<Estado> e_;
};

// TCP connection and handshake together within `p`, then the check.
Resultado<LigacaoTls> discarTls(std::string_view host, int porta, const Prazo& p, const OpcoesTls& o = {});
// The handshake over a connected socket; `nome` is what the check and SNI use
// (a dial seam may have connected somewhere else). SNI goes only with a name, never an IP.
Resultado<LigacaoTls> abrirTls(Soquete s, std::string_view nome, const Prazo& p, const OpcoesTls& o);
// The certificate a host shows on a port, unchecked, for probes: connection and
// handshake within `p`, then the link is closed.
Resultado<CertificadoTls> lerCertificadoTls(std::string_view host, int porta, const Prazo& p);
// The same record from a certificate's DER bytes, as a peer sent them.
Resultado<CertificadoTls> lerCertificadoDer(std::string_view der);

}  // namespace zarvelo
