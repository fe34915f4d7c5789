// The guardian's Linux side: the child's crash output, the per-thread stack
// dump, starting, waiting for and killing the child, and the signals that end
// the guardian.
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/processo.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr int maxQuadros = 64;
constexpr size_t limiteDasPilhas = 1'048'576;

pid_t threadAtual() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// ---- Alternate signal stacks -------------------------------------------------

// A crash by stack overflow can only be reported from a stack of its own.
thread_local void* pilhaAlternativaMinha = nullptr;
constexpr size_t tamanhoDaPilhaAlternativa = 64 * 1024;

void darPilhaAlternativa() {
  stack_t atual{};
  if (::sigaltstack(nullptr, &atual) == 0 && !(atual.ss_flags & SS_DISABLE)) return;
  void* p = ::mmap(nullptr, tamanhoDaPilhaAlternativa, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t s{};
  s.ss_sp = p;
  s.ss_size = tamanhoDaPilhaAlternativa;
  if (::sigaltstack(&s, nullptr) != 0) {
    ::munmap(p, tamanhoDaPilhaAlternativa);
    return;
  }
  pilhaAlternativaMinha = p;
}

void largarPilhaAlternativa() {
  if (!pilhaAlternativaMinha) return;
  stack_t s{};
  s.ss_flags = SS_DISABLE;
  if (::sigaltstack(&s, nullptr) == 0) ::munmap(pilhaAlternativaMinha, tamanhoDaPilhaAlternativa);
  pilhaAlternativaMinha = nullptr;
}

// ---- Crash output ------------------------------------------------------------

std::atomic<int> fdDaQueda{-1};
std::atomic<bool> saidaDeErroEhOLog{false};
std::atomic<bool> caindo{false};

void escreverTudo(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, s, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    s += k;
    n -= static_cast<size_t>(k);
  }
}

// Signal-safe: no allocation, no locks, no stdio.
void escreverNaQueda(const char* s, size_t n) {
  int fd = fdDaQueda.load();
  if (fd >= 0) escreverTudo(fd, s, n);
  if (fd < 0 || !saidaDeErroEhOLog.load()) escreverTudo(2, s, n);
}
void escreverNaQueda(const char* s) { escreverNaQueda(s, ::strlen(s)); }
void escreverNumeroNaQueda(long long v) {
  char b[24];
  int i = sizeof b;
  bool neg = v < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    b[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) b[--i] = '-';
  escreverNaQueda(b + i, sizeof b - i);
}
void quadrosNaQueda(void* const* q, int n) {
  int fd = fdDaQueda.load();
  if (fd >= 0) ::backtrace_symbols_fd(q, n, fd);
  if (fd < 0 || !saidaDeErroEhOLog.load()) ::backtrace_symbols_fd(q, n, 2);
}

