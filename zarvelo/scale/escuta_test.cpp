// The listening test against fake scales on ptys behind a fake device folder.
// Its 20 s and its ENQ pace run on the fake clock; the bytes are real.
#include "zarvelo/scale/escuta.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "testing/ambiente.h"
#include "testing/andar.h"
#include "testing/balanca_falsa.h"
#include "testing/formas.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/busca.h"

namespace zarvelo {
namespace {

using teste::BalancaFalsa;
using teste::PortasFalsas;

const Modo toledo9600{9600, 8, "N", false};

class Escutando : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    reiniciarConfig();
    reiniciarEscuta();
    limparDiario();
    acordarApresentar().tentar();
    leitorDaBalanca().usar("", Modo{}, 3);
    EXPECT_TRUE(mudarConfig([](Config& c) { c.casas = 3; }));
  }
  void TearDown() override {
    reiniciarEscuta();
    leitorDaBalanca().usar("", Modo{}, 3);
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }
  std::string ligar(const std::string& nome, BalancaFalsa& b) { return portas_.ligar(nome, b.porta()); }
  // Runs the test to its end, noting every `restante` seen while it ran.
  bool ateOFim(std::vector<int>* restantes = nullptr) {
    return teste::andarAte(relogio_, [&] {
      Escuta e = estadoDaEscuta();
      if (restantes && e.ativa) restantes->push_back(e.restante);
      return e.fim;
    });
  }
  static std::vector<std::string> diario() {
    std::vector<std::string> r;
    for (const auto& l : linhasDoDiario()) r.push_back(l.substr(10));
    return r;
  }

  teste::Ambiente amb_;
  RelogioFalso relogio_;
  PortasFalsas portas_;
};

TEST_F(Escutando, BalancaDePedidoAchadaNaPrimeiraResposta) {
  BalancaFalsa b(toledo9600), outra(toledo9600);
  const std::string p = ligar("ttyUSB0", b), q = ligar("ttyUSB1", outra);
  EXPECT_TRUE(mudarConfig([](Config& c) { c.balanca_tirada = true; }));

  ASSERT_TRUE(escutarPorta(p, 9600));
  ASSERT_TRUE(escutarPorta(q, 2400)) << "a second test while one runs is no error";
  Escuta e = estadoDaEscuta();
  EXPECT_TRUE(e.ativa);
  EXPECT_EQ(e.porta, p);
  EXPECT_EQ(e.restante, 20);
  ASSERT_TRUE(ateOFim());

  e = estadoDaEscuta();
  EXPECT_EQ(e.porta, p);
  EXPECT_EQ(e.achou, "9600 8N1 Toledo");
  EXPECT_EQ(e.erro, "");
  EXPECT_FALSE(e.ativa);
  EXPECT_EQ(e.restante, 0);
  EXPECT_EQ(e.hex, "02 30 31 32 35 30 03");
  EXPECT_EQ(e.texto, "·01250·");
  // The record as the screens get it, in the form the local page reads.
  EXPECT_EQ(teste::foraDaForma(Json(paraJson(estadoDaEscuta())), "tela/estado.escuta"), std::vector<std::string>{});
  EXPECT_EQ(outra.perguntas(), 0) << "the second call opened nothing";
  EXPECT_EQ(b.perguntas(), 2) << "the first ENQ and the follow-up request";

  const Config c = copiaDaConfig();
  EXPECT_EQ(c.porta, p);
  EXPECT_EQ(c.modo, toledo9600);
  EXPECT_FALSE(c.balanca_tirada);
  EXPECT_TRUE(acordarApresentar().tentar());
  EXPECT_EQ(leitorDaBalanca().agora().porta, p);
  EXPECT_EQ(diario(),
            (std::vector<std::string>{
                "Testando a " + p + " por 20 segundos: ponha um peso no prato e aperte a tecla de imprimir da balança.",
                "Achei! A balança falou na " + p + " (9600 8N1 Toledo).",
            }));
}

TEST_F(Escutando, SoNaTeclaAchadaComoContinua) {
  BalancaFalsa b({2400, 8, "N", true});
  b.soNaTecla(true);
  const std::string p = ligar("ttyUSB0", b);
  ASSERT_TRUE(escutarPorta(p, 2400));
  ASSERT_TRUE(teste::andarAte(relogio_, [] { return estadoDaEscuta().restante <= 15; }));
  EXPECT_EQ(estadoDaEscuta().bytes, 0);
  b.tecla();
  ASSERT_TRUE(ateOFim());
  EXPECT_EQ(estadoDaEscuta().achou, "2400 8N1 contínuo");
  EXPECT_EQ(copiaDaConfig().modo, (Modo{2400, 8, "N", true}));
}

