// Entry point of the agent. The start-up order fills in as the subsystems land.
#include <cstdio>

#include "zarvelo/core/diario.h"

int main() {
  std::printf("zarvelo %s\n", std::string(zarvelo::versao).c_str());
  return 0;
}
