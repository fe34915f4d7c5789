// The fake scale as a program, for tests in other languages: it prints the
// pty's path on its first line and answers as a scale until its input closes.
//   balanca_falsa [baud [bits paridade [peso]]]     e.g. balanca_falsa 9600 8 N 01250
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/balanca_falsa.h"

int main(int argc, char** argv) {
  zarvelo::Modo m{9600, 8, "N", false};
  if (argc > 1) m.baud = std::atoi(argv[1]);
  if (argc > 3) {
    m.bits = std::atoi(argv[2]);
    m.paridade = argv[3];
  }
  zarvelo::teste::BalancaFalsa balanca(m);
  if (argc > 4) balanca.peso(argv[4]);
  std::printf("%s\n", balanca.porta().c_str());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
