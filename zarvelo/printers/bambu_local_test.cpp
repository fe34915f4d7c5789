/*
 * Tests the connector from the inside out. The LeituraDaBambu tests parse a JSON state and check
 * the reading with no network. BambuNaRede runs a Mosquitto broker and a fake printer and goes
 * through the connector registered for "bambu", with shortened timings that TearDown restores.
 * EstadoDaBambu feeds one session directly, and CameraDaBambu diverts the camera dial to a local
 * TLS server. The network tests poll with esperarQue, because a change made at the fake printer
 * reaches the session some time later.
 */
#include "zarvelo/printers/bambu_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "testing/ambiente.h"
#include "testing/bambu_falsa.h"
#include "testing/esperar.h"
#include "testing/json_hostil.h"
#include "testing/mosquitto.h"
#include "testing/tls_falso.h"
#include "zarvelo/printers/bambu_sessao.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// The default serial belongs to a P1S, a model with a still camera, so tests that don't care about
// the model can omit it.
LeituraDaImpressora ler(const char* json, const std::string& serie = "01P00A000000001") {
  return leituraDaBambu(estadoDe(Json::parse(json)), serie);
}

TEST(LeituraDaBambu, CamposDoEstado) {
  // Mixes the forms a value may take: a number sent as text ("220"), fractions to be cut (12.9
  // minutes gives 12 * 60 = 720 seconds, layer 17.8 gives 17), a name with outer spaces and a job
  // state in lower case. Stage 2 replaces "Imprimindo".
  auto l = ler(R"({"nozzle_temper": 215.5, "nozzle_target_temper": "220", "bed_temper": 60.2,
                   "bed_target_temper": 60, "chamber_temper": 31, "mc_percent": 42, "mc_remaining_time": 12.9,
                   "layer_num": 17.8, "total_layer_num": 120, "subtask_name": " peça ", "gcode_file": "x.gcode",
                   "gcode_state": "running", "stg_cur": 2})");
  EXPECT_EQ(l.bico, 215.5);
  EXPECT_EQ(l.bico_alvo, 220);
  EXPECT_EQ(l.mesa, 60.2);
  EXPECT_EQ(l.mesa_alvo, 60);
  EXPECT_EQ(l.camara, 31);
  EXPECT_EQ(l.progresso, 42);
  EXPECT_EQ(l.restante_s, 720);
  EXPECT_EQ(l.camada, 17);
  EXPECT_EQ(l.camadas, 120);
  EXPECT_EQ(l.arquivo, "peça");
  EXPECT_EQ(l.sinal, "imprimindo");
  EXPECT_EQ(l.etapa, "Aquecendo a mesa");
  EXPECT_EQ(l.modelo, "P1S");
  EXPECT_TRUE(l.tem_camera);
  // leituraDaBambu doesn't set decorrido_s, tem_peca or rolos, and the input has no lights or
  // error, so these must stay at their defaults.
  EXPECT_EQ(l.decorrido_s, 0);
  EXPECT_FALSE(l.tem_peca);
  EXPECT_FALSE(l.luz);
  EXPECT_FALSE(l.rolos);
  EXPECT_EQ(l.erro, "");

  // Without subtask_name the file name falls back to gcode_file; above, where both were present,
  // the first won.
  EXPECT_EQ(ler(R"({"gcode_file": "x.gcode"})").arquivo, "x.gcode");
  // A number far past any whole count of seconds is held, not overflowed.
  EXPECT_EQ(ler(R"({"gcode_state": "RUNNING", "mc_remaining_time": 1e300, "layer_num": -1e300})").restante_s,
            std::numeric_limits<int64_t>::max() / 60 * 60);
  // A text whose number is too large for a double reads as zero, unlike the finite 1e300 above,
  // which is held at the limit.
  EXPECT_EQ(ler(R"({"layer_num": "1e999"})").camada, 0);
}

