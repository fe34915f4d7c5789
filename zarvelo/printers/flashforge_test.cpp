/*
 * Drives the Flashforge connector against fake printers on loopback addresses, over both the HTTP
 * API and the 8899 dialogue. The plain parsers come first, fed with literal JSON and text; the
 * fixture tests then go through the connector with a `Bancada`, which puts a fake HTTP API and a
 * fake dialogue on one address. The road is chosen by the configuration: `b.cfg()` carries no
 * check code and leads to port 8899, while `b.cfg("ab12cd")` leads to HTTP first. The fixture
 * supplies the M115 hook that readings take the model from. Models are kept per address for the
 * life of the process, so a test about the first question needs an address that nobody has asked
 * about.
 */
#include "zarvelo/printers/flashforge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/flashforge_falsa.h"
#include "testing/impressora_falsa.h"
#include "testing/json_hostil.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::Flashforge8899Falsa;
using teste::ImpressoraFalsa;
using teste::RespostaDaImpressora;
using Jeito = Flashforge8899Falsa::Jeito;

// Looks the connector up in the brands table instead of building one, so these tests also depend
// on the `flashforge` row. The result is dereferenced at once: the row has to exist.
const Conector& conectorFlashforge() { return *acharMarca("flashforge")->conector; }

// The three replies describe one print under way, and several tests count on their numbers. Each
// closes with a line that begins with "ok", which is where the dialogue stops reading a reply.
const std::string m119 =
    "CMD M119 Received.\r\nEndstop: X-max:0 Y-max:0 Z-min:0\r\nMachineStatus: BUILDING_FROM_SD\r\n"
    "MoveMode: MOVING\r\nStatus: S:1 L:0 J:0 F:0\r\nLED: 1\r\nCurrentFile: caixa.gx\r\nok\r\n";
// The nozzle pair has a space before its slash and the bed pair has none; both must parse, as
// 210.5 of 215 and 60 of 65. The zeros of T1 must not replace the values of T0.
const std::string m105 = "CMD M105 Received.\r\nT0:210.5 /215.0 T1:0/0 B:60/65\r\nok\r\n";
const std::string m27 = "CMD M27 Received.\r\nSD printing byte 50/200\r\nLayer: 3/120\r\nok\r\n";

// A printer on an address of its own: the HTTP API on any port, the dialogue on 8899.
struct Bancada {
  // Must stay the first member: members are initialised in the order of declaration, and both
  // fakes below take this address.
  std::string ip = teste::loopbackProprio();
  ImpressoraFalsa http{16, ip, 0};
  Flashforge8899Falsa tcp{ip};
  Bancada() {
    tcp.responder("~M119", m119);
    tcp.responder("~M105", m105);
    tcp.responder("~M27", m27);
  }
  // The default, an empty `senha`, keeps a reading on port 8899 without trying HTTP; a check code
  // makes the connector try HTTP first.
  ImpressoraCfg cfg(std::string senha = "") const {
    ImpressoraCfg i;
    i.chave = "ff00ff00ff00ff00";
    i.marca = "flashforge";
    i.ip = ip;
    // The HTTP fake was given port 0, so its real port has to be read back here.
    i.porta = http.porta();
    // The spaces around the serial are part of the test: the request bodies are compared with the
    // bare serial, so the connector has to trim it.
    i.serie = " SNMOMC9900001 ";
    i.senha = std::move(senha);
    return i;
  }
  // Tests call this again to change the printer's mind. The HTTP status is 200 even for a refusal,
  // because the refusal travels in the body's `code`.
  void detalhe(const Json& resposta) { http.responder("POST", "/detail", RespostaDaImpressora::json(200, resposta)); }
};

// Counts the M115 questions that reach the fixture's hook; a model answered from memory leaves it
// unchanged.
std::atomic<int> perguntas{0};

// Installs a hook that stands for the network's M115 query and takes it out afterwards. It does
// not clear the models already learnt, which outlive the test.
class Flashforge : public ::testing::Test {
 protected:
  void SetUp() override {
    perguntas = 0;
    usarM115DaFlashforge([](const std::string& ip) {
      // The model is given for addresses that begin with "127." and left empty for others.
      ++perguntas;
      return FichaDaFlashforge{ip.starts_with("127.") ? "Adventurer 5M Pro" : "", "minha", "SN1"};
    });
  }
  // The hook is process-wide, so it is emptied here to keep this lambda from answering for later
  // tests.
  void TearDown() override { usarM115DaFlashforge(nullptr); }
};

