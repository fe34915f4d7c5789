/*
 * Checks, on the real steady clock, that a limit ends by time or by stop, that an unlimited one
 * survives the arithmetic, and that a stop wakes a waiting thread.
 */
#include "zarvelo/core/prazo.h"

#include <gtest/gtest.h>

#include <thread>

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

TEST(Prazo, VenceOuParaEDizQual) {
  std::stop_source fonte;
  Prazo p = Prazo::em(50ms, fonte.get_token());
  EXPECT_FALSE(p.passou());
  EXPECT_GT(p.msParaPoll(), 0);
  EXPECT_LE(p.msParaPoll(), 50);
  fonte.request_stop();
  EXPECT_TRUE(p.passou());
  EXPECT_EQ(p.msParaPoll(), 0);
  // erro() asks about the stop first, so this holds even if the 50 ms have run out too.
  EXPECT_EQ(p.erro("ler").tipo, TipoDeErro::cancelado);

  // The end equals the instant of creation, and venceu() compares with >=, so it is over at once.
  Prazo q = Prazo::em(0ms);
  EXPECT_TRUE(q.passou());
  EXPECT_EQ(q.erro("ler").tipo, TipoDeErro::prazo);
  EXPECT_EQ(textoDoErro(q.erro("ler")), "não respondeu em 4 segundos (desligada ou IP errado)");
}

TEST(Prazo, SemLimiteNaoTransbordaENoMaximoFicaComOMenor) {
  Prazo sem;
  EXPECT_FALSE(sem.passou());
  EXPECT_EQ(sem.restante(), std::chrono::nanoseconds::max());
  EXPECT_EQ(sem.msParaPoll(100ms), 100);
  // somar() clamps now + max to time_point::max() instead of overflowing into the past.
  Prazo longo = Prazo::em(std::chrono::nanoseconds::max());
  EXPECT_FALSE(longo.passou());
  EXPECT_LE(sem.noMaximo(20ms).restante(), 20ms);
  EXPECT_LE(Prazo::em(10ms).noMaximo(1h).restante(), 10ms);
}

TEST(Prazo, EsperaAcordaComAParada) {
  std::mutex m;
  std::condition_variable_any cv;
  std::stop_source fonte;
  Prazo p = Prazo::em(30s, fonte.get_token());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    fonte.request_stop();
  });
  std::unique_lock lk(m);
  auto antes = std::chrono::steady_clock::now();
  // The predicate never holds, so returning within 5 s proves the stop at about 20 ms ended the
  // wait, not the 30 s limit.
  EXPECT_FALSE(p.esperar(cv, lk, [] { return false; }));
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 5s);
}

}  // namespace
}  // namespace zarvelo
