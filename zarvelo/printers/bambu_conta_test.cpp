/*
 * Checks the account's registration rules first on plain configuration copies, then through whole
 * cycles against a fake portal and a fake clock. The table runs the check and the registration on
 * the same input, so the two cannot drift apart unnoticed. The cycle tests share process-wide
 * state (the live configuration, the address map, the clock), which the fixture sets up and puts
 * back around each test. Time moves there only when a test advances it, which makes the 600 s and
 * 15 s limits exact.
 */
#include "zarvelo/printers/bambu_conta.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/printers/bambu.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::RespostaFalsa;

using Ips = std::map<std::string, std::string>;

// The name comes from the key: "a" gives "nome de a", unlike the account's "X1 da frente".
// Comparing whole printers therefore also shows that a pass leaves a registered printer's name
// alone.
ImpressoraCfg bambu(std::string chave, std::string serie, std::string ip, std::string senha) {
  ImpressoraCfg p;
  p.chave = std::move(chave);
  p.marca = "bambu";
  // Read from `p.chave`, because the parameter was already moved from.
  p.nome = "nome de " + p.chave;
  p.ip = std::move(ip);
  p.serie = std::move(serie);
  p.senha = std::move(senha);
  return p;
}

// The registration on copies: what changes, what is appended, and that a
// second pass over the result finds nothing to do.
TEST(CadastroDasBambus, Table) {
  // One row: the account's list, the removed serials, the printers and the announcements before a
  // pass, then whether it should change anything, and the printers and new names after it.
  struct Caso {
    const char* nome;
    std::vector<BambuDaConta> nuvem;
    std::vector<std::string> fora;
    std::vector<ImpressoraCfg> antes;
    Ips ips;
    bool muda;
    std::vector<ImpressoraCfg> depois;  // without the appended printers' keys
    std::vector<std::string> novas;
  };
  const BambuDaConta x1{"01S00A", "X1 da frente", "cod-x1"};
  const BambuDaConta p1{"01P00B", "P1 do fundo", "cod-p1"};
  // What a registration from `x1` should append: the account's name and code with the announced
  // address. The key is empty because the loop below blanks generated ones before comparing.
  ImpressoraCfg nova = bambu("", "01S00A", "192.168.0.20", "cod-x1");
  nova.nome = "X1 da frente";
  ImpressoraCfg outraMarca = bambu("k1", "01S00A", "192.168.0.5", "x");
  outraMarca.marca = "klipper";
  const Caso casos[] = {
      {"announced and in the account: appended",
       {x1},
       {},
       {},
       {{"01S00A", "192.168.0.20"}},
       true,
       {nova},
       {"X1 da frente"}},
      {"account only, never announced: not appended", {x1}, {}, {}, {}, false, {}, {}},
      {"announced, not in the account: nothing", {}, {}, {}, {{"01S00A", "192.168.0.20"}}, false, {}, {}},
      {"removed by a user: never appended", {x1}, {"01S00A"}, {}, {{"01S00A", "192.168.0.20"}}, false, {}, {}},
      {"removed, but registered: still updated",
       {x1},
       {"01S00A"},
       {bambu("a", "01S00A", "192.168.0.9", "velho")},
       {{"01S00A", "192.168.0.20"}},
       true,
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1")},
       {}},
      {"never announced, registered: the code only",
       {x1},
       {},
       {bambu("a", "01S00A", "192.168.0.9", "velho")},
       {},
       true,
       {bambu("a", "01S00A", "192.168.0.9", "cod-x1")},
       {}},
      {"moved address",
       {x1},
       {},
       {bambu("a", "01S00A", "192.168.0.9", "cod-x1")},
       {{"01S00A", "192.168.0.20"}},
       true,
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1")},
       {}},
      {"already right: nothing",
       {x1},
       {},
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1")},
       {{"01S00A", "192.168.0.20"}},
       false,
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1")},
       {}},
      {"two printers with one serial: both follow",
       {x1},
       {},
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1"), bambu("b", "01S00A", "192.168.0.9", "velho")},
       {{"01S00A", "192.168.0.20"}},
       true,
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1"), bambu("b", "01S00A", "192.168.0.20", "cod-x1")},
       {}},
      {"a serial twice in the account: the first record, written once",
       {x1, {"01S00A", "outro nome", "outro-codigo"}},
       {},
       {},
       {{"01S00A", "192.168.0.20"}},
       true,
       {nova},
       {"X1 da frente"}},
      {"a record without a serial touches no printer",
       {{"", "sem série", "cod-vazio"}},
       {},
       {bambu("a", "", "192.168.0.9", "minha")},
       {},
       false,
       {bambu("a", "", "192.168.0.9", "minha")},
       {}},
      {"another brand with the serial: appended beside it",
       {x1},
       {},
       {outraMarca},
       {{"01S00A", "192.168.0.20"}},
       true,
       {outraMarca, nova},
       {"X1 da frente"}},
      {"in order, with the portal's order kept",
       {p1, x1},
       {},
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1")},
       {{"01S00A", "192.168.0.20"}, {"01P00B", "192.168.0.21"}},
       true,
       {bambu("a", "01S00A", "192.168.0.20", "cod-x1"),
        [] {
          auto p = bambu("", "01P00B", "192.168.0.21", "cod-p1");
          // The helper would have named it "nome de " from the empty key; a registered printer
          // takes the account's name.
          p.nome = "P1 do fundo";
          return p;
        }()},
       {"P1 do fundo"}},
  };
  for (const auto& k : casos) {
    Config c;
    c.bambu_nuvem = k.nuvem;
    c.bambu_fora = k.fora;
    c.impressoras = k.antes;
    // Asked before the registration, which changes `c` in place; afterwards the answer would be
    // false for every row.
    EXPECT_EQ(bambusPrecisamMudar(k.ips, c), k.muda) << k.nome;
    EXPECT_EQ(aplicarBambusConhecidas(c, k.ips), k.novas) << k.nome;
    for (auto& p : c.impressoras) {
      // Generated keys have 16 characters, while the table's own, such as "a" and "k1", are
      // shorter and stay to be compared.
      if (p.chave.size() == 16) p.chave.clear();  // a new key: checked below
    }
    EXPECT_EQ(c.impressoras, k.depois) << k.nome;
    // Same announcements, updated configuration: a true here would mean the live pass writes the
    // file again on every cycle.
    EXPECT_FALSE(bambusPrecisamMudar(k.ips, c)) << k.nome << ": a second pass would change something";
  }
}

