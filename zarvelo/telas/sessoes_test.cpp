#include "zarvelo/telas/sessoes.h"

#include <gtest/gtest.h>

#include "testing/ambiente.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/fuso.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

const std::string tokenA(48, 'a');
const std::string tokenB(48, 'b');

TEST(SessoesNaTroca, VoltamComContaEVencimentoIntactosEAsVencidasFicam) {
  teste::Ambiente amb;
  RelogioFalso rf(Parede::time_point(std::chrono::seconds(1741194429)));
  teste::NoRelogio noRelogio(rf);
  bancoLocal b{amb.dados() + "/farm.db"};
  SessoesDaRede s{b};
  // 2025-03-06T02:37:09.123456789+05:30, a zone other than ours, is 21:07:09.123456789 UTC.
  const Json entrada = {
      {tokenA,
       {{"Acesso",
         {{"usuario", "ana"},
          {"nome", "Ana"},
          {"sal", "00ff"},
          {"hash", "abcd"},
          {"voltas", 210000},
          {"pode_configurar", true},
          {"foto", "f.png"}}},
        {"Vence", "2025-03-06T02:37:09.123456789+05:30"}}},
      {tokenB, {{"Acesso", {{"usuario", "bia"}}}, {"Vence", "2025-03-05T17:07:08Z"}}},  // passed a second ago
      {"curto", {{"Acesso", {{"usuario", "cai"}}}, {"Vence", "2025-03-06T00:00:00Z"}}},
      {std::string(48, 'c'), {{"Acesso", {{"usuario", "dan"}}}, {"Vence", "amanhã"}}},
  };
  ASSERT_TRUE(s.daTroca(entrada.dump()));
  EXPECT_EQ(s.quantas(), 1u);
  auto saida = analisarJson(s.paraATroca());
  ASSERT_TRUE(saida);
  ASSERT_EQ(saida->size(), 1u);
  const Json& a = (*saida)[tokenA];
  EXPECT_EQ(a["Acesso"], entrada[tokenA]["Acesso"]);
  EXPECT_EQ(a["Vence"], "2025-03-05T18:07:09.123456789-03:00");
  EXPECT_EQ(lerRfc3339(a["Vence"].get<std::string>()), lerRfc3339("2025-03-05T21:07:09.123456789Z"));

  // Taken back again by a fresh set: the same text.
  SessoesDaRede outra{b};
  ASSERT_TRUE(outra.daTroca(s.paraATroca()));
  EXPECT_EQ(outra.paraATroca(), s.paraATroca());

  EXPECT_FALSE(s.daTroca("[1,2]"));
  EXPECT_FALSE(s.daTroca("não é json"));
}

TEST(SessoesNaTroca, LeituraDeRfc3339) {
  const auto base = lerRfc3339("2025-03-05T15:07:09Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(lerRfc3339("2025-03-05T12:07:09-03:00"), base);
  EXPECT_EQ(*lerRfc3339("2025-03-05T15:07:09.5Z") - *base, 500ms);
  for (const char* ruim : {"2025-03-05T15:07:09", "2025-03-05 15:07:09Z", "2025-02-30T15:07:09Z",
                           "2025-03-05T15:07:09.Z", "2025-03-05T15:07:09+0300", "2025-03-05T15:07:09Zx",
                           // Past what the clock holds: a saved session's expiry from a hostile file.
                           "4198-01-01T00:00:00Z", "0001-01-01T00:00:00Z"})
    EXPECT_FALSE(lerRfc3339(ruim)) << ruim;
}

}  // namespace
}  // namespace zarvelo
