#pragma once
// A Creality printer's WebSocket for the tests: it pushes what the test gives
// it when it wants, keeps every text the client sends (heartbeats, "ok"
// answers, "set" commands), and can drop the link or say nothing at all. It
// listens on any loopback address, so the printer's fixed port 9999 is
// reached on an address of its own (127.x.y.z) instead of being changed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/servidor_falso.h"  // PedidoRecebido
#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

// A loopback address of the test's own (127.a.b.c, never 127.0.0.1), so fakes
// on fixed ports do not meet those of another test run.
std::string loopbackProprio();

class CrealityFalsa {
 public:
  // `porta` 0: a free one.
  explicit CrealityFalsa(const std::string& endereco = "127.0.0.1", int porta = 0);
  ~CrealityFalsa();
  CrealityFalsa(const CrealityFalsa&) = delete;
  CrealityFalsa& operator=(const CrealityFalsa&) = delete;

  bool ok() const { return ouvinte_.aberto(); }
  int porta() const { return ouvinte_.porta(); }
  const std::string& endereco() const { return endereco_; }

  // Sent at once on every new link, in order.
  void aoConectar(std::vector<std::string> mensagens);
  // Sends one text on the live link; false when none is live.
  bool mandar(const std::string& texto);
  // What a hostile printer floods its link with, one message after another as
  // fast as the link takes them:
  enum class Inundacao {
    chaves,        // state objects of 50 keys never seen before
    textos,        // a 7 MB text under a new key
    textosNoTeto,  // a 1,000,000-byte text under a new key: just under a link's cap of 1 MiB
    estados,       // small valid state: {"nozzleTemp": n}
    batidas,       // heartbeats
    latin1,  // small valid state with a file name in Latin-1: {"nozzleTemp": n, "printFileName": ".../pe\xE7a.gcode"}
  };
  // The message number `n` of a flood.
  static std::string mensagemDaInundacao(Inundacao jeito, uint64_t n);
  // Floods the live link (and every later one) until `parar` or the end of the
  // fake; false when no link is live. Messages sent so far: `inundadas`.
  bool inundar(Inundacao jeito);
  void pararInundacao();
  uint64_t inundadas() const;
  // Ends the live link (the client sees a drop).
  void derrubar();
  // Links that opened so far, and whether one is live.
  int conexoes() const;
  bool ligada() const;
  bool esperarConexoes(int n, std::chrono::milliseconds limite = std::chrono::seconds(5)) const;
  bool esperarDesligada(std::chrono::milliseconds limite = std::chrono::seconds(5)) const;
  // Every text received, in order, from every link.
  std::vector<std::string> recebidas() const;
  bool esperarRecebida(const std::function<bool(const std::string&)>& qual,
                       std::chrono::milliseconds limite = std::chrono::seconds(5)) const;
  // The last link's opening request.
  PedidoRecebido abertura() const;

  struct Ligacao;

 private:
  void servir();

  std::string endereco_;
  OuvinteTcp ouvinte_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> aoConectar_;
  std::vector<std::string> recebidas_;
  PedidoRecebido abertura_;
  int conexoes_ = 0;
  Ligacao* atual_ = nullptr;            // under m_
  std::optional<Inundacao> inundacao_;  // under m_
  std::shared_ptr<std::atomic<uint64_t>> inundadas_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::thread fio_;
};

}  // namespace zarvelo::teste
