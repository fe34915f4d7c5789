#include "testing/disco_pequeno.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace zarvelo::teste {

namespace {

void escreverTudo(int fd, std::string_view t) {
  while (!t.empty()) {
    ssize_t n = ::write(fd, t.data(), t.size());
    if (n <= 0) return;
    t.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> numDiscoPequeno(const std::string& pasta, size_t bytes,
                                           const std::function<std::string()>& f, std::string* porque) {
  std::filesystem::create_directories(pasta);
  int cano[2];
  if (::pipe2(cano, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(cano[0]);
    std::string recusa;
    if (::unshare(CLONE_NEWNS) != 0)
      recusa = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      recusa = std::string("mount --make-rprivate /: ") + std::strerror(errno);
    else if (std::string o = "size=" + std::to_string(bytes) + ",mode=0700";
             ::mount("tmpfs", pasta.c_str(), "tmpfs", 0, o.c_str()) != 0)
      recusa = std::string("mount tmpfs: ") + std::strerror(errno);
    if (!recusa.empty()) {
      escreverTudo(cano[1], recusa);
      ::_exit(77);
    }
    std::string falhas = f();
    escreverTudo(cano[1], falhas);
    ::_exit(0);
  }
  ::close(cano[1]);
  std::string lido;
  char buf[4096];
  for (ssize_t n; (n = ::read(cano[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    lido.append(buf, static_cast<size_t>(n));
  }
  ::close(cano[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) {
    if (porque) *porque = lido;
    return std::nullopt;
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return "o processo do disco pequeno acabou mal: " + lido;
  return lido;
}

void encherODisco(const std::string& pasta) {
  int fd = ::open((pasta + "/enchimento").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  static const std::string bloco(4096, 'x');
  while (::write(fd, bloco.data(), bloco.size()) > 0) {
  }
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

}  // namespace zarvelo::teste
