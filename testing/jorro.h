#pragma once
// Peers that never stop sending, for the tests of read limits: a TCP server
// that answers every connection with an opening text and then repeats one
// block until the client goes away, and a UDP sender that floods one loopback
// address with the same datagram until it is destroyed. Both count what went
// out, so a test can tell that the flood was really there.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

// `bloco` of `n` bytes: lines of `linha` repeated, each ended by "\n".
std::string blocoDeLinhas(const std::string& linha, size_t n = 64 * 1024);

class JorroTcp {
 public:
  // `abertura` waits for the client's first bytes when `esperarPedido`
  // (a protocol that speaks first, as RTSP does); otherwise it goes at once.
  JorroTcp(std::string abertura, std::string bloco, bool esperarPedido = false,
           const std::string& endereco = "127.0.0.1", int porta = 0);
  ~JorroTcp();
  JorroTcp(const JorroTcp&) = delete;
  JorroTcp& operator=(const JorroTcp&) = delete;

  bool ok() const { return ouvinte_.aberto(); }
  int porta() const { return ouvinte_.porta(); }
  size_t enviados() const { return enviados_; }   // bytes, every connection
  int conexoes() const { return conexoes_; }      // accepted so far
  int terminadas() const { return terminadas_; }  // ended by the client's side

 private:
  void servir();
  void jorrar(Soquete s);

  std::string abertura_, bloco_;
  bool esperarPedido_;
  OuvinteTcp ouvinte_;
  std::atomic<bool> parando_{false};
  std::atomic<size_t> enviados_{0};
  std::atomic<int> conexoes_{0}, terminadas_{0};
  std::mutex m_;
  std::vector<Soquete*> abertas_;  // under m_, woken at the end
  std::vector<std::thread> fios_;  // one per connection: tests open few
  std::thread fio_;
};

class JorroUdp {
 public:
  // Datagram number i is `datagrama(i)`: a flood of new names, or the same one.
  JorroUdp(std::function<std::string(size_t)> datagrama, std::string host, int porta);
  ~JorroUdp();
  JorroUdp(const JorroUdp&) = delete;
  JorroUdp& operator=(const JorroUdp&) = delete;
  size_t enviados() const { return enviados_; }  // datagrams

 private:
  std::atomic<size_t> enviados_{0};
  std::jthread fio_;
};

}  // namespace zarvelo::teste
