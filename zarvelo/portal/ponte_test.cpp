// The relay against the fake portal on loopback, with the scale reader stood in
// for by a scripted reading. Every wait of the three loops runs on the fake
// clock; the requests are real.
#include "zarvelo/portal/ponte.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/portal/parear.h"
#include "zarvelo/scale/balanca_lida.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::esperarQue;
using teste::noDiario;
using teste::PortalFalso;
using teste::RespostaFalsa;

const std::string espera = "/brontel/api/espera";
const std::string sinal = "/brontel/api/sinal";
const std::string aparelho = "/brontel/api/aparelho";
const std::string quadro = "\00201250\003";  // STX 01250 ETX
const std::string desligado =
    "O portal diz que este computador foi desligado. Para ligar de novo, clique em Ligar ao portal.";

class Ponte : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&rf);
    reiniciarEstadoDoPortal();
    reiniciarPonte();
    // The portal holds the long poll until the test has news for it.
    f.segurar("GET", espera);
    ligarLeitor();
  }
  void ligarLeitor() {
    usarVistaDoLeitorParaTeste({[this] {
                                  std::lock_guard g(m);
                                  ++leituras;
                                  return lida;
                                },
                                [this](std::chrono::nanoseconds d) {
                                  std::lock_guard g(m);
                                  rapidos.push_back(d);
                                }});
  }
  void TearDown() override {
    if (fio.joinable()) {
      fio.request_stop();
      fio.join();
    }
    reiniciarPonte();
    reiniciarPareamento();
    usarVistaDoLeitorParaTeste({});
    usarRelogioParaTeste(nullptr);
  }

  // Paired, the scale known to the portal under `id`.
  void pareado(int64_t id = 7) {
    teste::parearNoFalso(f, "chave-da-estacao");
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.balanca_id = id;
      c.balanca_nome = "Balança do balcão";
    }));
    f.aparelhos(Json::array(
        {{{"tipo", "balanca"}, {"id", id}, {"nome", "Balança do balcão"}, {"porta", "/dev/ttyUSB0"}, {"ficha", "f"}}}));
  }
  // The reader takes a new reading, a moment after whatever was posted before.
  void ler(double valor, std::string situacao = "ok") {
    rf.avancar(10ms);
    std::lock_guard g(m);
    lida.peso = valor;
    lida.estavel = true;
    lida.situacao = std::move(situacao);
    lida.bruto = quadro;
    lida.quando = agora();
    lida.porta = "/dev/ttyUSB0";
    lida.ajuste = "9600 8N1 Toledo";
  }
  // The scale as pairing sees it: at `porta` (empty: none), the reader's mode with it.
  void balancaEm(std::string porta, bool continuo = false) {
    std::lock_guard g(m);
    lida.ajuste = porta.empty() ? "" : continuo ? "2400 8N1 contínuo" : "9600 8N1 Toledo";
    lida.porta = std::move(porta);
    lida.modo.continuo = continuo;
  }
  int lidas() {
    std::lock_guard g(m);
    return leituras;
  }
  std::vector<std::chrono::nanoseconds> pedidosRapidos() {
    std::lock_guard g(m);
    return rapidos;
  }
  size_t sinais() const { return f.pedidos("POST", sinal).size(); }
  size_t esperas() const { return f.pedidos("GET", espera).size(); }
  Json ultimoSinal() const { return f.pedidos("POST", sinal).back().json()["aparelhos"][0]; }

  void comecar(void (*laco)(std::stop_token)) { fio = std::jthread(laco); }
  // Stops the loop and lets go of the poll it left held at the fake.
  void parar() {
    fio = {};
    f.soltar();
    ASSERT_TRUE(esperarQue([&] { return f.segurados() == 0; }));
  }
  // The whole relay, settled: the poll held, the sender and the presenter asleep.
  void comecarPonte() {
    comecar(ponte);
    ASSERT_TRUE(f.esperarSegurados(1));
    ASSERT_TRUE(rf.esperarOciosos(2));
  }
  // One tick of the sender while the scale is watched: the clock moves 300 ms,
  // the sender reads the scale, posts or not, and is asleep again.
  void tique() {
    const int antes = lidas();
    const int dormentes = rf.dormindo();
    rf.avancar(300ms);
    ASSERT_TRUE(esperarQue([&] { return lidas() > antes; }));
    ASSERT_TRUE(rf.esperarOciosos(dormentes));
  }
  // Moves the clock 300 ms at a time until `pronto` holds, at most `maximo`.
  template <class F>
  std::optional<std::chrono::milliseconds> ate(F pronto, std::chrono::milliseconds maximo = 30s) {
    for (std::chrono::milliseconds andou{0}; andou <= maximo; andou += 300ms) {
      if (pronto()) return andou;
      rf.avancar(300ms);
      std::this_thread::sleep_for(5ms);
      rf.esperarDormentes(1, 100ms);
    }
    return std::nullopt;
  }
  // Lets the clock run without anything expected to happen.
  void deixarCorrer(std::chrono::milliseconds d) {
    (void)ate([] { return false; }, d);
  }

  teste::Ambiente amb;
  // Before the fake portal, so it outlives the server threads that read it.
  RelogioFalso rf;
  PortalFalso f;
  teste::NoPortalFalso no{f};
  std::mutex m;
  BalancaLida lida;
  int leituras = 0;
  std::vector<std::chrono::nanoseconds> rapidos;
  std::jthread fio;
};

