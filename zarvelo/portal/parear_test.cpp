/*
 * Exercises pairing from the request for a code to the stored key, and the matching of the local
 * scale against the portal's list, using a fake portal that answers real requests. A fake clock
 * drives the background wait, so a test first lets that thread fall asleep and then moves time,
 * which makes minutes of validity pass at once. A scripted reader view supplies the scale's port
 * and mode. Results are read from the configuration, the log and the requests the fake portal
 * recorded. Because the waiting thread handles an answer after the portal has sent it, checks on
 * its effects poll for them or let another round go by first.
 */
#include "zarvelo/portal/parear.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/scale/balanca_lida.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::esperarQue;
using teste::PortalFalso;
using teste::RespostaFalsa;

const std::string resgatar = "/brontel/api/resgatar";

class Pareamento : public ::testing::Test {
 protected:
  void SetUp() override { usarRelogioParaTeste(&rf); }
  // The waits are stopped first, while the reader view and the fake clock they may be using are
  // still installed. The clock is unhooked last, before the fixture's members are destroyed.
  void TearDown() override {
    reiniciarPareamento();
    usarVistaDoLeitorParaTeste({});
    usarRelogioParaTeste(nullptr);
  }
  // One more question of the wait, which sleeps 2 s between questions. The
  // question before must have arrived already.
  void maisUmaVolta() {
    // Counted before the clock moves, so the question awaited below is a new one and not one
    // already recorded.
    size_t antes = f.pedidos("GET", resgatar).size();
    // Time may move only once the wait is asleep: a sleep begun after the step would count its 2 s
    // from the later time, and no question would come.
    ASSERT_TRUE(rf.esperarOciosos(1));
    rf.avancar(2s);
    ASSERT_TRUE(f.esperarPedidos("GET", resgatar, antes + 1));
  }
  // Moves the clock a pause at a time until `pronto` holds.
  template <class F>
  bool voltasAte(F pronto) {
    // At most 100 rounds, or 200 s of fake time. The result of the idle wait is ignored because
    // the thread may have ended, which can be the very thing `pronto` looks for; the short real
    // sleep gives a woken thread time to act.
    for (int i = 0; i < 100; ++i) {
      if (pronto()) return true;
      rf.esperarOciosos(1, 100ms);
      rf.avancar(2s);
      std::this_thread::sleep_for(5ms);
    }
    return pronto();
  }
  static void balancaEm(std::string porta, bool continuo = false) {
    // The lambda captures by value, since it is called long after this function's arguments are
    // gone.
    usarVistaDoLeitorParaTeste({[porta, continuo] {
                                  BalancaLida b;
                                  b.porta = porta;
                                  b.ajuste = continuo ? "9600 8N1 contínuo" : "9600 8N1 Toledo";
                                  b.modo.continuo = continuo;
                                  return b;
                                },
                                nullptr});
  }

  // Declared first and so destroyed last: the environment outlasts the clock and the fake portal.
  teste::Ambiente amb;
  // Before the fake portal, so it outlives the server threads that read it.
  RelogioFalso rf;
  PortalFalso f;
  teste::NoPortalFalso no{f};
};