TEST(LeituraDaBambu, SinalEtapaEStatus) {
  struct Caso {
    const char* estado;
    const char* sinal;
    const char* etapa;
    int64_t restante;
  };
  // The cases pair states with stages that should and should not count. An unknown stage (99)
  // keeps the general text, and a failed or idle printer ignores both its stage and its remaining
  // minutes. In the "prepare" case the stage text says paused while the signal stays "imprimindo",
  // because the signal comes from gcode_state alone.
  for (const auto& c : std::vector<Caso>{
           {R"({"gcode_state": "PAUSE", "stg_cur": 16, "mc_remaining_time": 5})", "pausada", "Pausada pelo usuário",
            300},
           {R"({"gcode_state": "PAUSE", "stg_cur": 99})", "pausada", "Pausada", 0},
           {R"({"gcode_state": "FAILED", "stg_cur": 2, "mc_remaining_time": 5})", "erro", "A impressão falhou", 0},
           {R"({"gcode_state": "FINISH"})", "terminada", "Impressão terminada", 0},
           {R"({"gcode_state": "prepare", "stg_cur": 35})", "imprimindo", "Pausada: bico entupido", 0},
           {R"({"gcode_state": "SLICING"})", "imprimindo", "Preparando", 0},
           {R"({"gcode_state": "IDLE", "mc_remaining_time": 30, "stg_cur": 1})", "pronta", "Pronta", 0},
           {R"({})", "pronta", "Pronta", 0},
       }) {
    auto l = ler(c.estado);
    EXPECT_EQ(l.sinal, c.sinal) << c.estado;
    EXPECT_EQ(l.etapa, c.etapa) << c.estado;
    EXPECT_EQ(l.restante_s, c.restante) << c.estado;
  }
}

TEST(LeituraDaBambu, ErroDaImpressora) {
  // 50348044 is 0x0300400C, a code the embedded table knows. The same error turns a finished job
  // into "erro" but leaves the running one below as "imprimindo".
  auto l = ler(R"({"gcode_state": "FINISH", "print_error": 50348044})");
  EXPECT_EQ(l.erro, "Erro 0300400C: A tarefa foi cancelada.");
  EXPECT_EQ(l.sinal, "erro");
  EXPECT_EQ(l.etapa, "Com erro");
  l = ler(R"({"gcode_state": "RUNNING", "print_error": 50348044})");
  EXPECT_EQ(l.sinal, "imprimindo");
  EXPECT_EQ(l.erro, "Erro 0300400C: A tarefa foi cancelada.");

  struct Caso {
    const char* estado;
    const char* erro;
  };
  // 201330688 is 0x0C001000, which has no text in the table, and 117719077 is 0x07044025, which
  // has one and arrives here as text. Negative codes show as 32 bits, while 1e30 is held at the
  // int64 maximum and shows 16 digits. Zero, 0.7 cut to zero, and an absent field mean no error.
  for (const auto& c : std::vector<Caso>{
           {R"({"print_error": 201330688})", "Erro 0C001000 da Bambu (o código aparece na tela da impressora)"},
           {R"({"print_error": "117719077"})", "Erro 07044025: Falha ao ler as informações do filamento."},
           {R"({"print_error": -1})", "Erro FFFFFFFF da Bambu (o código aparece na tela da impressora)"},
           {R"({"print_error": -2147483648})", "Erro 80000000 da Bambu (o código aparece na tela da impressora)"},
           {R"({"print_error": 1e30})", "Erro 7FFFFFFFFFFFFFFF da Bambu (o código aparece na tela da impressora)"},
           {R"({"print_error": "0"})", ""},
           {R"({"print_error": 0.7})", ""},
           {R"({})", ""},
       }) {
    EXPECT_EQ(ler(c.estado).erro, c.erro) << c.estado;
  }
  EXPECT_EQ(ler(R"({"print_error": 0})").sinal, "pronta");
}