TEST(CadastroDasBambus, NewPrintersGetTheirOwnKeys) {
  Config c;
  c.bambu_nuvem = {{"01S00A", "X1", "a"}, {"01P00B", "P1", "b"}};
  aplicarBambusConhecidas(c, {{"01S00A", "10.0.0.1"}, {"01P00B", "10.0.0.2"}});
  ASSERT_EQ(c.impressoras.size(), 2u);
  EXPECT_EQ(c.impressoras[0].chave.size(), 16u);
  EXPECT_NE(c.impressoras[0].chave, c.impressoras[1].chave);
  // The registration sets no port, so the field keeps its default.
  EXPECT_EQ(c.impressoras[0].porta, 0);
}

TEST(BambusDaConta, OnlyRecordsWithACodeInThePortalsOrder) {
  auto na = [](std::string serie, std::string codigo, std::string nome) {
    NaNuvem n;
    n.serie = std::move(serie);
    n.codigo = std::move(codigo);
    n.nome = std::move(nome);
    n.modelo = "X1C";
    return n;
  };
  // `na` takes serial, code, name, but BambuDaConta lists serial, name, code: "cb" and "bê" trade
  // places in the expected value.
  const std::vector<NaNuvem> lista = {na("B", "cb", "bê"), na("S", "", "sem código"), na("A", "ca", "á")};
  EXPECT_EQ(bambusDaConta(lista), (std::vector<BambuDaConta>{{"B", "bê", "cb"}, {"A", "á", "ca"}}));
}

