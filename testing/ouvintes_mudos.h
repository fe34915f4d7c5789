#pragma once
// A crowd of silent devices for the tests of time limits: TCP ports on one
// address (in a network namespace of the test's own, "0.0.0.0" answers for
// every 127.x.y.z) that accept every connection, read and drop whatever comes
// and never say a word. Each connection is held until its peer closes it.

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace zarvelo::teste {

class OuvintesMudos {
 public:
  OuvintesMudos(const std::string& endereco, const std::vector<int>& portas);
  ~OuvintesMudos();
  OuvintesMudos(const OuvintesMudos&) = delete;
  OuvintesMudos& operator=(const OuvintesMudos&) = delete;

  bool ok() const { return ok_; }                     // every port is listening
  size_t aceitas() const { return aceitas_.load(); }  // connections taken so far
  size_t abertas() const { return abertas_.load(); }  // held now

 private:
  void rodar();
  std::vector<int> ouvintes_;
  int epoll_ = -1, acorda_ = -1;
  bool ok_ = false;
  std::atomic<size_t> aceitas_{0}, abertas_{0};
  std::thread fio_;
};

}  // namespace zarvelo::teste
