// Child processes on Linux: posix_spawn with the descriptors set up by file
// actions, every other descriptor closed in the child (closefrom), a pidfd to
// wait on with a limit.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "zarvelo/core/processo.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

extern char** environ;

namespace zarvelo {

// ---- The environment ---------------------------------------------------------

std::vector<std::string> ambienteCom(const std::vector<std::string>& base, const MudancasDeAmbiente& mudancas) {
  std::vector<std::string> r;
  for (const auto& e : base) {
    auto igual = e.find('=');
    // Every entry of a changed name goes, duplicates included: with two, a child
    // could read the stale one.
    if (igual != std::string::npos && mudancas.contains(e.substr(0, igual))) continue;
    r.push_back(e);
  }
  for (const auto& [nome, valor] : mudancas)
    if (valor) r.push_back(nome + "=" + *valor);
  return r;
}

// ---- The end -------------------------------------------------------------------

std::string FimDoProcesso::texto() const {
  if (sinal == 0) return fmt::format("exit status {}", status);
  const char* d = ::sigdescr_np(sinal);
  return d ? "signal: " + minusculas(d) : fmt::format("signal {}", sinal);
}

namespace {

FimDoProcesso fimDe(int st) {
  FimDoProcesso f;
  if (WIFEXITED(st)) f.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) f.sinal = WTERMSIG(st);
  return f;
}

void fechar(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptors handed to the child sit above the standard three, so that no
// file action overwrites another's source.
int acimaDosPadroes(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int n = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int e = errno;
  ::close(fd);
  errno = e;
  return n;
}

bool semBloquear(int fd) {
  int f = ::fcntl(fd, F_GETFL);
  return f >= 0 && ::fcntl(fd, F_SETFL, f | O_NONBLOCK) == 0;
}

// A write to a child that closed its input must be an EPIPE, not the end of us.
void ignorarSigpipe() {
  static std::once_flag uma;
  std::call_once(uma, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// What one standard descriptor of the child is made of, in this process.
struct Preparo {
  int paraOFilho = -1;  // duplicated onto the standard descriptor, then closed here
  int nosso = -1;       // our end of a pipe
  ~Preparo() {
    fechar(paraOFilho);
    fechar(nosso);
  }
};

Feito preparar(const Ponta& p, bool ehEntrada, Preparo& r) {
  switch (p.tipo) {
    case Ponta::Tipo::nada:
      r.paraOFilho = acimaDosPadroes(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (r.paraOFilho < 0) return falha(Erro::deErrno(errno, "/dev/null"));
      return {};
    case Ponta::Tipo::arquivo: {
      int flags = ehEntrada ? O_RDONLY : O_WRONLY | O_CREAT | (p.noFim ? O_APPEND : O_TRUNC);
      r.paraOFilho = acimaDosPadroes(::open(p.caminho.c_str(), flags | O_CLOEXEC, 0600));
      if (r.paraOFilho < 0) return falha(Erro::deErrno(errno, p.caminho));
      return {};
    }
    case Ponta::Tipo::nosso:
      r.paraOFilho = ::fcntl(p.fd, F_DUPFD_CLOEXEC, 3);
      if (r.paraOFilho < 0) return falha(Erro::deErrno(errno, "um descritor para o programa"));
      return {};
    case Ponta::Tipo::cano: {
      int c[2];
      if (::pipe2(c, O_CLOEXEC) != 0) return falha(Erro::deErrno(errno, "um cano para o programa"));
      r.paraOFilho = acimaDosPadroes(ehEntrada ? c[0] : c[1]);
      r.nosso = acimaDosPadroes(ehEntrada ? c[1] : c[0]);
      // Only our end waits for nobody: the child's end stays blocking, as programs expect.
      if (r.paraOFilho < 0 || r.nosso < 0 || !semBloquear(r.nosso))
        return falha(Erro::deErrno(errno, "um cano para o programa"));
      if (ehEntrada) ignorarSigpipe();
      return {};
    }
    case Ponta::Tipo::comASaida:
      return {};
  }
  return {};
}

// Waits until `fd` is ready for `eventos` or the limit passes (in slices, so a stop is seen).
void aguardar(int fd, short eventos, const Prazo& p) {
  pollfd f{fd, eventos, 0};
  ::poll(&f, 1, p.msParaPoll());
}

}  // namespace

// ---- The handle ----------------------------------------------------------------

struct Processo::Estado {
  Mutex m;
  pid_t pid = -1;
  int pidfd GUARDED_BY(m) = -1;  // -1 where the kernel has none: waits then poll in short slices
  bool grupoProprio = false;
  std::optional<FimDoProcesso> fim GUARDED_BY(m);  // set when reaped
  int entrada = -1, saida = -1, erros = -1;
  std::string nome;

  ~Estado() {
    fechar(pidfd);
    fechar(entrada);
    fechar(saida);
    fechar(erros);
  }

  std::optional<FimDoProcesso> colher(bool bloquear) REQUIRES(m) {
    if (fim || pid <= 0) return fim;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, bloquear ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    // ECHILD: someone reaped it behind our back; it is gone all the same.
    fim = r == pid ? fimDe(st) : FimDoProcesso{-1, 0};
    fechar(pidfd);
    return fim;
  }

  Resultado<size_t> ler(int fd, std::span<char> destino, const Prazo& p, const char* oque) {
    if (fd < 0) return falha(Erro(fmt::format("{} de {} não vem por um cano", oque, nome)));
    for (;;) {
      ssize_t n = ::read(fd, destino.data(), destino.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return falha(Erro::deErrno(errno, fmt::format("{} de {}", oque, nome)));
      if (p.passou()) return falha(p.erro(fmt::format("{} de {}", oque, nome)));
      aguardar(fd, POLLIN, p);
    }
  }
};

Processo::Processo() = default;
Processo::Processo(Processo&&) noexcept = default;

Processo& Processo::operator=(Processo&& o) noexcept {
  if (this != &o) {
    Processo velho(std::move(*this));
    e_ = std::move(o.e_);
  }
  return *this;
}

Processo::~Processo() {
  if (!e_ || e_->pid <= 0) return;
  Trava g(e_->m);
  if (e_->fim) return;
  if (e_->grupoProprio) ::kill(-e_->pid, SIGKILL);
  ::kill(e_->pid, SIGKILL);
  e_->colher(true);
}

Resultado<Processo> Processo::abrir(const OpcoesDoProcesso& o) {
  if (o.argv.empty() || o.argv[0].empty()) return falha(Erro(TipoDeErro::outro, "nenhum programa para abrir"));
  const std::string& nome = o.argv[0];
  auto naoAbriu = [&](const Erro& e) {
    return falha(Erro(e.tipo, "não consegui abrir " + nome + ": " + e.texto, e.codigo));
  };

  std::vector<std::string> base;
  if (o.ambienteBase) {
    base = *o.ambienteBase;
  } else {
    for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  }
  std::vector<std::string> ambiente = ambienteCom(base, o.ambiente);

  Preparo entrada, saida, erros;
  if (auto r = preparar(o.entrada, true, entrada); !r) return naoAbriu(r.error());
  if (auto r = preparar(o.saida.tipo == Ponta::Tipo::comASaida ? Ponta::nada() : o.saida, false, saida); !r)
    return naoAbriu(r.error());
  if (auto r = preparar(o.erros, false, erros); !r) return naoAbriu(r.error());

  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_adddup2(&acoes, entrada.paraOFilho, 0);
  posix_spawn_file_actions_adddup2(&acoes, saida.paraOFilho, 1);
  if (o.erros.tipo == Ponta::Tipo::comASaida)
    posix_spawn_file_actions_adddup2(&acoes, 1, 2);
  else
    posix_spawn_file_actions_adddup2(&acoes, erros.paraOFilho, 2);
  // Whatever else is open here, close-on-exec or not, stays here.
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);

  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  // Signals we ignore or block (SIGPIPE above all) must not pass to the child.
  sigset_t vazio, todos;
  sigemptyset(&vazio);
  sigfillset(&todos);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  posix_spawnattr_setsigdefault(&atributos, &todos);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.grupo == Grupo::sessao) flags |= POSIX_SPAWN_SETSID;
  if (o.grupo == Grupo::proprio) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&atributos, 0);
  }
  posix_spawnattr_setflags(&atributos, flags);

  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : ambiente) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  if (!o.programa.empty())
    rc = ::posix_spawn(&pid, o.programa.c_str(), &acoes, &atributos, argv.data(), envp.data());
  else if (nome.find('/') != std::string::npos)
    rc = ::posix_spawn(&pid, nome.c_str(), &acoes, &atributos, argv.data(), envp.data());
  else
    rc = ::posix_spawnp(&pid, nome.c_str(), &acoes, &atributos, argv.data(), envp.data());
  posix_spawnattr_destroy(&atributos);
  posix_spawn_file_actions_destroy(&acoes);
  if (rc != 0) return naoAbriu(Erro::deErrno(rc));

