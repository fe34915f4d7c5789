// The background reader against the fake scale on a pty, through the real
// serial layer. Pauses and windows run on the fake clock; the reads are real.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "testing/andar.h"
#include "testing/balanca_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/portas_nomes.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::BalancaFalsa;
using teste::PortasFalsas;
using Real = std::chrono::steady_clock;

const Modo toledo{9600, 8, "N", false};
const Modo continuo{9600, 8, "N", true};

class LeitorNaPty : public ::testing::Test {
 protected:
  void SetUp() override { usarRelogioParaTeste(&relogio_); }
  void TearDown() override {
    if (fio_.joinable()) {
      fio_.request_stop();
      fio_.join();
    }
    usarRelogioParaTeste(nullptr);
  }
  // A fake scale whose port is the test port.
  BalancaFalsa& balanca(const Modo& m) {
    balanca_ = std::make_unique<BalancaFalsa>(m);
    porta_.emplace("BALANCA_PORTA_TESTE", balanca_->porta());
    return *balanca_;
  }
  void ligar() {
    fio_ = std::jthread([this](std::stop_token st) { leitor_.rodar(st); });
  }
  RetratoDaBalanca agora() const { return leitor_.agora(); }
  std::string situacao() const { return leitor_.agora().leitura.situacao; }

