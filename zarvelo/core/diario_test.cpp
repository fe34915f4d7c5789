#include "zarvelo/core/diario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "testing/ambiente.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {
namespace {

class Diario : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    usarRelogio(&relogio_);
    limparDiario();
  }
  void TearDown() override {
    usarRelogio(nullptr);
    limparDiario();
  }
  teste::Ambiente amb_;
  RelogioFalso relogio_;  // 05/03/2025 17:07:09 UTC
};

TEST_F(Diario, GuardaAsUltimas60Linhas) {
  for (int i = 1; i <= 61; ++i) diz("linha " + std::to_string(i));
  auto l = linhasDoDiario();
  ASSERT_EQ(l.size(), 60u);
  EXPECT_EQ(l.front(), "17:07:09  linha 2");
  EXPECT_EQ(l.back(), "17:07:09  linha 61");
}

TEST_F(Diario, LinhaDoArquivoDeErros) {
  anotarErro("programa aberto (processo 4242)");
  relogio_.avancar(std::chrono::hours(24 * 300));
  anotarErro("duas\nlinhas");
  EXPECT_EQ(teste::Ambiente::ler(arquivoDeErros()),
            "05/03/2025 17:07:09 1.12.28 programa aberto (processo 4242)\n"
            "30/12/2025 17:07:09 1.12.28 duas\nlinhas\n");

  // No folder can be made: the line is lost and nothing else happens.
  std::filesystem::remove_all(amb_.raiz() + "/comum");
  std::filesystem::remove_all(amb_.raiz() + "/usuario");
  amb_.escrever("comum", "");
  amb_.escrever("usuario", "");
  anotarErro("perdida");
  EXPECT_FALSE(std::filesystem::exists(arquivoDeErros()));
}

TEST(Chaves, FormaDaNovaChave) {
  std::string a = novaChave(), b = novaChave();
  for (const auto& k : {a, b}) {
    EXPECT_EQ(k.size(), 16u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(hexAleatorio(16).size(), 32u);
}

}  // namespace
}  // namespace zarvelo
