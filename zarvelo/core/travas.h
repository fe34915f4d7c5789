#pragma once
// The program's mutexes and their locks, in a form the compiler can check:
// clang's thread-safety analysis (-Wthread-safety, scripts/travas) knows which
// mutex each guarded member needs and which locks a function expects held.
// Under g++ the attributes are empty and the types cost what std::mutex and
// std::unique_lock cost.
//
// The order between subsystems: a subsystem's own lock, then the
// configuration's, then the log's; never the locks of two subsystems at once.

#include <chrono>
#include <mutex>

#if defined(__clang__)
#define ZV_ANALISE(x) __attribute__((x))
#else
#define ZV_ANALISE(x)
#endif

#define CAPABILITY(x) ZV_ANALISE(capability(x))
#define SCOPED_CAPABILITY ZV_ANALISE(scoped_lockable)
#define GUARDED_BY(x) ZV_ANALISE(guarded_by(x))
#define PT_GUARDED_BY(x) ZV_ANALISE(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) ZV_ANALISE(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) ZV_ANALISE(acquired_before(__VA_ARGS__))
#define REQUIRES(...) ZV_ANALISE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZV_ANALISE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZV_ANALISE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZV_ANALISE(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ZV_ANALISE(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ZV_ANALISE(assert_capability(x))
#define RETURN_CAPABILITY(x) ZV_ANALISE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZV_ANALISE(no_thread_safety_analysis)

namespace zarvelo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds it, where a lock was taken
  // through a path it cannot follow (a lock passed in by reference).
  void afirmarQueEsta() const ASSERT_CAPABILITY(this) {}

  // For std::condition_variable, which waits on the standard mutex only.
  std::mutex& nativo() { return m_; }

 private:
  std::mutex m_;
};

// A mutex whose waiter can give up after a time (a link's writer waits for
// another only within its own deadline).
class CAPABILITY("mutex") MutexComPrazo {
 public:
  MutexComPrazo() = default;
  MutexComPrazo(const MutexComPrazo&) = delete;
  MutexComPrazo& operator=(const MutexComPrazo&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool tentarPor(std::chrono::nanoseconds d) TRY_ACQUIRE(true) { return m_.try_lock_for(d); }

 private:
  std::timed_mutex m_;
};

// Takes over a mutex already held, and gives it up at the end of the scope.
class SCOPED_CAPABILITY TravaAdotada {
 public:
  TravaAdotada(MutexComPrazo& m, std::adopt_lock_t) REQUIRES(m) : m_(m) {}
  ~TravaAdotada() RELEASE() { m_.unlock(); }
  TravaAdotada(const TravaAdotada&) = delete;
  TravaAdotada& operator=(const TravaAdotada&) = delete;

 private:
  MutexComPrazo& m_;
};

// A mutex (or another lock of the program's with lock and unlock) held for a
// whole scope.
template <class M = Mutex>
class SCOPED_CAPABILITY Trava {
 public:
  explicit Trava(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~Trava() RELEASE() { m_.unlock(); }
  Trava(const Trava&) = delete;
  Trava& operator=(const Trava&) = delete;

 private:
  M& m_;
};

// A lock that can be given up and taken again inside its scope, and that a
// condition variable can wait on: std::condition_variable through the
// standard lock it converts to, std::condition_variable_any directly.
class SCOPED_CAPABILITY TravaMovel {
 public:
  explicit TravaMovel(Mutex& m) ACQUIRE(m) : l_(m.nativo()) {}
  TravaMovel(Mutex& m, std::defer_lock_t) EXCLUDES(m) : l_(m.nativo(), std::defer_lock) {}
  ~TravaMovel() RELEASE() {}
  TravaMovel(const TravaMovel&) = delete;
  TravaMovel& operator=(const TravaMovel&) = delete;

  void lock() ACQUIRE() { l_.lock(); }
  void unlock() RELEASE() { l_.unlock(); }
  bool owns_lock() const { return l_.owns_lock(); }

  operator std::unique_lock<std::mutex>&() { return l_; }
  std::unique_lock<std::mutex>& nativa() { return l_; }

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace zarvelo