  Processo p;
  p.e_ = std::make_unique<Estado>();
  p.e_->pid = pid;
  // Glibc 2.36's <sys/pidfd.h> misses its C linkage: the system call itself.
  {
    Trava g(p.e_->m);
    p.e_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  }
  p.e_->grupoProprio = o.grupo != Grupo::nosso;
  p.e_->nome = nome;
  std::swap(p.e_->entrada, entrada.nosso);
  std::swap(p.e_->saida, saida.nosso);
  std::swap(p.e_->erros, erros.nosso);
  return p;
}

pid_t Processo::pid() const { return e_ ? e_->pid : -1; }

Resultado<size_t> Processo::ler(std::span<char> destino, const Prazo& p) {
  if (!e_) return falha(Erro("nenhum programa"));
  return e_->ler(e_->saida, destino, p, "a saída");
}

Resultado<size_t> Processo::lerErros(std::span<char> destino, const Prazo& p) {
  if (!e_) return falha(Erro("nenhum programa"));
  return e_->ler(e_->erros, destino, p, "a saída de erros");
}

Resultado<std::string> Processo::lerTudo(const Prazo& p, size_t teto) {
  if (!e_) return falha(Erro("nenhum programa"));
  std::string r;
  char b[16384];
  bool acabou = false;
  for (;;) {
    auto n = e_->ler(e_->saida, b, Prazo::em(std::chrono::nanoseconds(0), p.parada()), "a saída");
    if (n && *n == 0) break;  // the end of the stream
    if (n) {
      r.append(b, std::min(*n, teto - std::min(teto, r.size())));
      continue;
    }
    if (n.error().tipo != TipoDeErro::prazo) return falha(n.error());
    // The pipe is empty. Once the child has ended, everything it wrote was in it.
    if (acabou) break;
    if (terminou()) {
      acabou = true;
      continue;
    }
    if (p.passou()) return falha(p.erro("a saída de " + e_->nome));
    pollfd f[2] = {{e_->saida, POLLIN, 0}, {-1, POLLIN, 0}};
    {
      Trava g(e_->m);
      f[1].fd = e_->pidfd;
    }
    ::poll(f, f[1].fd >= 0 ? 2 : 1, std::min(p.msParaPoll(), f[1].fd >= 0 ? 200 : 10));
  }
  return r;
}