const int sinaisFatais[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void aoCair(int sinal, siginfo_t*, void*) {
  int salvo = errno;
  // A second thread crashing meanwhile just dies; one report is enough.
  if (!caindo.exchange(true)) {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    escreverNaQueda("\n*** o programa caiu: sinal ");
    escreverNumeroNaQueda(sinal);
    const char* abrev = ::sigabbrev_np(sinal);
    escreverNaQueda(" (SIG");
    escreverNaQueda(abrev ? abrev : "?");
    escreverNaQueda(") na thread ");
    escreverNumeroNaQueda(threadAtual());
    escreverNaQueda(" do processo ");
    escreverNumeroNaQueda(::getpid());
    escreverNaQueda(", hora unix ");
    escreverNumeroNaQueda(t.tv_sec);
    escreverNaQueda("\n");
    void* q[maxQuadros];
    int n = ::backtrace(q, maxQuadros);
    quadrosNaQueda(q, n);
    escreverNaQueda("*** fim do relato da queda\n");
  }
  // The handler was reset on entry: the same signal now ends the process as the
  // system would have, so the guardian sees the real cause.
  errno = salvo;
  ::signal(sinal, SIG_DFL);
  ::raise(sinal);
}

std::string desenrolarNome(const char* nome) {
  int st = 0;
  char* d = abi::__cxa_demangle(nome, nullptr, nullptr, &st);
  std::string r = (st == 0 && d) ? d : nome;
  std::free(d);
  return r;
}

[[noreturn]] void aoTerminar() {
  // Only the exception's type: its message could carry what the program was
  // working on, and this report is uploaded.
  std::string tipo = "nenhuma exceção em curso";
  if (std::current_exception())
    if (auto* t = abi::__cxa_current_exception_type()) tipo = desenrolarNome(t->name());
  if (!caindo.exchange(true)) {
    std::string relato = fmt::format(
        "\n*** o programa terminou por uma falha não tratada ({}) na thread {} do processo {}\n{}*** fim do relato da "
        "queda\n",
        tipo, threadAtual(), ::getpid(), respostaDasPilhas());
    escreverNaQueda(relato.data(), relato.size());
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// ---- The loops' registry -----------------------------------------------------

struct Laco {
  std::string nome;
  std::string passo;
  Monotono::time_point desde;
  pid_t thread;
};

Mutex travaDosLacos;
std::map<int, Laco> lacos GUARDED_BY(travaDosLacos);
int proximoLaco GUARDED_BY(travaDosLacos) = 1;

// ---- Stacks of other threads -------------------------------------------------

// A thread asked for its stack captures raw frames in its signal handler; they
// are turned into names outside it. One capture at a time.
Mutex travaDasPilhas;
std::atomic<pid_t> alvoDaPilha{0};  // the thread asked; -1 while its handler writes
void* quadrosPedidos[maxQuadros];
std::atomic<int> quadrosObtidos{-1};

int sinalDaPilha() { return SIGRTMIN + 5; }

void aoPedirPilha(int, siginfo_t*, void*) {
  int salvo = errno;
  pid_t eu = threadAtual();
  if (alvoDaPilha.compare_exchange_strong(eu, -1)) quadrosObtidos.store(::backtrace(quadrosPedidos, maxQuadros));
  errno = salvo;
}

void instalarPedidoDePilha() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    void* q[1];
    ::backtrace(q, 1);  // loads the unwinder now, never first inside a handler
    struct sigaction sa {};
    sa.sa_sigaction = aoPedirPilha;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sinalDaPilha(), &sa, nullptr);
  });
}

std::string simbolizar(void* const* q, int n, int pular) {
  std::string r;
  if (n <= pular) return "  (sem quadros)\n";
  char** s = ::backtrace_symbols(q + pular, n - pular);
  for (int i = 0; i < n - pular; ++i) {
    std::string linha = s ? s[i] : fmt::format("[{}]", q[i + pular]);
    // "arquivo(nome+0x1a) [0x...]": the name is mangled.
    auto a = linha.find('(');
    auto mais = linha.find('+', a == std::string::npos ? 0 : a);
    if (a != std::string::npos && mais != std::string::npos && mais > a + 1) {
      std::string nome = linha.substr(a + 1, mais - a - 1);
      linha = linha.substr(0, a + 1) + desenrolarNome(nome.c_str()) + linha.substr(mais);
    }
    r += fmt::format("  #{} {}\n", i, linha);
  }
  std::free(s);
  return r;
}

