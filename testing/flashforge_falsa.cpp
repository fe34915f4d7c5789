/*
 * Plays a scripted, line-based device on one background thread that serves one connection at a
 * time. Each line read is stored and matched to a reply under m_, and the reply is written after
 * the lock is released, so a test can change replies or mode meanwhile. Destruction wakes the
 * thread's sockets and then joins it.
 */
#include "testing/flashforge_falsa.h"

#include <chrono>

namespace zarvelo::teste {

Flashforge8899Falsa::Flashforge8899Falsa(const std::string& endereco, int porta) {
  auto o = ouvirTcp(endereco, porta);
  if (o) ouvinte_ = std::move(*o);
  fio_ = std::thread([this] { servir(); });
}

Flashforge8899Falsa::~Flashforge8899Falsa() {
  // Both sockets are woken before the join, since the thread may sit in accept or in a read that
  // lasts up to 10 s.
  ouvinte_.acordar();
  {
    std::lock_guard g(m_);
    if (atual_) atual_->acordar();
  }
  fio_.join();
}

void Flashforge8899Falsa::responder(const std::string& linha, std::string resposta) {
  std::lock_guard g(m_);
  respostas_[linha] = std::move(resposta);
}

void Flashforge8899Falsa::jeito(Jeito j) {
  std::lock_guard g(m_);
  jeito_ = j;
}

std::vector<std::string> Flashforge8899Falsa::linhas() const {
  std::lock_guard g(m_);
  return linhas_;
}

void Flashforge8899Falsa::limpar() {
  std::lock_guard g(m_);
  linhas_.clear();
}

void Flashforge8899Falsa::servir() {
  if (!ouvinte_.aberto()) return;
  for (;;) {
    auto s = ouvinte_.aceitar(Prazo());
    if (!s) return;
    {
      std::lock_guard g(m_);
      atual_ = &*s;
    }
    for (;;) {
      auto l = s->lerLinha(Prazo::em(std::chrono::seconds(10)));
      if (!l) break;
      std::string linha = *l;
      if (!linha.empty() && linha.back() == '\r') linha.pop_back();
      std::string resposta;
      Jeito j;
      {
        std::lock_guard g(m_);
        linhas_.push_back(linha);
        j = jeito_;
        auto it = respostas_.find(linha);
        // The default reply drops the first character: "~M115" gives "CMD M115 Received.". The
        // empty line is handled apart because substr(1) would throw on it.
        resposta = it != respostas_.end()
                       ? it->second
                       : "CMD " + (linha.empty() ? std::string() : linha.substr(1)) + " Received.\r\nok\r\n";
      }
      if (j == Jeito::mudo) continue;
      if (j == Jeito::fechaLogo) break;
      if (j == Jeito::jorro) {
        const std::string bloco = [] {
          std::string b;
          while (b.size() + 64 <= 64 * 1024) b += std::string(63, 'L') + "\n";
          return b;
        }();
        bool foi =
            static_cast<bool>(s->escrever("CMD " + (linha.empty() ? std::string() : linha.substr(1)) + " Received.\r\n",
                                          Prazo::em(std::chrono::seconds(2))));
        while (foi) {
          foi = static_cast<bool>(s->escrever(bloco, Prazo::em(std::chrono::seconds(2))));
          if (foi) jorrados_ += bloco.size();
        }
        break;
      }
      if (j == Jeito::parcial) {
        // Cuts at the last "ok"; without one, rfind gives npos and the whole reply goes out.
        auto ok = resposta.rfind("ok");
        (void)s->escrever(resposta.substr(0, ok), Prazo::em(std::chrono::seconds(2)));
        break;
      }
      if (!s->escrever(resposta, Prazo::em(std::chrono::seconds(2)))) break;
    }
    {
      std::lock_guard g(m_);
      // Cleared while s still exists, so the destructor cannot wake a socket that is gone.
      atual_ = nullptr;
    }
    s->fechar();
  }
}

}  // namespace zarvelo::teste
