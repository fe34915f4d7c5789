#include "testing/jorro.h"

#include <chrono>

namespace zarvelo::teste {

using namespace std::chrono_literals;

std::string blocoDeLinhas(const std::string& linha, size_t n) {
  std::string b;
  b.reserve(n);
  while (b.size() + linha.size() + 1 <= n) b += linha + "\n";
  return b;
}

JorroTcp::JorroTcp(std::string abertura, std::string bloco, bool esperarPedido, const std::string& endereco, int porta)
    : abertura_(std::move(abertura)), bloco_(std::move(bloco)), esperarPedido_(esperarPedido) {
  if (auto o = ouvirTcp(endereco, porta)) ouvinte_ = std::move(*o);
  fio_ = std::thread([this] { servir(); });
}

JorroTcp::~JorroTcp() {
  parando_ = true;
  ouvinte_.acordar();
  fio_.join();
  {
    std::lock_guard g(m_);
    for (Soquete* s : abertas_) s->acordar();
  }
  for (auto& f : fios_) f.join();
}

void JorroTcp::servir() {
  if (!ouvinte_.aberto()) return;
  for (;;) {
    auto s = ouvinte_.aceitar(Prazo());
    if (!s) return;
    ++conexoes_;
    std::lock_guard g(m_);
    fios_.emplace_back([this, s = std::move(*s)]() mutable { jorrar(std::move(s)); });
  }
}

void JorroTcp::jorrar(Soquete s) {
  {
    std::lock_guard g(m_);
    abertas_.push_back(&s);
  }
  bool foi = true;
  if (esperarPedido_) {
    char c[4096];
    foi = s.lerAlgum(c, sizeof c, Prazo::em(5s)).value_or(0) > 0;
  }
  if (foi && !abertura_.empty()) {
    foi = static_cast<bool>(s.escrever(abertura_, Prazo::em(5s)));
    if (foi) enviados_ += abertura_.size();
  }
  while (foi && !parando_ && !bloco_.empty()) {
    // A client that stops reading for seconds counts as gone too.
    foi = static_cast<bool>(s.escrever(bloco_, Prazo::em(5s)));
    if (foi) enviados_ += bloco_.size();
  }
  if (!parando_) ++terminadas_;
  {
    std::lock_guard g(m_);
    std::erase(abertas_, &s);
  }
  s.fechar();
}

JorroUdp::JorroUdp(std::function<std::string(size_t)> datagrama, std::string host, int porta) {
  fio_ = std::jthread([this, d = std::move(datagrama), host = std::move(host), porta](std::stop_token st) {
    auto s = abrirUdp("127.0.0.1", 0);
    if (!s) return;
    for (size_t i = 0; !st.stop_requested(); ++i) {
      // The receiver's queue may be full: a send that would block just waits briefly.
      if (s->mandar(d(i), host, porta, Prazo::em(20ms, st))) ++enviados_;
    }
  });
}

JorroUdp::~JorroUdp() = default;

}  // namespace zarvelo::teste
