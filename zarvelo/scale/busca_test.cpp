// The scale search and the manual setting against fake scales on ptys behind a
// fake device folder, through the real serial layer and the real reader. Windows
// and pauses run on the fake clock; the bytes are real.
#include "zarvelo/scale/busca.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/andar.h"
#include "testing/balanca_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/diario.h"

namespace zarvelo {
namespace {

using teste::BalancaFalsa;
using teste::PortasFalsas;

const Modo toledo2400{2400, 8, "N", false};
const Modo toledo9600{9600, 8, "N", false};
const Modo seteE9600{9600, 7, "E", false};

class Procura : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    reiniciarConfig();
    reiniciarProcura();
    limparDiario();
    acordarApresentar().tentar();
    leitorDaBalanca().usar("", Modo{}, 3);
    EXPECT_TRUE(mudarConfig([](Config& c) { c.casas = 3; }));
  }
  void TearDown() override {
    reiniciarProcura();
    leitorDaBalanca().usar("", Modo{}, 3);
    if (leitor_.joinable()) {
      leitor_.request_stop();
      leitor_.join();
    }
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }

  // A fake scale behind /dev/<nome>, listed as a USB adapter.
  BalancaFalsa& balanca(const std::string& nome, const Modo& m) {
    balancas_.push_back(std::make_unique<BalancaFalsa>(m));
    caminhos_[nome] = portas_.ligar(nome, balancas_.back()->porta(), PortasFalsas::Usb{"USB2.0-Serial", ""});
    return *balancas_.back();
  }
  std::string rotulo(const std::string& nome) { return caminhos_[nome] + " (USB2.0-Serial)"; }
  void ligarLeitor() {
    leitor_ = std::jthread([](std::stop_token st) { leitorDaBalanca().rodar(st); });
  }
  // The fake scales answer at once in the program's time: the clock waits for their bytes.
  bool ate(const std::function<bool()>& cond) {
    return teste::andarAte(relogio_, cond, [this] {
      return std::any_of(balancas_.begin(), balancas_.end(), [](const auto& b) { return b->emTransito(); });
    });
  }
  bool fimDaProcura() {
    return ate([] { return !estadoDaProcura().procurando; });
  }
  static std::vector<std::string> diario() {
    std::vector<std::string> r;
    for (const auto& l : linhasDoDiario()) r.push_back(l.substr(10));  // without "hh:mm:ss  "
    return r;
  }

  teste::Ambiente amb_;
  RelogioFalso relogio_;
  PortasFalsas portas_;
  std::vector<std::unique_ptr<BalancaFalsa>> balancas_;
  std::map<std::string, std::string> caminhos_;
  std::jthread leitor_;
};

