#include "zarvelo/core/tarefas.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

void rodarSemDeixarEscapar(std::string_view nome, const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    anotarErro(fmt::format("uma tarefa de {} falhou: {}", nome, mascararCredenciais(e.what())));
  } catch (...) {
    anotarErro(fmt::format("uma tarefa de {} falhou", nome));
  }
}

struct Tarefas::Fio {
  std::thread t;
  bool acabou = false;
};

Tarefas::Tarefas(std::string nome, size_t maxFios, size_t maxFila, std::chrono::milliseconds ocioso)
    : nome_(std::move(nome)), maxFios_(maxFios ? maxFios : 1), maxFila_(maxFila), ocioso_(ocioso) {}

Tarefas::~Tarefas() {
  std::list<std::unique_ptr<Fio>> todos;
  {
    TravaMovel lk(m_);
    parando_ = true;
    temTrabalho_.notify_all();
    mudou_.wait(lk, [&]() REQUIRES(m_) { return vivos_ == 0; });
    todos.swap(fios_);
  }
  for (auto& f : todos)
    if (f->t.joinable()) f->t.join();
}

bool Tarefas::lancar(std::function<void()> f) {
  Trava g(m_);
  if (parando_ || fila_.size() >= maxFila_) return false;
  fila_.push_back(std::move(f));
  chamarFios(1);
  return true;
}

size_t Tarefas::lancar(std::vector<std::function<void()>> fs) {
  Trava g(m_);
  if (parando_) return 0;
  size_t n = 0;
  for (; n < fs.size() && fila_.size() < maxFila_; ++n) fila_.push_back(std::move(fs[n]));
  if (n) chamarFios(n);
  return n;
}

void Tarefas::chamarFios(size_t novas) {
  // Each idle worker takes one queued task; those already queued before these
  // have claimed theirs.
  const size_t antes = fila_.size() - novas;
  const size_t livres = livres_ > antes ? livres_ - antes : 0;
  const size_t acordar = std::min(novas, livres);
  if (acordar == livres_ && acordar > 1)
    temTrabalho_.notify_all();
  else
    for (size_t i = 0; i < acordar; ++i) temTrabalho_.notify_one();
  // In a full pool the rest wait in the queue for a busy worker.
  const size_t criar = vivos_ >= maxFios_ ? 0 : std::min(novas - acordar, maxFios_ - vivos_);
  if (criar == 0) return;
  // Threads that left are joined here, so the list never grows past the cap.
  for (auto i = fios_.begin(); i != fios_.end();) {
    if ((*i)->acabou) {
      (*i)->t.join();
      i = fios_.erase(i);
    } else {
      ++i;
    }
  }
  for (size_t i = 0; i < criar; ++i) {
    auto novo = std::make_unique<Fio>();
    Fio* eu = novo.get();
    ++vivos_;
    novo->t = std::thread([this, eu] { trabalhar(eu); });
    fios_.push_back(std::move(novo));
  }
  if (vivos_ > pico_) pico_ = vivos_;
}

void Tarefas::trabalhar(Fio* eu) {
  TravaMovel lk(m_);
  for (;;) {
    if (fila_.empty()) {
      if (parando_) break;
      ++livres_;
      // Real time on purpose: this is the pool's own housekeeping, not a rule of
      // the program, and it must not count as a sleeper of a test's clock.
      bool veio = temTrabalho_.wait_for(lk, ocioso_, [&]() REQUIRES(m_) { return !fila_.empty() || parando_; });
      --livres_;
      if (!veio) break;
      continue;
    }
    auto f = std::move(fila_.front());
    fila_.pop_front();
    ++rodando_;
    lk.unlock();
    rodarSemDeixarEscapar(nome_, f);
    f = nullptr;  // whatever the task captured goes before the pool counts it done
    lk.lock();
    --rodando_;
    mudou_.notify_all();
  }
  eu->acabou = true;
  --vivos_;
  mudou_.notify_all();
}

void Tarefas::esperarVazio() {
  TravaMovel lk(m_);
  mudou_.wait(lk, [&]() REQUIRES(m_) { return fila_.empty() && rodando_ == 0; });
}

size_t Tarefas::fios() const {
  Trava g(m_);
  return vivos_;
}

size_t Tarefas::maximoDeFios() const {
  Trava g(m_);
  return pico_;
}

}  // namespace zarvelo
