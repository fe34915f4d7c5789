// The program's entry: picks the role before anything heavy is loaded. This
// small executable is the guardian, and stays it; the working instance and a
// second opener go on in zarvelo-instancia (beside this file), which takes
// over the same process, so the guardian's child keeps its process id.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"

using namespace zarvelo;

int main(int argc, char** argv) {
  std::vector<std::string> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!ehFilho() && !vivo()) {
    guardarOPrograma(argumentos);
    return 0;
  }

  char b[4096];
  ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
  std::string instancia = n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  instancia.resize(instancia.find_last_of('/') + 1);
  instancia += "zarvelo-instancia";
  ::execv(instancia.c_str(), argv);
  // Under the guardian an error exit is logged and tried again.
  anotarErro("não consegui abrir " + instancia + ": " + textoDoErrno(errno));
  return 1;
}
