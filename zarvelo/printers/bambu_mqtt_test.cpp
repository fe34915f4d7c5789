#include "zarvelo/printers/bambu_mqtt.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvelo {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(BambuMqtt, ComprimentoDeUmAQuatroBytes) {
  struct Caso {
    size_t n;
    std::string esperado;
  };
  for (const auto& c : std::vector<Caso>{{0, bytes({0x00})},
                                         {127, bytes({0x7F})},
                                         {128, bytes({0x80, 0x01})},
                                         {16383, bytes({0xFF, 0x7F})},
                                         {16384, bytes({0x80, 0x80, 0x01})},
                                         {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
                                         {8388608, bytes({0x80, 0x80, 0x80, 0x04})},
                                         {268435455, bytes({0xFF, 0xFF, 0xFF, 0x7F})}}) {
    std::string s;
    escreverComprimentoMqtt(s, c.n);
    EXPECT_EQ(s, c.esperado) << c.n;
  }
}

TEST(BambuMqtt, PacotesByteAByte) {
  EXPECT_EQ(pacoteConnect("zarvelo-0a1b2c3d", "bblp", "12345678", 60),
            bytes({0x10, 44, 0, 4}) + "MQTT" + bytes({4, 0xC2, 0, 60, 0, 16}) + "zarvelo-0a1b2c3d" + bytes({0, 4}) +
                "bblp" + bytes({0, 8}) + "12345678");
  EXPECT_EQ(pacoteSubscribe(1, "device/01P00A000000001/report"),
            bytes({0x82, 34, 0, 1, 0, 29}) + "device/01P00A000000001/report" + bytes({0}));
  EXPECT_EQ(pacotePublish("t/r", "{}"), bytes({0x30, 7, 0, 3}) + "t/r{}");
  EXPECT_EQ(pacotePingreq(), bytes({0xC0, 0x00}));

  // A payload past 127 bytes takes a second length byte.
  std::string grande(200, 'x');
  EXPECT_EQ(pacotePublish("t", grande).substr(0, 3), bytes({0x30, 0xCB, 0x01}));
}

TEST(BambuMqtt, PublishLido) {
  PacoteMqtt p{0x30, bytes({0, 3}) + "a/b" + "carga"};
  auto pub = lerPublish(p);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->topico, "a/b");
  EXPECT_EQ(pub->carga, "carga");

  // QoS 1: the packet identifier after the topic is not payload.
  p = {0x32, bytes({0, 3}) + "a/b" + bytes({0x12, 0x34}) + "carga"};
  ASSERT_TRUE(pub = lerPublish(p));
  EXPECT_EQ(pub->carga, "carga");

  for (const auto& curto : {std::string(), bytes({0}), bytes({0, 9}) + "a/b"}) EXPECT_FALSE(lerPublish({0x30, curto}));
  // A topic that fills the body exactly leaves an empty payload.
  ASSERT_TRUE(pub = lerPublish({0x30, bytes({0, 3}) + "a/b"}));
  EXPECT_EQ(pub->carga, "");
}

}  // namespace
}  // namespace zarvelo
