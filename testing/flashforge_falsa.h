#pragma once
// A Flashforge printer's G-code dialogue on TCP (port 8899) for the tests:
// scripted replies per line, or silence, a close at the first line, or a
// reply cut before its "ok" line. Every line received is kept. It listens on
// a loopback address of the test's choosing, so the fixed port is reached on
// an address of its own.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

class Flashforge8899Falsa {
 public:
  enum class Jeito {
    responde,   // each line gets its reply
    mudo,       // reads and never answers
    fechaLogo,  // closes at the first line
    parcial,    // the reply without its "ok" line, then closes
    jorro,      // one line of reply, then 64 KiB blocks of lines without "ok" until the client leaves
  };
  explicit Flashforge8899Falsa(const std::string& endereco, int porta = 8899);
  ~Flashforge8899Falsa();
  Flashforge8899Falsa(const Flashforge8899Falsa&) = delete;
  Flashforge8899Falsa& operator=(const Flashforge8899Falsa&) = delete;

  bool ok() const { return ouvinte_.aberto(); }
  // The reply to a line (as sent, without CR LF); other lines get
  // "CMD <line> Received.\r\nok\r\n".
  void responder(const std::string& linha, std::string resposta);
  void jeito(Jeito j);
  std::vector<std::string> linhas() const;
  // Bytes the jorro sent so far.
  size_t jorrados() const { return jorrados_; }
  void limpar();

 private:
  void servir();

  OuvinteTcp ouvinte_;
  mutable std::mutex m_;
  std::map<std::string, std::string> respostas_;
  std::vector<std::string> linhas_;
  Jeito jeito_ = Jeito::responde;
  Soquete* atual_ = nullptr;  // under m_, to wake at the end
  std::atomic<size_t> jorrados_{0};
  std::thread fio_;
};

}  // namespace zarvelo::teste
