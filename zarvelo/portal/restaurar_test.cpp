/*
 * Drives the restore task with a clock that moves on demand, a fake portal and a test data folder,
 * so half an hour passes quickly. The usual order is to pair, write copies, start the task, let
 * passes elapse, wait for its end and then read the live configuration and the error log. The task
 * runs on a thread of its own; the fake clock and the acabou flag are how the test keeps in step
 * with it. The last test calls juntarNaConfig directly and checks the merge rules entry by entry.
 */
#include "zarvelo/portal/restaurar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::PortalFalso;
using teste::RespostaFalsa;

const std::string guardadas = "/farm-api/guardadas";

ImpressoraCfg impressora(std::string chave, std::string marca, std::string serie = "", std::string senha = "") {
  ImpressoraCfg p;
  p.chave = std::move(chave);
  p.marca = std::move(marca);
  // Built from p.chave because the parameter has already been moved from. The name shows which
  // entry a merged printer got it from: key b1 gives "nome de b1".
  p.nome = "nome de " + p.chave;
  p.ip = "192.168.0.20";
  p.serie = std::move(serie);
  p.senha = std::move(senha);
  return p;
}

CameraCfg camera(std::string chave) {
  CameraCfg c;
  c.chave = std::move(chave);
  c.nome = "câmera " + c.chave;
  c.ip = "192.168.0.30";
  return c;
}

class Restauro : public ::testing::Test {
 protected:
  void SetUp() override { usarRelogioParaTeste(&rf); }
  // The task sleeps on rf, so it is stopped and joined before the clock is taken away.
  void TearDown() override {
    if (tarefa.joinable()) {
      tarefa.request_stop();
      tarefa.join();
    }
    usarRelogioParaTeste(nullptr);
  }
  void parear() { teste::parearNoFalso(f, "chave-da-estacao"); }
  // A copy of the configuration in the data folder, written as the store writes it.
  std::string copia(const std::string& nome, const Config& c) {
    std::string caminho = amb.dados() + "/" + nome;
    // The unnamed stream closes at the end of the statement, so the copy is complete on disk
    // before the task can look for it.
    std::ofstream(caminho, std::ios::binary) << textoDaConfig(c);
    return caminho;
  }
  void comecar() {
    tarefa = std::jthread([this](std::stop_token st) {
      restaurarConfig(st);
      // Set after restaurarConfig returns, whichever way it ended; tests tell the outcomes apart
      // by the configuration, the requests and the log.
      acabou = true;
    });
  }
  // One pass: the task sleeps 15 s before each.
  void passe() {
    // The clock moves once the task is asleep; a move made earlier would not count towards that
    // sleep. A failed ASSERT here leaves only this helper, and the test itself goes on.
    ASSERT_TRUE(rf.esperarOciosos(1));
    rf.avancar(15s);
  }
  bool terminou() {
    // Waits up to 2500 x 2 ms, about 5 s of real time, since the work after the last sleep does
    // not depend on the fake clock.
    for (int i = 0; i < 2500 && !acabou; ++i) std::this_thread::sleep_for(2ms);
    return acabou;
  }
  static std::string erros() { return teste::Ambiente::ler(arquivoDeErros()); }

  teste::Ambiente amb;
  // Before the fake portal, so it outlives the server threads that read it.
  RelogioFalso rf;
  PortalFalso f;
  teste::NoPortalFalso no{f};
  std::atomic<bool> acabou = false;
  // Declared last and so destroyed first: a jthread stops and joins in its destructor, while the
  // members its thread uses still exist.
  std::jthread tarefa;
};