TEST(CodigoDaFlashforge, SemBrancosEMinusculo) {
  // White space goes from the middle too, not just from the ends.
  EXPECT_EQ(codigoDaFlashforge(" AB cd\t12\n"), "abcd12");
  EXPECT_EQ(codigoDaFlashforge("abcd12"), "abcd12");
  // A password of white space alone counts as no code at all, which turns the HTTP road off.
  EXPECT_EQ(codigoDaFlashforge(" \t"), "");
}

TEST(LeituraDaFlashforge, DoDetalhe) {
  Json d = {{"printFileName", "caixa.gx"},
            {"rightTemp", 0},
            {"nozzleTemp", 100},
            {"nozzleTargetTemp", "215.5 C"},
            {"platTemp", 60.2},
            {"platTargetTemp", "x"},
            {"printLayer", 12.8},
            {"targetPrintLayer", 200},
            {"printDuration", 600},
            {"estimatedTime", 1200},
            {"printProgress", 0.37},
            {"cameraStreamUrl", "http://x:8080/?action=stream"},
            {"printFileThumbUrl", "http://x/thumb"},
            {"lightStatus", "OPEN"},
            {"status", "PRINTING"}};
  auto l = leituraDaFlashforge(d);
  EXPECT_EQ(l.arquivo, "caixa.gx");
  EXPECT_EQ(l.bico, 0) << "a zero is a number";
  // A number at the start of a text is enough: "215.5 C" gives 215.5, while "x" has none and
  // leaves the bed target at 0.
  EXPECT_EQ(l.bico_alvo, 215.5);
  EXPECT_EQ(l.mesa, 60.2);
  EXPECT_EQ(l.mesa_alvo, 0);
  // Layers are cut, not rounded: 12.8 is still layer 12.
  EXPECT_EQ(l.camada, 12);
  EXPECT_EQ(l.camadas, 200);
  EXPECT_EQ(l.decorrido_s, 600);
  // `estimatedTime` is taken as the time left as it stands. Subtracting the 600 s already spent
  // would give 600.
  EXPECT_EQ(l.restante_s, 1200);
  // Progress comes as a fraction or as a percentage: 0.37 and 37 both read as 37. The border
  // belongs to the fraction, so 1 reads as 100.
  EXPECT_EQ(l.progresso, 37);
  EXPECT_TRUE(l.tem_camera);
  EXPECT_TRUE(l.tem_peca);
  EXPECT_EQ(l.luz, true);
  EXPECT_EQ(l.sinal, "imprimindo");
  EXPECT_EQ(l.camara, 0);

  EXPECT_EQ(leituraDaFlashforge({{"printProgress", 37}}).progresso, 37);
  EXPECT_EQ(leituraDaFlashforge({{"printProgress", 1}}).progresso, 100);
  EXPECT_EQ(leituraDaFlashforge({{"lightStatus", "close"}}).luz, false);
  // An empty light status leaves `luz` without a value, which is different from a lamp known to be
  // off.
  EXPECT_FALSE(leituraDaFlashforge({{"lightStatus", ""}}).luz.has_value());
  EXPECT_FALSE(leituraDaFlashforge({{"cameraStreamUrl", ""}}).tem_camera);
  // A thumbnail address is not enough for `tem_peca`: the printer is "ready" here, so there is no
  // piece in progress to show.
  EXPECT_FALSE(leituraDaFlashforge({{"printFileThumbUrl", "http://x/t"}, {"status", "ready"}}).tem_peca);

  struct Caso {
    Json status;
    std::string sinal, etapa;
  };
  // Statuses match in any case and in several spellings. A cancelled job gives the signal "pronta"
  // but keeps its own stage text. An unlisted word such as "idle", or a status that is no text,
  // such as 3, falls to "Pronta".
  const std::vector<Caso> casos = {
      {"busy", "imprimindo", "Imprimindo"},
      {"Heating", "imprimindo", "Imprimindo"},
      {"PAUSED", "pausada", "Pausada"},
      {"pausing", "pausada", "Pausada"},
      {"pause", "pausada", "Pausada"},
      {"completed", "terminada", "Impressão terminada"},
      {"complete", "terminada", "Impressão terminada"},
      {"cancelled", "pronta", "Impressão cancelada"},
      {"cancel", "pronta", "Impressão cancelada"},
      {"error", "erro", "Com erro"},
      {"idle", "pronta", "Pronta"},
      {3, "pronta", "Pronta"},
  };
  for (const auto& c : casos) {
    auto l = leituraDaFlashforge({{"status", c.status}});
    EXPECT_EQ(l.sinal, c.sinal) << c.status;
    EXPECT_EQ(l.etapa, c.etapa) << c.status;
  }
  EXPECT_EQ(leituraDaFlashforge({{"status", "error"}, {"errorCode", "E0012"}}).erro, "E0012");
}