TEST(LeituraDaBambu, LuzDaCamara) {
  struct Caso {
    const char* estado;
    std::optional<bool> luz;
  };
  // Separates three outcomes: on, off and not reported. Only an entry for chamber_light inside an
  // array counts. The case with two entries also has a stray 7 between them, which must be skipped
  // without losing the later "off".
  for (const auto& c : std::vector<Caso>{
           {R"({"lights_report": [{"node": "chamber_light"}]})", true},
           {R"({"lights_report": [{"node": "chamber_light", "mode": "on"}]})", true},
           {R"({"lights_report": [{"node": "chamber_light", "mode": "flashing"}]})", true},
           {R"({"lights_report": [{"node": "chamber_light", "mode": 0}]})", true},
           {R"({"lights_report": [{"node": "chamber_light", "mode": "off"}]})", false},
           {R"({"lights_report": [{"node": "chamber_light", "mode": "on"}, 7,
                                  {"node": "chamber_light", "mode": "off"}]})",
            false},
           {R"({"lights_report": [{"node": "work_light", "mode": "on"}]})", std::nullopt},
           {R"({"lights_report": {"node": "chamber_light"}})", std::nullopt},
           {R"({})", std::nullopt},
       }) {
    EXPECT_EQ(ler(c.estado).luz, c.luz) << c.estado;
  }
}

TEST(LeituraDaBambu, ModeloECameraPelaSerie) {
  struct Caso {
    const char* serie;
    const char* modelo;
    bool camera;
  };
  // One serial for each prefix in the table, then two that match nothing: the prefix is
  // case-sensitive, so "01p" is not a P1S, and an empty serial gives an empty model and no camera.
  for (const auto& c : std::vector<Caso>{{"00M09A000000001", "X1 Carbon", false},
                                         {"00W00A000000001", "X1", false},
                                         {"03W00A000000001", "X1E", false},
                                         {"01S00A000000001", "P1P", true},
                                         {"01P00A000000001", "P1S", true},
                                         {"03000A000000001", "A1 mini", true},
                                         {"03900A000000001", "A1", true},
                                         {"09400A000000001", "H2D", false},
                                         {"22E00A000000001", "P2S", false},
                                         {"09300A000000001", "H2S", false},
                                         {"01p00A000000001", "", false},
                                         {"", "", false}}) {
    EXPECT_EQ(modeloDaBambu(c.serie), c.modelo) << c.serie;
    EXPECT_EQ(temCameraDaBambu(c.serie), c.camera) << c.serie;
    EXPECT_EQ(ler("{}", c.serie).modelo, c.modelo);
  }
  // Stages 1 to 22, then 29 and 35, make 24; adding a stage means changing this number.
  EXPECT_EQ(etapasDaBambu().size(), 24u);
}

// The connector against a real broker and a printer that answers through it.
class BambuNaRede : public ::testing::Test {
 protected:
  const std::string serie = "01P00A000000001";
  // Serves as the broker's password, the fake printer's code and the configured senha, so the
  // three must agree for a session to open.
  const std::string codigo = "12345678";
  teste::Ambiente amb_;  // the pinned keys are kept in its data folder
  void SetUp() override {
    // temposDaBambu() returns shared state, so the original values are saved before the first
    // change and put back in TearDown; otherwise the short waits would leak into later tests.
    antes_ = temposDaBambu();
    // How long a command waits for its answer. The tests with a silent printer measure against
    // this one second.
    temposDaBambu().comando = 1s;
    temposDaBambu().pausa = 100ms;
    // Drops keys pinned by earlier tests, which could be held against the new broker for the same
    // serial.
    pinosTls().limpar();
    broker_ = std::make_unique<teste::Mosquitto>(serie, "bblp", codigo);
    ASSERT_TRUE(broker_->pronto()) << broker_->registro();
    // Built after the broker is ready, since it connects to the broker's port. This first state is
    // what the tests expect to read before they change anything.
    impressora_ = std::make_unique<teste::ImpressoraBambuFalsa>(
        broker_->porta(), serie, codigo,
        Json{{"gcode_state", "RUNNING"}, {"nozzle_temper", 219.5}, {"mc_remaining_time", 10}, {"print_error", 0}});
    ASSERT_TRUE(impressora_->pronta()) << broker_->registro();
    cfg_.chave = "b1";
    cfg_.marca = "bambu";
    cfg_.ip = "127.0.0.1";
    cfg_.porta = broker_->porta();
    cfg_.serie = serie;
    cfg_.senha = codigo;
    // Taken from the brands table rather than constructed here, so the tests also cover the
    // registration of "bambu".
    const Marca* m = acharMarca("bambu");
    ASSERT_TRUE(m);
    conector_ = m->conector;
  }
  void TearDown() override {
    // Sessions are dropped while the broker still exists, then the printer goes before the broker
    // it is connected to.
    sessoesBambu().esquecer();
    impressora_.reset();
    broker_.reset();
    temposDaBambu() = antes_;
  }
  Resultado<LeituraDaImpressora> lerAgora() { return conector_->Ler(Prazo::em(4s), cfg_); }
  // Repeats the reading until the signal matches, since a command returns before the printer's new
  // state has necessarily reached the session. A failed reading counts as not yet.
  bool leQue(const std::string& sinal) {
    return teste::esperarQue([&] {
      auto l = lerAgora();
      return l && l->sinal == sinal;
    });
  }