TEST_F(Ponte, AWatchFromTheHitToItsEnd) {
  pareado(7);
  ler(1.25);
  comecarPonte();

  // Nobody watches: the sender never even looks at the scale.
  deixarCorrer(3s);
  EXPECT_EQ(sinais(), 0u);
  EXPECT_EQ(lidas(), 0);
  EXPECT_TRUE(pedidosRapidos().empty());
  EXPECT_FALSE(alguemOlhando());

  // The portal says someone opened the scale: a 6 s watch, fast reading, no poll meanwhile.
  f.olhando({7});
  f.soltar();
  ASSERT_TRUE(esperarQue([&] { return !pedidosRapidos().empty(); }));
  EXPECT_EQ(pedidosRapidos().front(), 6s);
  EXPECT_TRUE(alguemOlhando());
  EXPECT_EQ(estadoDoPortal(), "ligado, esperando alguém olhar um aparelho");
  ASSERT_TRUE(rf.esperarOciosos(3));  // the poll now waits out the watch

  tique();
  ASSERT_EQ(sinais(), 1u);
  EXPECT_EQ(ultimoSinal()["peso"], "1.2500");
  EXPECT_EQ(estadoDoPortal(), "ligado, mandando o peso agora");
  EXPECT_EQ(pedidosRapidos().back(), 3s) << "the answer still names the scale";

  // An unchanged reading goes again once a second, not at every tick.
  tique();
  tique();
  tique();
  EXPECT_EQ(sinais(), 1u) << "900 ms after the last post";
  tique();
  EXPECT_EQ(sinais(), 2u);
  // A changed one goes at the next tick.
  ler(2.5);
  tique();
  ASSERT_EQ(sinais(), 3u);
  EXPECT_EQ(ultimoSinal()["peso"], "2.5000");
  EXPECT_NEAR(ultimoSinal()["idade"].get<double>(), 0.3, 1e-6);
  // Each answer that names the scale carries the watch past its first 6 s.
  for (int i = 0; i < 12; ++i) {
    ler(3 + i);
    tique();
  }
  EXPECT_EQ(sinais(), 15u);
  EXPECT_EQ(esperas(), 1u) << "no long poll while the scale is watched";

  // The portal stops naming the scale: the watch runs out 3 s after the last
  // answer that named it, and the poll resumes.
  f.olhando(Json::array());
  const size_t antes = sinais();
  auto levou = ate([&] { return f.segurados() == 1; });
  ASSERT_TRUE(levou);
  EXPECT_GE(*levou, 2700ms);
  EXPECT_LE(*levou, 3600ms);
  EXPECT_FALSE(alguemOlhando());
  EXPECT_GT(sinais(), antes) << "posts go on until the deadline";
  // The sender's last post may still be on its way: count once it sleeps again.
  ASSERT_TRUE(rf.esperarOciosos(2));
  const size_t aoFim = sinais();
  deixarCorrer(5s);
  EXPECT_EQ(sinais(), aoFim);
  EXPECT_EQ(esperas(), 2u);
}