TEST_F(Restauro, FromThePortalsListAndTheLocalCopy) {
  parear();
  Config antiga;
  // p1 has its serial and password only in this copy; the portal's p1 below is sent without them,
  // so finding them later proves the completion.
  antiga.impressoras = {impressora("p1", "klipper", "SN-1", "s3nha")};
  antiga.impressoras[0].porta = 7126;
  antiga.impressoras[0].camera = "http://192.168.0.20/webcam";
  const std::string deOnde = copia("balanca.json.dia-20260101", antiga);

  // The portal is down at the first pass: the next one tries again.
  int vez = 0;
  f.responder("GET", guardadas, [&](const teste::PedidoRecebido&) {
    return ++vez == 1
               ? RespostaFalsa::json(503, {{"erro", "fora do ar"}})
               : RespostaFalsa::json(200, {{"impressoras", Json::array({paraJson(impressora("p1", "klipper")),
                                                                        paraJson(impressora("p2", "octoprint"))})},
                                           {"em", "04/05/2026 10:00"}});
  });
  comecar();
  passe();
  // Seeing the first request proves the task has left its first sleep, so the next idle wait is
  // for the second one.
  ASSERT_TRUE(f.esperarPedidos("GET", guardadas, 1));
  passe();
  ASSERT_TRUE(terminou());
  // One request per pass: the 503 led to a second, and the restore ended the task before a third.
  EXPECT_EQ(f.pedidos("GET", guardadas).size(), 2u);
  EXPECT_EQ(f.pedidos("GET", guardadas)[1].cabecalho("X-Estacao"), "chave-da-estacao");

  Config c = copiaDaConfig();
  ASSERT_EQ(c.impressoras.size(), 2u);
  EXPECT_EQ(c.impressoras[0].chave, "p1");
  EXPECT_EQ(c.impressoras[0].senha, "s3nha");
  EXPECT_EQ(c.impressoras[0].porta, 7126);
  EXPECT_EQ(c.impressoras[0].camera, "http://192.168.0.20/webcam");
  EXPECT_EQ(c.impressoras[0].serie, "SN-1");
  EXPECT_EQ(c.impressoras[1].chave, "p2");
  EXPECT_EQ(c.chave, "chave-da-estacao");
  EXPECT_NE(erros().find("configuração refeita: 2 impressoras e 0 câmeras (lista do portal de 04/05/2026 10:00; "
                         "cópia local " +
                         deOnde + ")"),
            std::string::npos)
      << erros();
  EXPECT_TRUE(
      terminaCom(linhasDoDiario().back(),
                 "Voltaram 2 impressoras e 0 câmeras que este computador tinha antes de a configuração se perder."));
}

TEST_F(Restauro, APortalWithoutAListAndACopyWithThreeCameras) {
  parear();  // the fake has no saved list: 404
  Config antiga;
  antiga.cameras = {camera("c1"), camera("c2"), camera("c3")};
  antiga.cameras[1].senha = "senha-da-c2";
  copia("balanca.json.antes-de-esvaziar-20260101-101010", antiga);
  comecar();
  // One pass is enough: a 404 is below 500, so the task goes on with an empty list and the copy's
  // weight carries the restore.
  passe();
  ASSERT_TRUE(terminou());
  Config c = copiaDaConfig();
  ASSERT_EQ(c.cameras.size(), 3u);
  EXPECT_EQ(c.cameras[1].senha, "senha-da-c2");
  EXPECT_NE(erros().find("configuração refeita: 0 impressoras e 3 câmeras"), std::string::npos);
}

TEST_F(Restauro, OfTwoCopiesAsHeavyTheEarlierWins) {
  parear();
  Config dia, antes;
  dia.cameras = {camera("do-dia")};
  antes.cameras = {camera("de-antes")};
  // Written first, yet expected to lose: with equal weights the choice follows the order in which
  // configsGuardadas lists the copies, not the order of writing.
  copia("balanca.json.antes-de-esvaziar-20250101-000000", antes);
  copia("balanca.json.dia-20260301", dia);
  comecar();
  passe();
  ASSERT_TRUE(terminou());
  Config c = copiaDaConfig();
  ASSERT_EQ(c.cameras.size(), 1u);
  EXPECT_EQ(c.cameras[0].chave, "do-dia");
}

