#pragma once
// Brief real waits for what another thread does, while the fake clock stands still.

#include <dirent.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "zarvelo/core/diario.h"

namespace zarvelo::teste {

template <class F>
bool esperarQue(F pronto, std::chrono::milliseconds limite = std::chrono::seconds(5)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!pronto()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Threads of this process now, from /proc. ThreadSanitizer starts a thread of
// its own at the process's first thread: one made and joined before the first
// count keeps it out of what a test counts.
inline int fiosDoProcesso() {
  static const bool umJaHouve = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)umJaHouve;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The screen log has a line that holds `texto`.
inline bool noDiario(std::string_view texto) {
  for (const auto& l : linhasDoDiario())
    if (l.find(texto) != std::string::npos) return true;
  return false;
}

}  // namespace zarvelo::teste