  // Waits in real time, the clock standing still.
  static bool esperar(const std::function<bool()>& cond, std::chrono::milliseconds limite = 3s) {
    const auto fim = Real::now() + limite;
    while (!cond()) {
      if (Real::now() > fim) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Moves the clock in small steps until `cond` holds; the fake scales answer
  // at once in the reader's time, so the clock waits for their bytes.
  bool ate(const std::function<bool()>& cond) {
    return teste::andarAte(relogio_, cond,
                           [this] { return (balanca_ && balanca_->emTransito()) || (outra_ && outra_->emTransito()); });
  }
  // Waits for a reading newer than `antes`, then for the pause that follows it.
  bool novaLeitura(Parede::time_point antes) {
    return esperar([&] { return agora().leitura.quando != antes; }) && relogio_.esperarOciosos(1);
  }

  RelogioFalso relogio_;
  Leitor leitor_;
  // Declared before the loop's thread, so that they outlive it.
  std::optional<PortasFalsas> portas_;
  std::unique_ptr<BalancaFalsa> balanca_, outra_;
  std::optional<teste::Variavel> porta_;
  std::jthread fio_;
};

TEST(Leitor, AntesDaPrimeiraTroca) {
  Leitor l;
  l.usar("/dev/ttyUSB0", toledo, 3);
  auto a = l.agora();
  EXPECT_TRUE(a.leitura.vazia());
  EXPECT_EQ(a.cru, "");
  EXPECT_EQ(a.erro, "");
  EXPECT_EQ(a.porta, "/dev/ttyUSB0");
  EXPECT_EQ(a.modo, toledo);
  EXPECT_TRUE(l.soltarPorta(3, 0ms)) << "with no loop running nothing holds a port";
}

// What core reads of the reader: the port's mode in words only while there is a port.
TEST(Leitor, ComoOCoreOLe) {
  Leitor l;
  VistaDoLeitor core = vistaDoLeitor(l);
  EXPECT_EQ(core.agora().porta, "");
  EXPECT_EQ(core.agora().ajuste, "");
  l.usar("/dev/ttyUSB0", toledo, 3);
  BalancaLida b = core.agora();
  EXPECT_EQ(b.porta, "/dev/ttyUSB0");
  EXPECT_EQ(b.ajuste, textoDoModo(toledo));
  EXPECT_EQ(b.modo, toledo);
  EXPECT_EQ(b.quando, Parede::time_point{});
  l.usar("", toledo, 3);
  EXPECT_EQ(core.agora().ajuste, "");
}

TEST_F(LeitorNaPty, PedidoPausaDoisSegundosEUsarNaoReabreSemPrecisar) {
  auto& b = balanca(toledo);
  leitor_.usar(b.porta(), toledo, 3);
  ligar();
  ASSERT_TRUE(esperar([&] { return situacao() == "ok"; }));
  auto a = agora();
  EXPECT_DOUBLE_EQ(a.leitura.peso, 1.25);
  EXPECT_TRUE(a.leitura.estavel);
  EXPECT_EQ(a.cru, "02 30 31 32 35 30 03");
  EXPECT_EQ(a.erro, "");

  ASSERT_TRUE(relogio_.esperarOciosos(1));
  relogio_.avancar(1900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.perguntas(), 1);
  relogio_.avancar(100ms);
  ASSERT_TRUE(esperar([&] { return b.perguntas() == 2; }));
  ASSERT_TRUE(relogio_.esperarOciosos(1));

  // The same port and mode: cleared at once, read again at once, not reopened.
  // The scale holds its answer: the new exchange starts at once and could
  // otherwise finish before the reading is looked at.
  b.segurar(true);
  leitor_.usar(b.porta(), toledo, 3);
  EXPECT_TRUE(agora().leitura.vazia());
  ASSERT_TRUE(esperar([&] { return b.perguntas() == 3; }));
  EXPECT_TRUE(agora().leitura.vazia());
  b.segurar(false);
  ASSERT_TRUE(esperar([&] { return situacao() == "ok"; }));
  EXPECT_EQ(leitor_.aberturas(), 1);

  // Another mode of the same port: closed and opened in it.
  const Modo seteE{9600, 7, "E", false};
  leitor_.usar(b.porta(), seteE, 3);
  ASSERT_TRUE(esperar([&] { return leitor_.aberturas() == 2; }));
  EXPECT_TRUE(esperar([&] { return b.modoLido() == seteE; }));
}

TEST_F(LeitorNaPty, SemRespostaEDaTerceiraFalhaEmDianteReabre) {
  auto& b = balanca(toledo);
  b.calada(true);
  leitor_.usar(b.porta(), toledo, 3);
  ligar();
  ASSERT_TRUE(ate([&] { return situacao() == "sem_resposta"; }));
  EXPECT_EQ(agora().erro, "A balança não respondeu na " + b.porta() + ".");
  EXPECT_EQ(agora().cru, "");

  int perguntasAoReabrir = 0;
  auto reabriu = [&](int vezes) {
    return [&, vezes] {
      int q = b.perguntas();  // read first: it cannot count an exchange of the new opening yet
      if (leitor_.aberturas() < vezes) return false;
      perguntasAoReabrir = q;
      return true;
    };
  };
  ASSERT_TRUE(ate(reabriu(2)));
  EXPECT_GE(perguntasAoReabrir, 3);
  EXPECT_LE(perguntasAoReabrir, 4);
  ASSERT_TRUE(ate(reabriu(3)));  // the count stands until an answer: every failure reopens now
  EXPECT_GE(perguntasAoReabrir, 4);
  EXPECT_LE(perguntasAoReabrir, 5);

  b.calada(false);
  ASSERT_TRUE(ate([&] { return situacao() == "ok"; }));
  EXPECT_EQ(agora().erro, "");
}

TEST_F(LeitorNaPty, PortaOcupadaOuSumidaViraSemPorta) {
  auto& b = balanca(toledo);
  auto outro = abrirPorta(b.porta(), toledo);
  ASSERT_TRUE(outro);
  leitor_.usar(b.porta(), toledo, 3);
  ligar();
  ASSERT_TRUE(esperar([&] { return situacao() == "sem_porta"; }));
  EXPECT_EQ(agora().erro,
            b.porta() + " está em uso por outro programa (o PDV, outro leitor?). Feche ele ou escolha a porta à mão.");
  EXPECT_EQ(b.perguntas(), 0);

  // Tried again every 5 s, or at once on usar.
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  relogio_.avancar(4900ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(leitor_.aberturas(), 1);
  outro->fechar();
  relogio_.avancar(100ms);
  ASSERT_TRUE(esperar([&] { return situacao() == "ok"; }));
  EXPECT_EQ(leitor_.aberturas(), 2);
}

// Unplugging closes the pty master and removes the device node, as the system
// does with a USB adapter; plugging in again makes a new pty behind the same name.
class LeitorNaPtyComCabo : public LeitorNaPty, public ::testing::WithParamInterface<Modo> {};

TEST_P(LeitorNaPtyComCabo, CaboPuxadoDaSumiuEAVoltaLeDeNovo) {
  const Modo m = GetParam();
  auto& pf = portas_.emplace();
  balanca_ = std::make_unique<BalancaFalsa>(m);
  const std::string usb = pf.ligar("ttyUSB0", balanca_->porta(), PortasFalsas::Usb{"USB2.0-Serial", ""});
  leitor_.usar(usb, m, 3);
  ligar();
  ASSERT_TRUE(ate([&] { return situacao() == "ok"; }));

  balanca_->desligar();
  pf.tirar("ttyUSB0");
  ASSERT_TRUE(ate([&] { return situacao() == "sem_porta"; })) << situacao();
  EXPECT_EQ(agora().erro, usb + " sumiu (o cabo saiu?).");
  EXPECT_EQ(leitor_.aberturas(), 2);

  outra_ = std::make_unique<BalancaFalsa>(m);
  outra_->peso("02000");
  pf.ligar("ttyUSB0", outra_->porta(), PortasFalsas::Usb{"USB2.0-Serial", ""});
  ASSERT_TRUE(ate([&] { return situacao() == "ok"; })) << agora().erro;
  EXPECT_DOUBLE_EQ(agora().leitura.peso, 2.0);
  EXPECT_EQ(agora().erro, "");
}

INSTANTIATE_TEST_SUITE_P(PedidoEContinuo, LeitorNaPtyComCabo, ::testing::Values(toledo, continuo),
                         [](const auto& i) { return i.param.continuo ? "continuo" : "pedido"; });

TEST_F(LeitorNaPty, ContinuoSoNaTeclaGuardaOPesoUmSegundoEMeio) {
  auto& b = balanca(continuo);
  b.soNaTecla(true);
  b.formato(BalancaFalsa::Formato::linha);
  b.peso("1,250 kg");
  leitor_.rapido(1h);
  leitor_.usar(b.porta(), continuo, 3);
  ligar();
  ASSERT_TRUE(ate([&] { return situacao() == "aguardando"; }));
  EXPECT_EQ(agora().erro, "");

  b.tecla();
  ASSERT_TRUE(ate([&] { return situacao() == "ok"; }));
  const auto lida = agora().leitura;
  EXPECT_DOUBLE_EQ(lida.peso, 1.25);
  ASSERT_TRUE(ate([&] { return situacao() != "ok"; }));
  auto a = agora();
  EXPECT_EQ(a.leitura.situacao, "aguardando");
  EXPECT_EQ(a.erro, "");
  EXPECT_GT(a.leitura.quando - lida.quando, 1500ms);
  EXPECT_LT(a.leitura.quando - lida.quando, 2600ms);  // the first fast cycle after the 1.5 s
}

TEST_F(LeitorNaPty, ContinuoFirmeNoTerceiroIgualOuDepoisDeUmSegundo) {
  auto& b = balanca(continuo);
  b.soNaTecla(true);
  b.formato(BalancaFalsa::Formato::linha);
  leitor_.rapido(1h);
  leitor_.usar(b.porta(), continuo, 3);

  // Each step: the weight the scale sends (two lines, so the exchange ends at
  // once), how long the clock moves before the exchange, and the steadiness read.
  struct Passo {
    std::string peso;
    std::chrono::milliseconds antes;
    bool estavel;
  } passos[] = {
      {"1.000", 0ms, true},     // the first weight: nothing before it
      {"1.000", 150ms, false},  // equal once
      {"1.000", 150ms, true},   // equal twice in a row
      {"2.000", 150ms, false},  // changed
      {"3.000", 1100ms, true},  // changed, but more than 1 s after the previous one
  };
  ligar();
  ASSERT_TRUE(esperar([&] { return leitor_.aberturas() == 1; }));
  std::this_thread::sleep_for(30ms);  // opened (and its input cleared): the first exchange waits
  Parede::time_point antes{};
  for (const auto& p : passos) {
    SCOPED_TRACE(p.peso + " após " + std::to_string(p.antes.count()) + " ms");
    b.peso(p.peso);
    b.tecla();
    b.tecla();
    std::this_thread::sleep_for(20ms);
    relogio_.avancar(p.antes);
    ASSERT_TRUE(novaLeitura(antes));
    auto l = agora().leitura;
    EXPECT_EQ(l.situacao, "ok");
    EXPECT_DOUBLE_EQ(l.peso, std::stod(p.peso));
    EXPECT_EQ(l.estavel, p.estavel);
    antes = l.quando;
  }
}

TEST_F(LeitorNaPty, RapidoValeParaAProximaPausaENuncaEncurta) {
  auto& b = balanca(toledo);
  leitor_.usar(b.porta(), toledo, 3);
  ligar();
  ASSERT_TRUE(esperar([&] { return b.perguntas() == 1; }));
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  const auto inicio = relogio_.monotono();
  leitor_.rapido(5s);
  leitor_.rapido(3s);

  relogio_.avancar(1900ms);  // the 2 s pause already running stays as it is
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.perguntas(), 1);
  relogio_.avancar(100ms);
  ASSERT_TRUE(esperar([&] { return b.perguntas() == 2; }));
  ASSERT_TRUE(relogio_.esperarOciosos(1));

  // 150 ms pauses until 5 s after the call, the 3 s asked later notwithstanding.
  int n = 2;
  while (relogio_.monotono() + 150ms < inicio + 5s) {
    relogio_.avancar(150ms);
    ASSERT_TRUE(esperar([&] { return b.perguntas() == n + 1; })) << "fast cycle " << n;
    ++n;
    ASSERT_TRUE(relogio_.esperarOciosos(1));
  }
  EXPECT_GT(relogio_.monotono() - inicio, 4500ms);
  relogio_.avancar(300ms);  // past the 5 s: one more reading, then a 2 s pause
  ASSERT_TRUE(esperar([&] { return b.perguntas() == n + 1; }));
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  relogio_.avancar(300ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.perguntas(), n + 1);
}

TEST_F(LeitorNaPty, SoltarEsperaATrocaEmCursoEDescartaOResultado) {
  auto& b = balanca(toledo);
  b.calada(true);
  leitor_.usar(b.porta(), toledo, 3);
  ligar();
  ASSERT_TRUE(esperar([&] { return b.perguntas() == 1; }));  // an exchange is in flight

  auto solta = std::async(std::launch::async, [&] { return leitor_.soltarPorta(3, 10s); });
  EXPECT_EQ(solta.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(agora().leitura.vazia());
  auto cedo = abrirPorta(b.porta(), toledo);
  ASSERT_FALSE(cedo) << "the exchange still holds the port";
  EXPECT_EQ(cedo.error().tipo, TipoDeErro::ocupado);

  ASSERT_TRUE(ate([&] { return solta.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_TRUE(solta.get());
  EXPECT_TRUE(abrirPorta(b.porta(), toledo)) << "free the moment soltarPorta returns";
  // The failed exchange ended after the port was given up: it must not show.
  auto a = agora();
  EXPECT_TRUE(a.leitura.vazia()) << a.leitura.situacao;
  EXPECT_EQ(a.erro, "");
  EXPECT_EQ(a.porta, "");
  EXPECT_EQ(b.perguntas(), 1);

  // Taking the scale back is a plain usar.
  b.calada(false);
  leitor_.usar(b.porta(), toledo, 3);
  ASSERT_TRUE(esperar([&] { return situacao() == "ok"; }));
}

}  // namespace
}  // namespace zarvelo
