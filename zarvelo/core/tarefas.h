#pragma once
// A bounded pool of worker threads with a bounded queue. Threads are started on
// demand up to the cap and leave after a while without work, so an idle
// program holds none. A task that throws is caught here: nothing escapes a
// worker and the worker goes on with the next task.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarvelo/core/travas.h"

namespace zarvelo {

// Runs `f` on the caller's thread; an exception it lets out is written to the
// error log (credentials masked) instead of ending the program.
void rodarSemDeixarEscapar(std::string_view nome, const std::function<void()>& f);

class Tarefas {
 public:
  // `nome` goes into the error log when a task throws.
  Tarefas(std::string nome, size_t maxFios, size_t maxFila,
          std::chrono::milliseconds ocioso = std::chrono::seconds(30));
  // Takes no more work, lets the queued tasks run and waits for every worker.
  ~Tarefas();
  Tarefas(const Tarefas&) = delete;
  Tarefas& operator=(const Tarefas&) = delete;

  // Queues `f`; false (and `f` dropped) when the queue is full or the pool is stopping.
  bool lancar(std::function<void()> f);
  // Queues the tasks in their order under one lock, as many as the queue
  // takes; returns how many (the rest are dropped). A burst handed out this
  // way does not fight the workers it wakes for the lock at every task.
  size_t lancar(std::vector<std::function<void()>> fs);
  // Waits until no task is queued or running.
  void esperarVazio();
  size_t fios() const;          // workers alive now
  size_t maximoDeFios() const;  // the most workers alive at once so far

 private:
  struct Fio;
  void trabalhar(Fio* eu);
  // With the lock held, after `novas` tasks were queued: wakes idle workers
  // for them and starts workers for the rest, up to the cap.
  void chamarFios(size_t novas) REQUIRES(m_);

  const std::string nome_;
  const size_t maxFios_, maxFila_;
  const std::chrono::milliseconds ocioso_;
  mutable Mutex m_;
  std::condition_variable temTrabalho_, mudou_;
  std::deque<std::function<void()>> fila_ GUARDED_BY(m_);
  std::list<std::unique_ptr<Fio>> fios_ GUARDED_BY(m_);
  size_t vivos_ GUARDED_BY(m_) = 0, livres_ GUARDED_BY(m_) = 0, rodando_ GUARDED_BY(m_) = 0, pico_ GUARDED_BY(m_) = 0;
  bool parando_ GUARDED_BY(m_) = false;
};

}  // namespace zarvelo
