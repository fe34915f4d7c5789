#pragma once
// TCP and UDP sockets for talking to devices. Every wait takes a Prazo (time
// limit and stop token) and every descriptor is close-on-exec, so no child
// process ever holds one of our connections.
//
// Threads: a socket has one owner, the thread that reads it and in the end
// closes it (`fechar` or the destructor). Any other thread may call `acordar`,
// which shuts the socket down: a reader blocked in a wait returns at once with
// `cancelado`, and the owner then closes. A descriptor is never closed from
// another thread, because its number could already belong to a new socket.
// Writes are serialised, so several threads may write whole messages.
//
// Errors carry the errno's kind (prazo, recusado, inalcancavel, ...). Running
// out of descriptors (EMFILE, ENFILE) or buffers is `ocupado`, never a refusal:
// a port scan must read it as "try again", not as a closed port.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// "host:porta", with an IPv6 literal in brackets ("[fe80::1]:80").
std::string juntarHostPorta(std::string_view host, int porta);

struct HostPorta {
  std::string host;
  int porta = 0;
};
// An address as a device's configuration holds it, which may carry its own
// port: "10.0.0.5", "10.0.0.5:8080", "[fe80::1]:80", "[fe80::1]" or a bare
// "fe80::1". Its own port comes before `portaPadrao`; a port that is not a
// number from 1 to 65535 is an error.
Resultado<HostPorta> separarHostPorta(std::string_view ip, int portaPadrao);

// Whether the text is a numeric IPv4 or IPv6 address (no name to look up).
bool ehIpLiteral(std::string_view host);

// One open descriptor: close-on-exec, closed by its owner, woken from any thread.
class Descritor {
 public:
  Descritor() = default;
  explicit Descritor(int fd) : fd_(fd) {}
  ~Descritor() { fechar(); }
  Descritor(Descritor&& o) noexcept;
  Descritor& operator=(Descritor&& o) noexcept;
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;

  int fd() const { return fd_; }
  bool aberto() const { return fd_ >= 0; }
  bool acordado() const { return acordado_.load(); }
  // Any thread: shutdown(2), so every wait on it ends; the owner still closes.
  void acordar();
  // The owner only.
  void fechar();
  // Gives the descriptor away (to a library that closes it itself).
  int soltar();

  // Waits until the descriptor is ready for `eventos` (POLLIN, POLLOUT), the
  // limit passes, the stop comes or someone wakes it. `oque` names the wait in
  // the error's text.
  Feito esperar(short eventos, const Prazo& p, std::string_view oque) const;

 private:
  int fd_ = -1;
  std::atomic<bool> acordado_{false};
  mutable Mutex m_;  // only between closing and waking; never held across I/O
};

// The read helpers shared by plain TCP and TLS links. One thread reads at a time;
// writes of whole messages may come from several threads.
class Fluxo {
 public:
  Fluxo() = default;
  Fluxo(Fluxo&& o) noexcept : guardado_(std::move(o.guardado_)) {}
  Fluxo& operator=(Fluxo&& o) noexcept {
    guardado_ = std::move(o.guardado_);
    return *this;
  }
  virtual ~Fluxo() = default;

  // At least one byte and at most `n`; 0 only when the peer closed its side.
  Resultado<size_t> lerAlgum(char* destino, size_t n, const Prazo& p);
  // Exactly `n` bytes; the end of the stream before them is an error.
  Feito lerExato(char* destino, size_t n, const Prazo& p);
  Resultado<std::string> lerExato(size_t n, const Prazo& p);
  // One line without its "\n" (a "\r" before it stays). A line longer than
  // `teto`, or the end of the stream before "\n", is an error.
  Resultado<std::string> lerLinha(const Prazo& p, size_t teto = 64 * 1024);
  // All of `dados`, or an error (then an unknown part went out).
  Feito escrever(std::string_view dados, const Prazo& p);

  // Any thread: ends the link's waits; the owner closes it afterwards.
  virtual void acordar() = 0;

 protected:
  virtual Resultado<size_t> lerDoFio(char* destino, size_t n, const Prazo& p) = 0;
  virtual Feito escreverNoFio(std::string_view dados, const Prazo& p) = 0;

 private:
  std::string guardado_;  // read past the last line; served first
  MutexComPrazo escrita_;
};

// The error of a stream that ended before what the reader needed.
Erro erroDeFimDaConexao(std::string_view oque);

struct OpcoesTcp {
  // The longest a single wait for a read or a write lasts whatever its Prazo,
  // also given to the system (SO_RCVTIMEO, SO_SNDTIMEO, TCP_USER_TIMEOUT):
  // a peer that accepts and says nothing never holds a thread for longer.
  std::chrono::seconds ocioso{120};
  // Keepalive probes end a link whose peer vanished: first after `vivoApos`
  // of silence, then every `vivoCada`, three of them.
  std::chrono::seconds vivoApos{30};
  std::chrono::seconds vivoCada{10};
  bool semAtraso = true;  // TCP_NODELAY: device protocols send small messages and wait
};

// One TCP connection.
class Soquete : public Fluxo {
 public:
  Soquete() = default;
  Soquete(Descritor d, std::string nome, const OpcoesTcp& o);
  Soquete(Soquete&&) noexcept = default;
  Soquete& operator=(Soquete&&) noexcept = default;

