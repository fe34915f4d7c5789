#include "zarvelo/printers/bambu_anuncios.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/relogio_falso.h"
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

bool esperarNoMapa(const std::string& serie, const std::string& ip) {
  for (int i = 0; i < 150; ++i) {
    auto m = ipsDasBambus();
    if (auto it = m.find(serie); it != m.end() && it->second == ip) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// The listener on the printers' own port, shared (SO_REUSEADDR) with whoever
// else listens there, as a slicer does.
TEST(OuvirAnunciosDaBambu, ARealDatagramOnPort2021) {
  esquecerIPsDasBambus();
  auto vizinho = abrirUdp("", portaDosAnunciosDaBambu, OpcoesUdp{.reusarEndereco = true});
  if (!vizinho) GTEST_SKIP() << "a program without SO_REUSEADDR holds UDP 2021: " << vizinho.error().texto;
  vizinho->fechar();

  std::jthread ouvinte([](std::stop_token st) { ouvirAnunciosDaBambu(st); });
  auto envio = abrirUdp("127.0.0.1", 0);
  ASSERT_TRUE(envio);
  // The listener binds on its own thread: repeat until the map shows it heard.
  bool ouviu = false;
  for (int i = 0; i < 20 && !ouviu; ++i) {
    ASSERT_TRUE(envio->mandar("NOTIFY * HTTP/1.1\r\nUSN: 01P00A000000009\r\n\r\n", "127.0.0.1", portaDosAnunciosDaBambu,
                              Prazo::em(1s)));
    ouviu = esperarNoMapa("01P00A000000009", "127.0.0.1");
  }
  EXPECT_TRUE(ouviu) << "no Location: the sender's address";

  ASSERT_TRUE(envio->mandar("USN: 01P00A000000009\r\nLocation: 127.0.0.5\r\n", "127.0.0.1", portaDosAnunciosDaBambu,
                            Prazo::em(1s)));
  EXPECT_TRUE(esperarNoMapa("01P00A000000009", "127.0.0.5"));

  // The stop ends a wait on the socket at once.
  const auto antes = std::chrono::steady_clock::now();
  ouvinte.request_stop();
  ouvinte.join();
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 1s);
  esquecerIPsDasBambus();
}

// A port held by a program that does not share it: tried again 60 s later.
TEST(OuvirAnunciosDaBambu, APortTakenIsTriedAgain) {
  esquecerIPsDasBambus();
  RelogioFalso rf;
  usarRelogio(&rf);
  auto dono = abrirUdp("", 0);  // no SO_REUSEADDR: ours cannot join it
  ASSERT_TRUE(dono);
  const int porta = dono->porta();
  std::jthread ouvinte([porta](std::stop_token st) { ouvirAnunciosDaBambu(st, porta); });
  ASSERT_TRUE(rf.esperarDormentes(1));
  dono->fechar();
  rf.avancar(60s);

  auto envio = abrirUdp("127.0.0.1", 0);
  ASSERT_TRUE(envio);
  bool ouviu = false;
  for (int i = 0; i < 20 && !ouviu; ++i) {
    ASSERT_TRUE(envio->mandar("USN: 00M00A000000004\n", "127.0.0.1", porta, Prazo::em(1s)));
    ouviu = esperarNoMapa("00M00A000000004", "127.0.0.1");
  }
  EXPECT_TRUE(ouviu);
  ouvinte.request_stop();
  ouvinte.join();
  usarRelogio(nullptr);
  esquecerIPsDasBambus();
}

}  // namespace
}  // namespace zarvelo
