#include "zarvelo/scale/balanca.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/balanca_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/scale/busca.h"
#include "zarvelo/scale/portas_nomes.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::BalancaFalsa;

const std::string STX = "\x02", ETX = "\x03";

struct Caso {
  std::string nome;
  std::string bytes;
  int casas;
  bool ok;
  std::string situacao;
  double peso;
  std::string bruto;
};

TEST(Interpretar, TabelaDeRespostasReais) {
  const std::vector<Caso> casos = {
      {"quadro estável", STX + "01250" + ETX, 3, true, "ok", 1.25, "01250"},
      {"duas casas", STX + "01250" + ETX, 2, true, "ok", 12.5, "01250"},
      {"gramas inteiras", STX + "01250" + ETX, 0, true, "ok", 1250, "01250"},
      {"quatro casas inteiras", STX + "12345" + ETX, 4, true, "ok", 1.2345, "12345"},
      {"vírgula e kg", "1,250 kg", 3, true, "ok", 1.25, "1,250 kg"},
      {"decimal em gramas", "1250.0 g", 3, true, "ok", 1.25, "1250.0 g"},
      {"inteiro em gramas segue as casas", "1250 g", 3, true, "ok", 1.25, "1250 g"},
      {"gramas com fração", "12.5 g", 3, true, "ok", 0.0125, "12.5 g"},
      {"negativo com vírgula", "-0,35", 3, true, "ok", -0.35, "-0,35"},
      {"três decimais", "PESO 1.234 kg", 3, true, "ok", 1.234, "PESO 1.234 kg"},
      {"quatro decimais", STX + " 1.2345" + ETX, 3, true, "ok", 1.2345, "1.2345"},
      {"instável", STX + "IIIII" + ETX, 3, true, "instavel", 0, "IIIII"},
      {"negativo", STX + "NNNNN" + ETX, 3, true, "negativo", 0, "NNNNN"},
      {"sobrecarga", STX + "SSSSS" + ETX, 3, true, "sobrecarga", 0, "SSSSS"},
      {"minúsculas contam", STX + "iiiii" + ETX, 3, true, "instavel", 0, "iiiii"},
      {"instável vence sobrecarga", STX + "SSSSIIII" + ETX, 3, true, "instavel", 0, "SSSSIIII"},
      {"última linha cortada", "P 1.2\r\n1.3\r\n1.4", 3, true, "ok", 1.3, "1.3"},
      {"última linha inteira", "P 1.2\r\n1.3\r\n1.4\r\n", 3, true, "ok", 1.4, "1.4"},
      {"quadro cortado depois de um inteiro", STX + "01250" + ETX + STX + "01", 3, true, "ok", 1.25, "01250"},
      {"ETX logo no começo não é quadro", ETX + "7.5", 3, true, "ok", 7.5, "7.5"},
      {"quadro vazio cai nas linhas", STX + ETX + "7.5", 3, true, "ok", 7.5, "7.5"},
      {"dois quadros: o último", STX + "1.0" + ETX + STX + "2.0" + ETX, 3, true, "ok", 2.0, "2.0"},
      {"depois do último STX", STX + "1.0" + STX + "3.0" + ETX, 3, true, "ok", 3.0, "3.0"},
      {"arredonda para cima", "1.23456", 3, true, "ok", 1.2346, "1.23456"},
      {"meio sobe", "2.00005", 3, true, "ok", 2.0001, "2.00005"},
      {"meio negativo desce", "-0.00005", 3, true, "ok", -0.0001, "-0.00005"},
      {"vai um até a unidade", "0.99995", 3, true, "ok", 1.0, "0.99995"},
      {"muitas casas inteiras", STX + "1234567" + ETX, 6, true, "ok", 1.2346, "1234567"},
      {"casas absurdas", STX + "01250" + ETX, 2000000000, true, "ok", 0, "01250"},
      {"nada", "", 3, false, "", 0, ""},
      {"só controle", "\r\n\r\n", 3, false, "", 0, ""},
      {"texto sem número", STX + "ERRO" + ETX, 3, false, "", 0, "ERRO"},
      {"inteiro grande demais", STX + "99999999999999999999" + ETX, 3, false, "", 0, "99999999999999999999"},
      {"ruído", std::string("\xFE\x80\x00\xF0", 4), 3, false, "", 0, ""},
      {"byte alto no quadro cai", STX + "P 1,250 kg \xB0" + ETX, 3, true, "ok", 1.25, "P 1,250 kg"},
      {"bytes altos entre os dígitos caem",
       STX +
           "1\xC2\xB0,2\xFF"
           "5" +
           ETX,
       3, true, "ok", 1.25, "1,25"},
      {"byte alto na linha cai", "\xB0 0,500 kg\r\n", 3, true, "ok", 0.5, "0,500 kg"},
      // What a 2400 7E1 scale's STX 01250 ETX looks like at 2400 8N1: the bytes with
      // their parity bit set drop out (the search refuses such a mode on its own).
      {"sete bits lidos a oito", "\x82\x30\xB1\xB2\x35\x30\x03", 3, true, "ok", 0.05, "050"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Leitura l;
    EXPECT_EQ(interpretar(c.bytes, c.casas, l), c.ok);
    EXPECT_EQ(l.situacao, c.situacao);
    EXPECT_DOUBLE_EQ(l.peso, c.peso);
    EXPECT_EQ(l.bruto, c.bruto);
    EXPECT_EQ(l.estavel, c.situacao == "ok");
  }
}

TEST(Modos, TabelaETextos) {
  const std::vector<std::string> esperados = {
      "2400 8N1 Toledo", "9600 8N1 Toledo", "4800 8N1 Toledo", "19200 8N1 Toledo", "2400 7E1 Toledo",
      "9600 7E1 Toledo", "4800 7E1 Toledo", "2400 8E1 Toledo", "9600 8E1 Toledo",  "2400 7O1 Toledo",
      "9600 7O1 Toledo", "2400 8O1 Toledo", "9600 8O1 Toledo", "1200 8N1 Toledo",  "38400 8N1 Toledo"};
  ASSERT_EQ(modos.size(), esperados.size());
  for (size_t i = 0; i < modos.size(); ++i) EXPECT_EQ(textoDoModo(modos[i]), esperados[i]) << i;
  EXPECT_EQ(textoDoModo({2400, 8, "N", true}), "2400 8N1 contínuo");
  EXPECT_EQ(textoDoModo({9600, 8, "NE", false}), "9600 8NE1 Toledo");  // the parity text as stored
  EXPECT_EQ(paraTexto(modos[4]), R"({"baud":2400,"bits":7,"paridade":"E","continuo":false})");
}

TEST(HexDe, UltimosQuarentaBytes) {
  EXPECT_EQ(hexDe(""), "");
  EXPECT_EQ(hexDe(STX + "01" + ETX), "02 30 31 03");
  std::string longo(50, 'A');
  longo.back() = '\xFF';
  std::string h = hexDe(longo);
  EXPECT_EQ(h.size(), 40u * 3 - 1);
  EXPECT_EQ(h.substr(h.size() - 5), "41 FF");
}

TEST(Leitura, FormaJson) {
  Leitura l;
  interpretar(STX + "01250" + ETX, 3, l);
  EXPECT_EQ(paraTexto(l), R"({"peso":1.25,"estavel":true,"situacao":"ok","bruto":"01250"})");
  EXPECT_TRUE(Leitura{}.vazia());
  EXPECT_FALSE(l.vazia());
}

// ---- one exchange on a real pty, through the serial layer ----

class Perguntar : public ::testing::Test {
 protected:
  PortaSerial abrir(BalancaFalsa& b, const Modo& m) {
    auto p = PortaSerial::abrir(b.porta(), ajusteDoModo(m));
    EXPECT_TRUE(p) << p.error().texto;
    return std::move(*p);
  }
  const Modo toledo{9600, 8, "N", false};
  const Modo continuo{9600, 8, "N", true};
};

TEST_F(Perguntar, RespostaDoPedido) {
  BalancaFalsa b(toledo);
  auto p = abrir(b, toledo);
  Troca t = perguntar(p, toledo, 3, 400ms);
  ASSERT_TRUE(t.resultado) << t.resultado.error().texto;
  EXPECT_EQ(t.leitura.situacao, "ok");
  EXPECT_DOUBLE_EQ(t.leitura.peso, 1.25);
  EXPECT_EQ(hexDe(t.bytes), "02 30 31 32 35 30 03");
  EXPECT_EQ(b.perguntas(), 1);

  b.estado(BalancaFalsa::Estado::sobrecarga);
  t = perguntar(p, toledo, 3, 400ms);
  ASSERT_TRUE(t.resultado);
  EXPECT_EQ(t.leitura.situacao, "sobrecarga");
}

TEST_F(Perguntar, ContinuoTerminaNaSegundaLinha) {
  BalancaFalsa b(continuo);
  b.formato(BalancaFalsa::Formato::linha);
  b.peso(" 0,500 kg");
  b.intervalo(20ms);
  auto p = abrir(b, continuo);
  Troca t = perguntar(p, continuo, 3, 2000ms);
  ASSERT_TRUE(t.resultado) << t.resultado.error().texto;
  EXPECT_DOUBLE_EQ(t.leitura.peso, 0.5);
  EXPECT_GE(std::count(t.bytes.begin(), t.bytes.end(), '\n'), 2);
  EXPECT_EQ(b.perguntas(), 0);  // nothing is ever written in continuous mode
}

TEST_F(Perguntar, SeteBitsLidosAOitoNaoDaoPeso) {
  const Modo seteE{2400, 7, "E", false}, oitoN{2400, 8, "N", false};
  BalancaFalsa b(seteE);
  auto p = abrir(b, oitoN);
  Troca t = perguntar(p, oitoN, 3, 300ms);
  // The parser drops the bytes with their parity bit set and reads what is left;
  // the search and the listening test refuse such an answer as the scale's.
  EXPECT_NE(t.bytes.find('\x82'), std::string::npos) << hexDe(t.bytes);  // STX with its parity bit
  EXPECT_FALSE(respondeuComoBalanca(t, oitoN));
  EXPECT_EQ(b.perguntas(), 1);  // the ENQ itself got through

  ASSERT_TRUE(p.mudarAjuste(ajusteDoModo(seteE)));
  EXPECT_EQ(b.modoLido(), seteE);
  t = perguntar(p, seteE, 3, 300ms);
  ASSERT_TRUE(t.resultado);
  EXPECT_DOUBLE_EQ(t.leitura.peso, 1.25);
}

TEST_F(Perguntar, OutraVelocidadeEhSilencio) {
  BalancaFalsa b(toledo);
  const Modo lento{2400, 8, "N", false};
  auto p = abrir(b, lento);
  Troca t = perguntar(p, lento, 3, 200ms);
  EXPECT_FALSE(t.resultado);
  EXPECT_TRUE(t.bytes.empty());
  EXPECT_EQ(b.perguntas(), 0);
}

TEST_F(Perguntar, GuardaSoOFimDeUmaEnxurrada) {
  BalancaFalsa b(continuo);
  b.calada(true);
  auto p = abrir(b, continuo);
  std::string tudo;
  for (int i = 0; i < 597; ++i) tudo += static_cast<char>('A' + i % 26);
  tudo += "\n\n\n";
  b.enviar(tudo);
  std::this_thread::sleep_for(50ms);  // all 600 bytes wait in the line before the first read
  Troca t = perguntar(p, continuo, 3, 400ms);
  EXPECT_EQ(t.bytes, tudo.substr(tudo.size() - 256));
}

TEST_F(Perguntar, CaboPuxadoEhErroNaHora) {
  BalancaFalsa b(continuo);
  auto p = abrir(b, continuo);
  b.desligar();
  auto inicio = std::chrono::steady_clock::now();
  Troca t = perguntar(p, continuo, 3, 5000ms);
  ASSERT_FALSE(t.resultado);
  EXPECT_FALSE(ehSemResposta(t.resultado.error()));
  EXPECT_EQ(t.resultado.error().tipo, TipoDeErro::naoExiste);
  // Silence is told by the kind: a port's own time-out is a port error, whatever its words.
  EXPECT_FALSE(ehSemResposta(Erro(TipoDeErro::prazo, "sem resposta")));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);  // no 5 s of spinning on a dead line
}

