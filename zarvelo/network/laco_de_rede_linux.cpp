#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "zarvelo/network/laco_de_rede.h"

namespace zarvelo::laco {

namespace {

const sockaddr* comoSockaddr(const Endereco& e) { return reinterpret_cast<const sockaddr*>(e.bytes.data()); }
int familiaDe(const Endereco& e) { return comoSockaddr(e)->sa_family; }

void ligarOpcao(int fd, int nivel, int opcao, int valor = 1) {
  (void)::setsockopt(fd, nivel, opcao, &valor, sizeof valor);
}

Io deErrno(int e) {
  Io r;
  r.codigo = e;
  if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR)
    r.estado = Io::vazio;
  else if (e == ECONNREFUSED)
    r.estado = Io::recusado;
  else
    r.estado = Io::erro;
  return r;
}

// A socket of every interface of both kinds, or IPv4 alone where the system has no IPv6.
Resultado<Fd> abrirEmTodas(int tipo, int porta, const std::function<void(int fd, bool v6)>& preparar) {
  for (bool v6 : {true, false}) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, tipo | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (v6 && errno == EAFNOSUPPORT) continue;
      return falha(Erro::deErrno(errno));
    }
    Fd d(fd);
    preparar(fd, v6);
    int r;
    if (v6) {
      ligarOpcao(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(porta));
      r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(porta));
      r = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) return falha(Erro::deErrno(errno));
    return d;
  }
  return falha(Erro::deErrno(EAFNOSUPPORT));
}

int portaLocal(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

constexpr size_t controleMaximo = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Where a datagram arrived, from its control messages.
Chegada chegadaDe(msghdr& m) {
  Chegada c;
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level == IPPROTO_IP && h->cmsg_type == IP_PKTINFO) {
      in_pktinfo i;
      std::memcpy(&i, CMSG_DATA(h), sizeof i);
      // The address the kernel would answer from: the one asked, or for a
      // broadcast the interface's own.
      c = {};
      std::memcpy(c.local.data(), &i.ipi_spec_dst, 4);
      c.interface = i.ipi_ifindex;
      c.conhecida = true;
      return c;  // IPv4 wins over the mapped form IPv6 also gives
    }
    if (h->cmsg_level == IPPROTO_IPV6 && h->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo i;
      std::memcpy(&i, CMSG_DATA(h), sizeof i);
      c = {};
      c.interface = static_cast<int>(i.ipi6_ifindex);
      if (IN6_IS_ADDR_V4MAPPED(&i.ipi6_addr)) {
        std::memcpy(c.local.data(), i.ipi6_addr.s6_addr + 12, 4);
      } else if (!IN6_IS_ADDR_MULTICAST(&i.ipi6_addr)) {
        std::memcpy(c.local.data(), i.ipi6_addr.s6_addr, 16);
        c.v6 = true;
      } else {
        continue;  // a multicast query: the system picks the source
      }
      c.conhecida = true;
    }
  }
  return c;
}

// One control message of `nivel`/`tipo` holding `v`, written at `destino`; its room.
template <class T>
size_t controle(unsigned char* destino, int nivel, int tipo, const T& v) {
  msghdr m{};
  m.msg_control = destino;
  m.msg_controllen = CMSG_SPACE(sizeof(T));
  cmsghdr* h = CMSG_FIRSTHDR(&m);
  h->cmsg_level = nivel;
  h->cmsg_type = tipo;
  h->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(h), &v, sizeof v);
  return m.msg_controllen;
}

// The control message that makes an answer leave from `de`.
size_t controleDaResposta(const Chegada& de, unsigned char* destino) {
  if (!de.conhecida) return 0;
  if (de.v6) {
    in6_pktinfo i{};
    std::memcpy(i.ipi6_addr.s6_addr, de.local.data(), 16);
    i.ipi6_ifindex = static_cast<unsigned>(de.interface);
    return controle(destino, IPPROTO_IPV6, IPV6_PKTINFO, i);
  }
  in_pktinfo i{};
  std::memcpy(&i.ipi_spec_dst, de.local.data(), 4);
  return controle(destino, IPPROTO_IP, IP_PKTINFO, i);
}

}  // namespace

// --- addresses ----------------------------------------------------------------------