TEST_F(Ponte, WhatTheReadingPostCarries) {
  pareado(7);
  comecar(enviar);
  ASSERT_TRUE(rf.esperarOciosos(1));
  olhando(60s);

  // No reading at all since start: nothing to post, even while watched.
  tique();
  EXPECT_EQ(sinais(), 0u);

  ler(0, "");
  tique();
  ASSERT_EQ(sinais(), 1u);
  auto pedido = f.pedidos("POST", sinal).back();
  EXPECT_EQ(pedido.cabecalho("X-Estacao"), "chave-da-estacao");
  Json corpo = pedido.json();
  EXPECT_EQ(corpo["versao"], "1.12.28");
  ASSERT_EQ(corpo["aparelhos"].size(), 1u);
  Json a = corpo["aparelhos"][0];
  EXPECT_EQ(a["tipo"], "balanca");
  EXPECT_EQ(a["id"], 7);
  EXPECT_EQ(a["peso"], "0.0000");
  EXPECT_EQ(a["estavel"], true);
  EXPECT_EQ(a["situacao"], "sem_resposta");
  EXPECT_EQ(a["bruto"], quadro);
  EXPECT_EQ(a["porta"], "/dev/ttyUSB0");
  EXPECT_EQ(a["ajuste"], "9600 8N1 Toledo");
  ASSERT_TRUE(a["idade"].is_number());

  // An unchanged reading grows older from post to post.
  for (int i = 0; i < 4; ++i) tique();
  ASSERT_EQ(sinais(), 2u);
  EXPECT_NEAR(ultimoSinal()["idade"].get<double>(), 1.5, 1e-6);
}

// Sets a locale whose decimal separator is a comma for the life of the object,
// building it into the test's folder when the system has none installed.
class VirgulaDecimal {
 public:
  explicit VirgulaDecimal(const std::string& pasta) {
    if (!std::setlocale(LC_ALL, "pt_BR.UTF-8")) {
      auto r = rodarComando({"localedef", "-i", "pt_BR", "-f", "UTF-8", pasta + "/pt_BR.UTF-8"});
      if (r && r->status == 0) {
        ::setenv("LOCPATH", pasta.c_str(), 1);
        std::setlocale(LC_ALL, "pt_BR.UTF-8");
      }
    }
    char t[32];
    std::snprintf(t, sizeof t, "%.4f", 2.5);
    ok_ = std::string(t) == "2,5000";
  }
  ~VirgulaDecimal() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_F(Ponte, TheWeightHasFourDecimalsAndAPointWhateverTheLocale) {
  VirgulaDecimal virgula(amb.raiz());
  ASSERT_TRUE(virgula.ok()) << "no locale with a decimal comma could be set";
  pareado(7);
  comecar(enviar);
  ASSERT_TRUE(rf.esperarOciosos(1));
  olhando(60s);
  struct Caso {
    double peso;
    const char* texto;
  };
  for (const Caso& k :
       {Caso{2.5, "2.5000"}, Caso{12.345, "12.3450"}, Caso{1234.56789, "1234.5679"}, Caso{0.0001, "0.0001"}}) {
    const size_t antes = sinais();
    ler(k.peso);
    tique();
    ASSERT_EQ(sinais(), antes + 1);
    EXPECT_EQ(ultimoSinal()["peso"], k.texto) << k.peso;
  }
}

TEST_F(Ponte, AnyStatusButAnUnpairingSaysTheWeightIsGoing) {
  pareado(7);
  f.responder("POST", sinal, RespostaFalsa::json(500, {{"olhando", {7}}}));
  comecar(enviar);
  ASSERT_TRUE(rf.esperarOciosos(1));
  ler(1);
  olhando(1s);
  tique();
  ASSERT_EQ(sinais(), 1u);
  EXPECT_EQ(estadoDoPortal(), "ligado, mandando o peso agora");
  EXPECT_EQ(pedidosRapidos().back(), 3s) << "even a 500 that names the scale extends the watch";
}

TEST_F(Ponte, WhoIsWatching) {
  struct Caso {
    int64_t minha;
    std::vector<int64_t> olhando;
    bool minhaOlhada;
  };
  for (const Caso& k :
       {Caso{7, {3, 7}, true}, Caso{7, {3}, false}, Caso{7, {}, false}, Caso{0, {0}, false}, Caso{0, {0, 3}, false}}) {
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.balanca_id = k.minha; }));
    EXPECT_EQ(olhandoMinha(k.olhando), k.minhaOlhada) << k.minha;
  }
}

TEST_F(Ponte, TheWatchDeadlineOnlyMovesLater) {
  olhando(6s);
  olhando(3s);
  EXPECT_EQ(pedidosRapidos(), (std::vector<std::chrono::nanoseconds>{6s, 3s}));
  rf.avancar(5900ms);
  EXPECT_TRUE(alguemOlhando()) << "the shorter watch did not cut the longer one";
  rf.avancar(100ms);
  EXPECT_FALSE(alguemOlhando());
}

