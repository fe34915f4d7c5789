#pragma once
// Non-blocking sockets and one readiness wait, for a server that serves many
// peers from a single thread (the network monitor). Nothing here blocks: a
// call that would wait says so (`Io::vazio`) and the caller waits for the
// descriptor in its `Espera`. The Linux form is laco_de_rede_linux.cpp.
//
// Threads: everything belongs to the thread that runs its loop, except
// `Espera::acordar`, which any thread may call. Loops that share a UDP port
// each read and write it through a `PortaUdp::outra` of their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"

namespace zarvelo::laco {

// A socket address (IPv4, or IPv6 with an IPv4 one inside for a dual-stack socket).
class Endereco {
 public:
  // From a numeric address and a port; empty for a name or a bad text.
  static std::optional<Endereco> de(std::string_view ip, int porta);
  // The host as text, an IPv4 address that came through IPv6 in its plain form.
  std::string ip() const;
  int porta() const;
  bool operator==(const Endereco& o) const;
  // The host's address bytes: 4 for IPv4 (one that came through IPv6 included), else 16.
  struct Bruto {
    std::array<uint8_t, 16> b{};
    bool v6 = false;
  };
  std::optional<Bruto> bruto() const;

  alignas(8) std::array<unsigned char, 28> bytes{};  // the system's own record
  uint32_t tamanho = 0;
};

// Where a datagram arrived: the local address it was sent to, to answer from.
struct Chegada {
  std::array<unsigned char, 16> local{};
  int interface = 0;
  bool v6 = false;
  bool conhecida = false;
};

// One open descriptor, non-blocking and close-on-exec, closed by its end.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { fechar(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int valor() const { return fd_; }
  bool aberto() const { return fd_ >= 0; }
  void fechar();

 private:
  int fd_ = -1;
};

// What one read or write did.
struct Io {
  enum Estado { feito, vazio, fim, recusado, erro } estado = erro;
  size_t n = 0;          // bytes moved
  bool cortado = false;  // a datagram longer than the buffer; `n` is what it held
  int codigo = 0;        // errno
};

// The listening UDP socket of a server: every interface of both kinds (IPv4
// alone where the system has no IPv6), reads and writes in batches, and each
// answer leaving from the address its query was sent to.
class PortaUdp {
 public:
  static constexpr size_t lote = 32;
  static constexpr size_t tamanhoMaximo = 4096;  // of a query; longer ones are cut

  static Resultado<PortaUdp> abrir(int porta);
  // The same socket for another loop, with buffers of its own.
  Resultado<PortaUdp> outra() const;
  PortaUdp() = default;
  PortaUdp(PortaUdp&&) noexcept = default;
  PortaUdp& operator=(PortaUdp&&) noexcept = default;

  const Fd& fd() const { return fd_; }
  int porta() const { return porta_; }

  struct Recebido {
    std::span<const uint8_t> dados;
    Endereco de;
    Chegada para;
    bool cortado = false;
  };
  // Reads the datagrams waiting, at most one batch; they stay valid until the next call.
  std::span<const Recebido> receber();
  // Queues an answer; `enviar` (or a full batch) sends what is queued. Failures are dropped.
  void responder(std::span<const uint8_t> dados, const Endereco& para, const Chegada& de);
  void enviar();

 private:
  struct Buffers;
  Fd fd_;
  int porta_ = 0;
  std::shared_ptr<Buffers> b_;  // reused by every batch, never zero-filled
};

// A UDP socket on a fresh ephemeral port connected to `para`: the system hands
// it only datagrams from that peer.
Resultado<Fd> udpConectado(const Endereco& para);
Io mandar(const Fd& fd, std::span<const uint8_t> dados);
// One datagram (UDP) or what is there (TCP) into `destino`.
Io receber(const Fd& fd, std::span<uint8_t> destino);

// A TCP listener on every interface of both kinds (IPv4 alone without IPv6), SO_REUSEADDR only.
Resultado<Fd> ouvirTcp(int porta, int fila);
// The next waiting connection, or empty (with `erro` set when it was not just "none waits").
struct Aceita {
  Fd fd;
  Endereco de;
};
std::optional<Aceita> aceitar(const Fd& ouvinte, int& erro);
// A connection under way to `para`; ready for writing once connected (see `conectou`).
Resultado<Fd> conectarTcp(const Endereco& para);
// Whether the connection under way succeeded (`feito`), failed (`recusado`, `erro`) or still goes on (`vazio`).
Io conectou(const Fd& fd);
Io escrever(const Fd& fd, std::span<const uint8_t> dados);
// Ends the sending side: what was written still goes out, then the end.
void fecharEscrita(const Fd& fd);

// The readiness wait of one loop.
class Espera {
 public:
  static constexpr uint64_t chaveDoAcordar = ~uint64_t{0};
  static Resultado<Espera> criar();
  Espera() = default;
  Espera(Espera&&) noexcept = default;
  Espera& operator=(Espera&&) noexcept = default;

  struct Evento {
    uint64_t chave = 0;
    bool ler = false, escrever = false, erro = false;
  };
  // Watches `fd` (already watched: changes what for); a closed descriptor leaves on its own.
  Feito vigiar(const Fd& fd, uint64_t chave, bool ler, bool escrever, bool novo = true);
  // Watches a socket that other waits watch too, for reading: each readiness wakes one of them.
  Feito vigiarPorUm(const Fd& fd, uint64_t chave);
  void esquecer(const Fd& fd);
  // Waits at most `ms` (negative: no limit) and fills `eventos`.
  void esperar(int ms, std::vector<Evento>& eventos);
  // Any thread: the wait returns with an event keyed `chaveDoAcordar`.
  void acordar();
  // The loop: takes the wake-up, so the next wait blocks again.
  void acordado();

 private:
  Fd ep_, ev_;
};

}  // namespace zarvelo::laco
