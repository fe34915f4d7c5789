#include "testing/central_de_alarme_falsa.h"

namespace zarvelo::teste {

using namespace std::chrono_literals;

CentralDeAlarmeFalsa::CentralDeAlarmeFalsa(const std::string& endereco, Roteiro roteiro)
    : roteiro_(std::move(roteiro)) {
  auto o = ouvirTcp(endereco, 0);
  if (!o) return;
  ouvinte_ = std::move(*o);
  fio_ = std::jthread([this](std::stop_token st) { atender(st); });
}

CentralDeAlarmeFalsa::~CentralDeAlarmeFalsa() {
  if (fio_.joinable()) {
    fio_.request_stop();
    fio_.join();
  }
}

std::string CentralDeAlarmeFalsa::quadro(uint8_t c1, uint8_t c2, std::string_view payload) {
  const size_t l = payload.size() + 2;
  std::string q = {'\x00',
                   '\x00',
                   '\x8F',
                   '\xFF',
                   static_cast<char>(l >> 8),
                   static_cast<char>(l),
                   static_cast<char>(c1),
                   static_cast<char>(c2)};
  q.append(payload);
  uint8_t x = 0;
  for (char c : q) x ^= static_cast<uint8_t>(c);
  q.push_back(static_cast<char>(~x));
  return q;
}

std::vector<std::string> CentralDeAlarmeFalsa::quadros() const {
  std::lock_guard g(m_);
  return quadros_;
}

int CentralDeAlarmeFalsa::conexoes() const {
  std::lock_guard g(m_);
  return conexoes_;
}

void CentralDeAlarmeFalsa::atender(std::stop_token st) {
  while (!st.stop_requested()) {
    auto s = ouvinte_.aceitar(Prazo::em(100ms, st));
    if (!s) continue;
    {
      std::lock_guard g(m_);
      ++conexoes_;
    }
    // The client ends the conversation; the stop only cuts a stuck one short.
    for (;;) {
      const Prazo p = Prazo::em(10s, st);
      auto cabeca = s->lerExato(6, p);
      if (!cabeca) break;
      const size_t l = static_cast<uint8_t>((*cabeca)[4]) * 256u + static_cast<uint8_t>((*cabeca)[5]);
      auto resto = s->lerExato(l + 1, p);
      if (!resto) break;
      std::string q = *cabeca + *resto;
      {
        std::lock_guard g(m_);
        quadros_.push_back(q);
      }
      auto resposta = roteiro_(q);
      if (!resposta) break;
      if (!resposta->empty() && !s->escrever(*resposta, p)) break;
    }
  }
}

}  // namespace zarvelo::teste