TEST(LeituraDa8899, CamposEPadroes) {
  auto l = leituraDa8899(m119, m105, m27);
  EXPECT_EQ(l.sinal, "imprimindo");
  EXPECT_EQ(l.arquivo, "caixa.gx");
  EXPECT_EQ(l.luz, true);
  EXPECT_EQ(l.bico, 210.5);
  EXPECT_EQ(l.bico_alvo, 215);
  EXPECT_EQ(l.mesa, 60);
  EXPECT_EQ(l.mesa_alvo, 65);
  // Byte 50 of 200 gives 25.
  EXPECT_EQ(l.progresso, 25);
  EXPECT_EQ(l.camada, 3);
  EXPECT_EQ(l.camadas, 120);

  struct Caso {
    std::string status, sinal, etapa;
  };
  // "BUILDING_COMPLETED" also contains "BUILDING", the mark of a running print in `m119`, so
  // completion has to be recognised first or a finished job would read as printing.
  const std::vector<Caso> casos = {{"BUILDING_COMPLETED", "terminada", "Impressão terminada"},
                                   {"paused", "pausada", "Pausada"},
                                   {"PRINTING", "imprimindo", "Imprimindo"},
                                   {"ERROR", "erro", "Com erro"},
                                   {"READY", "pronta", "Pronta"}};
  for (const auto& c : casos) {
    auto x = leituraDa8899("MachineStatus: " + c.status + "\nLED: 0\n", m105, m27);
    EXPECT_EQ(x.sinal, c.sinal) << c.status;
    EXPECT_EQ(x.etapa, c.etapa) << c.status;
    EXPECT_EQ(x.luz, false);
    // `m27` still reports byte 50 of 200 and layer 3 of 120 in these cases. Outside printing and
    // pause the reading drops them, so a finished job shows 0 and not 25.
    if (c.sinal != "imprimindo" && c.sinal != "pausada") {
      EXPECT_EQ(x.progresso, 0) << c.status;
      EXPECT_EQ(x.camadas, 0) << c.status;
    }
  }
  // The space before the colon matters as much as the lower case: the field name has to be trimmed
  // before it is compared.
  const std::string imprimindo = "machinestatus : BUILDING_FROM_SD\n";
  EXPECT_FALSE(leituraDa8899(imprimindo, "", "").luz.has_value());
  EXPECT_EQ(leituraDa8899(imprimindo, "", "").sinal, "imprimindo") << "field names without regard to case";
  // A total of zero must not be divided by; the progress stays 0.
  EXPECT_EQ(leituraDa8899(imprimindo, "", "byte 10/0").progresso, 0);
  // 300 of 200 would be 150 %, so the result is held at 100.
  EXPECT_EQ(leituraDa8899(imprimindo, "", "byte 300/200").progresso, 100);
  // This count does not fit in 64 bits. It is dropped as unreadable, giving 0, and not held at 100
  // like the line above; the layer below follows the same rule.
  EXPECT_EQ(leituraDa8899(imprimindo, "", "byte 99999999999999999999999/200").progresso, 0);
  EXPECT_EQ(leituraDa8899(imprimindo, "", "Layer: 99999999999999999999999/3").camada, 0);
  // The number ends at the second dot, giving 1.2, and a lone "." as the target must do no harm.
  EXPECT_EQ(leituraDa8899(imprimindo, "T0:1.2.3/.", "").bico, 1.2);
}

