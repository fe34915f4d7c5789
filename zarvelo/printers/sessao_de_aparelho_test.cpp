// The reading budget every device session keeps, on a clock that moves only
// when the budget sleeps.
#include "zarvelo/printers/sessao_de_aparelho.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "testing/relogio_falso.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// Every sleep ends at once, the monotonic time carried to its end.
class RelogioQueSalta : public Relogio {
 public:
  Parede::time_point agora() override { return Parede::time_point(std::chrono::seconds(1741194429)) + passado; }
  Monotono::time_point monotono() override { return Monotono::time_point(1000h) + passado; }
  bool esperarAte(std::unique_lock<std::mutex>&, std::condition_variable_any&, Monotono::time_point prazo,
                  std::stop_token, const std::function<bool()>& pronto) override {
    if (prazo > monotono()) passado += prazo - monotono();
    return pronto();
  }
  void andar(Monotono::duration d) { passado += d; }
  Monotono::duration passado{};
};

double segundos(Monotono::duration d) { return std::chrono::duration<double>(d).count(); }

// Messages of each size read back to back for 60 s of the clock: what the
// budget let through, per second.
TEST(Compasso, LeNoMaximoOOrcamentoPorSegundo) {
  struct Caso {
    const char* nome;
    size_t tamanho;
    double mensagensPorSegundo;  // at most (and at least 90 % of it)
  };
  const CompassoDaSessao c{.mensagens = 50, .bytes = size_t{1} << 20};
  const Caso casos[] = {
      {"small states: the message count", 200, 50},
      {"1 MB texts, just under the byte budget", 1'000'000, 1.048576},
      {"half the budget", 512 * 1024, 2},
      {"3 MB, past it: each owes its seconds", 3'000'000, 1.048576 / 3},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.nome);
    RelogioQueSalta r;
    teste::NoRelogio usar(r);
    Compasso compasso(c);
    size_t lidas = 0;
    while (r.passado < 60s) {
      ASSERT_TRUE(compasso.contar(k.tamanho, {}));
      ++lidas;
      r.andar(1ms);  // the reading itself
    }
    const double porSegundo = static_cast<double>(lidas) / segundos(r.passado);
    EXPECT_LE(porSegundo, k.mensagensPorSegundo * 1.02);
    EXPECT_GE(porSegundo, k.mensagensPorSegundo * 0.9);
  }
}

}  // namespace
}  // namespace zarvelo
