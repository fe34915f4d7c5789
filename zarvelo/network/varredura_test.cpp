// The scan against a LAN of silent devices, in a network namespace of the
// test's own: every address of 127.0.9.0/24 takes every scanned port and then
// says nothing. The scan's limit is scaled down; its result still arrives by
// that limit, every probe ends with it, and the threads stay bounded.

#include "zarvelo/network/varredura.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "testing/esperar.h"
#include "testing/ouvintes_mudos.h"
#include "testing/rede_propria.h"
#include "zarvelo/network/detalhes.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/network/sondas.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

size_t fiosAgora() { return static_cast<size_t>(teste::fiosDoProcesso()); }

// The probe pool's threads start inside the test's namespace and leave with it:
// a thread started elsewhere would probe from the machine's own network.
struct PoolDoTeste {
  PoolDoTeste() { renovarSondasParaTeste(); }
  ~PoolDoTeste() { renovarSondasParaTeste(); }
};

TEST(VarreduraDeMudos, ResultadoNoLimiteComFiosContados) {
  const std::string semRede = teste::emRedePropria([&] {
    PoolDoTeste pool;
    teste::OuvintesMudos mudos("0.0.0.0", std::vector<int>(portasDaBusca.begin(), portasDaBusca.end()));
    ASSERT_TRUE(mudos.ok());

    const size_t antes = fiosAgora();
    std::atomic<bool> fim{false};
    std::atomic<size_t> pico{0};
    std::thread contador([&] {
      while (!fim) {
        pico = std::max(pico.load(), fiosAgora());
        std::this_thread::sleep_for(5ms);
      }
    });
    const auto limite = 6s;
    const auto t0 = Cronometro::now();
    Varredura v = procurarNaRede(Prazo::em(limite), {"127.0.9.0"}, "127.0.9.1");
    const auto levou = Cronometro::now() - t0;
    fim = true;
    contador.join();

    // Every host answered on every port; the ones not read in time still come with their ports.
    EXPECT_GE(mudos.aceitas(), 253u * portasDaBusca.size());
    ASSERT_EQ(v.achadas.size(), 253u);
    for (const auto& a : v.achadas) {
      EXPECT_EQ(a.portas.size(), portasDaBusca.size()) << a.ip;
      EXPECT_NE(a.ip, "127.0.9.1");
    }
    EXPECT_LT(levou, limite) << std::chrono::duration<double>(levou).count() << " s";
    // An idle station holds under 20 threads; a scan keeps the whole program within 64.
    EXPECT_LE(pico.load(), antes + 44) << "before " << antes << ", peak " << pico.load();
  });
  if (!semRede.empty()) GTEST_SKIP() << semRede;
}

TEST(VarreduraDeMudos, CadaSondaParaNoLimiteDaBusca) {
  const std::string semRede = teste::emRedePropria([&] {
    PoolDoTeste pool;
    teste::OuvintesMudos mudos("127.0.0.1", {21, 80, 443, 8883, 8899});
    ASSERT_TRUE(mudos.ok());
    const std::string ip = "127.0.0.1";
    struct Caso {
      const char* nome;
      std::function<bool(const Prazo&)> sondar;  // true: it told something
    };
    const Caso casos[] = {
        {"TLS", [&](const Prazo& p) { return sondarTLS(p, ip, 443).has_value(); }},
        {"banner",
         [&](const Prazo& p) {
           auto f = sondarBanner(p, ip, 21);
           return f && !f->valor.empty();
         }},
        {"página", [&](const Prazo& p) { return !sondarPagina(p, ip, 80).empty(); }},
        {"série da Bambu", [&](const Prazo& p) { return !serieDaBambuNaPorta(ip, 8883, p).empty(); }},
        {"M115", [&](const Prazo& p) { return !m115DaFlashforge(p, ip).modelo.empty(); }},
        {"detalhes",
         [&](const Prazo& p) {
           return !coletarDetalhes(p, ip, {21, 80, 443}).empty();
         }},
        {"reconhecer",
         [&](const Prazo& p) {
           return reconhecer(p, ip, {80, 443, 8883}).has_value();
         }},
    };
    for (const auto& c : casos) {
      // Over before it starts: not one connection.
      const size_t antes = mudos.aceitas();
      EXPECT_FALSE(c.sondar(Prazo::em(0s))) << c.nome;
      EXPECT_EQ(mudos.aceitas(), antes) << c.nome;
      // Started in time against a device that never answers: it ends with the scan's limit,
      // not with its own 3 to 7 s.
      const auto t0 = Cronometro::now();
      EXPECT_FALSE(c.sondar(Prazo::em(300ms))) << c.nome;
      EXPECT_LT(Cronometro::now() - t0, 1200ms) << c.nome;
    }
  });
  if (!semRede.empty()) GTEST_SKIP() << semRede;
}

}  // namespace
}  // namespace zarvelo
