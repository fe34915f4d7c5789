#include "zarvelo/printers/valores_do_estado.h"

#include <gtest/gtest.h>

#include <limits>

#include "zarvelo/core/json.h"

namespace zarvelo {
namespace {

TEST(ValoresDoEstado, NumeroPelaPrimeiraChaveQueDa) {
  const auto e = estadoDe(Json::parse(R"({
    "n": 12.5, "i": -3, "t": " 7.25 ", "exp": "1e3", "mais": "+4", "ponto": ".5",
    "hex": "0x1A", "nan": "nan", "inf": "inf", "enorme": "1e999", "vazio": "", "letras": "12abc",
    "verdade": true, "lista": [1], "nulo": null, "zero": 0
  })"));
  EXPECT_EQ(numCreality(e, {"n"}), 12.5);
  EXPECT_EQ(numCreality(e, {"i"}), -3);
  EXPECT_EQ(numCreality(e, {"t"}), 7.25);
  EXPECT_EQ(numCreality(e, {"exp"}), 1000);
  EXPECT_EQ(numCreality(e, {"mais"}), 4);
  EXPECT_EQ(numCreality(e, {"ponto"}), 0.5);
  EXPECT_EQ(numCreality(e, {"falta", "hex", "vazio", "letras", "verdade", "lista", "nulo", "n"}), 12.5);
  EXPECT_EQ(numCreality(e, {"zero", "n"}), 0);  // a zero is a number: the next key is not tried
  EXPECT_EQ(numCreality(e, {"nan", "inf"}), 0);
  EXPECT_EQ(numCreality(e, {"enorme", "n"}), 0);  // past double's range: read as 0
  EXPECT_EQ(numCreality(e, {"falta"}), 0);
  EXPECT_EQ(numCreality(Json::parse(R"({"errcode": "42"})"), {"errcode"}), 42);
  EXPECT_EQ(numCreality(Json(5), {"x"}), 0);  // not an object
}

TEST(ValoresDoEstado, TextoPelaPrimeiraChaveQueDa) {
  const auto e = estadoDe(Json::parse(R"({
    "nome": "  peça.gcode ", "branco": "   ", "dois": 2, "meio": 0.5, "real": 2.0, "neg": -7,
    "grande": 18446744073709551615, "obj": {"a": 1}, "sim": false
  })"));
  EXPECT_EQ(txtCreality(e, {"nome"}), "peça.gcode");
  EXPECT_EQ(txtCreality(e, {"branco", "obj", "sim", "dois"}), "2");
  EXPECT_EQ(txtCreality(e, {"meio"}), "0.5");
  EXPECT_EQ(txtCreality(e, {"real"}), "2");
  EXPECT_EQ(txtCreality(e, {"neg"}), "-7");
  EXPECT_EQ(txtCreality(e, {"grande"}), "18446744073709551615");
  EXPECT_EQ(txtCreality(e, {"falta", "branco"}), "");
  EXPECT_EQ(txtCreality(Json::parse(R"({"value": " sem filamento "})"), {"value"}), "sem filamento");
}

TEST(ValoresDoEstado, InteiroCortadoSemEstouro) {
  constexpr auto maior = std::numeric_limits<int64_t>::max(), menor = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(inteiroCortado(12.9), 12);
  EXPECT_EQ(inteiroCortado(-12.9), -12);
  EXPECT_EQ(inteiroCortado(1e300), maior);
  EXPECT_EQ(inteiroCortado(-1e300), menor);
  EXPECT_EQ(inteiroCortado(9223372036854775808.0), maior);
  EXPECT_EQ(inteiroCortado(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(inteiroCortado(std::numeric_limits<double>::infinity()), 0);
}

}  // namespace
}  // namespace zarvelo
