#include "zarvelo/core/servidor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/esperar.h"
#include "testing/portao.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Cronometro = std::chrono::steady_clock;

// A raw client: what a browser, a slow attacker or a careless script sends, byte for byte.
class Cliente {
 public:
  explicit Cliente(int porta, int familia = AF_INET) {
    fd_ = ::socket(familia, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t n = 0;
    if (familia == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(porta));
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      n = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(porta));
      v6->sin6_addr = in6addr_loopback;
      n = sizeof *v6;
    }
    conectado_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0;
  }
  ~Cliente() {
    if (fd_ >= 0) ::close(fd_);
  }
  Cliente(Cliente&& o) noexcept : fd_(std::exchange(o.fd_, -1)), conectado_(o.conectado_) {}
  bool conectado() const { return conectado_; }
  int fd() const { return fd_; }
  bool mandar(std::string_view t) {
    while (!t.empty()) {
      ssize_t n = ::send(fd_, t.data(), t.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      t.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // One whole answer (head and a Content-Length body), or what came before the limit or the end.
  std::string resposta(std::chrono::milliseconds limite = 2s) {
    auto fim = Cronometro::now() + limite;
    for (;;) {
      if (size_t h = lido_.find("\r\n\r\n"); h != std::string::npos) {
        size_t tamanho = 0;
        if (size_t cl = lido_.find("Content-Length: "); cl != std::string::npos && cl < h)
          tamanho = std::stoul(lido_.substr(cl + 16));
        if (lido_.size() >= h + 4 + tamanho) {
          std::string r = lido_.substr(0, h + 4 + tamanho);
          lido_.erase(0, r.size());
          return r;
        }
      }
      if (!receber(fim)) {
        std::string r;
        r.swap(lido_);
        return r;
      }
    }
  }
  // Whether the server closed the connection within the limit (what it sent before is dropped).
  bool fechada(std::chrono::milliseconds limite = 2s) {
    auto fim = Cronometro::now() + limite;
    while (receber(fim)) {
    }
    return fechou_;
  }
  // Everything until the server closes, within the limit.
  std::string tudo(std::chrono::milliseconds limite = 2s) {
    auto fim = Cronometro::now() + limite;
    while (receber(fim)) {
    }
    std::string r;
    r.swap(lido_);
    return r;
  }
  bool receber(Cronometro::time_point fim) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - Cronometro::now()).count();
    if (resta <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(resta)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      fechou_ = true;
      return false;
    }
    lido_.append(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  bool conectado_ = false;
  bool fechou_ = false;
  std::string lido_;
};

const std::string vivo = "GET /vivo HTTP/1.1\r\nHost: x\r\n\r\n";

long memoriaKb(const char* campo) {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.rfind(campo, 0) == 0) return std::atol(l.c_str() + std::strlen(campo));
  return -1;
}

class ServidorTest : public ::testing::Test {
 protected:
  OpcoesDoServidor opcoes() {
    OpcoesDoServidor o;
    o.nome = "teste";
    o.maxFios = 4;
    o.maxCorpo = 64 << 10;
    o.fioOcioso = 200ms;
    o.rapidas["/vivo"] = [](const CabecaDoPedido&) { return RespostaCurta{200, "text/plain", "zarvelo 1.12.28", {}}; };
    o.guarda = [](const CabecaDoPedido& c) -> std::optional<RespostaCurta> {
      if (c.caminho.rfind("/guardado/", 0) == 0) return RespostaCurta{403, "text/plain; charset=utf-8", "não\n", {}};
      return std::nullopt;
    };
    return o;
  }
  void comecar(OpcoesDoServidor o) {
    srv_ = std::make_unique<Servidor>(std::move(o));
    srv_->rotas().Get("/ola",
                      [](const httplib::Request&, httplib::Response& r) { r.set_content("olá", "text/plain"); });
    srv_->rotas().Post(".*", [this](const httplib::Request& req, httplib::Response& r) {
      ++corpos_;
      r.set_content(std::to_string(req.body.size()) + " " + req.body.substr(0, 16), "text/plain");
    });
    srv_->rotas().Get("/preso", [this](const httplib::Request&, httplib::Response& r) {
      portao_.esperar();
      r.set_content("solto", "text/plain");
    });
    auto p = srv_->ouvir("127.0.0.1", 0);
    ASSERT_TRUE(p) << p.error().texto;
    porta_ = *p;
    srv_->comecar();
  }
  void TearDown() override {
    portao_.abrir();
    srv_.reset();
  }
  std::unique_ptr<Servidor> srv_;
  int porta_ = 0;
  std::atomic<int> corpos_{0};
  teste::Portao portao_;
};

// Head and body leaving in two sends would wait ~40 ms each for the client's
// delayed acknowledgement: ten kept-alive requests would take 400 ms.
TEST_F(ServidorTest, DezPedidosNaMesmaConexaoSemEsperarPeloAck) {
  comecar(opcoes());
  // Best of three: a loaded machine may slow one round, never all three by 40 ms a request.
  for (int volta = 0; volta < 3; ++volta) {
    Cliente c(porta_);
    ASSERT_TRUE(c.conectado());
    auto t0 = Cronometro::now();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(c.mandar("GET /ola HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_THAT(c.resposta(), ::testing::AllOf(StartsWith("HTTP/1.1 200 OK\r\n"), ::testing::EndsWith("olá")));
    }
    if (Cronometro::now() - t0 < 100ms) return;
  }
  FAIL() << "ten kept-alive requests never finished within 100 ms";
}

TEST_F(ServidorTest, CorpoChegaInteiroEmQualquerEnquadramento) {
  comecar(opcoes());
  struct Caso {
    const char* nome;
    std::string pedido;
    std::string resposta;
  };
  const Caso casos[] = {
      {"tamanho", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde", "5 abcde"},
      {"pedaços",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
       "5 abcde"},
      {"vazio", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "0 "},
      {"espera o 100", "POST /a HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "2 ok"},
  };
  for (const auto& c : casos) {
    Cliente k(porta_);
    ASSERT_TRUE(k.mandar(c.pedido)) << c.nome;
    if (std::string(c.nome) == "espera o 100") {
      EXPECT_EQ(k.resposta(), "HTTP/1.1 100 Continue\r\n\r\n");
      k.mandar("ok");
    }
    EXPECT_THAT(k.resposta(), ::testing::EndsWith("\r\n\r\n" + c.resposta)) << c.nome;
  }
  // Two requests in one write: two answers, in order, on the same connection.
  Cliente k(porta_);
  ASSERT_TRUE(
      k.mandar("GET /ola HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nzz"));
  EXPECT_THAT(k.resposta(), ::testing::EndsWith("olá"));
  EXPECT_THAT(k.resposta(), ::testing::EndsWith("2 zz"));
}

TEST_F(ServidorTest, PedidosRecusadosAntesDoCorpo) {
  comecar(opcoes());
  const std::string muitos = [] {
    std::string h;
    for (int i = 0; i < 101; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
    return h;
  }();
  struct Caso {
    const char* nome;
    std::string pedido;
    const char* status;
  };
  const Caso casos[] = {
      {"cabeçalhos demais", "GET /ola HTTP/1.1\r\n" + muitos + "\r\n", "431"},
      {"cabeça grande demais", "GET /ola HTTP/1.1\r\nX: " + std::string(40 << 10, 'a') + "\r\n\r\n", "431"},
      {"cabeça sem fim grande demais", "GET /ola HTTP/1.1\r\nX: " + std::string(40 << 10, 'a'), "431"},
      {"POST sem tamanho", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", "411"},
      {"PUT sem tamanho", "PUT /a HTTP/1.1\r\nHost: x\r\n\r\n", "411"},
      {"tamanho acima do limite", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", "413"},
      {"dois tamanhos", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"tamanho e pedaços", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"outra codificação", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"pedaço acima do limite", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n", "413"},
      {"pedaço torto", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"linha dobrada", "GET /ola HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "400"},
      {"guarda", "POST /guardado/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "403"},
      {"guarda em pedaços", "POST /guardado/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "403"},
  };
  for (const auto& c : casos) {
    Cliente k(porta_);
    ASSERT_TRUE(k.mandar(c.pedido)) << c.nome;
    // No body follows: each refusal comes at once, never after a read time-out.
    EXPECT_THAT(k.resposta(1s), StartsWith(std::string("HTTP/1.1 ") + c.status + " ")) << c.nome;
    EXPECT_TRUE(k.fechada()) << c.nome;
  }
  // None of them reached a handler.
  EXPECT_EQ(corpos_, 0);
  // A hundred header lines are still fine.
  Cliente k(porta_);
  ASSERT_TRUE(k.mandar("GET /ola HTTP/1.1\r\n" + muitos.substr(0, muitos.size() - 10) + "\r\n"));
  EXPECT_THAT(k.resposta(), StartsWith("HTTP/1.1 200 "));
}

TEST_F(ServidorTest, CabecaLentaTemPrazoDesdeOPrimeiroByte) {
  auto o = opcoes();
  o.limiteCabeca = 300ms;
  comecar(std::move(o));
  Cliente k(porta_);
  // A line every 50 ms never lets the head finish: the limit counts from its first byte.
  std::string lido;
  auto t0 = Cronometro::now();
  ASSERT_TRUE(k.mandar("GET /ola HTTP/1.1\r\n"));
  for (int i = 0; i < 40 && lido.empty(); ++i) {
    k.mandar("X-" + std::to_string(i) + ": 1\r\n");
    k.receber(Cronometro::now() + 50ms);
    lido = k.tudo(0ms);
  }
  lido += k.tudo(1s);
  EXPECT_THAT(lido, StartsWith("HTTP/1.1 408 "));
  EXPECT_LT(Cronometro::now() - t0, 1500ms);
}

// Slow and idle clients cost the front a descriptor each, never a worker; and
// the guardian's path is answered by the front ahead of a full pool.
TEST_F(ServidorTest, VivoRespondeComOsFiosPresosEMilharesDeConexoes) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 5000 && lim.rlim_max >= 5000) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 5000) GTEST_SKIP() << "too few descriptors: " << lim.rlim_cur;
  comecar(opcoes());

  // Every worker held by a handler that does not return, and more waiting.
  std::vector<std::unique_ptr<Cliente>> presos;
  for (int i = 0; i < 6; ++i) {
    presos.push_back(std::make_unique<Cliente>(porta_));
    presos.back()->mandar("GET /preso HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(portao_.esperarDentro(4));
  std::vector<Cliente> lentos, ociosos;
  for (int i = 0; i < 200; ++i) {
    lentos.emplace_back(porta_);
    lentos.back().mandar("GET /ola HTTP/1.1\r\nX-1: 1\r\n");
  }
  for (int i = 0; i < 2000; ++i) ociosos.emplace_back(porta_);
  ASSERT_TRUE(ociosos.back().conectado());
  for (int i = 0; i < 200; ++i) lentos[i].mandar("X-2: 2\r\n");

  for (int i = 0; i < 3; ++i) {
    auto t0 = Cronometro::now();
    Cliente g(porta_);
    ASSERT_TRUE(g.mandar(vivo));
    EXPECT_THAT(g.resposta(1s), ::testing::EndsWith("\r\n\r\nzarvelo 1.12.28"));
    EXPECT_LT(Cronometro::now() - t0, 1s);
  }
  EXPECT_LE(srv_->fios(), 4u);
  portao_.abrir();
  for (auto& p : presos) EXPECT_THAT(p->resposta(), ::testing::EndsWith("solto"));
}

TEST_F(ServidorTest, CorpoEmPedacosAlemDoLimiteNaoCresceOProcesso) {
  auto o = opcoes();
  o.maxCorpo = 1 << 20;
  comecar(std::move(o));
  const long antes = memoriaKb("VmRSS:");
  Cliente k(porta_);
  ASSERT_TRUE(k.mandar("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string pedaco = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  std::string lido;
  // Up to 256 MiB, until the refusal arrives.
  for (int i = 0; i < 4096 && lido.empty(); ++i) {
    if (!k.mandar(pedaco)) break;
    if (i % 8 == 0) k.receber(Cronometro::now() + 1ms);
    lido = k.tudo(0ms);
  }
  lido += k.tudo(1s);
  EXPECT_THAT(lido, StartsWith("HTTP/1.1 413 "));
  EXPECT_EQ(corpos_, 0);
  // The cap is 1 MiB: the front never held much more than that.
  EXPECT_LT(memoriaKb("VmRSS:") - antes, 8 * 1024);
}

TEST_F(ServidorTest, OPoolCresceSobDemandaEEsvaziaOcioso) {
  comecar(opcoes());
  EXPECT_EQ(srv_->fios(), 0u);
  std::vector<std::unique_ptr<Cliente>> presos;
  for (int i = 0; i < 3; ++i) {
    presos.push_back(std::make_unique<Cliente>(porta_));
    presos.back()->mandar("GET /preso HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(portao_.esperarDentro(3));
  EXPECT_EQ(srv_->fios(), 3u);
  portao_.abrir();
  for (auto& p : presos) EXPECT_THAT(p->resposta(), ::testing::EndsWith("solto"));
  EXPECT_TRUE(teste::esperarQue([&] { return srv_->fios() == 0; }, 3s));
}

// A streamed answer holds its worker for its whole life: a stop must not wait
// for it, and the stream ends by itself.
TEST_F(ServidorTest, PararVoltaNaHoraComUmFluxoAberto) {
  auto o = opcoes();
  o.maxFios = 2;
  srv_ = std::make_unique<Servidor>(std::move(o));
  std::atomic<int> partes{0};
  std::stop_token parada = srv_->parada();
  srv_->rotas().Get("/fluxo", [&, parada](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("text/plain", [&, parada](size_t, httplib::DataSink& sink) {
      if (parada.stop_requested()) return false;
      ++partes;
      std::this_thread::sleep_for(5ms);
      return sink.write("parte\n", 6);
    });
  });
  auto p = srv_->ouvir("127.0.0.1", 0);
  ASSERT_TRUE(p);
  srv_->comecar();
  std::vector<std::unique_ptr<Cliente>> fluxos;
  for (int i = 0; i < 2; ++i) {
    fluxos.push_back(std::make_unique<Cliente>(*p));
    fluxos.back()->mandar("GET /fluxo HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(teste::esperarQue([&] { return partes > 20; }));
  // Both workers stream; the guardian's path still answers.
  Cliente g(*p);
  g.mandar(vivo);
  EXPECT_THAT(g.resposta(1s), ::testing::EndsWith("zarvelo 1.12.28"));

  auto t0 = Cronometro::now();
  srv_->parar();
  EXPECT_LT(Cronometro::now() - t0, 200ms);
  for (auto& f : fluxos) EXPECT_TRUE(f->fechada(2s));
  // The port is free again at once.
  Servidor outro(opcoes());
  EXPECT_TRUE(outro.ouvir("127.0.0.1", *p));
}

TEST_F(ServidorTest, OuveEmIPv6EUmaPortaTomadaEhErro) {
  auto o = opcoes();
  srv_ = std::make_unique<Servidor>(o);
  auto v4 = srv_->ouvir("127.0.0.1", 0);
  ASSERT_TRUE(v4);
  auto v6 = srv_->ouvir("[::1]", *v4);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().texto;
  srv_->comecar();
  for (int familia : {AF_INET, AF_INET6}) {
    Cliente k(*v4, familia);
    ASSERT_TRUE(k.conectado()) << familia;
    k.mandar(vivo);
    EXPECT_THAT(k.resposta(), ::testing::EndsWith("zarvelo 1.12.28")) << familia;
  }
  // Without SO_REUSEPORT a second server cannot share the port.
  Servidor outro(o);
  auto r = outro.ouvir("127.0.0.1", *v4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::ocupado);
  EXPECT_FALSE(outro.ouvir("localhost", 0));
}

}  // namespace
}  // namespace zarvelo
