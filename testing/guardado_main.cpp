// A stand-in for the agent under its guardian, for the end-to-end tests of the
// guardian. It takes the agent's roles with the real guardian and child code; as
// the child it serves /vivo, /pulso and /pilhas, notes how it was started in
// "filhos.txt" and obeys one order per start, taken from the top of "ordens"
// in the data folder: "quebrar" (a fatal signal), "excecao" (an uncaught
// exception), "travar" (one pulse, then stuck), "sair0", "sair3", "surdo"
// (healthy, but takes no notice of SIGTERM and SIGINT), "ruido" (healthy after
// a library-like line on stderr); none: healthy.
// Every SIGTERM or SIGINT the child gets is noted in "sinais.txt".
// Its clock runs ZARVELO_TESTE_PRESSA times faster (200 unless set: faster makes the 2 s and 360 s rules too tight on a
// loaded machine).
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/relogio_rapido.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/servidor.h"

extern char** environ;

namespace {

using namespace zarvelo;

std::string tirarOrdem() {
  std::string arquivo = pastaDados() + "/ordens";
  std::ifstream f(arquivo);
  std::string primeira, linha, resto;
  std::getline(f, primeira);
  while (std::getline(f, linha)) resto += linha + "\n";
  f.close();
  std::ofstream(arquivo + ".novo") << resto;
  std::filesystem::rename(arquivo + ".novo", arquivo);
  return primeira;
}

void anotarComoComecei(const std::vector<std::string>& args) {
  int entradas = 0;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("ZARVELO_FILHO=")) ++entradas;
    if (std::string_view(*e).starts_with("ZARVELO_PILHAS=")) ++entradas;  // taken out at the start: none
  }
  std::string a;
  for (auto& s : args) a += (a.empty() ? "" : "|") + s;
  const char* filho = std::getenv("ZARVELO_FILHO");
  std::string linha = fmt::format("pid={} filho={} entradas={} args={}\n", ::getpid(), filho ? filho : "", entradas, a);
  int fd = ::open((pastaDados() + "/filhos.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, linha.data(), linha.size());
  (void)n;
  ::close(fd);
}

char arquivoDosSinais[4096];
bool surdo = false;

// Signal-safe: open, write and close only.
void aoReceberSinal(int sinal) {
  char linha[32];
  int n = 0;
  for (int v = sinal; v > 0; v /= 10) ++n;
  for (int i = n - 1, v = sinal; i >= 0; --i, v /= 10) linha[i] = static_cast<char>('0' + v % 10);
  linha[n++] = '\n';
  int fd = ::open(arquivoDosSinais, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)!::write(fd, linha, static_cast<size_t>(n));
    ::close(fd);
  }
  if (surdo) return;
  ::signal(sinal, SIG_DFL);
  ::raise(sinal);
}

int filho(const std::vector<std::string>& args) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test's guardian
  (void)chaveDasPilhas();
  prepararFilho();
  anotarErro(fmt::format("programa aberto (processo {})", ::getpid()));
  std::string ordem = tirarOrdem();
  surdo = ordem == "surdo";
  std::snprintf(arquivoDosSinais, sizeof arquivoDosSinais, "%s/sinais.txt", pastaDados().c_str());
  std::signal(SIGTERM, aoReceberSinal);
  std::signal(SIGINT, aoReceberSinal);

  // The guardian asks what the agent's own screen server answers.
  OpcoesDoServidor o;
  o.nome = "guardado";
  o.rapidas["/vivo"] = [](const CabecaDoPedido&) { return RespostaCurta{200, "text/plain", "zarvelo 1.12.28", {}}; };
  o.rapidas["/pulso"] = [](const CabecaDoPedido&) { return RespostaCurta{200, "text/plain", respostaDoPulso(), {}}; };
  Servidor tela(std::move(o));
  // The stacks only with the key the guardian handed over, as the agent's screen.
  tela.rotas().Get("/pilhas/(.*)", [](const httplib::Request& q, httplib::Response& r) {
    if (chaveDasPilhas().empty() || q.matches[1] != chaveDasPilhas()) {
      r.status = 403;
      return r.set_content("não\n", "text/plain");
    }
    r.set_content(respostaDasPilhas(), "text/plain");
  });
  auto porta = tela.ouvir("127.0.0.1", portaParaOuvir());
  if (!porta) return 0;  // the port is taken: a clean end, as the agent
  anotarPortaDaTela(*porta);
  tela.comecar();
  if (ordem == "ruido") {
    std::fputs("aviso de uma biblioteca: nada grave\n", stderr);
    std::fflush(stderr);
  }
  anotarComoComecei(args);

  if (ordem == "quebrar") {
    volatile int* p = nullptr;
    *p = 1;
  }
  if (ordem == "excecao") std::thread([] { throw std::runtime_error("o texto da exceção não sai"); }).join();
  if (ordem == "sair0") std::_Exit(0);
  if (ordem == "sair3") std::_Exit(3);

  LacoRegistrado laco("pulsador");
  for (;;) {
    laco.passo("pulsando");
    pulso();
    if (ordem == "travar") {
      laco.passo("preso de propósito");
      for (;;) ::pause();
    }
    dormir(10s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* p = std::getenv("ZARVELO_TESTE_PRESSA");
  static teste::RelogioRapido rapido(p ? std::atof(p) : 200.0);
  usarRelogioParaTeste(&rapido);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (ehFilho()) return filho(args);
  if (!vivo()) guardarOPrograma(args);
  return 0;
}