TEST_F(Pareamento, TheWholeRoad) {
  balancaEm("/dev/ttyUSB0");
  f.proximoSegredo("a b&c=d/é");  // whatever the portal's secret holds, the query stays one parameter
  f.aparelhos(Json::array({{{"tipo", "balanca"},
                            {"id", 42},
                            {"nome", "Balança do balcão"},
                            {"porta", "/dev/ttyUSB0"},
                            {"ficha", "https://portal/aparelhos/42"}}}));

  ASSERT_TRUE(pedirCodigo());
  auto pedidos = f.pedidos("POST", "/brontel/api/codigo");
  ASSERT_EQ(pedidos.size(), 1u);
  // Zero-filled, with the last byte kept out of the call, so the name stays terminated even if it
  // fills the buffer.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The whole body is compared, so an extra field fails the test as well as a missing one. The
  // scale goes with id 0 because the portal has not given it one yet.
  EXPECT_EQ(pedidos[0].json(), Json({{"computador", host},
                                     {"sistema", "windows"},
                                     {"versao", "1.12.28"},
                                     {"achados", Json::array({{{"tipo", "balanca"},
                                                               {"id", 0},
                                                               {"porta", "/dev/ttyUSB0"},
                                                               {"ajuste", "9600 8N1 Toledo"},
                                                               {"modelo", "Toledo Prix 3 Fit"}}})}}));
  // There is no key before pairing, hence no station header; the last request of this test shows
  // the header once the key exists.
  EXPECT_FALSE(pedidos[0].temCabecalho("X-Estacao"));

  auto codigos = f.codigos();
  ASSERT_EQ(codigos.size(), 1u);
  Pareando p = pareandoAgora();
  EXPECT_EQ(p.codigo, codigos[0].codigo);
  EXPECT_EQ(p.link, codigos[0].link);
  EXPECT_EQ(paraTexto(p), paraTexto(Json{{"codigo", p.codigo}, {"link", p.link}}));  // the secret is never written
  EXPECT_TRUE(teste::noDiario("Código " + p.codigo + ": abra no portal para ligar este computador à conta."));

  // The first question goes at once, the next ones 2 s apart.
  ASSERT_TRUE(f.esperarPedidos("GET", resgatar, 1));
  // The space becomes %20, and the separators & = / are escaped too. The accented letter is two
  // bytes in UTF-8, so it takes two escapes, %C3%A9.
  EXPECT_EQ(f.pedidos("GET", resgatar)[0].consulta, "segredo=a%20b%26c%3Dd%2F%C3%A9");
  maisUmaVolta();
  EXPECT_EQ(copiaDaConfig().chave, "");

  ASSERT_TRUE(f.confirmar(p.codigo, "Balcão", "Oficina Teste", "chave-1"));
  maisUmaVolta();
  // The recorded question only proves that the portal was asked. Waiting for the log line lets the
  // thread finish with the answer before the configuration is read.
  ASSERT_TRUE(esperarQue([] {
    return teste::noDiario(
        "Ligado à conta Oficina Teste como \"Balcão\". Pode fechar esta janela: o programa continua rodando.");
  }));
  EXPECT_TRUE(pareandoAgora().codigo.empty());

  Config c = copiaDaConfig();
  EXPECT_EQ(c.chave, "chave-1");
  EXPECT_EQ(c.nome, "Balcão");
  EXPECT_EQ(c.conta, "Oficina Teste");
  // The configuration had no scale id, so the device was matched by its port, /dev/ttyUSB0, and
  // its id 42 was taken over.
  EXPECT_EQ(c.balanca_id, 42);
  EXPECT_EQ(c.balanca_nome, "Balança do balcão");
  EXPECT_EQ(c.balanca_ficha, "https://portal/aparelhos/42");
  EXPECT_TRUE(acordarApresentar().tentar());

  // The key is on disk sealed, never in the clear.
  std::string texto = teste::Ambiente::ler(arquivoDaConfig());
  EXPECT_EQ(texto.find("chave-1"), std::string::npos);
  EXPECT_EQ(lerConfigDoArquivo(arquivoDaConfig()).first.chave, "chave-1");

  // From now on the portal knows this computer.
  ASSERT_EQ(chamar(clienteDoPortal(), "GET", "/farm-api/nuvem", std::nullopt).value_or(0), 200);
  EXPECT_EQ(f.pedidos("GET", "/farm-api/nuvem")[0].cabecalho("X-Estacao"), "chave-1");
}

