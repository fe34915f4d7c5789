#pragma once
// A gate for tests: workers that reach it wait until the test opens it, and
// the test can wait until a number of them are inside.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarvelo::teste {

class Portao {
 public:
  void esperar() {
    std::unique_lock lk(m_);
    ++dentro_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return aberto_; });
    --dentro_;
  }
  bool esperarDentro(int n, std::chrono::milliseconds limite = std::chrono::milliseconds(5000)) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limite, [&] { return dentro_ >= n; });
  }
  int dentro() {
    std::lock_guard g(m_);
    return dentro_;
  }
  void abrir() {
    std::lock_guard g(m_);
    aberto_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool aberto_ = false;
  int dentro_ = 0;
};

}  // namespace zarvelo::teste
