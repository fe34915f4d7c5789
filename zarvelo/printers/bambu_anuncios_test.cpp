#include "zarvelo/printers/bambu_anuncios.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/esperar.h"
#include "testing/jorro.h"
#include "testing/rede_propria.h"
#include "testing/relogio_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/printers/bambu.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

TEST(AnuncioDaBambu, Lines) {
  struct Caso {
    const char* nome;
    std::string datagrama;
    AnuncioDaBambu esperado;
  };
  const std::string de = "192.168.0.77";
  const Caso casos[] = {
      {"upper-case keys, blanks, CR LF",
       "NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1990\r\nUSN:  01P00A000000001 \r\n"
       "Location:\t192.168.0.20 \r\nNT: urn:bambulab-com:device:3dprinter:1\r\n\r\n",
       {"01P00A000000001", "192.168.0.20"}},
      {"no Location: the sender", "USN: 01P00A000000001\n", {"01P00A000000001", de}},
      {"empty Location: the sender", "USN: 01P00A000000001\nLocation:   \n", {"01P00A000000001", de}},
      {"a URL stays as sent",
       "USN: 01P00A000000001\nLocation: http://192.168.0.20:80/desc.xml\n",
       {"01P00A000000001", "http://192.168.0.20:80/desc.xml"}},
      {"later lines win",
       "usn: primeiro\nLocation: 10.0.0.1\nUSN: 01S00C000000002\nlocation: fe80::5\n",
       {"01S00C000000002", "fe80::5"}},
      {"a value with colons is whole", "USN: 01S00C000000002\nLocation: fe80::1:2\n", {"01S00C000000002", "fe80::1:2"}},
      {"no USN", "Location: 192.168.0.20\nNT: urn:bambulab-com:device:3dprinter:1\n", {"", "192.168.0.20"}},
      {"lines without a colon are skipped", "USN 01P00A000000001\nqualquer coisa\n", {"", de}},
      {"empty datagram", "", {"", de}},
  };
  for (const auto& c : casos) EXPECT_EQ(lerAnuncioDaBambu(c.datagrama, de), c.esperado) << c.nome;
}

// Only a bare address reaches the map: a URL, a port or no serial change nothing.
TEST(AnuncioDaBambu, WhatReachesTheMap) {
  esquecerIPsDasBambus();
  for (const char* d :
       {"USN: 01P00A000000001\nLocation: 192.168.0.20\n", "USN: 01P00A000000001\nLocation: http://192.168.0.99/\n",
        "USN: 01P00A000000001\nLocation: 192.168.0.99:8883\n", "Location: 192.168.0.98\n", "USN: 03W00A000000003\n"}) {
    auto a = lerAnuncioDaBambu(d, "10.1.1.1");
    anotarIPDaBambu(a.serie, a.endereco);
  }
  EXPECT_EQ(ipsDasBambus(),
            (std::map<std::string, std::string>{{"01P00A000000001", "192.168.0.20"}, {"03W00A000000003", "10.1.1.1"}}));
  esquecerIPsDasBambus();
}

// Anyone can announce: the map keeps a bounded number of serials of a bounded
// size, and the one heard longest ago goes first.
TEST(AnuncioDaBambu, TheMapHasABound) {
  esquecerIPsDasBambus();
  auto serie = [](size_t i) { return fmt::format("01P00A{:09}", i); };
  for (size_t i = 0; i < bambusNoMaximo; ++i) anotarIPDaBambu(serie(i), "10.0.0.1");
  anotarIPDaBambu(serie(0), "10.0.0.2");  // heard again: now the newest
  anotarIPDaBambu(serie(bambusNoMaximo), "10.0.0.3");
  anotarIPDaBambu(std::string(serieMaximaDaBambu + 1, 'S'), "10.0.0.4");
  auto m = ipsDasBambus();
  EXPECT_EQ(m.size(), bambusNoMaximo);
  EXPECT_EQ(m.count(serie(1)), 0u) << "the oldest went";
  EXPECT_EQ(m[serie(0)], "10.0.0.2");
  EXPECT_EQ(m[serie(bambusNoMaximo)], "10.0.0.3");
  EXPECT_EQ(m.count(std::string(serieMaximaDaBambu + 1, 'S')), 0u);
  anotarIPDaBambu(std::string(serieMaximaDaBambu, 'S'), "10.0.0.5");
  EXPECT_EQ(ipsDasBambus()[std::string(serieMaximaDaBambu, 'S')], "10.0.0.5");
  esquecerIPsDasBambus();
}

