#include "zarvelo/core/tarefas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <vector>

#include "testing/ambiente.h"
#include "testing/portao.h"
#include "zarvelo/core/diario.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

using teste::Portao;

TEST(Tarefas, WorkersStopAtTheCapAndTheQueueRefusesBeyondItsOwn) {
  Portao p;
  std::atomic<int> feitas{0};
  Tarefas t("teste", 3, 5);
  auto lancar = [&] {
    return t.lancar([&] {
      p.esperar();
      ++feitas;
    });
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lancar());
  ASSERT_TRUE(p.esperarDentro(3));
  // Three running, five waiting; the rest refused without blocking the caller.
  int aceitas = 0;
  for (int i = 0; i < 17; ++i) aceitas += lancar();
  EXPECT_EQ(aceitas, 5);
  EXPECT_EQ(t.fios(), 3u);
  p.abrir();
  t.esperarVazio();
  EXPECT_EQ(feitas.load(), 8);
  EXPECT_EQ(t.maximoDeFios(), 3u);
}

TEST(Tarefas, ABurstStartsWorkersEvenWhileOneIsIdle) {
  Portao p;
  Tarefas t("teste", 4, 100);
  ASSERT_TRUE(t.lancar([] {}));
  t.esperarVazio();  // one worker left idle
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(t.lancar([&] { p.esperar(); }));
  EXPECT_TRUE(p.esperarDentro(4));  // not four tasks queued behind the one idle worker
  p.abrir();
}

// A burst handed out at once: the queue's cap holds, idle workers plus new
// ones up to the pool's cap take it, and one worker runs it in its order.
TEST(Tarefas, ABurstAtOnceKeepsItsOrderAndTheCaps) {
  Portao p;
  std::atomic<int> feitas{0};
  {
    Tarefas t("teste", 3, 6);
    ASSERT_TRUE(t.lancar([] {}));
    t.esperarVazio();  // one worker left idle
    std::vector<std::function<void()>> fs(10, [&] {
      p.esperar();
      ++feitas;
    });
    EXPECT_EQ(t.lancar(std::move(fs)), 6u);
    ASSERT_TRUE(p.esperarDentro(3));  // the idle one and two new
    EXPECT_EQ(t.fios(), 3u);
    p.abrir();
    t.esperarVazio();
    EXPECT_EQ(feitas.load(), 6);
    EXPECT_EQ(t.maximoDeFios(), 3u);
    EXPECT_EQ(t.lancar(std::vector<std::function<void()>>{}), 0u);
  }

  Tarefas um("teste", 1, 10);
  std::vector<int> ordem;  // one worker: no lock needed
  std::vector<std::function<void()>> fs;
  for (int i = 0; i < 5; ++i) fs.emplace_back([&, i] { ordem.push_back(i); });
  EXPECT_EQ(um.lancar(std::move(fs)), 5u);
  um.esperarVazio();
  EXPECT_EQ(ordem, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Tarefas, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  teste::Ambiente amb;
  Tarefas t("teste", 1, 10);
  std::atomic<int> depois{0};
  ASSERT_TRUE(t.lancar([] { throw std::runtime_error("rtsp://u:segredo@cam falhou"); }));
  ASSERT_TRUE(t.lancar([] { throw 42; }));
  ASSERT_TRUE(t.lancar([&] { ++depois; }));
  t.esperarVazio();
  EXPECT_EQ(depois.load(), 1);
  std::string log = teste::Ambiente::ler(arquivoDeErros());
  EXPECT_NE(log.find("uma tarefa de teste falhou: rtsp://***@cam falhou"), std::string::npos) << log;
  EXPECT_EQ(log.find("segredo"), std::string::npos);
}

TEST(Tarefas, IdleWorkersLeaveAndTheDestructorRunsWhatIsQueued) {
  std::atomic<int> feitas{0};
  {
    Tarefas t("teste", 2, 10, 20ms);
    ASSERT_TRUE(t.lancar([] {}));
    t.esperarVazio();
    for (int i = 0; i < 200 && t.fios() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(t.fios(), 0u);
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(t.lancar([&] {
        std::this_thread::sleep_for(2ms);
        ++feitas;
      }));
  }
  EXPECT_EQ(feitas.load(), 6);
}

}  // namespace
}  // namespace zarvelo