TEST_F(Pareamento, WhatIsOfferedOfTheScale) {
  struct Caso {
    // Null stands for no reader view at all, an empty string for a reader that has no port.
    const char* porta;
    bool continuo, tirada;
    Json achados;
  };
  Json toledo = Json::array({{{"tipo", "balanca"},
                              {"id", 9},
                              {"porta", "COM3"},
                              {"ajuste", "9600 8N1 Toledo"},
                              {"modelo", "Toledo Prix 3 Fit"}}});
  // Continuous mode changes two fields: the mode's text and the model, which falls back to the
  // generic name.
  Json continua = toledo;
  continua[0]["ajuste"] = "9600 8N1 contínuo";
  continua[0]["modelo"] = "Balança";
  // The first three cases expect a JSON null for the offer, not an empty array: no reader, no
  // port, and a scale the portal took away even though its port is present.
  for (const Caso& k :
       {Caso{nullptr, false, false, nullptr}, Caso{"", false, false, nullptr}, Caso{"COM3", false, true, nullptr},
        Caso{"COM3", false, false, toledo}, Caso{"COM3", true, false, continua}}) {
    if (k.porta)
      balancaEm(k.porta, k.continuo);
    else
      usarVistaDoLeitorParaTeste({});
    // Written in each round because the configuration carries over from one case to the next. Id 9
    // must reappear in the offers, showing that a known scale is offered under its portal id.
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.balanca_id = 9;
      c.balanca_tirada = k.tirada;
    }));
    f.limparPedidos();
    ASSERT_TRUE(pedirCodigo());
    auto pedidos = f.pedidos("POST", "/brontel/api/codigo");
    ASSERT_EQ(pedidos.size(), 1u);
    EXPECT_EQ(pedidos[0].json()["achados"], k.achados) << (k.porta ? k.porta : "(sem leitor)");
  }
}

TEST_F(Pareamento, CodeValidity) {
  struct Caso {
    int64_t valeMin;
    std::chrono::minutes dura;
  };
  // Zero gives the default of 15 minutes, a negative value is raised to 1 minute, and a huge one
  // is cut to 1440 minutes, one day. Without that cap, 2^60 minutes expressed in nanoseconds would
  // overflow 64 bits.
  for (const Caso& k : {Caso{0, 15min}, Caso{-5, 1min}, Caso{30, 30min}, Caso{int64_t(1) << 60, 1440min}}) {
    reiniciarPareamento();
    f.proximoValeMin(k.valeMin);
    ASSERT_TRUE(pedirCodigo());
    ASSERT_TRUE(rf.esperarOciosos(1));
    // The two steps straddle the deadline by a second on each side: for 15 minutes the code is
    // still offered at 14:59 and gone at 15:01.
    rf.avancar(k.dura - 1s);
    EXPECT_FALSE(pareandoAgora().codigo.empty()) << k.valeMin;
    ASSERT_TRUE(rf.esperarOciosos(1));
    rf.avancar(2s);
    EXPECT_TRUE(pareandoAgora().codigo.empty()) << k.valeMin;
    EXPECT_TRUE(pareandoAgora().link.empty());
  }
  // The wait of an expired code ends without a word and asks nothing more.
  ASSERT_TRUE(voltasAte([&] { return rf.dormindo() == 0; }));
  // Counted once no thread sleeps any more. The 10 s that follow would hold five pauses of a live
  // wait, and the real 50 ms let a stray request arrive.
  size_t perguntas = f.pedidos("GET", resgatar).size();
  rf.avancar(10s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.pedidos("GET", resgatar).size(), perguntas);
  // This line belongs to the case where the portal itself answers that the code has expired, not
  // to a deadline passing locally.
  EXPECT_FALSE(teste::noDiario("O código venceu. Clique em Ligar ao portal de novo."));
}

TEST_F(Pareamento, ASecondCodeReplacesTheFirst) {
  f.proximoSegredo("primeiro");
  ASSERT_TRUE(pedirCodigo());
  // The first wait must have sent its question before the second code is requested; the count of
  // one at the end relies on it.
  ASSERT_TRUE(f.esperarPedidos("GET", resgatar, 1));
  f.proximoSegredo("segundo");
  ASSERT_TRUE(pedirCodigo());
  ASSERT_TRUE(f.esperarPedidos("GET", resgatar, 2));
  auto codigos = f.codigos();
  ASSERT_EQ(codigos.size(), 2u);
  EXPECT_EQ(pareandoAgora().codigo, codigos[1].codigo);

  // Confirming the first code no longer pairs: its wait ends at its next check.
  ASSERT_TRUE(f.confirmar(codigos[0].codigo, "Velho", "Conta", "chave-velha"));
  ASSERT_TRUE(f.confirmar(codigos[1].codigo, "Novo", "Conta", "chave-nova"));
  // Both waits may be asleep at this point, so the clock is moved round by round instead of a
  // fixed number of times.
  ASSERT_TRUE(voltasAte([] { return copiaDaConfig().chave == "chave-nova"; }));
  // Exactly one question carries the first secret, the one sent at once; after waking, the
  // replaced wait stops without asking again.
  size_t doPrimeiro = 0;
  for (const auto& p : f.pedidos("GET", resgatar)) doPrimeiro += p.consulta == "segredo=primeiro";
  EXPECT_EQ(doPrimeiro, 1u);
  EXPECT_EQ(copiaDaConfig().nome, "Novo");
}

