#include "zarvelo/core/texto.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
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

// What a device sends is kept as UTF-8 without control characters, cut on a
// character's end; each case holds a cap of its own.
TEST(TextoDeFora, LimpaECortaNoFimDeUmCaractere) {
  using namespace std::string_literals;
  struct Caso {
    std::string de;
    size_t maximo;
    std::string fica;
  };
  for (const Caso& k : std::initializer_list<Caso>{
           {"peça.gcode", 100, "peça.gcode"},
           {"a\tb", 100, "a\tb"},                       // tab stays
           {"a\0b\x1b[2Jc\r\nd\x7f"s, 100, "ab[2Jcd"},  // NUL, ESC, line ends, DEL
           {"x\xc2\x9b"
            "1m\xc2\xa0y",
            100, "x1m\xc2\xa0y"},                   // C1's CSI goes, a no-break space stays
           {"caf\xe9", 100, "caf\xef\xbf\xbd"},     // Latin-1
           {"a\xc3\xa7\xc3\xa3o", 4, "a\xc3\xa7"},  // "ã" would pass the cap: cut before it
           {"abc\xef\xbf\xbd", 5, "abc"},           // so is a replacement character
           {"\x01\x02", 1, ""},
       }) {
    EXPECT_EQ(textoDeFora(k.de, k.maximo), k.fica) << k.de;
    std::string s = k.de;
    limparTextoDeFora(s, k.maximo);
    EXPECT_EQ(s, k.fica) << k.de;
  }
  const std::string enorme(3'000'000, 'a');
  EXPECT_EQ(textoDeFora(enorme), std::string(maiorTextoDeFora, 'a'));
}

}  // namespace
}  // namespace zarvelo
