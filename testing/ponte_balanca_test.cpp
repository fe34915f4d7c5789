// A paired station with a scale on a pty relays its weight to the fake portal
// while the portal watches it, and stops when the portal stops watching. The
// reader, the relay's loops and the pauses run on the fake clock; the serial
// line and the requests are real.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "testing/ambiente.h"
#include "testing/andar.h"
#include "testing/balanca_falsa.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/portal/parear.h"
#include "zarvelo/portal/ponte.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/busca.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::esperarQue;

const Modo toledo{9600, 8, "N", false};
const std::string sinal = "/brontel/api/sinal";

class PonteComBalanca : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&rf);
    reiniciarEstadoDoPortal();
    reiniciarPonte();
    // The wiring of the program's start-up, on a reader of the test's own.
    usarVistaDoLeitorParaTeste(vistaDoLeitor(leitor));
  }
  void TearDown() override {
    relay = {};
    lendo = {};
    reiniciarPonte();
    reiniciarPareamento();
    usarVistaDoLeitorParaTeste({});
    usarRelogioParaTeste(nullptr);
  }
  // Moves the clock in small steps until `pronto` holds, at most `maximo` of its time.
  bool ate(const std::function<bool()>& pronto, std::chrono::milliseconds maximo = 20s) {
    for (std::chrono::milliseconds andou{0}; andou <= maximo; andou += 20ms) {
      if (pronto()) return true;
      rf.avancar(20ms);
      std::this_thread::sleep_for(2ms);
    }
    return pronto();
  }
  // A reading post with this weight has reached the portal.
  std::function<bool()> postado(std::string peso) {
    return [this, peso] {
      for (const auto& p : f.pedidos("POST", sinal))
        if (p.json()["aparelhos"][0]["peso"] == peso) return true;
      return false;
    };
  }

  teste::Ambiente amb;
  teste::PortalFalso f;
  teste::NoPortalFalso no{f};
  RelogioFalso rf;
  teste::BalancaFalsa balanca{toledo};
  teste::Variavel portaDeTeste{"BALANCA_PORTA_TESTE", balanca.porta()};
  Leitor leitor;
  std::jthread lendo, relay;
};

TEST_F(PonteComBalanca, RelaysTheWeightWhileThePortalWatches) {
  teste::parearNoFalso(f, "chave-da-estacao");
  f.segurar("GET", "/brontel/api/espera");
  leitor.usar(balanca.porta(), toledo, 3);
  lendo = std::jthread([this](std::stop_token st) { leitor.rodar(st); });
  ASSERT_TRUE(esperarQue([&] { return leitor.agora().leitura.situacao == "ok"; }));
  relay = std::jthread(ponte);

  // Pairing wakes the presenter: the scale becomes a device of the portal.
  acordarApresentar().acordar();
  ASSERT_TRUE(esperarQue([] { return copiaDaConfig().balanca_id == 101; }));
  ASSERT_TRUE(f.esperarSegurados(1));

  // Nobody watches it yet.
  EXPECT_FALSE(ate([&] { return !f.pedidos("POST", sinal).empty(); }, 3s));

  f.olhando({101});
  f.soltar();
  ASSERT_TRUE(ate(postado("1.2500")));
  auto a = f.pedidos("POST", sinal).back().json()["aparelhos"][0];
  EXPECT_EQ(a["id"], 101);
  EXPECT_EQ(a["porta"], balanca.porta());
  EXPECT_EQ(a["ajuste"], "9600 8N1 Toledo");
  EXPECT_EQ(a["situacao"], "ok");
  EXPECT_TRUE(esperarQue([] { return estadoDoPortal() == "ligado, mandando o peso agora"; }));

  // Someone puts something on the scale while the portal watches.
  balanca.peso("02375");
  ASSERT_TRUE(ate(postado("2.3750")));

  // The portal stops watching: the posts end and the long poll is back.
  f.olhando(Json::array());
  ASSERT_TRUE(ate([&] { return f.segurados() == 1; }, 10s));
  const size_t posts = f.pedidos("POST", sinal).size();
  EXPECT_FALSE(ate([&] { return f.pedidos("POST", sinal).size() > posts; }, 3s));
}

// The search finds the scale on a port the presenter has never presented: the
// portal hears of it at once, not at the presenter's next 20 s pass.
TEST(PonteDepoisDaProcura, TheScaleASearchFindsIsPresentedAtOnce) {
  teste::Ambiente amb;
  teste::PortalFalso f;
  teste::NoPortalFalso no{f};
  RelogioFalso rf;
  teste::NoRelogio noRelogio(rf);
  reiniciarPonte();
  reiniciarProcura();
  acordarApresentar().tentar();
  usarVistaDoLeitorParaTeste(vistaDoLeitor(leitorDaBalanca()));
  teste::parearNoFalso(f, "chave-da-estacao");
  EXPECT_TRUE(mudarConfig([](Config& c) { c.casas = 3; }));

  teste::PortasFalsas portas;
  teste::BalancaFalsa balanca{modos[0]};
  const std::string porta = portas.ligar("ttyUSB0", balanca.porta(), teste::PortasFalsas::Usb{"USB2.0-Serial", ""});
  {
    std::jthread lendo([](std::stop_token st) { leitorDaBalanca().rodar(st); });
    std::jthread apresentando(apresentar);
    ASSERT_TRUE(rf.esperarOciosos(1));

    procurarAgora();
    ASSERT_TRUE(teste::andarAte(rf, [] { return !estadoDaProcura().procurando; }));
    ASSERT_EQ(copiaDaConfig().porta, porta);
    // From here the clock stands still: only the search's wake-up can bring the presentation.
    ASSERT_TRUE(f.esperarPedidos("POST", "/brontel/api/aparelho", 1));
    auto corpo = f.pedidos("POST", "/brontel/api/aparelho").back().json();
    EXPECT_EQ(corpo["porta"], porta);
    EXPECT_EQ(corpo["ajuste"], "2400 8N1 Toledo");
    EXPECT_TRUE(esperarQue([] { return copiaDaConfig().balanca_id == 101; }));

    reiniciarProcura();
    leitorDaBalanca().usar("", Modo{}, 3);
  }
  reiniciarPonte();
  reiniciarPareamento();
  usarVistaDoLeitorParaTeste({});
}

}  // namespace
}  // namespace zarvelo
