#include "zarvelo/cameras/sinais.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "testing/relogio_falso.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

TEST(Sinais, SinalAcordaTodosUmaVezSo) {
  Sinal s;
  std::vector<std::jthread> fios;
  std::atomic<int> acordados{0};
  for (int i = 0; i < 4; ++i)
    fios.emplace_back([&] {
      if (s.esperar(Prazo::em(5s))) ++acordados;
    });
  EXPECT_TRUE(s.disparar());
  EXPECT_FALSE(s.disparar());
  fios.clear();
  EXPECT_EQ(acordados, 4);
  // Already set: no wait at all.
  EXPECT_TRUE(s.esperar(Prazo::em(0ms)));
  Sinal nunca;
  EXPECT_FALSE(nunca.esperar(Prazo::em(20ms)));
  std::stop_source parar;
  parar.request_stop();
  EXPECT_FALSE(nunca.esperar(Prazo::em(5s, parar.get_token())));
}

TEST(Sinais, SinalNoRelogioFalso) {
  RelogioFalso r;
  teste::NoRelogio noRelogio(r);
  Sinal s;
  std::atomic<bool> fim{false}, deu{true};
  std::jthread f([&] {
    deu = s.esperarAte(monotono() + 10s);
    fim = true;
  });
  ASSERT_TRUE(r.esperarOciosos(1));
  r.avancar(9s);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(fim);
  r.avancar(2s);
  f.join();
  EXPECT_FALSE(deu);
}

TEST(Sinais, OciososNoRelogioFalsoJaViramOQueChegou) {
  RelogioFalso r;
  std::mutex m;
  std::condition_variable_any cv;
  std::atomic<int> chegou{0}, tomados{0};
  std::stop_source parar;
  std::jthread f([&] {
    std::unique_lock lk(m);
    while (!parar.stop_requested())
      if (r.esperarAte(lk, cv, r.monotono() + 1h, parar.get_token(), [&] { return tomados < chegou; })) ++tomados;
  });
  ASSERT_TRUE(r.esperarOciosos(1));
  // Nothing notifies the sleeper: it finds each item by its own next look,
  // and only a look after the item may count it as idle.
  for (int i = 1; i <= 3; ++i) {
    chegou = i;
    ASSERT_TRUE(r.esperarOciosos(1));
    EXPECT_EQ(tomados, i);
  }
  parar.request_stop();
}

TEST(Sinais, FilaCheiaDescartaSemEsperar) {
  FilaLimitada<int> f(2);
  EXPECT_TRUE(f.tentarPor(1));
  EXPECT_TRUE(f.tentarPor(2));
  EXPECT_FALSE(f.tentarPor(3));
  EXPECT_EQ(f.tirar(Prazo::em(0ms)), 1);
  EXPECT_TRUE(f.tentarPor(4));
  EXPECT_EQ(f.tentarTirar(), 2);
  EXPECT_EQ(f.tentarTirar(), 4);
  EXPECT_FALSE(f.tirar(Prazo::em(10ms)));

  // A waiter wakes for an item and for the close; what was queued is still taken after it.
  std::optional<int> pego;
  std::jthread t([&] { pego = f.tirar(Prazo::em(5s)); });
  std::this_thread::sleep_for(10ms);
  f.tentarPor(7);
  t.join();
  EXPECT_EQ(pego, 7);
  f.tentarPor(8);
  f.fechar();
  EXPECT_FALSE(f.tentarPor(9));
  EXPECT_EQ(f.tirar(Prazo::em(5s)), 8);
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.tirar(Prazo::em(5s)));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
}

TEST(Sinais, FilaContaOPesoDosItens) {
  // Room for 10 items and 100 bytes. Each step puts (weight) or takes (-1), with what the queue says after it.
  struct Passo {
    long peso;
    bool entra;
    size_t pesoDepois;
  };
  const Passo passos[] = {
      {60, true, 60},   {40, true, 100},  // exactly full
      {1, false, 100},  {-1, true, 40},   // taking gives its weight back
      {61, false, 40},  {60, true, 100},  //
      {-1, true, 60},   {-1, true, 0},    // empty again
      {500, true, 500},                   // heavier than the whole room: an empty queue still takes it
      {0, true, 500},   {1, false, 500},  // weightless items still go in, weighed ones wait
      {-1, true, 0},    {-1, true, 0},
  };
  FilaLimitada<long> f(10, 100);
  for (size_t i = 0; i < std::size(passos); ++i) {
    const auto& p = passos[i];
    if (p.peso >= 0)
      EXPECT_EQ(f.tentarPor(p.peso, static_cast<size_t>(p.peso)), p.entra) << "passo " << i;
    else
      EXPECT_EQ(f.tentarTirar().has_value(), p.entra) << "passo " << i;
    EXPECT_EQ(f.peso(), p.pesoDepois) << "passo " << i;
  }
  // Without a weight cap only the count holds, whatever the weights.
  FilaLimitada<int> semPeso(2);
  EXPECT_TRUE(semPeso.tentarPor(1, size_t{1} << 40));
  EXPECT_TRUE(semPeso.tentarPor(2, size_t{1} << 40));
  EXPECT_FALSE(semPeso.tentarPor(3, 0));
}

TEST(Sinais, UmaVez) {
  UmaVez u;
  std::atomic<int> passaram{0};
  {
    std::vector<std::jthread> fios;
    for (int i = 0; i < 8; ++i) fios.emplace_back([&] { passaram += u.primeira(); });
  }
  EXPECT_EQ(passaram, 1);
  EXPECT_TRUE(u.feito());
}

}  // namespace
}  // namespace zarvelo
