#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"

extern char** environ;

namespace zarvelo {

namespace {

// The pieces posix_spawn needs, freed on every path.
struct Lancamento {
  posix_spawn_file_actions_t acoes;
  posix_spawnattr_t atributos;
  std::vector<char*> argv;

  Lancamento(const std::vector<std::string>& args, short flags) {
    posix_spawn_file_actions_init(&acoes);
    posix_spawnattr_init(&atributos);
    // Signals we ignore or block (SIGPIPE above all) must not pass to the child.
    sigset_t vazio, todos;
    sigemptyset(&vazio);
    sigfillset(&todos);
    posix_spawnattr_setsigmask(&atributos, &vazio);
    posix_spawnattr_setsigdefault(&atributos, &todos);
    posix_spawnattr_setflags(&atributos, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
  }
  ~Lancamento() {
    posix_spawn_file_actions_destroy(&acoes);
    posix_spawnattr_destroy(&atributos);
  }
  Lancamento(const Lancamento&) = delete;
  Lancamento& operator=(const Lancamento&) = delete;

  // Every descriptor but the three standard ones is closed in the child.
  int comecar(pid_t& pid) {
    posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
    return posix_spawnp(&pid, argv[0], &acoes, &atributos, argv.data(), environ);
  }
};

int esperar(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Erro naoComecou(int e, const std::string& programa) { return Erro::deErrno(e, "não consegui abrir " + programa); }

Resultado<SaidaDeComando> rodarDeVerdade(const std::vector<std::string>& argv) { return rodarComando(argv); }
Feito soltarDeVerdade(const std::vector<std::string>& argv) { return comecarSolto(argv); }

std::mutex travaDoExecutor;
Executor executorAtual{rodarDeVerdade, soltarDeVerdade};

Executor executor() {
  std::lock_guard g(travaDoExecutor);
  return executorAtual;
}

bool rodarNetsh(const std::string& linha) {
  auto r = executor().rodar(partesDaLinha(linha));
  return r && r->status == 0;
}

bool apagarECriar(std::string_view nome, std::string_view protocolo, std::string_view portas, bool soRedeLocal) {
  rodarNetsh(linhaApagarRegra(nome));  // there may be no such rule yet
  return rodarNetsh(linhaCriarRegra(nome, protocolo, portas, soRedeLocal));
}

}  // namespace

Resultado<SaidaDeComando> rodarComando(const std::vector<std::string>& argv) {
  if (argv.empty()) return falha(Erro(TipoDeErro::outro, "nenhum programa para abrir"));
  int cano[2];
  if (::pipe2(cano, O_CLOEXEC) != 0) return falha(naoComecou(errno, argv[0]));
  Lancamento l(argv, 0);
  posix_spawn_file_actions_addopen(&l.acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&l.acoes, cano[1], 1);
  posix_spawn_file_actions_adddup2(&l.acoes, cano[1], 2);
  pid_t pid = 0;
  int rc = l.comecar(pid);
  ::close(cano[1]);
  if (rc != 0) {
    ::close(cano[0]);
    return falha(naoComecou(rc, argv[0]));
  }
  SaidaDeComando s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(cano[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.texto.append(buf, static_cast<size_t>(n));
  }
  ::close(cano[0]);
  s.status = esperar(pid);
  return s;
}

Feito comecarSolto(const std::vector<std::string>& argv) {
  if (argv.empty()) return falha(Erro(TipoDeErro::outro, "nenhum programa para abrir"));
  Lancamento l(argv, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&l.acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&l.acoes, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&l.acoes, 1, 2);
  pid_t pid = 0;
  int rc = l.comecar(pid);
  if (rc != 0) return falha(naoComecou(rc, argv[0]));
  // Nobody waits for a detached child but this reaper, which ends with it.
  std::thread([pid] { esperar(pid); }).detach();
  return {};
}

void usarExecutor(Executor e) {
  std::lock_guard g(travaDoExecutor);
  executorAtual.rodar = e.rodar ? std::move(e.rodar) : rodarDeVerdade;
  executorAtual.soltar = e.soltar ? std::move(e.soltar) : soltarDeVerdade;
}

void abrirNavegador(const std::string& endereco) { (void)executor().soltar({"xdg-open", endereco}); }

Feito trocarPrograma(const std::string& instalador) { return executor().soltar({instalador, "/S"}); }

std::string linhaApagarRegra(std::string_view nome) {
  return fmt::format("netsh advfirewall firewall delete rule name=\"{}\"", nome);
}

std::string linhaCriarRegra(std::string_view nome, std::string_view protocolo, std::string_view portas,
                            bool soRedeLocal) {
  return fmt::format(
      "netsh advfirewall firewall add rule name=\"{}\" dir=in action=allow protocol={} localport={} "
      "profile=any{}",
      nome, protocolo, portas, soRedeLocal ? " remoteip=localsubnet" : "");
}

std::string comandoElevadoDaRede() {
  return "Start-Process cmd -Verb RunAs -WindowStyle Hidden -Wait -ArgumentList '/c " + linhaApagarRegra(regraDaRede) +
         " & " + linhaCriarRegra(regraDaRede, "TCP", "47821", true) + "'";
}

std::vector<std::string> partesDaLinha(std::string_view linha) {
  std::vector<std::string> r;
  std::string atual;
  bool aspas = false;
  for (char c : linha) {
    if (c == '"') aspas = !aspas;
    if (c == ' ' && !aspas) {
      r.push_back(std::move(atual));
      atual.clear();
    } else {
      atual += c;
    }
  }
  r.push_back(std::move(atual));
  return r;
}

Feito liberarNaRede() {
  auto r = executor().rodar({"powershell", "-NoProfile", "-NonInteractive", "-Command", comandoElevadoDaRede()});
  if (r && r->status == 0) return {};
  const std::string saida = r ? r->texto : std::string();
  return falha(Erro(fmt::format("o Windows não liberou ({})", aparar(saida))));
}

void liberarNaRedeSozinho() {
  if (apagarECriar(regraDaRede, "TCP", "47821", true))
    diz("Firewall do Windows: a porta 47821 está liberada para a rede local.");
}

void liberarVideoNoFirewall() {
  if (apagarECriar(regraDoVideo, "UDP", "47830-47849", false))
    diz(fmt::format("Firewall do Windows: vídeo das câmeras liberado (UDP {}-{}).", 47830, 47849));
}

void liberarDNSNoFirewall() {
  for (std::string_view protocolo : {"UDP", "TCP"})
    apagarECriar(fmt::format("Zarvelo - DNS {}", protocolo), protocolo, "53", true);
}

}  // namespace zarvelo
