/*
 * Checks that the process's table of Bambu addresses keeps one bare IP per serial, lets a later
 * one replace it, and ignores malformed addresses and empty serials.
 */
#include "zarvelo/printers/bambu.h"

#include <gtest/gtest.h>

namespace zarvelo {
namespace {

TEST(IPsDasBambus, SoSerieEEnderecoNu) {
  esquecerIPsDasBambus();
  anotarIPDaBambu("01P00A000000001", "192.168.0.20");
  anotarIPDaBambu("01P00A000000001", "192.168.0.21");  // moved: replaces
  anotarIPDaBambu("00M00A000000002", "fe80::1");
  for (auto ip : {"", "impressora.local", "192.168.0.22:8883", "[fe80::2]", "300.1.1.1"})
    anotarIPDaBambu("03W00A000000003", ip);
  anotarIPDaBambu("", "192.168.0.23");
  EXPECT_EQ(ipsDasBambus(),
            (std::map<std::string, std::string>{{"01P00A000000001", "192.168.0.21"}, {"00M00A000000002", "fe80::1"}}));
  // The table outlives this test, so it is left empty.
  esquecerIPsDasBambus();
}

}  // namespace
}  // namespace zarvelo