TEST_F(Flashforge, SemCodigoLePela8899EPerguntaOModeloUmaVez) {
  Bancada b;
  ASSERT_TRUE(b.http.ok() && b.tcp.ok());
  // Two readings of the same address: the second must take the model from memory, which the count
  // of 1 after the loop proves.
  for (int i = 0; i < 2; ++i) {
    auto l = conectorFlashforge().Ler(Prazo::em(4s), b.cfg());
    ASSERT_TRUE(l) << l.error().texto;
    EXPECT_EQ(l->sinal, "imprimindo");
    EXPECT_EQ(l->bico, 210.5);
    EXPECT_EQ(l->progresso, 25);
    EXPECT_EQ(l->modelo, "Adventurer 5M Pro");
  }
  EXPECT_EQ(perguntas, 1);
  EXPECT_TRUE(b.http.pedidos().empty());
  // Each reading is a dialogue of its own: take control, three questions, give control back. The
  // order is fixed, since replies are matched to lines by position.
  EXPECT_EQ(b.tcp.linhas(), (std::vector<std::string>{"~M601 S1", "~M119", "~M105", "~M27", "~M602", "~M601 S1",
                                                      "~M119", "~M105", "~M27", "~M602"}));
  // Images exist on the HTTP road alone, so without a check code both calls fail with this text
  // instead of trying port 8899.
  EXPECT_EQ(conectorFlashforge().Peca(Prazo::em(1s), b.cfg()).error().texto, textoSemModoLAN);
  EXPECT_EQ(conectorFlashforge().Camera(Prazo::em(1s), b.cfg()).error().texto, textoSemModoLAN);

  // A model that came back empty stays empty.
  usarM115DaFlashforge([](const std::string&) { return FichaDaFlashforge{}; });
  // Needs a fresh address, because the one of `b` already has a model in memory.
  const std::string ip = teste::loopbackProprio();
  EXPECT_EQ(modeloDaFlashforge(ip), "");
  // This hook would answer with a model, yet the answer below stays empty: the earlier empty one
  // was kept and the question is not repeated.
  usarM115DaFlashforge([](const std::string&) { return FichaDaFlashforge{"Adventurer 5M", "", ""}; });
  EXPECT_EQ(modeloDaFlashforge(ip), "");
}

TEST_F(Flashforge, ComCodigoLePeloHttpOuCaiNa8899) {
  Bancada b;
  b.detalhe({{"code", 0}, {"message", "Success"}, {"detail", {{"status", "paused"}, {"platTemp", 61}}}});
  auto l = conectorFlashforge().Ler(Prazo::em(4s), b.cfg(" AB12 Cd "));
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->sinal, "pausada");
  EXPECT_EQ(l->mesa, 61);
  EXPECT_EQ(l->modelo, "Adventurer 5M Pro");
  auto pedido = b.http.pedidos("POST", "/detail").at(0).json();
  // The whole body is compared, so an extra key would fail too. The code typed as " AB12 Cd "
  // arrives as "ab12cd".
  EXPECT_EQ(pedido, (Json{{"serialNumber", "SNMOMC9900001"}, {"checkCode", "ab12cd"}}));
  EXPECT_TRUE(b.tcp.linhas().empty());

  // Two signs of a missing LAN mode: the code -2 whatever the message, or the message itself, here
  // under capitalised keys. Either one sends the reading to port 8899.
  for (const Json& semLan : {Json{{"code", -2}, {"message", "x"}}, Json{{"Code", 1}, {"Message", "Not in LAN Mode"}}}) {
    b.detalhe(semLan);
    b.tcp.limpar();
    auto v = conectorFlashforge().Ler(Prazo::em(4s), b.cfg("ab12cd"));
    ASSERT_TRUE(v) << v.error().texto;
    EXPECT_EQ(v->sinal, "imprimindo") << semLan;
    EXPECT_FALSE(b.tcp.linhas().empty()) << semLan;
  }

  b.tcp.limpar();
  // The same code 1 as above, but with another message: now it is a refusal shown to the user, not
  // a reason to change roads. Here the message decides, not the code.
  b.detalhe({{"code", 1}, {"message", "serial number error"}});
  auto recusa = conectorFlashforge().Ler(Prazo::em(4s), b.cfg("ab12cd"));
  ASSERT_FALSE(recusa);
  EXPECT_EQ(recusa.error().texto,
            "a Flashforge recusou: serial number error (confira a série e o código de verificação)");
  b.detalhe({{"message", "sem código"}});
  EXPECT_FALSE(conectorFlashforge().Ler(Prazo::em(4s), b.cfg("ab12cd"))) << "an answer without its code is no success";
  b.http.responder("POST", "/detail", RespostaDaImpressora::texto(401, "não"));
  EXPECT_FALSE(conectorFlashforge().Ler(Prazo::em(4s), b.cfg("ab12cd")));
  auto fechada = b.cfg("ab12cd");
  {
    // Listens just long enough to learn a port the system had free; the listener closes at the end
    // of the block, so the connection below is refused.
    auto o = ouvirTcp(b.ip, 0);
    fechada.porta = o->porta();
  }
  auto r = conectorFlashforge().Ler(Prazo::em(4s), fechada);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::recusado);
  // Covers the four failures since the last `limpar`: a refusal, an answer without `code`, a 401
  // and a closed port.
  EXPECT_TRUE(b.tcp.linhas().empty()) << "only the printer's own answer leads to port 8899";
}

