#pragma once
// A program as the child of a test, started through the program's own
// launcher: a process group of its own (so that a guardian and its child die
// together), its output in a file, a bounded wait. A test that dies takes it
// along: the child gets SIGTERM when the test's thread that started it ends
// (setpriv's parent-death signal), which a guardian passes on to its own child.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarvelo/core/processo.h"

namespace zarvelo::teste {

class Processo {
 public:
  // `env` adds to (or, with an empty value, removes from) the test's own
  // environment. An empty `saida` keeps the test's own output.
  Processo(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& saida);
  // Any start; the group is always its own.
  explicit Processo(OpcoesDoProcesso opcoes);
  ~Processo();  // kills the whole group when still running
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  // The exit status (128 + the signal when one ended it), or -1 when it still runs after `limite`.
  int esperar(std::chrono::milliseconds limite);
  bool rodando();
  void matar();
  pid_t pid() const { return p_.pid(); }
  zarvelo::Processo& processo() { return p_; }

 private:
  zarvelo::Processo p_;
  std::optional<FimDoProcesso> fim_;
};

// The executable under test: ZARVELO_EXE, else the one this test was built with.
inline std::string executavel() {
  if (const char* e = std::getenv("ZARVELO_EXE"); e && *e) return e;
#ifdef ZARVELO_EXE_PADRAO
  return ZARVELO_EXE_PADRAO;
#else
  return "";
#endif
}

}  // namespace zarvelo::teste