// The live configuration, a fake portal and a fake clock.
class ContaBambu : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&rf);
    esquecerIPsDasBambus();
  }
  // The task sleeps on `rf` and reads the address map, so it is stopped and joined before the real
  // clock returns and the map is emptied.
  void TearDown() override {
    if (tarefa.joinable()) {
      tarefa.request_stop();
      tarefa.join();
    }
    usarRelogioParaTeste(nullptr);
    esquecerIPsDasBambus();
  }
  // Gives the cycle both things it asks for before fetching: the role "servidor" and a key in the
  // configuration.
  void servidorPareado() {
    (void)mudarConfig([](Config& c) { c.papel = "servidor"; });
    teste::parearNoFalso(f, "chave-da-farm");
  }
  // Counts requests that reached the fake portal, those answered with an error included.
  size_t buscas() const { return f.pedidos("GET", "/farm-api/nuvem").size(); }

  teste::Ambiente amb;
  // Before the fake portal, so it outlives the server threads that read it.
  RelogioFalso rf;
  teste::PortalFalso f;
  teste::NoPortalFalso no{f};
  // Declared last, so it is destroyed first, while the portal and the clock it uses still exist.
  std::jthread tarefa;
};

// The second record has no code and is dropped on the way in, so tests that use this list expect
// one stored record.
const Json contaComX1 = Json::array(
    {{{"serie", "01S00A"}, {"codigo", "cod-x1"}, {"nome", "X1 da frente"}, {"modelo", "X1C"}, {"online", true}},
     {{"serie", "01P00B"}, {"codigo", ""}, {"nome", "sem código"}}});

TEST_F(ContaBambu, StoresTheAccountAndRegistersWhatWasAnnounced) {
  servidorPareado();
  f.nuvem(contaComX1);
  anotarIPDaBambu("01S00A", "192.168.0.20");
  ContaBambuNaFarm conta;
  // One cycle is enough: the registration pass copies the configuration again after the fetched
  // list was stored, so it already sees the new record.
  conta.ciclo();

  Config c = copiaDaConfig();
  EXPECT_EQ(c.bambu_nuvem, (std::vector<BambuDaConta>{{"01S00A", "X1 da frente", "cod-x1"}}));
  ASSERT_EQ(c.impressoras.size(), 1u);
  EXPECT_EQ(c.impressoras[0].ip, "192.168.0.20");
  EXPECT_EQ(c.impressoras[0].senha, "cod-x1");
  auto linhas = linhasDoDiario();
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_TRUE(
      terminaCom(linhas[0], "  Bambu X1 da frente entrou sozinha na farm local (pela conta Bambu ligada no portal)."))
      << linhas[0];
  // The access code is sealed in the file, never written as it is.
  EXPECT_EQ(teste::Ambiente::ler(arquivoDaConfig()).find("cod-x1"), std::string::npos);

  // Nothing differs: the file is not written again.
  std::filesystem::remove(arquivoDaConfig());
  // Past the 600 s, so the list is fetched again; the write must be skipped because the list is
  // equal, not because no fetch took place.
  rf.avancar(601s);
  conta.ciclo();
  EXPECT_EQ(buscas(), 2u);
  // A write of either the list or the printers would have brought the removed file back.
  EXPECT_FALSE(std::filesystem::exists(arquivoDaConfig()));
  EXPECT_EQ(linhasDoDiario().size(), 1u);
}