TEST_F(Restauro, NothingToRestore) {
  struct Caso {
    const char* nome;
    bool pareado;
    bool comAparelho;
    // The pass in which the task is expected to end, counted from 1.
    int passes;
  };
  for (const Caso& k : {Caso{"a device came in the first 15 s", true, true, 1},
                        Caso{"unpaired: tries for 30 minutes, never asks", false, false, 120},
                        Caso{"an empty list and no copy", true, false, 1}}) {
    // Each case on an empty data folder: no file, no copies.
    std::filesystem::remove_all(amb.dados());
    std::filesystem::create_directories(amb.dados());
    // Drops what the previous case left in memory, its key and its device, before reading from the
    // emptied folder.
    reiniciarConfig();
    lerConfig();
    f.limparPedidos();
    acabou = false;
    if (k.pareado) parear();
    f.listaGuardada({{"impressoras", Json::array()}, {"em", "ontem"}});
    comecar();
    if (k.comAparelho) {
      // Added before the clock first moves, so the first check already finds weight; a security
      // entry counts as a device here.
      EXPECT_TRUE(mudarConfig([](Config& c) { c.seguranca.push_back({"192.168.0.9", 80, "admin", "x"}); }));
    }
    Config antes = copiaDaConfig();
    // One move short of the end: for 120 passes that is 119 moves, 29 min 45 s, so the task cannot
    // have finished, however the threads interleave.
    for (int i = 0; i < k.passes - 1; ++i) {
      // A pass that finds nothing to do sleeps again at once; the clock may
      // move while it is awake, so passes never outrun the moves.
      rf.esperarOciosos(1, 100ms);
      rf.avancar(15s);
    }
    // Real time for a task that ends too early to show it.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acabou) << k.nome;
    // Some moves above may have fallen while the task was awake and not counted, so the clock is
    // pushed on until the task ends.
    for (int i = 0; i < 3000 && !acabou; ++i) {
      rf.esperarOciosos(1, 20ms);
      rf.avancar(15s);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(terminou()) << k.nome;
    // The thread must be gone before the next case empties the folder and clears acabou.
    tarefa.join();
    EXPECT_EQ(copiaDaConfig(), antes) << k.nome;
    // Only the paired case without a device reaches the portal; the others stop at the weight
    // check or at the missing key.
    EXPECT_EQ(f.pedidos("GET", guardadas).size(), k.pareado && !k.comAparelho ? 1u : 0u) << k.nome;
    EXPECT_EQ(erros().find("configuração refeita"), std::string::npos) << k.nome;
  }
}

TEST_F(Restauro, TheMerge) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("auto-1", "bambu", "01S00A", ""), impressora("b-sem-senha", "bambu", "01S00B")};
    c.bambu_nuvem = {{"01S00C", "X1", "codigo-c"}};
    c.cameras = {camera("c1")};
    // 0 and the empty string are what the merge treats as unset, so both are open to the copy's
    // values.
    c.dias_de_detalhe = 0;
    c.porta = "";
  }));
  ListaGuardada lista;
  lista.impressoras = {impressora("", "klipper"),                        // no key: left out
                       impressora("b1", "bambu", "01S00A", "da-lista"),  // the account link has it as auto-1
                       impressora("b2", "bambu", "01S00C"),              // its code comes from the account
                       impressora("k1", "klipper"), impressora("k1", "octoprint")};  // a repeated key
  lista.cameras = {camera("c1"), camera("c2")};
  // A field the camera completion does not touch, so the portal's value must survive while user,
  // password and path come from the copy.
  lista.cameras[1].senha_tapo = "tapo-do-portal";
  Config local;
  local.impressoras = {impressora("k1", "klipper", "SN-K1", "senha-k1"), impressora("so-local", "flashforge")};
  local.cameras = {camera("c2"), camera("c3")};
  local.cameras[0].usuario = "admin";
  local.cameras[0].senha = "senha-c2";
  local.cameras[0].caminho = "stream2";
  local.seguranca = {{"192.168.0.9", 80, "admin", "x"}};
  local.bambu_fora = {"01S00Z"};
  local.porta = "/dev/ttyUSB0";
  local.modo = {9600, 8, "N", false};
  local.casas = 2;
  local.dias_de_detalhe = 30;
  local.papel = "servidor";

  juntarNaConfig(lista, local);
  Config c = copiaDaConfig();
  std::vector<std::string> chaves;
  for (const auto& p : c.impressoras) chaves.push_back(p.chave);
  // The joined list is b1, b2, k1, so-local. b1 shares serial 01S00A with auto-1 and takes over
  // that entry in place, b-sem-senha stays second, and the other three are appended in order.
  EXPECT_EQ(chaves, (std::vector<std::string>{"b1", "b-sem-senha", "b2", "k1", "so-local"}));
  EXPECT_EQ(c.impressoras[0].nome, "nome de b1");
  // auto-1 had no password, so the list's one fills it; a password already live would have stayed.
  EXPECT_EQ(c.impressoras[0].senha, "da-lista");
  EXPECT_EQ(c.impressoras[2].senha, "codigo-c");
  // Of the two k1 entries in the list the first wins, so the octoprint one leaves no trace.
  EXPECT_EQ(c.impressoras[3].marca, "klipper");
  EXPECT_EQ(c.impressoras[3].senha, "senha-k1");
  EXPECT_EQ(c.impressoras[3].serie, "SN-K1");
  // c1 was already live and is not added again; c2 comes from the list and c3 from the copy alone.
  ASSERT_EQ(c.cameras.size(), 3u);
  EXPECT_EQ(c.cameras[1].chave, "c2");
  EXPECT_EQ(c.cameras[1].usuario, "admin");
  EXPECT_EQ(c.cameras[1].senha, "senha-c2");
  EXPECT_EQ(c.cameras[1].caminho, "stream2");
  EXPECT_EQ(c.cameras[1].senha_tapo, "tapo-do-portal");
  EXPECT_EQ(c.cameras[2].chave, "c3");
  EXPECT_EQ(c.seguranca, local.seguranca);
  EXPECT_EQ(c.bambu_fora, local.bambu_fora);
  EXPECT_EQ(c.porta, "/dev/ttyUSB0");
  EXPECT_EQ(c.modo, local.modo);
  EXPECT_EQ(c.casas, 2);
  EXPECT_EQ(c.dias_de_detalhe, 30);
  EXPECT_EQ(c.papel, "estacao");  // the role is never restored
}

}  // namespace
}  // namespace zarvelo
