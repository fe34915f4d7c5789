#include "zarvelo/core/soquete.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "testing/jorro.h"
#include "testing/tls_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/tls.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

bool fechaNoExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A listener on loopback and the server's end of one dialled connection.
struct Par {
  OuvinteTcp ouvinte;
  Soquete cliente, servidor;
  Par() {
    auto o = ouvirTcp("127.0.0.1", 0);
    EXPECT_TRUE(o) << o.error().texto;
    ouvinte = std::move(*o);
    auto c = discar("127.0.0.1", ouvinte.porta(), Prazo::em(2s));
    EXPECT_TRUE(c) << c.error().texto;
    cliente = std::move(*c);
    auto s = ouvinte.aceitar(Prazo::em(2s));
    EXPECT_TRUE(s) << s.error().texto;
    servidor = std::move(*s);
  }
};

TEST(HostPorta, JuntaESeparaComColchetesNoIPv6) {
  EXPECT_EQ(juntarHostPorta("10.0.0.5", 80), "10.0.0.5:80");
  EXPECT_EQ(juntarHostPorta("fe80::1", 80), "[fe80::1]:80");
  EXPECT_EQ(juntarHostPorta("[::1]", 9999), "[::1]:9999");
  EXPECT_EQ(juntarHostPorta("impressora.local", 7125), "impressora.local:7125");

  struct Caso {
    std::string ip;
    std::string host;
    int porta;  // -1: an error
  };
  for (const Caso& k : {Caso{"10.0.0.5", "10.0.0.5", 8883}, Caso{"10.0.0.5:8080", "10.0.0.5", 8080},
                        Caso{"[fe80::1]:80", "fe80::1", 80}, Caso{"[fe80::1]", "fe80::1", 8883},
                        Caso{"fe80::1", "fe80::1", 8883}, Caso{"::1", "::1", 8883}, Caso{"10.0.0.5:", "", -1},
                        Caso{"10.0.0.5:0", "", -1}, Caso{"10.0.0.5:70000", "", -1}, Caso{"10.0.0.5:8o", "", -1},
                        Caso{"[fe80::1]x", "", -1}, Caso{"[fe80::1", "", -1}, Caso{":80", "", -1}, Caso{"", "", -1}}) {
    auto r = separarHostPorta(k.ip, 8883);
    if (k.porta < 0) {
      EXPECT_FALSE(r) << k.ip;
      continue;
    }
    ASSERT_TRUE(r) << k.ip;
    EXPECT_EQ(r->host, k.host) << k.ip;
    EXPECT_EQ(r->porta, k.porta) << k.ip;
  }
}

TEST(Soquete, LinhasEPedacosExatosSobreUmaConexao) {
  Par par;
  ASSERT_TRUE(par.servidor.escrever("ok 1\r\nsegunda\nABCDEFxyz", Prazo::em(1s)));
  auto l1 = par.cliente.lerLinha(Prazo::em(1s));
  ASSERT_TRUE(l1) << l1.error().texto;
  EXPECT_EQ(*l1, "ok 1\r");
  EXPECT_EQ(par.cliente.lerLinha(Prazo::em(1s)).value_or("?"), "segunda");
  // What the line reader took past its line is served to the next reads.
  EXPECT_EQ(par.cliente.lerExato(6, Prazo::em(1s)).value_or("?"), "ABCDEF");
  char buf[16];
  auto n = par.cliente.lerAlgum(buf, sizeof buf, Prazo::em(1s));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "xyz");

  ASSERT_TRUE(par.servidor.escrever(std::string(100, 'a'), Prazo::em(1s)));
  auto longa = par.cliente.lerLinha(Prazo::em(1s), 50);
  ASSERT_FALSE(longa);
  EXPECT_EQ(longa.error().tipo, TipoDeErro::formato);

  EXPECT_NE(par.cliente.remoto().find("127.0.0.1:"), std::string::npos);
  for (int fd : {par.cliente.fd(), par.servidor.fd(), par.ouvinte.fd()}) EXPECT_TRUE(fechaNoExec(fd));
}

TEST(Soquete, UmParQueAceitaENaoFalaFazCadaPrazoVencer) {
  Par par;
  // Read: nothing ever comes.
  auto t0 = Relogio::now();
  char c;
  auto r = par.cliente.lerAlgum(&c, 1, Prazo::em(150ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_GE(Relogio::now() - t0, 140ms);
  EXPECT_LT(Relogio::now() - t0, 1s);
  EXPECT_EQ(textoDoErro(r.error()), "não respondeu em 4 segundos (desligada ou IP errado)");

  // Write: the peer never reads, so the buffers fill and the write waits.
  auto w = par.cliente.escrever(std::string(64 << 20, 'x'), Prazo::em(300ms));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().tipo, TipoDeErro::prazo);

  // The socket's own cap ends a read whose Prazo has no end.
  Par outro;
  OpcoesTcp curto;
  curto.ocioso = 1s;
  auto c2 = discar("127.0.0.1", outro.ouvinte.porta(), Prazo::em(1s), curto);
  ASSERT_TRUE(c2);
  t0 = Relogio::now();
  auto r2 = c2->lerAlgum(&c, 1, Prazo());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().tipo, TipoDeErro::prazo);
  EXPECT_LT(Relogio::now() - t0, 3s);
}

