/*
 * In ThreadSanitizer builds, pushes one GET request held in memory through an httplib server, with
 * no socket involved, so that the request path runs once before real traffic; in other builds the
 * function is empty.
 */
#include "zarvelo/core/estaticas_do_http.h"

#if defined(__SANITIZE_THREAD__)
#include <httplib.h>

#include <string>
#include <string_view>
#endif

namespace zarvelo {

#if defined(__SANITIZE_THREAD__)
namespace {

// One request read from memory; the answer is dropped.
class FluxoDeEnsaio : public httplib::Stream {
 public:
  bool is_readable() const override { return lido_ < pedido_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* p, size_t n) override {
    // copy clips to what is left, so lido_ stops at the request's size and further reads return 0,
    // the end of the stream.
    const size_t k = pedido_.copy(p, n, lido_);
    lido_ += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(const char*, size_t n) override { return static_cast<ssize_t>(n); }
  void get_remote_ip_and_port(std::string& ip, int& porta) const override {
    ip = "127.0.0.1";
    porta = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& porta) const override { get_remote_ip_and_port(ip, porta); }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view pedido_ = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  size_t lido_ = 0;
};

class Ensaio : public httplib::Server {
 public:
  void umPedido() {
    FluxoDeEnsaio f;
    bool fechou = false;
    process_request(f, true, fechou, nullptr);
  }
};

}  // namespace
#endif

void prepararEstaticasDoHttp() {
#if defined(__SANITIZE_THREAD__)
  // The language runs this initialiser once, and a concurrent caller waits until it finishes.
  static const bool feito = [] {
    Ensaio().umPedido();
    return true;
  }();
  (void)feito;
#endif
}

}  // namespace zarvelo