std::optional<Endereco> Endereco::de(std::string_view ip, int porta) {
  if (porta < 0 || porta > 65535) return std::nullopt;
  const std::string texto(ip);
  Endereco e;
  auto guardar = [&](const auto& sa) {
    std::memcpy(e.bytes.data(), &sa, sizeof sa);
    e.tamanho = sizeof sa;
    return e;
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(porta));
  if (inet_pton(AF_INET, texto.c_str(), &a.sin_addr) == 1) return guardar(a);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(static_cast<uint16_t>(porta));
  if (inet_pton(AF_INET6, texto.c_str(), &b.sin6_addr) == 1) return guardar(b);
  return std::nullopt;
}

std::string Endereco::ip() const {
  char t[INET6_ADDRSTRLEN] = {};
  if (familiaDe(*this) == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, bytes.data(), sizeof a);
    inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  } else if (familiaDe(*this) == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, bytes.data(), sizeof a);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr))
      inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, t, sizeof t);
    else
      inet_ntop(AF_INET6, &a.sin6_addr, t, sizeof t);
  }
  return t;
}

std::optional<Endereco::Bruto> Endereco::bruto() const {
  Bruto r;
  if (familiaDe(*this) == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, bytes.data(), sizeof a);
    std::memcpy(r.b.data(), &a.sin_addr, 4);
    return r;
  }
  if (familiaDe(*this) != AF_INET6) return std::nullopt;
  sockaddr_in6 a;
  std::memcpy(&a, bytes.data(), sizeof a);
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    std::memcpy(r.b.data(), a.sin6_addr.s6_addr + 12, 4);
  } else {
    std::memcpy(r.b.data(), a.sin6_addr.s6_addr, 16);
    r.v6 = true;
  }
  return r;
}

int Endereco::porta() const {
  if (familiaDe(*this) == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(bytes.data())->sin_port);
  if (familiaDe(*this) == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(bytes.data())->sin6_port);
  return 0;
}

bool Endereco::operator==(const Endereco& o) const {
  return tamanho == o.tamanho && std::memcmp(bytes.data(), o.bytes.data(), tamanho) == 0;
}

// --- descriptors ----------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    fechar();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Fd::fechar() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- the server's UDP port ------------------------------------------------------------

struct PortaUdp::Buffers {
  // Reading: one batch of datagrams with their senders and arrival addresses.
  std::array<std::array<uint8_t, tamanhoMaximo>, lote> dados;
  std::array<sockaddr_in6, lote> de;
  std::array<std::array<unsigned char, controleMaximo>, lote> controle;
  std::array<iovec, lote> iov;
  std::array<mmsghdr, lote> msgs;
  std::array<Recebido, lote> recebidos;
  // Writing: the answers queued for one sendmmsg.
  std::array<std::array<uint8_t, tamanhoMaximo>, lote> saida;
  std::array<Endereco, lote> para;
  std::array<std::array<unsigned char, controleMaximo>, lote> controleDeSaida;
  std::array<iovec, lote> iovDeSaida;
  std::array<mmsghdr, lote> msgsDeSaida;
  size_t naFila = 0;
};

Resultado<PortaUdp> PortaUdp::abrir(int porta) {
  auto fd = abrirEmTodas(SOCK_DGRAM, porta, [](int fd, bool v6) {
    ligarOpcao(fd, IPPROTO_IP, IP_PKTINFO);
    if (v6) ligarOpcao(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO);
    // Room for a burst while the loop is busy; the system caps it at its own limit.
    ligarOpcao(fd, SOL_SOCKET, SO_RCVBUF, 1 << 20);
  });
  if (!fd) return falha(fd.error());
  PortaUdp p;
  p.porta_ = portaLocal(fd->valor());
  p.fd_ = std::move(*fd);
  p.b_ = std::make_shared<Buffers>();
  return p;
}

