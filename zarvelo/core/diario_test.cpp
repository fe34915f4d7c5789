#include "zarvelo/core/diario.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/ambiente.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

class Diario : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    usarRelogioParaTeste(&relogio_);
    limparDiario();
    esquecerRegistroDeErros();
  }
  void TearDown() override {
    usarRelogioParaTeste(nullptr);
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

// A line said again right after itself takes no new line: a failure that
// repeats (a full disk) cannot push every other line out.
TEST_F(Diario, RepeticoesSeguidasFicamNumaLinha) {
  diz("antes");
  for (int i = 0; i < 100; ++i) {
    relogio_.avancar(std::chrono::seconds(1));
    diz("Banco local: database or disk is full");
  }
  diz("depois");
  diz("Banco local: database or disk is full");
  EXPECT_EQ(linhasDoDiario(), (std::vector<std::string>{
                                  "17:07:09  antes",
                                  "17:08:49  Banco local: database or disk is full (repetido 100 vezes)",
                                  "17:08:49  depois",
                                  "17:08:49  Banco local: database or disk is full",
                              }));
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

// A burst of errors (a poll answer of 100,000 commands that all fail) takes
// a few lines, and the log says how many it held back, in its own words.
TEST_F(Diario, RajadaDeErrosDobraETemTeto) {
  auto linhas = [] {
    std::vector<std::string> l;
    for (const auto& t : dividir(teste::Ambiente::ler(arquivoDeErros()), '\n'))
      if (!t.empty()) l.push_back(t.substr(std::string("05/03/2025 17:07:09 1.12.28 ").size()));
    return l;
  };
  // One shape, numbers apart: three lines, then a count.
  for (int i = 0; i < 100'000; ++i)
    anotarErro(fmt::format("comando {} do portal deixado de lado: fila de comandos cheia", i));
  EXPECT_EQ(linhas(), (std::vector<std::string>{"comando 0 do portal deixado de lado: fila de comandos cheia",
                                                "comando 1 do portal deixado de lado: fila de comandos cheia",
                                                "comando 2 do portal deixado de lado: fila de comandos cheia"}));
  anotarErro("outra coisa");
  auto l = linhas();
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[3], "a linha anterior veio mais 99997 vezes (igual ou só com outros números)");
  EXPECT_EQ(l[4], "outra coisa");

  // The same shape keeps coming: one line of it a minute, after its count.
  esquecerRegistroDeErros();
  std::filesystem::remove(arquivoDeErros());
  for (int minuto = 0; minuto < 3; ++minuto) {
    for (int i = 0; i < 1000; ++i) anotarErro("disco cheio");
    relogio_.avancar(std::chrono::seconds(61));
  }
  EXPECT_EQ(linhas(), (std::vector<std::string>{
                          "disco cheio", "disco cheio", "disco cheio",
                          "a linha anterior veio mais 997 vezes (igual ou só com outros números)", "disco cheio",
                          "a linha anterior veio mais 999 vezes (igual ou só com outros números)", "disco cheio"}));

  // Shapes that take turns fold nothing: the minute's cap holds them.
  esquecerRegistroDeErros();
  std::filesystem::remove(arquivoDeErros());
  for (int i = 0; i < 100'000; ++i)
    anotarErro(i % 2 ? fmt::format("o comando {} do portal falhou: a impressora explodiu", i)
                     : fmt::format("comando {} do portal deixado de lado: fila de comandos cheia", i));
  l = linhas();
  ASSERT_EQ(l.size(), static_cast<size_t>(linhasPorMinutoNoRegistro));
  EXPECT_EQ(l.back(), "o comando 59 do portal falhou: a impressora explodiu");
  relogio_.avancar(std::chrono::seconds(60));
  anotarErro("depois da rajada");
  l = linhas();
  ASSERT_EQ(l.size(), static_cast<size_t>(linhasPorMinutoNoRegistro) + 2);
  EXPECT_EQ(l[l.size() - 2], "99940 linhas do registro de erros ficaram de fora: passaram de 60 por minuto");
  EXPECT_EQ(l.back(), "depois da rajada");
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

// The kernel's call that fails for good, or gives nothing, must not hold the
// caller: the device file takes over, and with neither the answer is no.
TEST(Chaves, FonteQueFalhaNaoPrendeNinguem) {
  teste::Ambiente amb;
  const std::string reserva = amb.escrever("aleatorio", "ABCDEFGHIJKLMNOP");
  static int chamadas;
  struct Caso {
    const char* nome;
    PedirAleatorio pedir;
    bool comReserva;
    bool ok;
    std::string esperado;
  } casos[] = {
      {"sem a chamada", [](void*, size_t, unsigned) -> ssize_t { return ++chamadas, errno = ENOSYS, -1; }, true, true,
       "ABCDEFGH"},
      {"nada vem", [](void*, size_t, unsigned) -> ssize_t { return ++chamadas, 0; }, true, true, "ABCDEFGH"},
      {"três por vez, uma interrupção",
       [](void* b, size_t n, unsigned) -> ssize_t {
         if (++chamadas == 2) return errno = EINTR, -1;
         n = std::min<size_t>(n, 3);
         std::fill_n(static_cast<uint8_t*>(b), n, uint8_t('x'));
         return static_cast<ssize_t>(n);
       },
       false, true, "xxxxxxxx"},
      {"nenhuma fonte", [](void*, size_t, unsigned) -> ssize_t { return ++chamadas, errno = EINVAL, -1; }, false, false,
       ""},
  };
  for (const auto& k : casos) {
    chamadas = 0;
    std::vector<uint8_t> b(8);
    bool ok = encherDoSistema(b, k.pedir, k.comReserva ? reserva.c_str() : (amb.raiz() + "/nao-tem").c_str());
    EXPECT_EQ(ok, k.ok) << k.nome;
    if (ok) {
      EXPECT_EQ(std::string(b.begin(), b.end()), k.esperado) << k.nome;
    }
    EXPECT_LE(chamadas, 5) << k.nome;
  }
}

}  // namespace
}  // namespace zarvelo
