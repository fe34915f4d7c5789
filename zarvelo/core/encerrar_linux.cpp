#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "zarvelo/core/encerrar.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

Mutex travaDoFim;
std::vector<std::function<void()>> trabalhoDoFim GUARDED_BY(travaDoFim);
bool encerrado GUARDED_BY(travaDoFim) = false;

std::atomic<int> canoDoFim{-1};
std::atomic<int> fimSemFio{-1};  // the pipe's reading end, when esperarOFim waits on it

[[noreturn]] void acabarPeloCano(int fd) {
  char c = 0;
  while (::read(fd, &c, 1) < 0 && errno == EINTR) {
  }
  const int sinal = static_cast<unsigned char>(c);
  rodarAoEncerrar();
  ::signal(sinal, SIG_DFL);
  ::raise(sinal);
  for (;;) ::pause();  // the signal ends the process
}

void aoPedirOFim(int sinal) {
  int salvo = errno;
  char c = static_cast<char>(sinal);
  int fd = canoDoFim.load();
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = salvo;
}

}  // namespace

void aoEncerrar(std::function<void()> f) {
  Trava g(travaDoFim);
  trabalhoDoFim.push_back(std::move(f));
}

void rodarAoEncerrar() {
  std::vector<std::function<void()>> fazer;
  {
    Trava g(travaDoFim);
    if (encerrado) return;
    encerrado = true;
    fazer.swap(trabalhoDoFim);
  }
  for (auto& f : fazer) {
    try {
      f();
    } catch (...) {
      // One failed piece of work does not keep the others from the disk.
    }
  }
}

void encerrarNosSinais(bool fio) {
  int cano[2];
  if (::pipe2(cano, O_CLOEXEC) != 0) return;  // the default ending stays
  canoDoFim.store(cano[1]);
  // The handler only writes a byte; the work runs on a thread that reads it,
  // where locks and the store may be taken.
  if (fio)
    std::thread([fd = cano[0]] { acabarPeloCano(fd); }).detach();
  else
    fimSemFio.store(cano[0]);
  struct sigaction sa {};
  sa.sa_handler = aoPedirOFim;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void esperarOFim() {
  const int fd = fimSemFio.load();
  if (fd < 0)
    for (;;) ::pause();  // the signals keep their default ending, or a thread of their own
  acabarPeloCano(fd);
}

}  // namespace zarvelo