bool esperarNoMapa(const std::string& serie, const std::string& ip) {
  for (int i = 0; i < 150; ++i) {
    auto m = ipsDasBambus();
    if (auto it = m.find(serie); it != m.end() && it->second == ip) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Sends `datagrama` until the map shows `serie` at 127.0.0.1 (the listener
// binds on its own thread, and a busy queue may drop one).
bool ouvidoNoMapa(const std::string& datagrama, int porta, const std::string& serie) {
  auto envio = abrirUdp("127.0.0.1", 0);
  if (!envio) return false;
  for (int i = 0; i < 20; ++i) {
    if (!envio->mandar(datagrama, "127.0.0.1", porta, Prazo::em(1s))) return false;
    if (esperarNoMapa(serie, "127.0.0.1")) return true;
  }
  return false;
}

// The listener on the printers' own port, shared (SO_REUSEADDR) with whoever
// else listens there, as a slicer does. In a network of the test's own: a
// program of this machine on 2021 would take the datagrams meant for it.
TEST(OuvirAnunciosDaBambu, ARealDatagramOnPort2021) {
  esquecerIPsDasBambus();
  const std::string semRede = teste::emRedePropria([] {
    std::jthread ouvinte([](std::stop_token st) { ouvirAnunciosDaBambu(st); });
    auto envio = abrirUdp("127.0.0.1", 0);
    ASSERT_TRUE(envio);
    // The listener binds on its own thread: repeat until the map shows it heard.
    bool ouviu = false;
    for (int i = 0; i < 20 && !ouviu; ++i) {
      ASSERT_TRUE(envio->mandar("NOTIFY * HTTP/1.1\r\nUSN: 01P00A000000009\r\n\r\n", "127.0.0.1",
                                portaDosAnunciosDaBambu, Prazo::em(1s)));
      ouviu = esperarNoMapa("01P00A000000009", "127.0.0.1");
    }
    EXPECT_TRUE(ouviu) << "no Location: the sender's address";
    // The port stays open to a slicer that shares it.
    EXPECT_TRUE(abrirUdp("", portaDosAnunciosDaBambu, OpcoesUdp{.reusarEndereco = true}));

    ASSERT_TRUE(envio->mandar("USN: 01P00A000000009\r\nLocation: 127.0.0.5\r\n", "127.0.0.1", portaDosAnunciosDaBambu,
                              Prazo::em(1s)));
    EXPECT_TRUE(esperarNoMapa("01P00A000000009", "127.0.0.5"));

    // The stop ends a wait on the socket at once.
    const auto antes = std::chrono::steady_clock::now();
    ouvinte.request_stop();
    ouvinte.join();
    EXPECT_LT(std::chrono::steady_clock::now() - antes, 1s);
  });
  esquecerIPsDasBambus();
  if (!semRede.empty()) GTEST_SKIP() << semRede;
}

// A flood of announcements with new serials, long and short, on the
// listener's port: the map stays within its bound, and a printer that speaks
// after the flood is still heard.
TEST(OuvirAnunciosDaBambu, AFloodOfNewSerials) {
  esquecerIPsDasBambus();
  const int porta = teste::portaLivre();
  std::jthread ouvinte([porta](std::stop_token st) { ouvirAnunciosDaBambu(st, porta); });
  {
    teste::JorroUdp longas([](size_t i) { return "USN: " + std::string(2000, 'A') + std::to_string(i) + "\r\n"; },
                           "127.0.0.1", porta);
    teste::JorroUdp novas([](size_t i) { return fmt::format("USN: 01P00A{:09}\r\n", i); }, "127.0.0.1", porta);
    EXPECT_TRUE(teste::esperarQue([&] { return novas.enviados() > 4 * bambusNoMaximo && longas.enviados() > 1000; }));
    EXPECT_TRUE(teste::esperarQue([] { return ipsDasBambus().size() == bambusNoMaximo; }));
  }
  auto m = ipsDasBambus();
  EXPECT_EQ(m.size(), bambusNoMaximo);
  for (const auto& [serie, ip] : m) EXPECT_LE(serie.size(), serieMaximaDaBambu);
  EXPECT_TRUE(ouvidoNoMapa("USN: 01P00A999999999\n", porta, "01P00A999999999"));
  EXPECT_EQ(ipsDasBambus().size(), bambusNoMaximo);
  ouvinte.request_stop();
  ouvinte.join();
  esquecerIPsDasBambus();
}

// A port held by a program that does not share it: tried again 60 s later.
TEST(OuvirAnunciosDaBambu, APortTakenIsTriedAgain) {
  esquecerIPsDasBambus();
  RelogioFalso rf;
  teste::NoRelogio noRelogio(rf);
  auto dono = abrirUdp("", 0);  // no SO_REUSEADDR: ours cannot join it
  ASSERT_TRUE(dono);
  const int porta = dono->porta();
  std::jthread ouvinte([porta](std::stop_token st) { ouvirAnunciosDaBambu(st, porta); });
  ASSERT_TRUE(rf.esperarOciosos(1));
  dono->fechar();
  rf.avancar(60s);

  EXPECT_TRUE(ouvidoNoMapa("USN: 00M00A000000004\n", porta, "00M00A000000004"));
  ouvinte.request_stop();
  ouvinte.join();
  esquecerIPsDasBambus();
}

}  // namespace
}  // namespace zarvelo