TEST_F(Procura, AchaA7E1DepoisDeUmaCaladaEUmaOcupadaGuardaEAcorda) {
  balanca("ttyUSB0", toledo9600).calada(true);
  balanca("ttyUSB1", toledo9600);
  auto& b = balanca("ttyUSB2", seteE9600);
  auto ocupada = abrirPorta(caminhos_["ttyUSB1"], toledo9600);
  ASSERT_TRUE(ocupada);

  // The reader holds the scale's port in a wrong mode when the search starts.
  EXPECT_TRUE(mudarConfig([&](Config& c) {
    c.porta = caminhos_["ttyUSB2"];
    c.modo = toledo2400;
    c.balanca_tirada = true;
  }));
  leitorDaBalanca().usar(caminhos_["ttyUSB2"], toledo2400, 3);
  ligarLeitor();
  ASSERT_TRUE(ate([] { return leitorDaBalanca().aberturas() >= 1; }));

  procurarAgora();
  EXPECT_TRUE(estadoDaProcura().procurando);
  procurarAgora();  // runs already: nothing
  ASSERT_TRUE(fimDaProcura());

  const Config c = copiaDaConfig();
  EXPECT_EQ(c.porta, caminhos_["ttyUSB2"]);
  EXPECT_EQ(c.modo, seteE9600);
  EXPECT_FALSE(c.balanca_tirada);
  EXPECT_TRUE(acordarApresentar().tentar());
  EXPECT_EQ(estadoDaProcura(), EstadoDaProcura{});

  const std::vector<std::string> esperado{
      "Procurando a balança em todas as portas...",
      "Portas encontradas: " + rotulo("ttyUSB0") + ", " + rotulo("ttyUSB1") + ", " + rotulo("ttyUSB2"),
      "Testando " + rotulo("ttyUSB0") + "...",
      rotulo("ttyUSB0") + ": abriu, mas nada respondeu como balança.",
      "Testando " + rotulo("ttyUSB1") + "...",
      rotulo("ttyUSB1") + " está em uso por outro programa (o PDV, outro leitor?). Feche ele ou escolha a porta à mão.",
      "Testando " + rotulo("ttyUSB2") + "...",
      "Achei! Balança em " + rotulo("ttyUSB2") + ", 9600 7E1 Toledo.",
  };
  EXPECT_EQ(diario(), esperado);
  // At 9600 8N1 the scale heard the ENQ and answered with its parity bits set:
  // that answer did not count, and the search went on to the scale's own mode.
  EXPECT_GE(b.perguntas(), 2);

  // The reader is on the scale now, in its mode, and reads its weight.
  EXPECT_EQ(leitorDaBalanca().agora().porta, caminhos_["ttyUSB2"]);
  EXPECT_EQ(leitorDaBalanca().agora().modo, seteE9600);
  EXPECT_TRUE(ate([] { return leitorDaBalanca().agora().leitura.situacao == "ok"; }))
      << leitorDaBalanca().agora().leitura.situacao << " " << leitorDaBalanca().agora().erro;
}

