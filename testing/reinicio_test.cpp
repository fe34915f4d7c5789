// The temperature watch killed and stopped for real: a child process feeds it
// readings as fast as it can and is ended with SIGKILL at random moments, or
// with SIGTERM once it stopped; the store it leaves is then read here.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <thread>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/processo.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Parede::time_point t0{std::chrono::seconds(1741194300)};  // the child's first reading, a slot's start

std::string filho() { return fs::read_symlink("/proc/self/exe").parent_path() / "vigia_filho"; }

// The number of the last reading the child finished, from its whole lines.
long ultimaLeitura(const std::string& saida) {
  std::string t = teste::Ambiente::ler(saida);
  size_t fim = t.rfind('\n');
  if (fim == std::string::npos) return -1;
  size_t ini = t.rfind('\n', fim - 1);
  std::string linha = t.substr(ini == std::string::npos ? 0 : ini + 1, fim - (ini == std::string::npos ? 0 : ini + 1));
  return linha == "pronto" ? -2 : std::atol(linha.c_str());
}

// Seconds of printing the readings up to `n` put in the slot of reading `n`
// (every reading but the very first adds its 5 s step).
double devidoNoBloco(long n) {
  const long primeira = n / 60 * 60;
  return 5.0 * double(n - primeira + (primeira == 0 ? 0 : 1));
}

double imprimindo(bancoLocal& b, long n) {
  auto g = b.blocoGuardado("p1", t0 + std::chrono::seconds(n / 60 * 300));
  return g ? g->bloco.Sinais["imprimindo"] : -1;
}

std::string integridade(bancoLocal& b) {
  std::string r;
  (void)b.usar(
      [&](Conexao& c) { return c.consultar("PRAGMA integrity_check", {}, [&](const Linha& l) { r += l.texto(0); }); });
  return r;
}

TEST(ReinicioDaVigia, UmKill9NoMeioDasEscritasPerdeNoMaximo30sDoBloco) {
  std::mt19937 sorte(std::random_device{}());
  for (int rodada = 0; rodada < 4; ++rodada) {
    teste::Ambiente amb;
    fs::create_directories(amb.dados());
    const std::string banco = amb.dados() + "/farm.db", saida = amb.raiz() + "/filho";
    const long alvo = std::uniform_int_distribution<long>(5, 200)(sorte);
    SCOPED_TRACE(alvo);
    {
      teste::Processo p(filho(), {banco}, {}, saida);
      ASSERT_TRUE(teste::esperarQue([&] { return ultimaLeitura(saida) >= alvo; }, 30s)) << teste::Ambiente::ler(saida);
      p.processo().sinalizar(SIGKILL);
      EXPECT_EQ(p.esperar(5000ms), 128 + SIGKILL);
    }
    const long n = ultimaLeitura(saida);
    bancoLocal b(banco);
    EXPECT_EQ(integridade(b), "ok");
    // Every slot before the last is closed whole; the open one lost at most 30 s.
    for (long s = 0; s < n / 60; ++s) {
      EXPECT_DOUBLE_EQ(imprimindo(b, s * 60), s == 0 ? 295 : 300) << s;
      EXPECT_FALSE(b.blocoGuardado("p1", t0 + std::chrono::seconds(s * 300))->ultimaLeitura);
    }
    EXPECT_GE(imprimindo(b, n), devidoNoBloco(n) - 30) << n;
    EXPECT_LE(imprimindo(b, n), devidoNoBloco(n) + 5);  // the reading it was writing may have landed
  }
}

TEST(ReinicioDaVigia, UmaParadaEmOrdemGuardaOBlocoInteiro) {
  for (long n : {37L, 61L}) {
    SCOPED_TRACE(n);
    teste::Ambiente amb;
    fs::create_directories(amb.dados());
    const std::string banco = amb.dados() + "/farm.db", saida = amb.raiz() + "/filho";
    {
      teste::Processo p(filho(), {banco, "parar", std::to_string(n)}, {}, saida);
      ASSERT_TRUE(teste::esperarQue([&] { return ultimaLeitura(saida) == -2; }, 30s)) << teste::Ambiente::ler(saida);
      p.processo().sinalizar(SIGTERM);
      // Ended by its own signal once the block was written, as a guardian expects.
      EXPECT_EQ(p.esperar(5000ms), 128 + SIGTERM);
    }
    bancoLocal b(banco);
    auto g = b.blocoGuardado("p1", t0 + std::chrono::seconds((n - 1) / 60 * 300));
    ASSERT_TRUE(g && g->ultimaLeitura);
    EXPECT_EQ(*g->ultimaLeitura, t0 + std::chrono::seconds(5 * (n - 1)));
    EXPECT_DOUBLE_EQ(g->bloco.Sinais["imprimindo"], devidoNoBloco(n - 1));
  }
}

}  // namespace
}  // namespace zarvelo