  TemposDaBambu antes_;
  std::unique_ptr<teste::Mosquitto> broker_;
  std::unique_ptr<teste::ImpressoraBambuFalsa> impressora_;
  ImpressoraCfg cfg_;
  const Conector* conector_ = nullptr;
};

TEST_F(BambuNaRede, LeComandaEAcendeAtravesDoBroker) {
  auto l = lerAgora();
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->sinal, "imprimindo");
  EXPECT_EQ(l->bico, 219.5);
  EXPECT_EQ(l->restante_s, 600);
  EXPECT_EQ(l->modelo, "P1S");
  EXPECT_FALSE(l->luz);

  ASSERT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "pausar"));
  EXPECT_TRUE(leQue("pausada"));
  ASSERT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "continuar"));
  EXPECT_TRUE(leQue("imprimindo"));
  ASSERT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "parar"));
  // A stopped job reads as "erro", not as "pronta" or "terminada".
  EXPECT_TRUE(leQue("erro"));

  ASSERT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "luz_acende"));
  auto luz = [&](bool acesa) {
    return teste::esperarQue([&] {
      auto l = lerAgora();
      // Compares against a filled optional so that a light not yet reported, which has no value,
      // is not mistaken for one that is off.
      return l && l->luz == std::optional<bool>(acesa);
    });
  };
  EXPECT_TRUE(luz(true));
  ASSERT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "luz_apaga"));
  EXPECT_TRUE(luz(false));

  // What went over the wire, as the printer received it.
  std::vector<std::string> pedidos;
  for (const auto& p : impressora_->pedidos()) pedidos.push_back(p.dump());
  // Checked before indexing: the opening pushall and five commands make six requests. Index 1 is
  // the pause, 2 and 3 are resume and stop, and 4 and 5 are the light going on and off.
  ASSERT_GE(pedidos.size(), 6u);
  EXPECT_EQ(pedidos[0], R"({"pushing":{"command":"pushall","sequence_id":"0"}})");
  EXPECT_EQ(pedidos[1], R"({"print":{"command":"pause","param":"","sequence_id":"0"}})");
  EXPECT_EQ(pedidos[4], R"({"system":{"command":"ledctrl","interval_time":0,"led_mode":"on",)"
                        R"("led_node":"chamber_light","led_off_time":500,"led_on_time":500,"loop_times":0,)"
                        R"("sequence_id":"0"}})");
  EXPECT_EQ(sessoesBambu().quantas(), 1u);  // every call shared the one session
}