TEST(Soquete, ConectarAUmaFilaCheiaVenceNoPrazo) {
  // A listener that never accepts: once its queue is full the kernel drops new
  // connection attempts, so a dial waits on loopback like on a dead host.
  auto o = ouvirTcp("127.0.0.1", 0, 0);
  ASSERT_TRUE(o);
  std::vector<Soquete> enchendo;
  bool venceu = false;
  for (int i = 0; i < 8 && !venceu; ++i) {
    auto t0 = Relogio::now();
    auto c = discar("127.0.0.1", o->porta(), Prazo::em(200ms));
    if (c) {
      enchendo.push_back(std::move(*c));
      continue;
    }
    EXPECT_EQ(c.error().tipo, TipoDeErro::prazo) << c.error().texto;
    EXPECT_LT(Relogio::now() - t0, 1s);
    venceu = true;
  }
  EXPECT_TRUE(venceu);
}

TEST(Soquete, RecusadoEFechadoNoMeioDaLeituraSaoErrosDiferentes) {
  teste::Tomada recusa(teste::Tomada::recusa);
  auto r = discar("127.0.0.1", recusa.porta(), Prazo::em(1s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::recusado);
  EXPECT_EQ(textoDoErro(r.error()), "recusou a conexão (porta errada ou o serviço da impressora desligado)");

  {
    Par par;
    ASSERT_TRUE(par.servidor.escrever("abc", Prazo::em(1s)));
    par.servidor.fechar();
    auto e = par.cliente.lerExato(10, Prazo::em(2s));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().tipo, TipoDeErro::fechado);
    EXPECT_NE(e.error().texto.find("fechada do outro lado"), std::string::npos);
  }
  {
    // A reset (linger 0) instead of an orderly close.
    Par par;
    linger l{1, 0};
    setsockopt(par.servidor.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    par.servidor.fechar();
    char c;
    auto e = par.cliente.lerAlgum(&c, 1, Prazo::em(2s));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().codigo, ECONNRESET);
  }
}

TEST(Soquete, SemDescritoresNaoPareceUmaPortaFechada) {
  teste::Tomada muda(teste::Tomada::muda);
  rlimit antes{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &antes), 0);
  // The lowest free descriptor is where the next socket would go: allow none.
  int livre = dup(0);
  ASSERT_GE(livre, 0);
  close(livre);
  rlimit apertado = antes;
  apertado.rlim_cur = static_cast<rlim_t>(livre);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &apertado), 0);
  auto r = discar("127.0.0.1", muda.porta(), Prazo::em(1s));
  setrlimit(RLIMIT_NOFILE, &antes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::ocupado);
  EXPECT_EQ(r.error().codigo, EMFILE);
  EXPECT_NE(textoDoErro(r.error()), textoDoErro(Erro::deErrno(ECONNREFUSED)));
}

TEST(Soquete, OutraThreadAcordaOLeitorEAParadaTambem) {
  Par par;
  auto t0 = Relogio::now();
  auto leitura = std::async(std::launch::async, [&] {
    char c;
    return par.cliente.lerAlgum(&c, 1, Prazo::em(10s));
  });
  std::this_thread::sleep_for(50ms);
  par.cliente.acordar();
  auto r = leitura.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::cancelado);
  EXPECT_LT(Relogio::now() - t0, 2s);
  // The owner closes afterwards; the descriptor stayed open until then.
  EXPECT_TRUE(par.cliente.aberto());
  par.cliente.fechar();

  Par outro;
  std::stop_source parar;
  t0 = Relogio::now();
  auto espera = std::async(std::launch::async, [&] {
    char c;
    return outro.cliente.lerAlgum(&c, 1, Prazo::em(10s, parar.get_token()));
  });
  std::this_thread::sleep_for(50ms);
  parar.request_stop();
  auto s = espera.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().tipo, TipoDeErro::cancelado);
  EXPECT_LT(Relogio::now() - t0, 2s);

  // A listener waiting for a connection wakes the same way.
  auto o = ouvirTcp("127.0.0.1", 0);
  ASSERT_TRUE(o);
  auto aceite = std::async(std::launch::async, [&] { return o->aceitar(Prazo::em(10s)); });
  std::this_thread::sleep_for(50ms);
  o->acordar();
  auto a = aceite.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().tipo, TipoDeErro::cancelado);
}

