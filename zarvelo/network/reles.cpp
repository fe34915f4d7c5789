#include "zarvelo/network/reles.h"

#include <arpa/inet.h>

#include <cstring>

#include "zarvelo/core/portal.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

std::optional<EnderecoIp> lerEnderecoIp(std::string_view texto) {
  while (!texto.empty() && (texto.front() == ' ' || texto.front() == '\t')) texto.remove_prefix(1);
  while (!texto.empty() && (texto.back() == ' ' || texto.back() == '\t')) texto.remove_suffix(1);
  const std::string t(texto);
  if (t.find('\0') != std::string::npos) return std::nullopt;  // inet_pton would stop there
  EnderecoIp e;
  char escrito[INET6_ADDRSTRLEN] = {};
  if (::inet_pton(AF_INET, t.c_str(), e.bytes.data()) == 1) {
    ::inet_ntop(AF_INET, e.bytes.data(), escrito, sizeof escrito);
  } else if (::inet_pton(AF_INET6, t.c_str(), e.bytes.data()) == 1) {
    e.v6 = true;
    ::inet_ntop(AF_INET6, e.bytes.data(), escrito, sizeof escrito);
  } else {
    return std::nullopt;
  }
  e.canonico = escrito;
  return e;
}

bool EnderecoIp::privado() const {
  const auto& b = bytes;
  if (v6) return (b[0] & 0xFE) == 0xFC;
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool EnderecoIp::linkLocal() const {
  const auto& b = bytes;
  if (v6) return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return b[0] == 169 && b[1] == 254;
}

bool EnderecoIp::loopback() const {
  if (!v6) return bytes[0] == 127;
  static const std::array<uint8_t, 16> um{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == um;
}

std::string decodificarUrl(std::string_view s) {
  auto valor = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && valor(s[i + 1]) >= 0 && valor(s[i + 2]) >= 0) {
      r.push_back(static_cast<char>(valor(s[i + 1]) * 16 + valor(s[i + 2])));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

Atendimento::Atendimento(std::string nome, std::string caminho)
    : caminho_(std::move(caminho)), tarefas_(std::make_unique<Tarefas>(std::move(nome), maxFios, maxFila)) {}

void Atendimento::postar(const std::string& resposta) const {
  // Neither retried nor logged: the portal lists the id again when it has no answer.
  (void)chamarPortal(clienteDoPortal(), "POST", caminho_, &resposta, nullptr);
}

void Atendimento::esquecerVelhos() {
  const auto agora = monotono();
  // Every entry lives equally long, so the oldest are also the first to expire.
  while (!ordem_.empty()) {
    auto it = lembrados_.find(ordem_.front());
    const bool sobra = ordem_.size() > maxLembrados || bytes_ > maxBytesLembrados;
    if (it != lembrados_.end() && !sobra && agora < it->second.ate) break;
    if (it != lembrados_.end()) {
      bytes_ -= it->second.resposta.size();
      lembrados_.erase(it);
    }
    ordem_.pop_front();
  }
}

void Atendimento::lembrar(int64_t id, std::string resposta) {
  bytes_ += resposta.size();
  lembrados_[id] = Lembrado{std::move(resposta), monotono() + memoria};
  ordem_.push_back(id);
  esquecerVelhos();
}

void Atendimento::atender(int64_t id, std::function<std::string()> fazer) {
  std::function<void()> tarefa;
  {
    Trava g(m_);
    esquecerVelhos();
    if (emCurso_.count(id)) return;
    if (auto it = lembrados_.find(id); it != lembrados_.end()) {
      tarefa = [this, resposta = it->second.resposta] { postar(resposta); };
    } else {
      emCurso_.insert(id);
      tarefa = [this, id, fazer = std::move(fazer)] {
        std::string resposta;
        try {
          resposta = fazer();
        } catch (...) {
          Trava g(m_);
          emCurso_.erase(id);
          throw;  // the pool notes it in the error log
        }
        postar(resposta);
        Trava g(m_);
        lembrar(id, std::move(resposta));
        emCurso_.erase(id);
      };
    }
  }
  if (!tarefas_->lancar(std::move(tarefa))) {
    // The queue is full: the id stays unanswered and the portal lists it again.
    Trava g(m_);
    if (!lembrados_.count(id)) emCurso_.erase(id);
  }
}

void Atendimento::esperar() { tarefas_->esperarVazio(); }

void Atendimento::reiniciar() {
  esperar();
  Trava g(m_);
  emCurso_.clear();
  lembrados_.clear();
  ordem_.clear();
  bytes_ = 0;
}

}  // namespace zarvelo