TEST_F(Escutando, BytesQueNaoSaoPesoOuNenhumByte) {
  // A seven-bit scale heard at eight bits: its answers carry parity bits and
  // must not be taken for a scale in this mode.
  BalancaFalsa seteBits({9600, 7, "E", false}), calada(toledo9600);
  calada.calada(true);
  const std::string p = ligar("ttyUSB0", seteBits), q = ligar("ttyUSB1", calada);
  EXPECT_TRUE(mudarConfig([&](Config& c) {
    c.porta = q;
    c.modo = toledo9600;
  }));
  const Config antes = copiaDaConfig();

  ASSERT_TRUE(escutarPorta(p, 9600));
  std::vector<int> restantes;
  ASSERT_TRUE(ateOFim(&restantes));
  Escuta e = estadoDaEscuta();
  EXPECT_EQ(e.achou, "");
  EXPECT_EQ(e.erro, "");
  EXPECT_EQ(e.restante, 0);
  // How many passes fit in 20 s depends on the machine's load against the fake clock.
  EXPECT_GT(seteBits.perguntas(), 5) << "ENQ again and again";
  EXPECT_GT(e.bytes, 20);
  EXPECT_EQ(e.texto.find("IIII"), std::string::npos);
  EXPECT_NE(e.texto.find("·"), std::string::npos);
  EXPECT_EQ(diario().back(), "Teste da " + p + ": chegaram bytes, mas não no formato de peso: " + e.hex);
  EXPECT_EQ(copiaDaConfig(), antes);
  EXPECT_FALSE(acordarApresentar().tentar());
  EXPECT_EQ(leitorDaBalanca().agora().porta, q) << "back on the configured port";

  // Counting down: 20 at the start, never up, never below 1 while it runs.
  ASSERT_FALSE(restantes.empty());
  EXPECT_EQ(restantes.front(), 20);
  EXPECT_TRUE(std::is_sorted(restantes.rbegin(), restantes.rend()));
  EXPECT_EQ(restantes.back(), 1);

  // Nothing at all, with no port configured: the reader stays idle.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.porta.clear(); }));
  leitorDaBalanca().usar("", Modo{}, 3);
  ASSERT_TRUE(escutarPorta(q, 9600));
  ASSERT_TRUE(ateOFim());
  e = estadoDaEscuta();
  EXPECT_EQ(e.bytes, 0);
  EXPECT_EQ(e.hex, "");
  EXPECT_EQ(diario().back(), "Teste da " + q + ": não chegou nenhum byte em 20 segundos.");
  EXPECT_EQ(leitorDaBalanca().agora().porta, "");
}

TEST_F(Escutando, PortaOcupadaNaoAbre) {
  BalancaFalsa b(toledo9600);
  const std::string p = ligar("ttyUSB0", b);
  auto presa = abrirPorta(p, toledo9600);
  ASSERT_TRUE(presa);
  ASSERT_TRUE(escutarPorta(p, 9600));
  ASSERT_TRUE(ateOFim());
  const Escuta e = estadoDaEscuta();
  EXPECT_EQ(e.erro, p + " está em uso por outro programa (o PDV, outro leitor?). Feche ele ou escolha a porta à mão.");
  EXPECT_EQ(e.restante, 20);
  EXPECT_FALSE(e.ativa);
  EXPECT_EQ(diario(), std::vector<std::string>{"Teste da " + p + ": não abriu."});
}

TEST_F(Escutando, PortaForaDaListaNaoAbreNada) {
  BalancaFalsa b(toledo9600);
  ligar("ttyUSB0", b);
  for (const std::string& nome : {b.porta(), std::string("/etc/passwd"), std::string()}) {
    auto r = escutarPorta(nome, 9600);
    ASSERT_FALSE(r) << nome;
    EXPECT_EQ(r.error().texto, "essa porta não está na lista deste computador (atualize a tela)");
  }
  EXPECT_EQ(estadoDaEscuta(), Escuta{});
  EXPECT_TRUE(linhasDoDiario().empty());
  EXPECT_EQ(b.perguntas(), 0);
}

TEST(TextoVisivel, PontoParaOQueNaoSeImprime) {
  struct Caso {
    std::string bytes, texto;
  } casos[] = {
      {"\x02"
       "01250\x03",
       "·01250·"},
      {"peso: 1,250 kg\r\n", "peso: 1,250 kg··"},
      {"\xB1\xB2", "··"},  // bytes that are no UTF-8: one dot each
      {"a\xC3\xA9"
       "b",
       "a·b"},                                                   // a valid two-byte character: one dot
      {std::string(70, 'x') + "!", std::string(59, 'x') + "!"},  // the last 60 bytes
      {"", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(textoVisivel(c.bytes), c.texto) << c.bytes;
}

}  // namespace
}  // namespace zarvelo