TEST_F(Pareamento, AnExpiredCodeIsForgotten) {
  // The 404 answers the first question, which goes without a pause, so this test has no need to
  // move the clock.
  f.responder("GET", resgatar, RespostaFalsa::json(404, {{"erro", "vencido"}}));
  ASSERT_TRUE(pedirCodigo());
  ASSERT_TRUE(esperarQue([] { return teste::noDiario("O código venceu. Clique em Ligar ao portal de novo."); }));
  EXPECT_TRUE(pareandoAgora().codigo.empty());
  EXPECT_EQ(copiaDaConfig().chave, "");
}

TEST_F(Pareamento, AWaitOutlivesTransportFailuresAndOtherStatuses) {
  int vez = 0;
  f.responder("GET", resgatar, [&](const teste::PedidoRecebido&) {
    ++vez;
    // The first question meets a 500 and the second is told to wait; neither ends the wait, and
    // the third brings the key.
    if (vez == 1) return RespostaFalsa::json(500, {{"erro", "caiu"}});
    if (vez == 2) return RespostaFalsa::json(200, {{"espera", true}});
    return RespostaFalsa::json(200, {{"chave", "k-depois"}, {"nome", "N"}, {"conta", "C"}});
  });
  ASSERT_TRUE(pedirCodigo());
  ASSERT_TRUE(f.esperarPedidos("GET", resgatar, 1));
  for (int i = 0; i < 2; ++i) maisUmaVolta();
  ASSERT_TRUE(esperarQue([] { return copiaDaConfig().chave == "k-depois"; }));
}

TEST_F(Pareamento, AKeyThatIsNoKey) {
  // One key per reason for refusal: a blank, a tab, non-ASCII letters, 257 bytes and an embedded
  // NUL. The last one needs its explicit length of 5, or the string would end at "nul", which is
  // an acceptable key.
  for (std::string chave : {std::string("com espaço"), std::string("tab\there"), std::string("ação"),
                            std::string(257, 'k'), std::string("nul\0x", 5)}) {
    reiniciarPareamento();
    f.esquecerRoteiros();
    ::unlink(arquivoDeErros().c_str());
    f.responder("GET", resgatar, RespostaFalsa::json(200, {{"chave", chave}, {"nome", "N"}, {"conta", "C"}}));
    // The fake portal keeps the requests of earlier cases, so the first question of this one is
    // counted from here.
    size_t antes = f.pedidos("GET", resgatar).size();
    ASSERT_TRUE(pedirCodigo());
    ASSERT_TRUE(f.esperarPedidos("GET", resgatar, antes + 1));
    // Together with the first question this makes three refused keys, which must still leave a
    // single line in the error log.
    maisUmaVolta();
    maisUmaVolta();
    EXPECT_EQ(copiaDaConfig().chave, "");
    EXPECT_FALSE(pareandoAgora().codigo.empty());  // still waiting for a real key
    std::string log = teste::Ambiente::ler(arquivoDeErros());
    EXPECT_NE(log.find("o portal mandou uma chave que não serve"), std::string::npos);
    // The first and last occurrences coincide only when there is one; the check above has already
    // ruled out that both are simply not found.
    EXPECT_EQ(log.find("o portal mandou"), log.rfind("o portal mandou")) << "logged once";
    // Not even the start of a refused key may reach the log.
    EXPECT_EQ(log.find(chave.substr(0, 8)), std::string::npos);
  }
  struct Caso {
    std::string chave;
    bool ok;
  };
  // The limits are tested from both sides: 256 bytes pass and 257 do not, and 0x7f, just past the
  // last printable character, is refused.
  for (const Caso& k : {Caso{"a", true}, Caso{"Ab-9_.~!@#$%^&*()", true}, Caso{std::string(256, 'z'), true},
                        Caso{"", false}, Caso{std::string(257, 'z'), false}, Caso{"a\x7f", false}, Caso{"a\n", false}})
    EXPECT_EQ(chaveAceitavel(k.chave), k.ok) << k.chave;
}