TEST_F(Ponte, TheLongPollWaitsAccordingToWhoIsWatched) {
  pareado(7);
  f.nomeDoComputador("Caixa 2");
  comecarPonte();

  // Someone watches another device of this computer: the next poll comes 1 s later.
  f.soltar(RespostaFalsa::json(200, {{"olhando", {9}}, {"nome", "Caixa 2"}, {"aparelhos", f.aparelhos()}}));
  ASSERT_TRUE(esperarQue([&] { return copiaDaConfig().nome == "Caixa 2"; }));
  ASSERT_TRUE(rf.esperarOciosos(3));
  EXPECT_EQ(copiaDaConfig().balanca_id, 7);
  EXPECT_FALSE(alguemOlhando());
  rf.avancar(900ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(esperas(), 1u);
  rf.avancar(100ms);
  ASSERT_TRUE(f.esperarSegurados(1));
  EXPECT_EQ(esperas(), 2u);

  // Nobody watches: the next poll goes at once.
  f.soltar();
  ASSERT_TRUE(f.esperarPedidos("GET", espera, 3));
  EXPECT_EQ(sinais(), 0u);
}

TEST_F(Ponte, TheStatusTextOfTheLongPoll) {
  // Unpaired: said again every 2 s, nothing asked of the portal.
  comecar(ponte);
  ASSERT_TRUE(esperarQue([] { return estadoDoPortal() == "não ligado"; }));
  ASSERT_TRUE(rf.esperarOciosos(3));
  portalDiz("outra coisa");
  rf.avancar(2s);
  ASSERT_TRUE(esperarQue([] { return estadoDoPortal() == "não ligado"; }));
  EXPECT_TRUE(f.pedidos().empty());
  parar();

  // Answers that are no news: a status, or a page that is not the portal's;
  // the next poll comes 5 s later and the scale is left alone.
  pareado(7);
  struct Caso {
    RespostaFalsa resposta;
    std::string texto;
  };
  RespostaFalsa pagina;
  pagina.tipo = "text/html";
  pagina.corpo = "<html>entre na rede do hotel</html>";
  for (const Caso& k : {Caso{RespostaFalsa::json(503, {{"erro", "manutenção"}}), "o portal respondeu 503"},
                        Caso{RespostaFalsa::json(302, Json::object()), "o portal respondeu 302"},
                        Caso{pagina, "sem internet (tentando de novo)"},
                        Caso{RespostaFalsa::json(200, Json::array()), "sem internet (tentando de novo)"}}) {
    SCOPED_TRACE(k.texto);
    f.limparPedidos();
    comecarPonte();
    f.soltar(k.resposta);
    ASSERT_TRUE(esperarQue([&] { return estadoDoPortal() == k.texto; }));
    ASSERT_TRUE(rf.esperarOciosos(3));
    rf.avancar(4900ms);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(esperas(), 1u);
    rf.avancar(100ms);
    EXPECT_TRUE(f.esperarPedidos("GET", espera, 2));
    EXPECT_EQ(copiaDaConfig().balanca_id, 7);
    EXPECT_FALSE(copiaDaConfig().balanca_tirada);
    parar();
    reiniciarEstadoDoPortal();
  }

  // The portal cannot be reached at all.
  std::string morto;
  {
    PortalFalso outro;
    morto = outro.url();
  }
  ::setenv("BALANCA_PORTAL", morto.c_str(), 1);
  lerEnderecoDoPortal();
  comecar(ponte);
  EXPECT_TRUE(esperarQue([] { return estadoDoPortal() == "sem internet (tentando de novo)"; }));
}

TEST_F(Ponte, AnObjectWithoutTheListIsAnEmptyList) {
  pareado(7);
  comecarPonte();
  f.soltar(RespostaFalsa::json(200, Json::object()));
  ASSERT_TRUE(esperarQue([] { return copiaDaConfig().balanca_tirada; }));
  Config c = copiaDaConfig();
  EXPECT_EQ(c.balanca_id, 0);
  EXPECT_EQ(c.balanca_nome, "");
  EXPECT_EQ(estadoDoPortal(), "ligado, esperando alguém olhar um aparelho");
}

TEST_F(Ponte, AnUnpairingOnAnyOfTheRequestsForgetsThePairing) {
  balancaEm("/dev/ttyUSB0");
  struct Caso {
    const char* nome;
    void (*laco)(std::stop_token);
  };
  for (const Caso& k : {Caso{"espera", ponte}, Caso{"aparelho", apresentar}, Caso{"sinal", enviar}}) {
    SCOPED_TRACE(k.nome);
    pareado(7);
    f.revogarChave("chave-da-estacao");
    f.naoSegurar("GET", espera);
    limparDiario();
    ler(1);
    comecar(k.laco);
    if (k.laco == enviar) {
      ASSERT_TRUE(rf.esperarOciosos(1));
      olhando(2s);
      rf.avancar(300ms);
    } else if (k.laco == apresentar) {
      acordarApresentar().acordar();  // the port is new to this process: presented though it has an id
    }
    ASSERT_TRUE(esperarQue([] { return noDiario(desligado); }));
    EXPECT_EQ(copiaDaConfig().chave, "");
    EXPECT_EQ(copiaDaConfig().balanca_id, 0);
    EXPECT_EQ(f.pedidos().size(), 1u) << "the unpairing came from the one request";
    parar();
    f.limparPedidos();
    reiniciarPonte();
    ligarLeitor();
  }
}

// The presenter's write of the configuration can hang on the disk (here a
// pipe that nobody reads stands where the new file goes): the long poll still
// goes on, since the relay holds no lock of its own across that write.
TEST_F(Ponte, AWriteStuckOnTheDiskHoldsNoLockOfTheRelay) {
  pareado(7);
  balancaEm("/dev/ttyUSB1");  // a port this process has not presented yet
  comecarPonte();
  const std::string novo = amb.dados() + "/balanca.json.novo";
  ASSERT_EQ(::mkfifo(novo.c_str(), 0600), 0);
  acordarApresentar().acordar();
  ASSERT_TRUE(f.esperarPedidos("POST", aparelho, 1));
  std::this_thread::sleep_for(100ms);  // the presenter now waits inside the write

  f.soltar(RespostaFalsa::json(500, Json::object()));
  ASSERT_TRUE(esperarQue([] { return estadoDoPortal() == "o portal respondeu 500"; }));
  ASSERT_TRUE(rf.esperarOciosos(2));  // the sender, and the long poll's 5 s pause
  rf.avancar(5s);
  EXPECT_TRUE(f.esperarSegurados(1)) << "the next long poll went out while the write waited";

  // Let the write through: a reader comes, the name goes, the pipe is drained.
  int fd = ::open(novo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::unlink(novo.c_str());
  char b[4096];
  for (int i = 0; i < 500; ++i) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n == 0) break;  // the writer closed
    if (n < 0) std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  parar();
}

TEST_F(Ponte, APresentationFromStartToAnotherPort) {
  balancaEm("/dev/ttyUSB0");
  teste::parearNoFalso(f, "chave-da-estacao");
  comecar(apresentar);
  ASSERT_TRUE(rf.esperarOciosos(1));

  // The first presentation after start comes 20 s later.
  rf.avancar(19900ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(f.pedidos("POST", aparelho).empty());
  rf.avancar(100ms);
  ASSERT_TRUE(f.esperarPedidos("POST", aparelho, 1));
  ASSERT_TRUE(esperarQue([] { return copiaDaConfig().balanca_id != 0; }));
  Json corpo = f.pedidos("POST", aparelho)[0].json();
  EXPECT_EQ(corpo, Json({{"tipo", "balanca"},
                         {"id", 0},
                         {"porta", "/dev/ttyUSB0"},
                         {"ajuste", "9600 8N1 Toledo"},
                         {"modelo", "Toledo Prix 3 Fit"}}));
  Config c = copiaDaConfig();
  EXPECT_EQ(c.balanca_id, 101);
  EXPECT_EQ(c.balanca_nome, "Balança 101");
  EXPECT_EQ(c.balanca_ficha, f.url() + "/aparelhos/101");
  ASSERT_TRUE(esperarQue([] { return noDiario("A balança entrou no portal como \"Balança 101\"."); }));

  // The portal knows the scale on this port: neither the timer nor a wake presents it again.
  ASSERT_TRUE(rf.esperarOciosos(1));
  rf.avancar(20s);
  acordarApresentar().acordar();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rf.esperarOciosos(1));
  EXPECT_EQ(f.pedidos("POST", aparelho).size(), 1u);

  // The reader moved to another port: presented again with its id, and no new log line.
  limparDiario();
  balancaEm("/dev/ttyUSB1");
  acordarApresentar().acordar();
  ASSERT_TRUE(f.esperarPedidos("POST", aparelho, 2));
  EXPECT_EQ(f.pedidos("POST", aparelho)[1].json()["id"], 101);
  EXPECT_EQ(f.aparelhos()[0]["porta"], "/dev/ttyUSB1");
  ASSERT_TRUE(rf.esperarOciosos(1));
  EXPECT_EQ(copiaDaConfig().balanca_id, 101);
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST_F(Ponte, TheScaleASearchFindsIsPresentedAtOnce) {
  balancaEm("");  // no scale yet
  teste::parearNoFalso(f, "chave-da-estacao");
  comecar(apresentar);
  ASSERT_TRUE(rf.esperarOciosos(1));
  rf.avancar(20s);
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(rf.esperarOciosos(1));
  EXPECT_TRUE(f.pedidos("POST", aparelho).empty()) << "no port, nothing to present";

  // The search finds the scale and wakes the presenter; the clock stands still.
  balancaEm("/dev/ttyUSB3", true);
  acordarApresentar().acordar();
  ASSERT_TRUE(f.esperarPedidos("POST", aparelho, 1));
  EXPECT_EQ(f.pedidos("POST", aparelho)[0].json()["modelo"], "Balança");
  EXPECT_TRUE(esperarQue([] { return copiaDaConfig().balanca_id == 101; }));
}

TEST_F(Ponte, AFailedPresentationIsTriedAgainAtTheNextPass) {
  balancaEm("/dev/ttyUSB0");
  teste::parearNoFalso(f, "chave-da-estacao");
  comecar(apresentar);
  for (const RespostaFalsa& r : {RespostaFalsa::json(500, {{"id", 5}}), RespostaFalsa::json(200, {{"id", 0}})}) {
    const size_t antes = f.pedidos("POST", aparelho).size();
    f.responder("POST", aparelho, r);
    ASSERT_TRUE(rf.esperarOciosos(1));
    rf.avancar(20s);
    ASSERT_TRUE(f.esperarPedidos("POST", aparelho, antes + 1));
    ASSERT_TRUE(rf.esperarOciosos(1));
    EXPECT_EQ(copiaDaConfig().balanca_id, 0);
  }
  f.esquecerRoteiros();
  rf.avancar(20s);
  EXPECT_TRUE(esperarQue([] { return copiaDaConfig().balanca_id == 101; }));
}

TEST_F(Ponte, AnAnswerAskedForBeforeThePresentationKeepsTheScale) {
  balancaEm("/dev/ttyUSB0");
  teste::parearNoFalso(f, "chave-da-estacao");
  comecarPonte();  // the poll is asked for now, the scale unknown to the portal

  acordarApresentar().acordar();
  ASSERT_TRUE(esperarQue([] { return copiaDaConfig().balanca_id == 101; }));
  // The held answer still carries the list of before the presentation.
  f.soltar(RespostaFalsa::json(200, {{"aparelhos", Json::array()}}));
  ASSERT_TRUE(f.esperarPedidos("GET", espera, 2));
  ASSERT_TRUE(f.esperarSegurados(1));
  Config c = copiaDaConfig();
  EXPECT_EQ(c.balanca_id, 101);
  EXPECT_FALSE(c.balanca_tirada);

  // An answer asked for after it does take the scale away when the portal dropped it.
  f.soltar(RespostaFalsa::json(200, {{"aparelhos", Json::array()}}));
  EXPECT_TRUE(esperarQue([] { return copiaDaConfig().balanca_tirada; }));
  EXPECT_EQ(copiaDaConfig().balanca_id, 0);
}

TEST_F(Ponte, APresentationThatOutlivesThePairingIsNotWritten) {
  balancaEm("/dev/ttyUSB0");
  teste::parearNoFalso(f, "chave-da-estacao");
  f.segurar("POST", aparelho);
  comecar(apresentar);
  acordarApresentar().acordar();
  ASSERT_TRUE(f.esperarSegurados(1));
  // The long poll heard meanwhile that this computer was unpaired in the portal.
  desligadaNoPortal();
  f.soltar();
  ASSERT_TRUE(esperarQue([&] { return f.segurados() == 0; }));
  ASSERT_TRUE(rf.esperarOciosos(1));
  Config c = copiaDaConfig();
  EXPECT_EQ(c.chave, "");
  EXPECT_EQ(c.balanca_id, 0) << "the id belongs to the pairing that is gone";
  EXPECT_FALSE(noDiario("A balança entrou no portal"));
}

}  // namespace
}  // namespace zarvelo
