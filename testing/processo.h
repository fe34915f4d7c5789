#pragma once
// The real executable as a child of a test: its own process group (so that the
// guardian and its child die together), its output in a file, a bounded wait.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace zarvelo::teste {

class Processo {
 public:
  // `env` adds to (or, with an empty value, removes from) the test's own
  // environment. An empty `saida` keeps the test's own output.
  Processo(const std::string& exe, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& saida);
  ~Processo();  // kills the whole group when still running
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  // The exit status, or -1 when it still runs after `limite`.
  int esperar(std::chrono::milliseconds limite);
  bool rodando();
  void matar();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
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
