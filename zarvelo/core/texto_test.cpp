#include "zarvelo/core/texto.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zarvelo {
namespace {

TEST(EscaparUrl, FormaDeCaminhoEDeConsulta) {
  struct Caso {
    std::string_view de, caminho, consulta;
  };
  for (const Caso& k :
       {Caso{"", "", ""}, Caso{"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"}, Caso{"a b  c", "a%20b%20%20c", "a+b++c"},
        Caso{"+%/", "%2B%25%2F", "%2B%25%2F"}, Caso{"ção", "%C3%A7%C3%A3o", "%C3%A7%C3%A3o"},
        Caso{"\r\n\t", "%0D%0A%09", "%0D%0A%09"}, Caso{"\xff", "%FF", "%FF"}}) {
    EXPECT_EQ(escaparUrl(k.de), k.caminho) << k.de;
    EXPECT_EQ(escaparUrl(k.de, Branco::mais), k.consulta) << k.de;
  }
}

}  // namespace
}  // namespace zarvelo