// Beside other readings on one loop: the HTTP status is read there, and a
// printer without the LAN mode leaves the rest, the 8899 dialogue, to a thread
// that may wait. The M115 question comes first, in `Ler`, once per address.
TEST_F(Flashforge, EntreMuitasOHttpNoLacoEA8899Fora) {
  Bancada comLan, semLan;
  comLan.detalhe({{"code", 0}, {"detail", {{"status", "printing"}, {"rightTemp", 215}}}});
  semLan.detalhe({{"code", -2}, {"message", "x"}});
  for (Bancada* b : {&comLan, &semLan}) {
    ImpressoraCfg i = b->cfg("ab12cd");
    // The address still begins with "127.", so the hook would give it a model if asked. A null
    // result therefore shows that `LerEmPassos` does not ask, but leaves the question to `Ler`.
    i.ip = b->ip + "-ainda-sem-modelo";  // an address whose model nobody asked yet
    EXPECT_FALSE(conectorFlashforge().LerEmPassos(Prazo::em(4s), i));
    // This full reading teaches the process the model of the address; without it the `LerEmPassos`
    // below would return null.
    ASSERT_TRUE(conectorFlashforge().Ler(Prazo::em(4s), b->cfg("ab12cd")));
    EXPECT_FALSE(conectorFlashforge().LerEmPassos(Prazo::em(4s), b->cfg())) << "without the check code: 8899 only";
  }
  PedidosHttp varios(clienteDasImpressoras());
  std::map<std::string, std::shared_ptr<PassosDeLeitura>> lidas;
  for (auto [nome, b] : {std::pair{"com", &comLan}, std::pair{"sem", &semLan}}) {
    // Held by a shared pointer so that the callback can keep the steps and file them in `lidas`
    // when they finish.
    std::shared_ptr<PassosDeLeitura> p = conectorFlashforge().LerEmPassos(Prazo::em(4s), b->cfg("ab12cd"));
    ASSERT_TRUE(p) << nome;
    // The preparatory `Ler` of `semLan` already spoke on port 8899; without clearing it, the later
    // check for silence would fail.
    b->tcp.limpar();
    lerEntreMuitas(varios, p, [&lidas, nome, p] { lidas.emplace(nome, p); });
  }
  varios.rodar();
  ASSERT_EQ(lidas.size(), 2u);
  EXPECT_FALSE(lidas.at("com")->bloqueia());
  auto com = lidas.at("com")->resultado();
  ASSERT_TRUE(com) << com.error().texto;
  EXPECT_EQ(com->bico, 215);
  EXPECT_EQ(com->modelo, "Adventurer 5M Pro");
  // For this printer the loop has learnt only that the LAN mode is off. `bloqueia` says that the
  // result still has to wait for something.
  ASSERT_TRUE(lidas.at("sem")->bloqueia());
  EXPECT_TRUE(semLan.tcp.linhas().empty()) << "nothing on 8899 from the loop";
  // The 8899 dialogue runs inside this call, on the calling thread. Hence the order of the checks:
  // no lines before it, some after it.
  auto sem = lidas.at("sem")->resultado();
  ASSERT_TRUE(sem) << sem.error().texto;
  EXPECT_EQ(sem->sinal, "imprimindo");
  EXPECT_EQ(sem->modelo, "Adventurer 5M Pro");
  EXPECT_FALSE(semLan.tcp.linhas().empty());
}