std::string pilhaDaThread(pid_t tid) {
  if (tid == threadAtual()) {
    void* q[maxQuadros];
    int n = ::backtrace(q, maxQuadros);
    return simbolizar(q, n, 0);
  }
  quadrosObtidos.store(-1);
  alvoDaPilha.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, sinalDaPilha()) != 0) {
    alvoDaPilha.store(0);
    return "  (a thread já tinha acabado)\n";
  }
  // Real time on purpose: this waits for a signal handler, not for a rule of
  // the program, and must not stall under a test's clock.
  auto prazo = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (quadrosObtidos.load() < 0) {
    if (std::chrono::steady_clock::now() >= prazo) {
      pid_t esperado = tid;
      if (alvoDaPilha.compare_exchange_strong(esperado, 0)) return "  (a thread não atendeu ao pedido da pilha)\n";
      // Its handler is writing right now: it finishes in a moment.
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  alvoDaPilha.store(0);
  return simbolizar(quadrosPedidos, quadrosObtidos.load(), 1);
}

std::string nomeDaThread(pid_t tid) {
  int fd = ::open(fmt::format("/proc/self/task/{}/comm", tid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char b[64];
  ssize_t n = ::read(fd, b, sizeof b);
  ::close(fd);
  return n > 0 ? std::string(aparar(std::string_view(b, static_cast<size_t>(n)))) : "";
}

std::vector<pid_t> threadsDoProcesso() {
  std::vector<pid_t> r;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return {threadAtual()};
  while (dirent* e = ::readdir(d)) {
    char* fim = nullptr;
    long v = std::strtol(e->d_name, &fim, 10);
    if (fim != e->d_name && *fim == '\0' && v > 0) r.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  std::sort(r.begin(), r.end());
  return r;
}

// ---- The child process -------------------------------------------------------

Resultado<std::string> esteExecutavel() {
  char b[4096];
  ssize_t n = ::readlink("/proc/self/exe", b, sizeof b - 1);
  if (n <= 0) return falha(Erro::deErrno(errno, "/proc/self/exe"));
  return std::string(b, static_cast<size_t>(n));
}

class FilhoDoSistema : public Filho {
 public:
  explicit FilhoDoSistema(Processo p) : p_(std::move(p)) {}

  Feito esperar() override {
    auto fim = p_.esperar(Prazo());
    if (!fim) return falha(fim.error());
    if (fim->limpo()) return {};
    return falha(fim->texto());
  }
  void matar() override { p_.matar(); }
  void avisar(int sinal) override { p_.sinalizar(sinal); }

 private:
  Processo p_;
};

// The signal that asked the guardian to end, written by its handler.
std::atomic<int> sinalRecebido{0};
std::atomic<int> canoDoSinal{-1};

void aoReceberSinal(int sinal) {
  int salvo = errno;
  int esperado = 0;
  sinalRecebido.compare_exchange_strong(esperado, sinal);
  char c = static_cast<char>(sinal);
  int fd = canoDoSinal.load();
  if (fd >= 0) (void)!::write(fd, &c, 1);
  errno = salvo;
}

class ProcessosDoSistema : public Processos {
 public:
  Resultado<std::string> caminhoDoPrograma() override { return esteExecutavel(); }

  Resultado<std::unique_ptr<Filho>> abrir(const std::string& programa,
                                          const std::vector<std::string>& argumentos) override {
    OpcoesDoProcesso o;
    // The very executable that runs, even when its file was replaced meanwhile.
    o.programa = "/proc/self/exe";
    o.argv.push_back(programa);
    o.argv.insert(o.argv.end(), argumentos.begin(), argumentos.end());
    // The child knows its guardian by its process id: a child whose parent
    // is some other process found itself orphaned.
    o.ambiente = {{"ZARVELO_FILHO", "1"},
                  {std::string(variavelDasPilhas), chaveDasPilhas()},
                  {"ZARVELO_GUARDIAO", std::to_string(::getpid())}};
    // Someone at a terminal started us: the child tells them there where its screen is.
    o.saida = ::isatty(1) ? Ponta::nosso(1) : Ponta::nada();
    // erros.log holds only its own lines and the crash reports that the child's
    // crash output appends there: what libraries print goes to a terminal, if any.
    o.erros = ::isatty(2) ? Ponta::nosso(2) : Ponta::nada();
    // A session of its own: a stop of the group the guardian was started in
    // (its shell's hang-up, a kill of the group) reaches the guardian only,
    // which passes SIGTERM and SIGINT on; the child ends when the guardian
    // is gone, however it went.
    o.grupo = Grupo::sessao;
    auto p = Processo::abrir(o);
    if (!p) return falha(p.error());
    return std::unique_ptr<Filho>(std::make_unique<FilhoDoSistema>(std::move(*p)));
  }

  bool vivo() override { return zarvelo::vivo(); }
  long long segundosSemPulso() override { return zarvelo::segundosSemPulso(); }
  std::string pilhas() override { return pilhasDoFilho(); }
  int sinalDoFim() override { return sinalRecebido.load(); }
};

}  // namespace

// ---- Public side -------------------------------------------------------------

namespace {

// The guardian's process id from the environment; 0 without one.
pid_t guardiaoDoAmbiente() {
  const char* v = std::getenv("ZARVELO_GUARDIAO");
  if (!v || !*v) return 0;
  char* fim = nullptr;
  long p = std::strtol(v, &fim, 10);
  return fim != v && *fim == '\0' && p > 1 ? static_cast<pid_t>(p) : 0;
}

}  // namespace

void prepararFilho() {
  if (pid_t guardiao = guardiaoDoAmbiente()) {
    // SIGTERM, so an orderly stop keeps what it keeps; a signal already asked
    // for stays. Checked again once set: a guardian gone before that sends nothing.
    int antes = 0;
    if (::prctl(PR_GET_PDEATHSIG, &antes) != 0 || antes == 0) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != guardiao) {
      anotarErro("o guardião já tinha fechado: o programa fecha também");
      std::_Exit(1);
    }
  }
  // Started through /proc/self/exe, the process would be listed as "exe".
  if (auto eu = esteExecutavel())
    ::prctl(PR_SET_NAME, std::filesystem::path(*eu).filename().string().substr(0, 15).c_str());
  std::string pasta = pastaDados();
  criarPastas(pasta, 0700);
  int fd = ::open((pasta + "/erros.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat a {
  }, b{};
  // Started by hand with stderr sent to erros.log: the report is written once.
  saidaDeErroEhOLog.store(::fstat(2, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino);
  int antigo = fdDaQueda.exchange(fd);
  if (antigo >= 0) ::close(antigo);

  instalarPedidoDePilha();  // also loads the unwinder before any crash needs it
  darPilhaAlternativa();
  struct sigaction sa {};
  sa.sa_sigaction = aoCair;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int s : sinaisFatais) ::sigaction(s, &sa, nullptr);
  std::set_terminate(aoTerminar);
}

LacoRegistrado::LacoRegistrado(std::string_view nome) {
  darPilhaAlternativa();
  Trava g(travaDosLacos);
  id_ = proximoLaco++;
  lacos[id_] = Laco{std::string(nome), "começando", monotono(), threadAtual()};
}

LacoRegistrado::~LacoRegistrado() {
  {
    Trava g(travaDosLacos);
    lacos.erase(id_);
  }
  largarPilhaAlternativa();
}

void LacoRegistrado::passo(std::string_view texto) {
  auto t = monotono();
  Trava g(travaDosLacos);
  auto it = lacos.find(id_);
  if (it == lacos.end()) return;
  it->second.passo = std::string(texto);
  it->second.desde = t;
}

std::string respostaDasPilhas() {
  instalarPedidoDePilha();
  std::map<pid_t, std::vector<std::string>> nomes;
  std::string r = "laços registrados:\n";
  {
    Trava g(travaDosLacos);
    auto t = monotono();
    for (auto& [id, l] : lacos) {
      long long s = std::chrono::duration_cast<std::chrono::seconds>(t - l.desde).count();
      r += fmt::format("  {} (thread {}): {}, há {} s\n", l.nome, l.thread, l.passo, s);
      nomes[l.thread].push_back(l.nome);
    }
    if (lacos.empty()) r += "  nenhum\n";
  }
  Trava g(travaDasPilhas);
  for (pid_t tid : threadsDoProcesso()) {
    if (r.size() >= limiteDasPilhas) break;
    std::string quem = nomeDaThread(tid);
    for (auto& n : nomes[tid]) quem += (quem.empty() ? "" : ", ") + n;
    r += fmt::format("\nthread {} ({}):\n", tid, quem);
    r += pilhaDaThread(tid);
  }
  if (r.size() > limiteDasPilhas) r.resize(limiteDasPilhas);
  return r;
}

namespace {

// The socket inodes listening on `porta` over TCP (IPv4 and IPv6).
std::vector<std::string> soquetesOuvindo(int porta) {
  std::vector<std::string> r;
  const std::string sufixo = fmt::format(":{:04X}", porta);
  for (const char* tabela : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(tabela);
    for (std::string linha; std::getline(f, linha);) {
      // sl local rem st tx:rx tr:when retr uid timeout inode
      std::vector<std::string> c;
      for (const auto& p : dividir(linha, ' '))
        if (!p.empty()) c.push_back(p);
      if (c.size() < 10 || c[3] != "0A" || !c[1].ends_with(sufixo)) continue;
      r.push_back("socket:[" + c[9] + "]");
    }
  }
  return r;
}

std::string alvoDoLink(const std::string& link) {
  char b[4096];
  ssize_t n = ::readlink(link.c_str(), b, sizeof b - 1);
  return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
}

// The same executable file, or the one that stood at our path before it was
// replaced (an update under way).
bool nossoExecutavel(const std::string& exe) {
  struct stat x {
  }, y{};
  if (::stat(exe.c_str(), &x) == 0 && ::stat("/proc/self/exe", &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino)
    return true;
  const std::string nosso = alvoDoLink("/proc/self/exe");
  return !nosso.empty() && alvoDoLink(exe) == nosso + " (deleted)";
}

}  // namespace

bool acabarComDonoDaPorta(int porta) {
  if (porta <= 0 || porta > 65535) return false;
  const auto soquetes = soquetesOuvindo(porta);
  if (soquetes.empty()) return false;
  const pid_t eu = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool acabou = false;
  while (dirent* e = ::readdir(d)) {
    char* fim = nullptr;
    long v = std::strtol(e->d_name, &fim, 10);
    if (fim == e->d_name || *fim != '\0' || v <= 1 || v == eu) continue;
    const std::string proc = fmt::format("/proc/{}", v);
    // Only this very program: anything else on the port is left alone.
    if (!nossoExecutavel(proc + "/exe")) continue;
    DIR* fds = ::opendir((proc + "/fd").c_str());
    if (!fds) continue;
    bool dono = false;
    while (dirent* f = ::readdir(fds)) {
      char alvo[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, alvo, sizeof alvo - 1);
      if (n <= 0) continue;
      if (std::find(soquetes.begin(), soquetes.end(), std::string(alvo, static_cast<size_t>(n))) != soquetes.end()) {
        dono = true;
        break;
      }
    }
    ::closedir(fds);
    if (!dono || ::kill(static_cast<pid_t>(v), SIGKILL) != 0) continue;
    anotarErro(
        fmt::format("a porta {} estava com o programa de antes (processo {}), que não respondia: fechei-o", porta, v));
    acabou = true;
  }
  ::closedir(d);
  return acabou;
}

Processos& processosDoSistema() {
  static ProcessosDoSistema p;
  return p;
}

void guardarOPrograma(const std::vector<std::string>& argumentos) {
  // A service manager's SIGTERM or a terminal's Ctrl-C must not end the
  // guardian alone and leave the working instance serving: the handler only
  // notes the signal, a thread turns it into the guardian's stop.
  int cano[2];
  if (::pipe2(cano, O_CLOEXEC | O_NONBLOCK) != 0) cano[0] = cano[1] = -1;
  canoDoSinal.store(cano[1]);
  struct sigaction sa {};
  sa.sa_handler = aoReceberSinal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  std::stop_source parar;
  std::jthread vigia([&](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{cano[0], POLLIN, 0};
      ::poll(&p, cano[0] >= 0 ? 1 : 0, 200);
      if (sinalRecebido.load() != 0) {
        parar.request_stop();
        return;
      }
    }
  });
  guardarOPrograma(argumentos, processosDoSistema(), parar.get_token());
  vigia.request_stop();
  vigia.join();
  canoDoSinal.store(-1);
  for (int fd : cano)
    if (fd >= 0) ::close(fd);

  int s = sinalRecebido.load();
  if (s == 0) return;
  // Ended by the signal, as the one who sent it expects to see.
  ::signal(s, SIG_DFL);
  ::raise(s);
}

}  // namespace zarvelo
