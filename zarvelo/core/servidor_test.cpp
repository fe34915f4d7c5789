#include "zarvelo/core/servidor.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/cliente_cru.h"
#include "testing/esperar.h"
#include "testing/portao.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Cronometro = std::chrono::steady_clock;
using Cliente = teste::ClienteCru;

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
    auto comCorpo = [this](const httplib::Request& req, httplib::Response& r) {
      ++corpos_;
      r.set_content(std::to_string(req.body.size()) + " " + req.body.substr(0, 16), "text/plain");
    };
    srv_->rotas().Post(".*", comCorpo);
    srv_->rotas().Put(".*", comCorpo);
    srv_->rotas().Patch(".*", comCorpo);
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

// A browser asks for compression; the answers go as they are (the library's
// brotli would spend hundreds of milliseconds on a farm's state).
TEST_F(ServidorTest, RespondeSemCompressaoQuemAPede) {
  comecar(opcoes());
  Cliente c(porta_);
  ASSERT_TRUE(c.conectado());
  for (const char* pede : {"gzip, deflate, br", "br", "gzip"}) {
    ASSERT_TRUE(c.mandar(std::string("GET /ola HTTP/1.1\r\nHost: x\r\nAccept-Encoding: ") + pede + "\r\n\r\n"));
    const std::string r = c.resposta();
    EXPECT_THAT(r, ::testing::EndsWith("\r\n\r\nolá")) << pede;
    EXPECT_THAT(r, ::testing::Not(HasSubstr("Content-Encoding"))) << pede;
  }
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
      // Neither Content-Length nor Transfer-Encoding: no body, whatever the method.
      {"POST sem tamanho", "POST /a HTTP/1.1\r\nHost: x\r\n\r\n", "0 "},
      {"PUT sem tamanho", "PUT /a HTTP/1.1\r\nHost: x\r\n\r\n", "0 "},
      {"PATCH de HTTP/1.0 sem tamanho", "PATCH /a HTTP/1.0\r\n\r\n", "0 "},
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
  // A bodiless POST takes none of the request after it as its body.
  Cliente b(porta_);
  ASSERT_TRUE(b.mandar("POST /c HTTP/1.1\r\nHost: x\r\n\r\nGET /ola HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(b.resposta(), ::testing::EndsWith("\r\n\r\n0 "));
  EXPECT_THAT(b.resposta(), ::testing::EndsWith("olá"));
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
      {"tamanho acima do limite", "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", "413"},
      {"dois tamanhos", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
      {"tamanho e pedaços", "POST /a HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
      {"outra codificação", "POST /a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "501"},
      {"pedaço acima do limite", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n", "413"},
      {"pedaço torto", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400"},
      {"sem método", " /ola HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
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

// Paths apart (the logins) have a pool of their own: however many of them
// wait, the other paths keep their workers; and a kept-alive connection moves
// between the pools with its requests.
TEST_F(ServidorTest, CaminhosAParteTemPoolProprio) {
  OpcoesDoServidor o = opcoes();
  o.aParte = {"/preso"};
  o.maxFiosAParte = 2;
  comecar(std::move(o));
  std::vector<std::unique_ptr<Cliente>> presos;
  for (int i = 0; i < 6; ++i) {
    presos.push_back(std::make_unique<Cliente>(porta_));
    presos.back()->mandar("GET /preso HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(portao_.esperarDentro(2));
  Cliente emSeguida(porta_);
  ASSERT_TRUE(emSeguida.mandar("GET /ola HTTP/1.1\r\nHost: x\r\n\r\nGET /preso HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    Cliente c(porta_);
    ASSERT_TRUE(c.mandar("GET /ola HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_THAT(c.tudo(1s), ::testing::EndsWith("olá"));
  }
  EXPECT_THAT(emSeguida.resposta(), ::testing::EndsWith("olá"));
  EXPECT_EQ(portao_.dentro(), 2);
  EXPECT_EQ(srv_->fiosAParte(), 2u);
  EXPECT_LE(srv_->fios(), 4u);
  portao_.abrir();
  for (auto& p : presos) EXPECT_THAT(p->resposta(), ::testing::EndsWith("solto"));
  EXPECT_THAT(emSeguida.resposta(), ::testing::EndsWith("solto"));
}

// The requests apart that wait are served lowest order first, then by arrival.
TEST_F(ServidorTest, CaminhosAParteSaemNaOrdemPedida) {
  OpcoesDoServidor o = opcoes();
  o.aParte = {"/vez"};
  o.maxFiosAParte = 1;
  o.ordemAParte = [](const CabecaDoPedido& c) { return std::atoi(c.valor("X-Vez").c_str()); };
  Servidor srv(std::move(o));
  std::mutex m;
  std::vector<std::string> vezes;
  srv.rotas().Get("/vez", [&](const httplib::Request& req, httplib::Response& r) {
    {
      std::lock_guard g(m);
      vezes.push_back(req.get_header_value("X-Vez"));
    }
    if (req.get_header_value("X-Vez") == "0") portao_.esperar();
    r.set_content("ok", "text/plain");
  });
  auto p = srv.ouvir("127.0.0.1", 0);
  ASSERT_TRUE(p);
  srv.comecar();
  std::vector<std::unique_ptr<Cliente>> clientes;
  for (const char* vez : {"0", "5", "3", "5", "1"}) {
    clientes.push_back(std::make_unique<Cliente>(*p));
    clientes.back()->mandar(std::string("GET /vez HTTP/1.1\r\nHost: x\r\nX-Vez: ") + vez + "\r\n\r\n");
    if (std::string(vez) == "0") {
      ASSERT_TRUE(portao_.esperarDentro(1));
    } else {
      std::this_thread::sleep_for(50ms);  // queued in this order
    }
  }
  portao_.abrir();
  for (auto& c : clientes) EXPECT_THAT(c->resposta(), ::testing::EndsWith("ok"));
  std::lock_guard g(m);
  EXPECT_EQ(vezes, (std::vector<std::string>{"0", "1", "3", "5", "5"}));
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

// Kept-alive connections wait on the front; while every worker is busy the
// idle ones are closed much sooner, so new clients find room.
TEST_F(ServidorTest, OciosasFechamCedoQuandoFaltamFios) {
  auto o = opcoes();
  o.maxFios = 1;
  o.ociosa = 10s;
  o.ociosaApertada = 100ms;
  comecar(std::move(o));
  Cliente ociosa(porta_), sobra(porta_);
  for (Cliente* k : {&ociosa, &sobra}) {
    ASSERT_TRUE(k->mandar("GET /ola HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_THAT(k->resposta(), ::testing::EndsWith("olá"));
  }
  // With a free worker an idle connection stays.
  EXPECT_FALSE(sobra.fechada(300ms));
  Cliente preso(porta_);
  preso.mandar("GET /preso HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(portao_.esperarDentro(1));
  EXPECT_TRUE(ociosa.fechada(1s));
  portao_.abrir();
  EXPECT_THAT(preso.resposta(), ::testing::EndsWith("solto"));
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

// A stream's connection leaves its worker with the head unsent: the taker
// sends it (with its first part, or an answer of its own) whenever it likes,
// and meanwhile the one worker serves other requests.
TEST_F(ServidorTest, UmaConexaoLevadaSaiComACabecaPorMandar) {
  auto o = opcoes();
  o.maxFios = 1;
  srv_ = std::make_unique<Servidor>(o);
  struct Levada {
    int fd;
    std::string pendente;
  };
  std::mutex m;
  std::vector<Levada> levadas;
  srv_->rotas().Get("/fluxo", [&](const httplib::Request& req, httplib::Response& r) {
    r.set_header("X-Da-Rota", "sim");
    const bool depois = req.has_param("depois");
    r.set_chunked_content_provider("text/plain", [&, depois](size_t, httplib::DataSink& sink) {
      if (depois && !sink.write("antes\n", 6)) return false;
      EXPECT_TRUE(levarConexao([&](int fd, std::stop_token, std::string pendente) {
        std::lock_guard g(m);
        levadas.push_back({fd, std::move(pendente)});
      }));
      return false;
    });
  });
  srv_->rotas().Get("/ola", [](const httplib::Request&, httplib::Response& r) { r.set_content("olá", "text/plain"); });
  auto p = srv_->ouvir("127.0.0.1", 0);
  ASSERT_TRUE(p);
  srv_->comecar();
  auto levadasAgora = [&] {
    std::lock_guard g(m);
    return levadas.size();
  };

  std::vector<Cliente> fluxos;
  for (int i = 0; i < 3; ++i) {
    fluxos.emplace_back(*p);
    fluxos.back().mandar("GET /fluxo HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(teste::esperarQue([&] { return levadasAgora() == static_cast<size_t>(i + 1); }, 5s));
  }
  // Three streams taken, none answered, and the one worker still answers.
  for (auto& f : fluxos) {
    pollfd pf{f.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&pf, 1, 0), 0);
  }
  {
    Cliente c(*p);
    c.mandar("GET /ola HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.resposta(5s), ::testing::EndsWith("olá"));
  }
  // The taker sends the head it got, with the route's headers, and its own part.
  std::vector<Levada> minhas;
  {
    std::lock_guard g(m);
    minhas.swap(levadas);
  }
  for (size_t i = 0; i < minhas.size(); ++i) {
    EXPECT_THAT(minhas[i].pendente, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(minhas[i].pendente, HasSubstr("X-Da-Rota: sim\r\n"));
    EXPECT_THAT(minhas[i].pendente, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_THAT(minhas[i].pendente, ::testing::EndsWith("\r\n\r\n"));
    const std::string resto = minhas[i].pendente + "6\r\nparte\n\r\n0\r\n\r\n";
    EXPECT_EQ(::send(minhas[i].fd, resto.data(), resto.size(), MSG_NOSIGNAL), static_cast<ssize_t>(resto.size()));
    ::close(minhas[i].fd);
    EXPECT_EQ(fluxos[i].tudo(5s), minhas[i].pendente + "6\r\nparte\n\r\n0\r\n\r\n");
  }

  // What went out before the hand-over is not given again.
  Cliente depois(*p);
  depois.mandar("GET /fluxo?depois=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(teste::esperarQue([&] { return levadasAgora() == 1; }, 5s));
  std::lock_guard g(m);
  EXPECT_EQ(levadas[0].pendente, "");
  ::close(levadas[0].fd);
  const std::string r = depois.tudo(5s);
  EXPECT_THAT(r, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(r, ::testing::EndsWith("\r\n\r\n6\r\nantes\n\r\n"));
}

// A handler that waits, and a stream between its parts, learn at once that
// their client went away; a client still connected is not taken for gone.
TEST_F(ServidorTest, UmFluxoSabeQueOClienteSaiu) {
  srv_ = std::make_unique<Servidor>(opcoes());
  std::atomic<int> viuNaEspera{0}, viuNoFluxo{0}, partes{0};
  auto esperar = [](std::atomic<int>& viu) {
    const auto fim = Cronometro::now() + 5s;
    while (Cronometro::now() < fim && !clienteSaiu()) std::this_thread::sleep_for(5ms);
    viu = clienteSaiu() ? 1 : -1;
  };
  srv_->rotas().Get("/espera", [&](const httplib::Request&, httplib::Response& r) {
    esperar(viuNaEspera);
    r.set_content("tarde", "text/plain");
  });
  srv_->rotas().Get("/fluxo", [&](const httplib::Request&, httplib::Response& r) {
    r.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      if (partes++ == 0) {
        EXPECT_FALSE(clienteSaiu());
        return sink.write("parte\n", 6);
      }
      esperar(viuNoFluxo);
      return false;
    });
  });
  EXPECT_FALSE(clienteSaiu());  // outside any request
  auto p = srv_->ouvir("127.0.0.1", 0);
  ASSERT_TRUE(p);
  srv_->comecar();
  {
    Cliente c(*p);
    c.mandar("GET /espera HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(50ms);
  }
  {
    Cliente c(*p);
    c.mandar("GET /fluxo HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(teste::esperarQue([&] { return partes > 1; }));
  }
  const auto t0 = Cronometro::now();
  ASSERT_TRUE(teste::esperarQue([&] { return viuNaEspera != 0 && viuNoFluxo != 0; }, 1s));
  EXPECT_LT(Cronometro::now() - t0, 500ms);
  EXPECT_EQ(viuNaEspera, 1);
  EXPECT_EQ(viuNoFluxo, 1);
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