TEST_F(Procura, ModoDeCadaBalanca) {
  struct Caso {
    const char* nome;
    Modo daBalanca;
    Modo achado;
  } casos[] = {
      {"sozinha a 2400: achada na escuta", {2400, 8, "N", true}, {2400, 8, "N", true}},
      {"pedido a 9600: o segundo modo", toledo9600, toledo9600},
      {"pedido a 38400: o último modo", {38400, 8, "N", false}, {38400, 8, "N", false}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    PortasFalsas pf;
    BalancaFalsa b(caso.daBalanca);
    b.intervalo(10ms);
    const std::string p = pf.ligar("ttyUSB0", b.porta());
    std::optional<Resultado<BalancaEncontrada>> r;
    std::atomic<bool> acabou = false;
    std::jthread t([&] {
      r = procurarBalanca([](std::string_view) {}, 3);
      acabou = true;
    });
    ASSERT_TRUE(ate([&] { return acabou.load(); }));
    t.join();
    ASSERT_TRUE(*r) << r->error().texto;
    EXPECT_EQ((*r)->porta, p);
    EXPECT_EQ((*r)->modo, caso.achado);
  }
}

TEST_F(Procura, NadaAchadoDeixaOAvisoENaoMudaAConfig) {
  struct Caso {
    const char* nome;
    bool bluetooth, outra;
    std::string aviso;
  } casos[] = {
      {"sem porta nenhuma", false, false,
       "este computador não tem nenhuma porta serial agora. " + std::string(ajudaDaProcura)},
      {"só Bluetooth", true, false,
       "as únicas portas deste computador são do Bluetooth, e nenhuma é a balança. " + std::string(ajudaDaProcura)},
      {"Bluetooth e outra", true, true, std::string(ajudaDaProcura)},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    PortasFalsas pf;
    BalancaFalsa calada(toledo9600), outra(toledo9600);
    calada.calada(true);
    if (caso.bluetooth) pf.ligar("rfcomm0", calada.porta());
    std::optional<Resultado<PortaSerial>> presa;
    if (caso.outra) presa = abrirPorta(pf.ligar("ttyUSB0", outra.porta()), toledo9600);  // busy: no waiting on it

    // The configuration names a port that the search cannot find: the reader goes back to it.
    EXPECT_TRUE(mudarConfig([](Config& c) {
      c.porta = "/dev/ttyS9";
      c.modo = toledo9600;
    }));
    const Config antes = copiaDaConfig();
    limparDiario();
    procurarAgora();
    ASSERT_TRUE(fimDaProcura());
    EXPECT_EQ(estadoDaProcura().aviso, caso.aviso);
    EXPECT_EQ(estadoDaProcura().procurandoEm, "");
    EXPECT_EQ(diario().back(), "Não achei a balança.");
    EXPECT_EQ(copiaDaConfig(), antes);
    EXPECT_FALSE(acordarApresentar().tentar());
    EXPECT_EQ(leitorDaBalanca().agora().porta, "/dev/ttyS9");
  }
  // With no port configured the reader stays idle.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.porta.clear(); }));
  leitorDaBalanca().usar("", Modo{}, 3);
  procurarAgora();
  ASSERT_TRUE(fimDaProcura());
  EXPECT_EQ(leitorDaBalanca().agora().porta, "");

  // A manual setting clears the warning.
  ASSERT_NE(estadoDaProcura().aviso, "");
  balanca("ttyUSB0", toledo9600);
  ASSERT_TRUE(escolherBalanca(caminhos_["ttyUSB0"], toledo9600, 3, "a janela do programa"));
  EXPECT_EQ(estadoDaProcura().aviso, "");
}

TEST_F(Procura, AjusteAMao) {
  auto& b = balanca("ttyUSB0", toledo9600);
  (void)b;
  const std::string p = caminhos_["ttyUSB0"];
  struct Caso {
    int pedidas, guardadas;
  } casos[] = {{7, 3}, {0, 0}, {-1, 3}, {4, 4}};
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.pedidas);
    limparDiario();
    EXPECT_TRUE(mudarConfig([](Config& c) { c.balanca_tirada = true; }));
    ASSERT_TRUE(escolherBalanca(p, seteE9600, caso.pedidas, "a janela do programa"));
    const Config c = copiaDaConfig();
    EXPECT_EQ(c.porta, p);
    EXPECT_EQ(c.modo, seteE9600);
    EXPECT_EQ(c.casas, caso.guardadas);
    EXPECT_FALSE(c.balanca_tirada);
    EXPECT_TRUE(acordarApresentar().tentar());
    EXPECT_EQ(diario(),
              std::vector<std::string>{"Ajuste à mão: " + p + ", 9600 7E1 Toledo, " + std::to_string(caso.guardadas) +
                                       " casas (por a janela do programa)."});
    EXPECT_EQ(leitorDaBalanca().agora().porta, p);
    EXPECT_EQ(leitorDaBalanca().agora().modo, seteE9600);
  }

  // A name that this computer did not list is refused before anything changes.
  const Config antes = copiaDaConfig();
  limparDiario();
  for (const std::string& nome :
       std::vector<std::string>{"/etc/passwd", "", "/dev/ttyUSB0", portas_.dev() + "/./ttyUSB0"}) {
    auto r = escolherBalanca(nome, toledo9600, 3, "a janela do programa");
    ASSERT_FALSE(r) << nome;
    EXPECT_EQ(r.error().texto, "essa porta não está na lista deste computador (atualize a tela)");
  }
  EXPECT_EQ(copiaDaConfig(), antes);
  EXPECT_TRUE(linhasDoDiario().empty());
  EXPECT_FALSE(acordarApresentar().tentar());
  EXPECT_EQ(leitorDaBalanca().agora().porta, p);
}

TEST(RespostaDeBalanca, BitsDeParidadeNaoContamEmOitoBits) {
  Troca t;
  t.bytes =
      "\x02"
      "0\xB1\xB2"
      "50\x03";
  EXPECT_FALSE(respondeuComoBalanca(t, toledo9600));
  EXPECT_TRUE(respondeuComoBalanca(t, seteE9600)) << "seven bits: the parity bit is not data";
  t.bytes =
      "\x02"
      "01250\x03";
  EXPECT_TRUE(respondeuComoBalanca(t, toledo9600));
  t.resultado = falha(Erro(TipoDeErro::semResposta, "sem resposta"));
  EXPECT_FALSE(respondeuComoBalanca(t, toledo9600));
}

}  // namespace
}  // namespace zarvelo