  bool aberto() const { return d_.aberto(); }
  int fd() const { return d_.fd(); }
  const std::string& nome() const { return nome_; }  // "host:porta" as dialled or accepted
  void acordar() override { d_.acordar(); }
  bool acordado() const { return d_.acordado(); }
  void fechar() { d_.fechar(); }
  int soltar() { return d_.soltar(); }
  // The owner's waits for a layer above (TLS), with this socket's own cap.
  Feito esperarLeitura(const Prazo& p) const;
  Feito esperarEscrita(const Prazo& p) const;
  // "ip:porta" of this end and of the peer; empty when unknown.
  std::string local() const;
  std::string remoto() const;

 protected:
  Resultado<size_t> lerDoFio(char* destino, size_t n, const Prazo& p) override;
  Feito escreverNoFio(std::string_view dados, const Prazo& p) override;

 private:
  Descritor d_;
  std::string nome_;
  std::chrono::seconds ocioso_{120};
};

// Connects to `host` (a name or an IP) and `porta`, trying each address it
// resolves to, all within `p`. A name is looked up on a helper thread that the
// wait does not outlive (getaddrinfo cannot be cancelled): a slow resolver
// costs the caller no more than its limit.
Resultado<Soquete> discar(std::string_view host, int porta, const Prazo& p, const OpcoesTcp& o = {});

// A connect sweep from the calling thread: TCP connects to many numeric
// addresses at once, at most `emVoo` in flight, each given `limite`, all within
// `p`. `proximo` hands out the targets (none: no more); `visto` hears each
// outcome once (true: it accepted; the connection is closed at once). A target
// that finds no descriptor free waits for one, since that says nothing of the
// port. Once `p` is over no target is taken and those in flight count as
// closed. The callbacks run on the calling thread.
struct AlvoTcp {
  std::string host;
  int porta = 0;
};
void varrerConexoes(const Prazo& p, size_t emVoo, std::chrono::milliseconds limite,
                    const std::function<std::optional<AlvoTcp>()>& proximo,
                    const std::function<void(const AlvoTcp&, bool)>& visto);

// A listening TCP socket (SO_REUSEADDR only). Port 0 takes a free one.
class OuvinteTcp {
 public:
  OuvinteTcp() = default;
  OuvinteTcp(OuvinteTcp&&) noexcept = default;
  OuvinteTcp& operator=(OuvinteTcp&&) noexcept = default;

  int porta() const { return porta_; }
  int fd() const { return d_.fd(); }
  bool aberto() const { return d_.aberto(); }
  // The next connection, within `p`; the accepted socket is close-on-exec too.
  Resultado<Soquete> aceitar(const Prazo& p, const OpcoesTcp& o = {});
  void acordar() { d_.acordar(); }
  bool acordado() const { return d_.acordado(); }
  void fechar() { d_.fechar(); }

 private:
  friend Resultado<OuvinteTcp> ouvirTcp(std::string_view, int, int);
  Descritor d_;
  int porta_ = 0;
};
// `endereco` empty: every IPv4 interface; "::" every interface of both kinds.
Resultado<OuvinteTcp> ouvirTcp(std::string_view endereco, int porta, int fila = 64);

struct Datagrama {
  std::string dados;
  std::string de;  // the sender's IP
  int porta = 0;   // the sender's port
};

struct OpcoesUdp {
  bool reusarEndereco = false;  // SO_REUSEADDR: others may listen on the same port
  bool broadcast = false;       // SO_BROADCAST: may send to broadcast addresses
};

class SoqueteUdp {
 public:
  SoqueteUdp() = default;
  SoqueteUdp(SoqueteUdp&&) noexcept = default;
  SoqueteUdp& operator=(SoqueteUdp&&) noexcept = default;

  int porta() const { return porta_; }  // the local port it got
  int fd() const { return d_.fd(); }
  bool aberto() const { return d_.aberto(); }
  // Joins an IPv4 multicast group on the interface that holds `interfaceIp`
  // (empty: the system's choice).
  Feito entrarNoGrupo(std::string_view grupo, std::string_view interfaceIp = {});
  // Multicast goes out of the interface that holds `interfaceIp`, with this TTL;
  // `voltar` also delivers it to this computer's own listeners.
  Feito multicastPor(std::string_view interfaceIp, int ttl = 1, bool voltar = true);
  // One datagram to `host` (an IP, or a name looked up within `p`) and `porta`.
  Feito mandar(std::string_view dados, std::string_view host, int porta, const Prazo& p);
  // The next datagram, cut at `maximo` bytes.
  Resultado<Datagrama> receber(const Prazo& p, size_t maximo = 65535);
  // One datagram to the peer of a connected socket (conectarUdp).
  Feito enviar(std::string_view dados, const Prazo& p);
  void acordar() { d_.acordar(); }
  bool acordado() const { return d_.acordado(); }
  void fechar() { d_.fechar(); }

 private:
  friend Resultado<SoqueteUdp> abrirUdp(std::string_view, int, const OpcoesUdp&);
  friend Resultado<SoqueteUdp> conectarUdp(std::string_view, int, const Prazo&);
  Feito mandarPara(std::string_view dados, const sockaddr* destino, socklen_t n, std::string_view oque, const Prazo& p);
  Descritor d_;
  int porta_ = 0;
  int familia_ = AF_INET;
};
// Binds to `endereco` (empty: every IPv4 interface; "::" for IPv6) and `porta` (0: any).
Resultado<SoqueteUdp> abrirUdp(std::string_view endereco, int porta, const OpcoesUdp& o = {});
// A socket on a fresh ephemeral port, connected to `host` (an IP, or a name
// looked up within `p`) and `porta`: the system hands it only datagrams from
// that peer, so an answer cannot come from anyone else.
Resultado<SoqueteUdp> conectarUdp(std::string_view host, int porta, const Prazo& p);

}  // namespace zarvelo