TEST(Soquete, NomeProcuradoDentroDoPrazo) {
  auto o = ouvirTcp("127.0.0.1", 0);
  ASSERT_TRUE(o);
  auto c = discar("localhost", o->porta(), Prazo::em(2s));
  // Some machines map localhost only to ::1, where nothing listens.
  if (c) {
    EXPECT_EQ(c->remoto(), "127.0.0.1:" + std::to_string(o->porta()));
  }
  auto passou = discar("localhost", o->porta(), Prazo::em(0ms));
  ASSERT_FALSE(passou);
  EXPECT_EQ(passou.error().tipo, TipoDeErro::prazo);
  auto nenhum = discar("nome-que-nao-existe.invalid", 80, Prazo::em(2s));
  ASSERT_FALSE(nenhum);
  EXPECT_EQ(nenhum.error().tipo, TipoDeErro::inalcancavel);
}

TEST(SoqueteUdp, MandaERecebeComQuemMandou) {
  auto a = abrirUdp("127.0.0.1", 0);
  auto b = abrirUdp("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(fechaNoExec(a->fd()));
  ASSERT_TRUE(a->mandar("olá", "127.0.0.1", b->porta(), Prazo::em(1s)));
  auto d = b->receber(Prazo::em(1s));
  ASSERT_TRUE(d) << d.error().texto;
  EXPECT_EQ(d->dados, "olá");
  EXPECT_EQ(d->de, "127.0.0.1");
  EXPECT_EQ(d->porta, a->porta());

  auto nada = b->receber(Prazo::em(100ms));
  ASSERT_FALSE(nada);
  EXPECT_EQ(nada.error().tipo, TipoDeErro::prazo);

  auto espera = std::async(std::launch::async, [&] { return b->receber(Prazo::em(10s)); });
  std::this_thread::sleep_for(50ms);
  b->acordar();
  auto w = espera.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().tipo, TipoDeErro::cancelado);
}

// Loopback has its own broadcast address (127.255.255.255), so a broadcast
// never leaves this computer. The limited broadcast 255.255.255.255 would go
// out of the default interface, and is never used here.
TEST(SoqueteUdp, BroadcastSoComAOpcaoEMulticastPeloLoopback) {
  auto ouvinte = abrirUdp("", 0, {.reusarEndereco = true});
  ASSERT_TRUE(ouvinte) << ouvinte.error().texto;
  const int porta = ouvinte->porta();

  auto sem = abrirUdp("127.0.0.1", 0);
  ASSERT_TRUE(sem);
  auto recusado = sem->mandar("x", "127.255.255.255", porta, Prazo::em(1s));
  ASSERT_FALSE(recusado);
  EXPECT_EQ(recusado.error().tipo, TipoDeErro::proibido);

  auto com = abrirUdp("127.0.0.1", 0, {.broadcast = true});
  ASSERT_TRUE(com);
  ASSERT_TRUE(com->mandar("a todos", "127.255.255.255", porta, Prazo::em(1s)));
  auto d = ouvinte->receber(Prazo::em(1s));
  ASSERT_TRUE(d) << d.error().texto;
  EXPECT_EQ(d->dados, "a todos");

  // Multicast: the group is joined on loopback and sent out of loopback only,
  // with TTL 0 so that not even a wrong route could carry it off this computer.
  ASSERT_TRUE(ouvinte->entrarNoGrupo("239.255.77.77", "127.0.0.1"));
  auto segundo = abrirUdp("", porta, {.reusarEndereco = true});
  ASSERT_TRUE(segundo) << segundo.error().texto;
  ASSERT_TRUE(segundo->entrarNoGrupo("239.255.77.77", "127.0.0.1"));
  auto emissor = abrirUdp("127.0.0.1", 0);
  ASSERT_TRUE(emissor);
  ASSERT_TRUE(emissor->multicastPor("127.0.0.1", 0, true));
  ASSERT_TRUE(emissor->mandar("grupo", "239.255.77.77", porta, Prazo::em(1s)));
  for (auto* s : {&*ouvinte, &*segundo}) {
    auto m = s->receber(Prazo::em(1s));
    ASSERT_TRUE(m) << m.error().texto;
    EXPECT_EQ(m->dados, "grupo");
    EXPECT_EQ(m->porta, emissor->porta());
  }
  EXPECT_FALSE(ouvinte->entrarNoGrupo("não é ip", "127.0.0.1"));
}