// What a hostile printer puts in /detail, beside a good one read at the same
// time: a hostile answer is one that is not JSON, and nothing else.
TEST_F(Flashforge, DetalheHostilNaoEhJsonEAVizinhaSegueLida) {
  Bancada boa, ma;
  boa.detalhe({{"code", 0}, {"detail", {{"status", "printing"}, {"rightTemp", 215}}}});
  struct Caso {
    std::string nome;
    RespostaDaImpressora resposta;
  };
  // The answers strain the reader by depth, by length without end and by number of keys. Each must
  // end as the same parse error, which names a byte position.
  const Caso casos[] = {
      {"detail aninhado 100.000 vezes", RespostaDaImpressora::fundo(R"({"code":0,"detail":)", "detail", 100'000, "}")},
      {"[ sem fim e sem tamanho", RespostaDaImpressora::colchetesSemFim()},
      {"chaves sem fim", RespostaDaImpressora::texto(200, R"({"code":0,"detail":)" + teste::jsonDeChaves(200'000) + "}",
                                                     "application/json")},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ma.http.responder("POST", "/detail", c.resposta);
    // Generous on purpose of the check below: an error that comes while time remains can be told
    // from a reading that merely ran out of it.
    const Prazo prazo = Prazo::em(10s);
    auto r = conectorFlashforge().Ler(prazo, ma.cfg("ab12cd"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(comecaCom(r.error().texto, "JSON inválido perto do byte ")) << r.error().texto;
    EXPECT_FALSE(prazo.passou()) << "refused at the limit, not at the deadline";
    EXPECT_TRUE(ma.tcp.linhas().empty()) << "a broken answer is no sign of a printer without LAN mode";
    auto l = conectorFlashforge().Ler(Prazo::em(4s), boa.cfg("ab12cd"));
    ASSERT_TRUE(l) << l.error().texto;
    EXPECT_EQ(l->bico, 215);
  }
  // The picture roads read the same answer.
  ma.http.responder("POST", "/detail", casos[0].resposta);
  auto peca = conectorFlashforge().Peca(Prazo::em(4s), ma.cfg("ab12cd"));
  ASSERT_FALSE(peca);
  EXPECT_TRUE(comecaCom(peca.error().texto, "JSON inválido perto do byte ")) << peca.error().texto;
}

TEST_F(Flashforge, DialogoDa8899QueFalha) {
  Bancada b;
  // The reply ends in "ok" and still means failure, so its text has to be read as well as its last
  // line.
  b.tcp.responder("~M601 S1", "CMD M601 Received.\r\nControl failed.\r\nok\r\n");
  auto l = conectorFlashforge().Ler(Prazo::em(4s), b.cfg());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().texto,
            "a Flashforge está com o controle preso em outro programa (feche o FlashPrint/Orca e tente de novo)");
  // After the failure nothing more is sent, not even ~M602: there is no control to give back.
  EXPECT_EQ(b.tcp.linhas(), std::vector<std::string>{"~M601 S1"});

  b.tcp.responder("~M601 S1", "CMD M601 Received.\r\nControl Success.\r\nok\r\n");
  b.tcp.jeito(Jeito::mudo);
  const auto t0 = std::chrono::steady_clock::now();
  // The 500 ms of the caller must win over the dialogue's own 6 s; the 1500 ms bound leaves slack
  // for a slow machine.
  l = conectorFlashforge().Ler(Prazo::em(500ms), b.cfg());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the caller's limit bounds the dialogue";
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().texto, textoSemResposta8899);

  for (Jeito j : {Jeito::fechaLogo, Jeito::parcial}) {
    b.tcp.jeito(j);
    l = conectorFlashforge().Ler(Prazo::em(2s), b.cfg());
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().texto, textoSemResposta8899);
  }
  // A printer that streams lines without end: the reply's cap ends the
  // dialogue long before its 6 s, and nothing past the cap is kept.
  b.tcp.jeito(Jeito::jorro);
  const auto t1 = std::chrono::steady_clock::now();
  auto jorro = pela8899(Prazo::em(10s), b.ip, {"~M119", "~M105"});
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1500ms);
  EXPECT_TRUE(teste::esperarQue([&] { return b.tcp.jorrados() >= (64u << 10); })) << "the printer streamed";
  // Both outcomes are accepted, an error or a list, but a list may hold only empty replies: after
  // the cap there is no telling which line an answer belongs to.
  if (jorro) {
    for (const auto& r : *jorro) EXPECT_EQ(r, "") << "out of step after the cap";
  }

  // The take-control reply came, cut; the command's reply never did.
  b.tcp.jeito(Jeito::parcial);
  // The same cut dialogue gives a reading "no answer" but a command "no confirmation".
  auto c = conectorFlashforge().Comandar(Prazo::em(2s), b.cfg(), "pausar");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().texto, textoSemConfirmacao8899);

  auto nada = b.cfg();
  nada.ip = teste::loopbackProprio();
  auto r = conectorFlashforge().Ler(Prazo::em(2s), nada);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, textoSemResposta8899);

  // A reply without end is cut at 64 KiB and the dialogue goes on.
  std::string muito;
  while (muito.size() < (100u << 10)) muito += "MachineStatus: BUILDING\r\n";
  b.tcp.jeito(Jeito::responde);
  b.tcp.responder("~M119", muito);
  auto cortada = pela8899(Prazo::em(3s), b.ip, {"~M119"});
  ASSERT_TRUE(cortada);
  EXPECT_EQ((*cortada)[0].size(), 64u << 10);
}