Resultado<PortaUdp> PortaUdp::outra() const {
  int fd = ::fcntl(fd_.valor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return falha(Erro::deErrno(errno));
  PortaUdp p;
  p.fd_ = Fd(fd);
  p.porta_ = porta_;
  p.b_ = std::make_shared<Buffers>();
  return p;
}

std::span<const PortaUdp::Recebido> PortaUdp::receber() {
  auto& b = *b_;
  for (size_t i = 0; i < lote; i++) {
    b.iov[i] = {b.dados[i].data(), tamanhoMaximo};
    msghdr& m = b.msgs[i].msg_hdr;
    m = {};
    m.msg_name = &b.de[i];
    m.msg_namelen = sizeof b.de[i];
    m.msg_iov = &b.iov[i];
    m.msg_iovlen = 1;
    m.msg_control = b.controle[i].data();
    m.msg_controllen = controleMaximo;
  }
  int n = ::recvmmsg(fd_.valor(), b.msgs.data(), lote, MSG_DONTWAIT, nullptr);
  if (n <= 0) return {};
  for (int i = 0; i < n; i++) {
    msghdr& m = b.msgs[i].msg_hdr;
    Recebido& r = b.recebidos[i];
    r.dados = {b.dados[i].data(), b.msgs[i].msg_len};
    r.cortado = (m.msg_flags & MSG_TRUNC) != 0;
    r.de = {};
    r.de.tamanho = std::min<uint32_t>(m.msg_namelen, sizeof r.de.bytes);
    std::memcpy(r.de.bytes.data(), &b.de[i], r.de.tamanho);
    r.para = chegadaDe(m);
  }
  return {b.recebidos.data(), static_cast<size_t>(n)};
}

void PortaUdp::responder(std::span<const uint8_t> dados, const Endereco& para, const Chegada& de) {
  auto& b = *b_;
  if (dados.size() > tamanhoMaximo) {
    // Larger than a batch slot: straight out.
    iovec v{const_cast<uint8_t*>(dados.data()), dados.size()};
    std::array<unsigned char, controleMaximo> c;
    msghdr m{};
    m.msg_name = const_cast<unsigned char*>(para.bytes.data());
    m.msg_namelen = para.tamanho;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_controllen = controleDaResposta(de, c.data());
    m.msg_control = m.msg_controllen ? c.data() : nullptr;
    (void)::sendmsg(fd_.valor(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  if (b.naFila == lote) enviar();
  const size_t i = b.naFila++;
  std::memcpy(b.saida[i].data(), dados.data(), dados.size());
  b.para[i] = para;
  b.iovDeSaida[i] = {b.saida[i].data(), dados.size()};
  msghdr& m = b.msgsDeSaida[i].msg_hdr;
  m = {};
  m.msg_name = b.para[i].bytes.data();
  m.msg_namelen = b.para[i].tamanho;
  m.msg_iov = &b.iovDeSaida[i];
  m.msg_iovlen = 1;
  m.msg_controllen = controleDaResposta(de, b.controleDeSaida[i].data());
  m.msg_control = m.msg_controllen ? b.controleDeSaida[i].data() : nullptr;
}

void PortaUdp::enviar() {
  auto& b = *b_;
  size_t i = 0;
  while (i < b.naFila) {
    int n = ::sendmmsg(fd_.valor(), b.msgsDeSaida.data() + i, static_cast<unsigned>(b.naFila - i),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      i += static_cast<size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;  // the system's buffer is full: UDP answers may be lost
    } else {
      i++;  // this one cannot go (no route, a gone address): the rest still may
    }
  }
  b.naFila = 0;
}

// --- upstream sockets ---------------------------------------------------------------

Resultado<Fd> udpConectado(const Endereco& para) {
  int fd = ::socket(familiaDe(para), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return falha(Erro::deErrno(errno));
  Fd d(fd);
  if (::connect(fd, comoSockaddr(para), para.tamanho) != 0) return falha(Erro::deErrno(errno));
  return d;
}

Io mandar(const Fd& fd, std::span<const uint8_t> dados) { return escrever(fd, dados); }

Io receber(const Fd& fd, std::span<uint8_t> destino) {
  iovec v{destino.data(), destino.size()};
  msghdr m{};
  m.msg_iov = &v;
  m.msg_iovlen = 1;
  ssize_t n = ::recvmsg(fd.valor(), &m, MSG_DONTWAIT);
  if (n < 0) return deErrno(errno);
  Io r;
  r.estado = n == 0 ? Io::fim : Io::feito;
  r.n = static_cast<size_t>(n);
  r.cortado = (m.msg_flags & MSG_TRUNC) != 0;
  return r;
}

Resultado<Fd> ouvirTcp(int porta, int fila) {
  auto fd = abrirEmTodas(SOCK_STREAM, porta, [](int fd, bool) { ligarOpcao(fd, SOL_SOCKET, SO_REUSEADDR); });
  if (!fd) return fd;
  if (::listen(fd->valor(), fila) != 0) return falha(Erro::deErrno(errno));
  return fd;
}

std::optional<Aceita> aceitar(const Fd& ouvinte, int& erro) {
  Aceita a;
  sockaddr_in6 de{};
  socklen_t n = sizeof de;
  int fd = ::accept4(ouvinte.valor(), reinterpret_cast<sockaddr*>(&de), &n, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    erro = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
    return std::nullopt;
  }
  erro = 0;
  a.fd = Fd(fd);
  a.de.tamanho = std::min<uint32_t>(n, sizeof a.de.bytes);
  std::memcpy(a.de.bytes.data(), &de, a.de.tamanho);
  return a;
}

Resultado<Fd> conectarTcp(const Endereco& para) {
  int fd = ::socket(familiaDe(para), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return falha(Erro::deErrno(errno));
  Fd d(fd);
  ligarOpcao(fd, IPPROTO_TCP, TCP_NODELAY);
  if (::connect(fd, comoSockaddr(para), para.tamanho) != 0 && errno != EINPROGRESS) return falha(Erro::deErrno(errno));
  return d;
}

Io conectou(const Fd& fd) {
  int e = 0;
  socklen_t n = sizeof e;
  if (::getsockopt(fd.valor(), SOL_SOCKET, SO_ERROR, &e, &n) != 0) e = errno;
  if (e == 0) return {Io::feito};
  if (e == EINPROGRESS || e == EALREADY) return {Io::vazio};
  return deErrno(e);
}

Io escrever(const Fd& fd, std::span<const uint8_t> dados) {
  ssize_t n = ::send(fd.valor(), dados.data(), dados.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return deErrno(errno);
  Io r;
  r.estado = Io::feito;
  r.n = static_cast<size_t>(n);
  return r;
}

void fecharEscrita(const Fd& fd) { (void)::shutdown(fd.valor(), SHUT_WR); }

// --- the wait ------------------------------------------------------------------------

Resultado<Espera> Espera::criar() {
  Espera e;
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return falha(Erro::deErrno(errno));
  e.ep_ = Fd(ep);
  int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return falha(Erro::deErrno(errno));
  e.ev_ = Fd(ev);
  if (auto r = e.vigiar(e.ev_, chaveDoAcordar, true, false); !r) return falha(r.error());
  return e;
}

Feito Espera::vigiar(const Fd& fd, uint64_t chave, bool ler, bool escrever, bool novo) {
  epoll_event e{};
  e.events = (ler ? EPOLLIN : 0u) | (escrever ? EPOLLOUT : 0u);
  e.data.u64 = chave;
  if (::epoll_ctl(ep_.valor(), novo ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd.valor(), &e) != 0)
    return falha(Erro::deErrno(errno));
  return {};
}

Feito Espera::vigiarPorUm(const Fd& fd, uint64_t chave) {
  epoll_event e{};
  e.events = EPOLLIN | EPOLLEXCLUSIVE;
  e.data.u64 = chave;
  if (::epoll_ctl(ep_.valor(), EPOLL_CTL_ADD, fd.valor(), &e) != 0) return falha(Erro::deErrno(errno));
  return {};
}

void Espera::esquecer(const Fd& fd) { (void)::epoll_ctl(ep_.valor(), EPOLL_CTL_DEL, fd.valor(), nullptr); }

void Espera::esperar(int ms, std::vector<Evento>& eventos) {
  std::array<epoll_event, 256> v;
  eventos.clear();
  int n = ::epoll_wait(ep_.valor(), v.data(), static_cast<int>(v.size()), ms);
  for (int i = 0; i < n; i++) {
    const uint32_t f = v[i].events;
    eventos.push_back({v[i].data.u64, (f & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0, (f & (EPOLLOUT | EPOLLERR)) != 0,
                       (f & EPOLLERR) != 0});
  }
}

void Espera::acordar() {
  const uint64_t um = 1;
  (void)!::write(ev_.valor(), &um, sizeof um);
}

void Espera::acordado() {
  uint64_t n;
  (void)!::read(ev_.valor(), &n, sizeof n);
}

}  // namespace zarvelo::laco