// Fetches are expected at 0 s and 601 s, but not at 15 s or 600 s, since the age must be greater
// than 600 s.
TEST_F(ContaBambu, FetchCadence) {
  servidorPareado();
  f.nuvem(contaComX1);
  ContaBambuNaFarm conta;
  conta.ciclo();
  EXPECT_EQ(buscas(), 1u) << "the first cycle fetches at once";
  rf.avancar(15s);
  conta.ciclo();
  rf.avancar(585s);  // 600 s since the fetch: not more than 600 yet
  conta.ciclo();
  EXPECT_EQ(buscas(), 1u);
  rf.avancar(1s);
  conta.ciclo();
  EXPECT_EQ(buscas(), 2u);

  // A failure counts as no fetch: tried again at the next cycle.
  f.responder("GET", "/farm-api/nuvem", RespostaFalsa::json(500, {{"erro", "fora do ar"}}));
  // The failed fetch leaves the time of the last good one as it was, so the cycle 15 s later asks
  // again: two more requests, four in all.
  rf.avancar(601s);
  conta.ciclo();
  rf.avancar(15s);
  conta.ciclo();
  EXPECT_EQ(buscas(), 4u);
  EXPECT_EQ(copiaDaConfig().bambu_nuvem.size(), 1u) << "a failed fetch changes nothing";

  // An empty list never clears the stored one.
  f.esquecerRoteiros();
  f.nuvem(Json::array());
  // The last good fetch is now 601 + 15 + 15 = 631 s old, so this cycle asks too, and is the first
  // to get the empty list.
  rf.avancar(15s);
  conta.ciclo();
  EXPECT_EQ(buscas(), 5u);
  EXPECT_EQ(copiaDaConfig().bambu_nuvem.size(), 1u);
}

TEST_F(ContaBambu, OnlyOnTheFarmServerAndFetchesOnlyWhenPaired) {
  f.nuvem(contaComX1);
  (void)mudarConfig([](Config& c) {
    c.bambu_nuvem = {{"01S00A", "X1", "cod-x1"}};
    // A key is present, so the role alone must keep this first cycle from fetching.
    c.chave = "sem-par-no-portal";
  });
  anotarIPDaBambu("01S00A", "192.168.0.20");
  ContaBambuNaFarm conta;
  conta.ciclo();  // a station: nothing at all
  EXPECT_EQ(buscas(), 0u);
  EXPECT_TRUE(copiaDaConfig().impressoras.empty());

  (void)mudarConfig([](Config& c) {
    c.papel = "servidor";
    c.chave.clear();
  });
  // Registration needs just the stored list and an announced address; the key matters to the fetch
  // alone.
  conta.ciclo();  // a farm server not paired: registers, fetches nothing
  EXPECT_EQ(buscas(), 0u);
  EXPECT_EQ(copiaDaConfig().impressoras.size(), 1u);
}

// The task: a printer announced at a new address moves within 15 s.
TEST_F(ContaBambu, TheTaskMovesAnAnnouncedPrinter) {
  servidorPareado();
  f.nuvem(contaComX1);
  (void)mudarConfig([](Config& c) { c.impressoras = {bambu("a", "01S00A", "192.168.0.9", "cod-x1")}; });
  tarefa = std::jthread([](std::stop_token st) { bambusDaContaNaFarm(st); });
  // Once the task is asleep on the fake clock its first cycle has ended. Nothing was announced and
  // the code already matched, so the old address must still be there.
  ASSERT_TRUE(rf.esperarOciosos(1));
  EXPECT_EQ(copiaDaConfig().impressoras[0].ip, "192.168.0.9");

  // Announced before the clock moves: otherwise the woken cycle could read the map too early and
  // sleep again, with nobody to advance the clock.
  anotarIPDaBambu("01S00A", "192.168.0.20");
  rf.avancar(15s);
  bool mudou = false;
  // The cycle runs on its own thread, so its result is polled in real time, for about half a
  // second at most (250 waits of 2 ms).
  for (int i = 0; i < 250 && !mudou; ++i) {
    mudou = copiaDaConfig().impressoras[0].ip == "192.168.0.20";
    if (!mudou) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(mudou);
  // The second cycle came 15 s after the fetch, well within 600 s, and worked from the stored
  // list.
  EXPECT_EQ(buscas(), 1u);
}

}  // namespace
}  // namespace zarvelo