TEST_F(Pareamento, TheScaleAgainstThePortalsList) {
  auto aparelho = [](int64_t id, std::string nome, std::string porta, std::string tipo = "balanca") {
    // `nome` is copied, not moved, because the record link built after it reads it again. That
    // link follows from the name, which lets the checks derive it from `nomeDepois`.
    return Aparelho{std::move(tipo), id, nome, std::move(porta), "ficha-" + nome};
  };
  struct Caso {
    const char* nome;
    int64_t id;
    const char* porta;
    std::vector<Aparelho> lista;
    int64_t idDepois;
    std::string nomeDepois;
    bool tirada;
  };
  // An id match ignores the port, and the printer with the same id 5 is passed over. In the second
  // case B, later in the list, is the one kept. A scale that has id 5 is not matched by port to a
  // device with id 9, so it counts as removed. Two empty ports do not match, and with no id
  // beforehand there is nothing to remove.
  for (const Caso& k : {
           Caso{"by id", 5, "COM3", {aparelho(5, "A", "COM9"), aparelho(5, "I", "", "impressora")}, 5, "A", false},
           Caso{"last match wins", 0, "COM3", {aparelho(0, "A", "COM1"), aparelho(9, "B", "COM3")}, 9, "B", false},
           Caso{"by port only without an id", 5, "COM3", {aparelho(9, "B", "COM3")}, 0, "", true},
           Caso{"no port, no match", 0, "", {aparelho(9, "B", "")}, 0, "", false},
           Caso{"gone", 5, "COM3", {}, 0, "", true},
       }) {
    balancaEm(k.porta);
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.balanca_id = k.id;
      // The old values are filled in only alongside an id, so any left behind after a removal
      // would show up.
      c.balanca_nome = k.id ? "antes" : "";
      c.balanca_ficha = k.id ? "ficha-antes" : "";
      c.balanca_tirada = false;
    }));
    limparDiario();
    acertarAparelhos(k.lista);
    Config c = copiaDaConfig();
    EXPECT_EQ(c.balanca_id, k.idDepois) << k.nome;
    EXPECT_EQ(c.balanca_nome, k.nomeDepois) << k.nome;
    EXPECT_EQ(c.balanca_ficha, k.nomeDepois.empty() ? "" : "ficha-" + k.nomeDepois) << k.nome;
    EXPECT_EQ(c.balanca_tirada, k.tirada) << k.nome;
    // The log line must appear exactly when a known scale disappears, which is also when the mark
    // is set.
    EXPECT_EQ(
        teste::noDiario("A balança foi tirada no portal. Para pôr de volta, clique em Procurar a balança de novo."),
        k.tirada)
        << k.nome;
  }
  // Once taken away, the next empty list changes nothing and says nothing.
  limparDiario();
  // Relies on the last case of the table, which leaves the scale without an id and marked as
  // removed.
  acertarAparelhos({});
  EXPECT_TRUE(linhasDoDiario().empty());
  EXPECT_TRUE(copiaDaConfig().balanca_tirada);

  // A match keeps the removal mark as it is.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.balanca_id = 5; }));
  // The listed device has no port, so the match rests on id 5 alone; the name is refreshed while
  // the mark stays set.
  acertarAparelhos({aparelho(5, "A", "")});
  EXPECT_TRUE(copiaDaConfig().balanca_tirada);
  EXPECT_EQ(copiaDaConfig().balanca_nome, "A");
}

}  // namespace
}  // namespace zarvelo