// A peer that never pauses must not keep any read past its limit: while time is
// left the reads go on, and once the limit is over (passed, or a stop from
// another thread) the next read ends, whichever way it reads, with at most
// what was already taken in.
TEST(Leitura, UmPeerQueNuncaParaNaoSeguraALeituraAlemDoPrazo) {
  const std::string linhas = teste::blocoDeLinhas(std::string(63, 'L'));
  teste::JorroTcp jorro("", linhas);
  ASSERT_TRUE(jorro.ok());
  teste::Certificado cert("JORRO01");
  teste::ServidorTls tls(cert, [&](teste::ConexaoTlsFalsa& c) {
    while (c.escrever(linhas)) {
    }
  });
  auto udp = abrirUdp("127.0.0.1", 0);
  ASSERT_TRUE(udp);
  teste::JorroUdp enxurrada([](size_t) { return std::string(1200, 'U'); }, "127.0.0.1", udp->porta());

  using Leitor = std::function<Resultado<size_t>(const Prazo&)>;
  auto deFluxo = [](Fluxo& f, int jeito) -> Leitor {
    return [&f, jeito](const Prazo& p) -> Resultado<size_t> {
      static thread_local char buf[64 * 1024];
      if (jeito == 0) return f.lerAlgum(buf, sizeof buf, p);
      if (jeito == 1) {
        auto l = f.lerLinha(p);
        if (!l) return falha(l.error());
        return l->size();
      }
      auto x = f.lerExato(buf, sizeof buf, p);
      if (!x) return falha(x.error());
      return sizeof buf;
    };
  };
  auto tcp = discar("127.0.0.1", jorro.porta(), Prazo::em(2s));
  ASSERT_TRUE(tcp) << tcp.error().texto;
  auto tcp2 = discar("127.0.0.1", jorro.porta(), Prazo::em(2s));
  ASSERT_TRUE(tcp2) << tcp2.error().texto;
  OpcoesTls semConferir;
  semConferir.conferir = ConferenciaTls::nenhuma();
  auto ligacao = discarTls("127.0.0.1", tls.porta(), Prazo::em(3s), semConferir);
  ASSERT_TRUE(ligacao) << ligacao.error().texto;

  struct Caso {
    const char* nome;
    Leitor ler;
    bool parada;  // ended by a stop from another thread, not by the time
    TipoDeErro fim;
  };
  const Caso casos[] = {
      {"TCP, pedaços", deFluxo(*tcp, 0), false, TipoDeErro::prazo},
      {"TCP, linhas", deFluxo(*tcp, 1), false, TipoDeErro::prazo},
      {"TCP, pedaços, parada no meio", deFluxo(*tcp2, 0), true, TipoDeErro::cancelado},
      {"TLS, pedaços", deFluxo(*ligacao, 0), false, TipoDeErro::prazo},
      {"TLS, linhas", deFluxo(*ligacao, 1), false, TipoDeErro::prazo},
      {"TLS, pedaços exatos", deFluxo(*ligacao, 2), false, TipoDeErro::prazo},
      {"UDP, datagramas",
       [&](const Prazo& p) -> Resultado<size_t> {
         auto d = udp->receber(p, 2048);
         if (!d) return falha(d.error());
         return d->dados.size();
       },
       false, TipoDeErro::prazo},
  };
  // What a reader may still hand over once its limit is over: what it had already taken in.
  constexpr size_t jaLido = 256 * 1024;
  for (const Caso& c : casos) {
    std::stop_source parar;
    const Prazo longe = Prazo::em(60s, parar.get_token());
    size_t lido = 0;
    for (int i = 0; i < 20; i++) {
      auto r = c.ler(longe);
      ASSERT_TRUE(r) << c.nome << ": ended with time left: " << r.error().texto;
      lido += *r;
    }
    EXPECT_GT(lido, 0u) << c.nome << ": the peer sent nothing";
    const Prazo fim = c.parada ? longe : Prazo::ate(Prazo::Relogio::now());
    std::jthread parador;
    if (c.parada) parador = std::jthread([&] { parar.request_stop(); });
    size_t depois = 0;
    Erro erro;
    // The test's own bound, so a read that never ends fails here instead of hanging.
    for (const auto desiste = Relogio::now() + 5s; Relogio::now() < desiste;) {
      const bool acabou = fim.passou();
      auto r = c.ler(fim);
      if (!r) {
        erro = r.error();
        break;
      }
      if (acabou) depois += *r;
    }
    EXPECT_EQ(erro.tipo, c.fim) << c.nome << ": " << erro.texto;
    EXPECT_LE(depois, jaLido) << c.nome << ": kept reading after its limit";
  }
  EXPECT_GT(enxurrada.enviados(), 0u);
}

}  // namespace
}  // namespace zarvelo