TEST_F(Flashforge, Comandos) {
  Bancada b;
  const std::vector<std::pair<std::string, std::string>> linhas = {{"pausar", "~M25"},
                                                                   {"continuar", "~M24"},
                                                                   {"parar", "~M26"},
                                                                   {"luz_acende", "~M146 r255 g255 b255 F0"},
                                                                   {"luz_apaga", "~M146 r0 g0 b0 F0"}};
  for (const auto& [palavra, linha] : linhas) {
    b.tcp.limpar();
    auto r = conectorFlashforge().Comandar(Prazo::em(3s), b.cfg(), palavra);
    ASSERT_TRUE(r) << palavra << ": " << r.error().texto;
    // A command travels alone between taking and giving back control, with no status questions.
    EXPECT_EQ(b.tcp.linhas(), (std::vector<std::string>{"~M601 S1", linha, "~M602"}));
  }
  // A word with no line on port 8899 is refused by name.
  EXPECT_EQ(conectorFlashforge().Comandar(Prazo::em(3s), b.cfg(), "imprimir").error().texto,
            "esse comando não vai pela porta 8899");
  EXPECT_TRUE(b.http.pedidos().empty());

  b.http.responder("POST", "/control", RespostaDaImpressora::json(200, {{"code", 0}, {"message", "Success"}}));
  auto trabalho = [](const char* acao) {
    return Json{{"cmd", "jobCtl_cmd"}, {"args", {{"jobID", ""}, {"action", acao}}}};
  };
  const std::vector<std::pair<std::string, Json>> cargas = {
      {"pausar", trabalho("pause")},
      {"continuar", trabalho("continue")},
      {"parar", trabalho("cancel")},
      {"luz_acende", {{"cmd", "lightControl_cmd"}, {"args", {{"status", "open"}}}}},
      {"luz_apaga", {{"cmd", "lightControl_cmd"}, {"args", {{"status", "close"}}}}}};
  for (const auto& [palavra, carga] : cargas) {
    b.http.limparPedidos();
    auto r = conectorFlashforge().Comandar(Prazo::em(3s), b.cfg("ab12cd"), palavra);
    ASSERT_TRUE(r) << palavra << ": " << r.error().texto;
    auto corpo = b.http.pedidos("POST", "/control").at(0).json();
    // The command sits under `payload`, beside the serial and the check code and not merged with
    // them.
    EXPECT_EQ(corpo, (Json{{"serialNumber", "SNMOMC9900001"}, {"checkCode", "ab12cd"}, {"payload", carga}})) << palavra;
  }
  b.http.responder("POST", "/control", RespostaDaImpressora::json(200, {{"code", 3}, {"message", "busy"}}));
  // The message is passed on without the hint about serial and code that "serial number error"
  // gets.
  EXPECT_EQ(conectorFlashforge().Comandar(Prazo::em(3s), b.cfg("ab12cd"), "pausar").error().texto,
            "a Flashforge recusou: busy");
}