Feito Processo::escrever(std::string_view bytes, const Prazo& p) {
  if (!e_ || e_->entrada < 0) return falha(Erro("a entrada do programa não vem por um cano"));
  while (!bytes.empty()) {
    ssize_t n = ::write(e_->entrada, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return falha(Erro::deErrno(errno, "a entrada de " + e_->nome));
    if (p.passou()) return falha(p.erro("a entrada de " + e_->nome));
    aguardar(e_->entrada, POLLOUT, p);
  }
  return {};
}

void Processo::fecharEntrada() {
  if (e_) fechar(e_->entrada);
}

std::optional<FimDoProcesso> Processo::terminou() {
  if (!e_) return std::nullopt;
  Trava g(e_->m);
  return e_->colher(false);
}

Resultado<FimDoProcesso> Processo::esperar(const Prazo& p) {
  if (!e_) return falha(Erro("nenhum programa"));
  for (;;) {
    if (auto f = terminou()) return *f;
    if (p.passou()) return falha(p.erro("esperar " + e_->nome));
    int fd;
    {
      Trava g(e_->m);
      fd = e_->pidfd;
    }
    // Without a pidfd (an old kernel) the end is looked for in short slices.
    if (fd >= 0)
      aguardar(fd, POLLIN, p);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(p.msParaPoll(), 10)));
  }
}

FimDoProcesso Processo::esperarOuMatar(const Prazo& p) {
  if (!e_) return {};
  if (auto f = esperar(p)) return *f;
  matar();
  Trava g(e_->m);
  return *e_->colher(true);
}

void Processo::sinalizar(int sinal) {
  if (!e_) return;
  Trava g(e_->m);
  // Only while not reaped: until then the pid (and the group's id) cannot belong to anyone else.
  if (e_->fim || e_->pid <= 0) return;
  if (!e_->grupoProprio || ::kill(-e_->pid, sinal) != 0) ::kill(e_->pid, sinal);
}

void Processo::matar() { sinalizar(SIGKILL); }

// ---- Detached children -----------------------------------------------------------

// The one thread that reaps the children nobody waits for. It lives as long as
// the process and is never destroyed: at exit those children go on, adopted by
// the system.
struct Recolhedor {
  Mutex m;
  std::vector<Processo> filhos GUARDED_BY(m);
  int acordar[2] = {-1, -1};

  static Recolhedor& o() {
    static Recolhedor* r = new Recolhedor;
    return *r;
  }

  Recolhedor() {
    if (::pipe2(acordar, O_CLOEXEC | O_NONBLOCK) != 0) acordar[0] = acordar[1] = -1;
    std::thread([this] { laco(); }).detach();
  }

  void receber(Processo p) {
    {
      Trava g(m);
      filhos.push_back(std::move(p));
    }
    if (acordar[1] >= 0) (void)!::write(acordar[1], "x", 1);
  }

  void laco() {
    for (;;) {
      std::vector<pollfd> fds{{acordar[0], POLLIN, 0}};
      bool semPidfd = acordar[0] < 0;
      {
        Trava g(m);
        for (auto& f : filhos) {
          Trava gf(f.e_->m);
          if (f.e_->pidfd >= 0)
            fds.push_back({f.e_->pidfd, POLLIN, 0});
          else
            semPidfd = true;
        }
      }
      ::poll(fds.data(), fds.size(), semPidfd ? 1000 : -1);
      char b[64];
      while (acordar[0] >= 0 && ::read(acordar[0], b, sizeof b) > 0) {
      }
      Trava g(m);
      std::erase_if(filhos, [](Processo& f) { return f.terminou().has_value(); });
    }
  }
};

void Processo::soltar() && {
  if (!e_ || e_->pid <= 0) return;
  fechar(e_->entrada);
  fechar(e_->saida);
  fechar(e_->erros);
  Recolhedor::o().receber(std::move(*this));
}

}  // namespace zarvelo