TEST_F(BambuNaRede, RecusaDaImpressoraESilencio) {
  ASSERT_TRUE(lerAgora());
  // The reason is joined to the result with one space and only the ends are trimmed. "failed", a
  // space and "  modo   " therefore become "failed   modo", with three spaces inside.
  impressora_->responder("pause", "failed", "  modo   ");
  auto e = conector_->Comandar(Prazo::em(30s), cfg_, "pausar");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto,
            "a impressora recusou o comando pela rede local (failed   modo). Fora do Modo Desenvolvedor, o comando "
            "vai pelo portal, com internet");
  // With no reason the joined text ends in a space, which must be trimmed: the check looks for the
  // parenthesis right after FAILED.
  impressora_->responder("stop", "FAILED");
  e = conector_->Comandar(Prazo::em(30s), cfg_, "parar");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().texto.find("(FAILED)."), std::string::npos) << e.error().texto;
  // The printer's word for success is accepted in any letter case.
  impressora_->responder("resume", "SUCCESS");
  EXPECT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "continuar"));

  // An answer that never comes counts as done once the wait is over.
  impressora_->calar("resume");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "continuar"));
  // Slightly under the one-second wait, to leave room for timing differences while still proving
  // that the command did wait.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
}

// Reports and answers a hostile (or merely old) printer sends through the
// broker: each is read as far as it is JSON, and the session goes on.
TEST_F(BambuNaRede, RelatoriosERespostasHostis) {
  ASSERT_TRUE(lerAgora());
  const std::string nome =
      "pe\xEF\xBF\xBD"
      "a.gcode";  // the Latin-1 byte replaced
  struct Caso {
    std::string nome, carga;
    double bico;  // the nozzle as read after it
  };
  // Builds a list of 50,001 zeros, which adds many values to the last case at two bytes each.
  std::string zeros = "0";
  for (int i = 0; i < 50'000; ++i) zeros += ",0";
  // The first payload is accepted and sets the nozzle to 250. The other two carry a nozzle of 1
  // that must not appear: a report that cannot be read is dropped whole, so 250 and the repaired
  // file name remain.
  const Caso casos[] = {
      {"nome em Latin-1",
       R"({"print":{"command":"push_status","nozzle_temper":250,"subtask_name":")" + teste::nomeLatin1() + R"("}})",
       250},
      {"valor aninhado 100.000 vezes", R"({"print":{"nozzle_temper":1,"x":)" + teste::jsonFundo("x", 100'000) + "}}",
       250},
      // Past the JSON layer's pieces, inside the link's byte cap: refused whole.
      {"chaves sem fim",
       R"({"print":{"nozzle_temper":1,"x":)" + teste::jsonDeChaves(60'000) + R"(,"y":[)" + zeros + "]}}", 250},
  };
  double mesa = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(impressora_->publicarCru(c.carga));
    // A valid report follows the hostile one as a marker, with a bed temperature of 1, 2 or 3 by
    // case. Once that value is read, the earlier payload has been dealt with and the session is
    // known to have survived it.
    ASSERT_TRUE(impressora_->mudar(Json{{"bed_temper", ++mesa}}));
    ASSERT_TRUE(teste::esperarQue([&] {
      auto l = lerAgora();
      return l && l->mesa == mesa;
    }));
    auto l = lerAgora();
    ASSERT_TRUE(l);
    EXPECT_EQ(l->bico, c.bico);
    EXPECT_EQ(l->arquivo, nome);
  }
  // An answer nested past the limit is no answer: the command counts as done
  // once the wait is over, as with a printer that says nothing.
  impressora_->responderCru("pause",
                            R"({"print":{"command":"pause","result":)" + teste::jsonFundo("r", 100'000) + "}}");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(conector_->Comandar(Prazo::em(30s), cfg_, "pausar"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  // One more ordinary change shows that the unreadable answer did not end the session either.
  ASSERT_TRUE(impressora_->mudar(Json{{"bed_temper", 99}}));
  EXPECT_TRUE(teste::esperarQue([&] {
    auto l = lerAgora();
    return l && l->mesa == 99;
  }));
}

TEST_F(BambuNaRede, CodigoErradoEFaltas) {
  // Same printer and serial, with a code the broker does not accept.
  ImpressoraCfg errada = cfg_;
  errada.senha = "00000000";
  auto l = conector_->Ler(Prazo::em(1s), errada);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().texto, "a impressora recusou o código de acesso (ele muda quando alguém troca na tela dela)");
  // Comandar asks for the state before it sends, so the refused code stops the command too.
  EXPECT_FALSE(conector_->Comandar(Prazo::em(1s), errada, "pausar"));

  // One pair lacks the serial and the other the access code. Ler refuses both before it looks for
  // a session.
  for (auto [s, c] : {std::pair{"", "12345678"}, std::pair{"01P00A000000001", ""}}) {
    ImpressoraCfg f = cfg_;
    f.serie = s;
    f.senha = c;
    auto r = conector_->Ler(Prazo::em(1s), f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, "falta a série ou o código de acesso");
  }
  auto p = conector_->Peca(Prazo::em(1s), cfg_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().texto, "a imagem da peça da Bambu vem pelo portal");
}

// Every key the reading uses stays in the session and reads as it would from
// the whole report; nothing else is kept, and a kept text is cut.
TEST(EstadoDaBambu, GuardaSoAsChavesDaLeitura) {
  Json print = Json::object();
  // Gives every listed key a plain value first; the lines below replace the ones that need a
  // certain type and add two keys from outside the list.
  for (std::string_view k : chavesDaBambu) print[std::string(k)] = 2;
  print["gcode_state"] = "RUNNING";
  // Three million characters, far more than the state keeps of a text; the expected reading below
  // is cut to maiorTextoNoEstado.
  print["subtask_name"] = std::string(3'000'000, 'p');
  print["lights_report"] = Json::array({{{"node", "chamber_light"}, {"mode", "on"}}});
  print["ams"] = {{"ams", Json::array({{{"id", "0"}}})}};
  print["wifi_signal"] = "-40dBm";
  ImpressoraCfg c;
  c.serie = "01P00A000000001";
  sessaoBambu s(c, temposDaBambu());
  // Hands the report straight to the session, so no broker is needed and the state is there before
  // foto is called with its 10 ms.
  s.receber(Json{{"print", print}}.dump());
  auto f = s.foto(Prazo::em(10ms));
  ASSERT_TRUE(f);
  // The exact count proves that no listed key was lost, and the next check that the two extra ones
  // were left out.
  EXPECT_EQ(f->size(), std::size(chavesDaBambu));
  EXPECT_FALSE(f->contains("ams") || f->contains("wifi_signal"));
  // Computed from the whole report, then changed in the one field where a cut is expected, so any
  // other difference between the two paths fails the test.
  LeituraDaImpressora esperada = leituraDaBambu(estadoDe(print), c.serie);
  esperada.arquivo = std::string(maiorTextoNoEstado, 'p');
  EXPECT_EQ(leituraDaBambu(*f, c.serie), esperada);
}

// A printer whose reports keep bringing new keys, or texts just under the
// link's cap under new keys, leaves the state as small as the keys the
// reading uses.
TEST_F(BambuNaRede, InundacaoDeChavesNaoCresceOEstado) {
  // Raises the reading budget far above what the test sends. With the normal pace the flood might
  // be held back, and the test would not show what the state does with it.
  temposDaBambu().compasso = {.mensagens = 1'000'000, .bytes = size_t{1} << 40};
  ASSERT_TRUE(lerAgora());
  using I = teste::ImpressoraBambuFalsa::Inundacao;
  ASSERT_TRUE(impressora_->inundar(I::chaves, 2000));
  ASSERT_TRUE(impressora_->inundar(I::textosNoTeto, 10));
  // Sent after both floods: when 61 is read, the session has worked through them.
  ASSERT_TRUE(impressora_->mudar(Json{{"bed_temper", 61}}));
  ASSERT_TRUE(teste::esperarQue(
      [&] {
        auto l = lerAgora();
        return l && l->mesa == 61;
      },
      20s));
  auto f = sessaoDaBambu(cfg_)->foto(Prazo::em(1s));
  ASSERT_TRUE(f);
  // Compares the whole state: the four keys from SetUp plus bed_temper, with nothing from the
  // floods.
  EXPECT_EQ(jsonDoEstado(*f), (Json{{"gcode_state", "RUNNING"},
                                    {"nozzle_temper", 219.5},
                                    {"mc_remaining_time", 10},
                                    {"print_error", 0},
                                    {"bed_temper", 61}}));
}

// Past its budget the session's reading waits: a flood of small valid
// reports is read a few at a time.
TEST_F(BambuNaRede, InundacaoDeRelatoriosTemCompasso) {
  // Five messages per period, while the byte budget is large enough that the message count is the
  // limit that bites.
  temposDaBambu().compasso = {.mensagens = 5, .bytes = size_t{1} << 20};
  ASSERT_TRUE(lerAgora());
  ASSERT_TRUE(impressora_->inundar(teste::ImpressoraBambuFalsa::Inundacao::relatorios, 3000));
  // Leaves the session time to read ahead if nothing holds it back; without the pause a low value
  // would prove little.
  std::this_thread::sleep_for(300ms);
  auto l = lerAgora();
  ASSERT_TRUE(l);
  // The nozzle starts at 219.5, so a value of 10 or less also shows that part of the flood was
  // read.
  EXPECT_LE(l->bico, 10) << "at most two seconds' budget read in 300 ms";
}

// A camera port behind the dial seam: the printer's address stays as
// configured and port 6000 is dialled, but the connection lands on loopback.
class CameraDaBambu : public ::testing::Test {
 protected:
  const std::string serie = "01S00A000000001";  // a P1P
  void SetUp() override { pinosTls().limpar(); }
  void TearDown() override {
    // Removes the test's dial function before the fixture goes away, because the lambda holds a
    // pointer to it.
    usarDiscagemDaBambuParaTeste({});
    pinosTls().limpar();
  }
  teste::Ambiente amb_;  // the pinned keys are kept in its data folder
  void desviar(int porta) {
    usarDiscagemDaBambuParaTeste([this, porta](std::string_view host, int p, const Prazo& prazo) -> Resultado<Soquete> {
      // The lock guards discados_, as the dial function may be called from a thread other than the
      // test's.
      std::lock_guard g(m_);
      // Records the host and port that were asked for, before the connection is diverted, so tests
      // can check the real target.
      discados_.push_back(std::string(host) + ":" + std::to_string(p));
      return discar("127.0.0.1", porta, prazo);
    });
  }
  ImpressoraCfg cfg(std::string senha = "12345678") {
    ImpressoraCfg c;
    c.marca = "bambu";
    c.ip = "192.168.77.10";
    c.serie = serie;
    c.senha = std::move(senha);
    return c;
  }
  std::mutex m_;
  std::vector<std::string> discados_;
  teste::Certificado cert_{serie};  // one key: the camera's is pinned per serial
};

// Builds a camera frame: a 16-byte header with the little-endian size in its first four bytes,
// then the body. The size is given separately so that a test can announce more or less than it
// sends.
std::string quadro(uint32_t tamanho, const std::string& corpo) {
  std::string h(16, '\0');
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((tamanho >> (8 * i)) & 0xFF);
  return h + corpo;
}

TEST_F(CameraDaBambu, LoginDe80BytesEUmQuadro) {
  std::mutex m;
  std::string login;
  // The server handles the connection outside the test's own flow, so the login is written and
  // copied under the same mutex.
  auto ultimoLogin = [&] {
    std::lock_guard g(m);
    return login;
  };
  teste::ServidorTls srv(cert_, [&](teste::ConexaoTlsFalsa& c) {
    std::string l;
    if (!c.lerExato(l, 80)) return;
    {
      std::lock_guard g(m);
      login = l;
    }
    // A five-byte body matching the announced size. The camera code does not check that it is a
    // real JPEG.
    c.escrever(quadro(5, "\xFF\xD8xy\xD9"));
  });
  desviar(srv.porta());
  // The login has room for 32 bytes of code, so the last four, "wxyz", must be left out.
  const std::string longo = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes
  auto img = bambuLocal().Camera(Prazo::em(8s), cfg(longo));
  ASSERT_TRUE(img) << img.error().texto;
  EXPECT_EQ(img->bytes, "\xFF\xD8xy\xD9");
  EXPECT_EQ(img->tipo, "image/jpeg");
  EXPECT_EQ(discados_, std::vector<std::string>{"192.168.77.10:6000"});
  std::string esperado(80, '\0');
  // The little-endian numbers 0x40 at 0 and 0x3000 at 4 leave two non-zero bytes: 0x40 at 0 and
  // 0x30 at 5.
  esperado[0] = 0x40;
  esperado[5] = 0x30;
  esperado.replace(16, 4, "bblp");
  esperado.replace(48, 32, longo.substr(0, 32));
  EXPECT_EQ(ultimoLogin(), esperado);

  // A short code is padded with zero bytes.
  ASSERT_TRUE(bambuLocal().Camera(Prazo::em(8s), cfg("1234")));
  // Four bytes of code and 28 zeros fill positions 48 to 79. This also shows that nothing from the
  // earlier, longer code stays behind.
  EXPECT_EQ(ultimoLogin().substr(48), std::string("1234") + std::string(28, '\0'));
}

TEST_F(CameraDaBambu, TamanhosDoQuadroEFalhas) {
  struct Caso {
    uint32_t anunciado;
    size_t enviado;
    std::string erro;  // empty: the frame comes through
  };
  // Exactly 4 MiB passes, while one byte more and zero are refused from the header alone, which is
  // why those two cases send no body.
  for (const auto& c : std::vector<Caso>{{4u << 20, 4u << 20, ""},
                                         {(4u << 20) + 1, 0, "a câmera mandou um quadro estranho"},
                                         {0, 0, "a câmera mandou um quadro estranho"}}) {
    teste::ServidorTls srv(cert_, [&](teste::ConexaoTlsFalsa& con) {
      std::string l;
      if (con.lerExato(l, 80)) con.escrever(quadro(c.anunciado, std::string(c.enviado, 'j')));
      con.lerAlgum();  // until the client leaves
    });
    desviar(srv.porta());
    auto img = bambuLocal().Camera(Prazo::em(8s), cfg());
    if (c.erro.empty()) {
      ASSERT_TRUE(img) << img.error().texto;
      EXPECT_EQ(img->bytes.size(), c.enviado);
    } else {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().texto, c.erro);
    }
  }
  // No header before the deadline.
  {
    // The server reads and never writes, so the client's wait for the 16-byte header runs out
    // after 300 ms.
    teste::ServidorTls srv(cert_, [](teste::ConexaoTlsFalsa& con) { con.lerAlgum(), con.lerAlgum(); });
    desviar(srv.porta());
    auto img = bambuLocal().Camera(Prazo::em(300ms), cfg());
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().texto, "a câmera não mandou a foto (confira se a câmera está ligada na impressora)");
  }
  // A certificate of another printer: the access code never leaves.
  teste::Certificado outro("01S00A000000999");
  teste::ServidorTls srv(outro);
  desviar(srv.porta());
  auto img = bambuLocal().Camera(Prazo::em(3s), cfg());
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().texto, "o certificado da impressora não confere com a série cadastrada");
  // Waits for the server to finish before counting; zero bytes seen earlier could just mean that
  // nothing had arrived yet.
  ASSERT_TRUE(srv.esperarFim());
  EXPECT_EQ(srv.recebidos(), 0u);

  // Models without stills get the video sentence and no connection at all.
  discados_.clear();
  // Cleared so that the empty list at the end speaks for this call alone. The 00M prefix is an X1
  // Carbon, which Camera turns away before it parses the address or dials.
  ImpressoraCfg x1 = cfg();
  x1.serie = "00M00A000000001";
  img = bambuLocal().Camera(Prazo::em(3s), x1);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().texto,
            "esta Bambu mostra a câmera só em vídeo (RTSP): veja pelo portal ou cadastre uma câmera IP");
  EXPECT_TRUE(discados_.empty());
}

}  // namespace
}  // namespace zarvelo