TEST_F(Flashforge, ImagensSoDoProprioHost) {
  Bancada b;
  // Port 8080 of the printer's own address, where the connector looks for the camera when the
  // detail gives no usable stream.
  ImpressoraFalsa camera(16, b.ip, 8080);
  ImpressoraFalsa outra;  // 127.0.0.1: another host
  ASSERT_TRUE(camera.ok() && outra.ok());
  const std::string jpeg = teste::jpegFalso("peca");
  b.http.responder("GET", "/thumb", RespostaDaImpressora::texto(200, jpeg, "image/jpeg"));
  // The target of this redirect does serve a valid JPEG, so the request can fail only because the
  // connector will not leave the printer's host.
  b.http.responder("GET", "/fora", RespostaDaImpressora::redirecionar(302, outra.url() + "/thumb"));
  b.http.responder("GET", "/cam", teste::Mjpeg{{teste::jpegFalso("cam")}}.resposta());
  camera.responder("GET", "/", teste::Mjpeg{{teste::jpegFalso("padrao")}}.resposta());
  outra.responder("GET", "/thumb", RespostaDaImpressora::texto(200, jpeg, "image/jpeg"));
  const auto cfg = b.cfg("ab12cd");

  auto detalhe = [&](const Json& extra) {
    Json d = {{"status", "printing"}};
    d.update(extra);
    b.detalhe({{"code", 0}, {"detail", d}});
  };
  detalhe({{"printFileThumbUrl", b.http.url() + "/thumb"}, {"cameraStreamUrl", b.http.url() + "/cam"}});
  auto p = conectorFlashforge().Peca(Prazo::em(3s), cfg);
  ASSERT_TRUE(p) << p.error().texto;
  EXPECT_EQ(p->bytes, jpeg);
  auto c = conectorFlashforge().Camera(Prazo::em(3s), cfg);
  ASSERT_TRUE(c) << c.error().texto;
  EXPECT_EQ(c->bytes, teste::jpegFalso("cam"));

  // Neither address is usable: the thumbnail is on another host and the stream is not HTTP. The
  // piece is then treated as absent, while the camera falls back to port 8080.
  detalhe({{"printFileThumbUrl", outra.url() + "/thumb"}, {"cameraStreamUrl", "rtsp://" + b.ip + "/cam"}});
  EXPECT_EQ(conectorFlashforge().Peca(Prazo::em(3s), cfg).error().texto, "não está imprimindo nada");
  c = conectorFlashforge().Camera(Prazo::em(3s), cfg);
  ASSERT_TRUE(c) << c.error().texto;
  EXPECT_EQ(c->bytes, teste::jpegFalso("padrao"));
  EXPECT_EQ(camera.pedidos().back().alvo, "/?action=stream");

  detalhe({{"printFileThumbUrl", b.http.url() + "/fora"}});
  EXPECT_FALSE(conectorFlashforge().Peca(Prazo::em(3s), cfg)) << "a redirect to another host is not followed";
  // Covers both ways out, the foreign address given directly and the redirect: the other host must
  // not even have been contacted.
  EXPECT_TRUE(outra.pedidos().empty());

  b.detalhe({{"code", 0}, {"detail", {{"status", "printing"}}}});
  EXPECT_EQ(conectorFlashforge().Peca(Prazo::em(3s), cfg).error().texto, "não está imprimindo nada");
}

}  // namespace
}  // namespace zarvelo
