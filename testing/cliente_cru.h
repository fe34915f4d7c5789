#pragma once
// A raw HTTP client on loopback: what a browser, a slow attacker or a careless
// script sends, byte for byte, and what came back.

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <string_view>

namespace zarvelo::teste {

class ClienteCru {
 public:
  using Cronometro = std::chrono::steady_clock;

  // With `origem` (an IPv4 loopback address) the connection comes from there,
  // so that per-address limits see another client.
  explicit ClienteCru(int porta, int familia = AF_INET, const std::string& origem = {});
  ~ClienteCru();
  ClienteCru(ClienteCru&& o) noexcept;
  ClienteCru(const ClienteCru&) = delete;
  ClienteCru& operator=(const ClienteCru&) = delete;

  bool conectado() const { return conectado_; }
  int fd() const { return fd_; }
  bool mandar(std::string_view t);
  // One whole answer (head and a Content-Length body), or what came before the limit or the end.
  std::string resposta(std::chrono::milliseconds limite = std::chrono::seconds(2));
  // Whether the server closed the connection within the limit (what it sent is dropped).
  bool fechada(std::chrono::milliseconds limite = std::chrono::seconds(2));
  // Everything until the server closes or the limit passes; 0 gives what is already here.
  std::string tudo(std::chrono::milliseconds limite = std::chrono::seconds(2));
  // One read, waiting until `fim` (a signal does not cut the wait); false at the limit or the end.
  bool receber(Cronometro::time_point fim);

 private:
  int fd_ = -1;
  bool conectado_ = false;
  bool fechou_ = false;
  std::string lido_;
};

}  // namespace zarvelo::teste