// The exchange's own deadlines run on the injectable clock; the reads are real.
class PerguntarNoRelogio : public Perguntar {
 protected:
  void SetUp() override { usarRelogioParaTeste(&relogio_); }
  void TearDown() override { usarRelogioParaTeste(nullptr); }
  // Runs one exchange while moving the clock in steps; returns it and how much clock it took.
  std::pair<Troca, std::chrono::milliseconds> medir(PortaSerial& p, const Modo& m, std::chrono::milliseconds janela) {
    auto inicio = relogio_.monotono();
    std::stop_source chega;  // so that an exchange that never ends fails the test instead of hanging it
    auto f = std::async(std::launch::async, [&] { return perguntar(p, m, 3, janela, chega.get_token()); });
    while (f.wait_for(5ms) != std::future_status::ready) {
      relogio_.avancar(10ms);
      if (relogio_.monotono() - inicio > 5s) chega.request_stop();
    }
    return {f.get(), std::chrono::duration_cast<std::chrono::milliseconds>(relogio_.monotono() - inicio)};
  }
  RelogioFalso relogio_;
};

TEST_F(PerguntarNoRelogio, SilencioDuraAJanelaInteira) {
  BalancaFalsa b(toledo);
  b.calada(true);
  auto p = abrir(b, toledo);
  auto [t, durou] = medir(p, toledo, 400ms);
  EXPECT_FALSE(t.resultado);
  EXPECT_GE(durou, 400ms);
  EXPECT_LE(durou, 600ms);  // the clock runs on while the last real read waits
}

TEST_F(PerguntarNoRelogio, BytesSemFimNaoSeguramATroca) {
  BalancaFalsa b(toledo);
  b.semFim(true);
  auto p = abrir(b, toledo);
  auto [t, durou] = medir(p, toledo, 400ms);
  EXPECT_FALSE(t.resultado);
  EXPECT_FALSE(t.bytes.empty());
  EXPECT_GT(durou, 400ms);                         // a scale still sending gets more time...
  EXPECT_LE(durou, 400ms + folgaDaTroca + 200ms);  // ...but not for ever
}

}  // namespace
}  // namespace zarvelo
