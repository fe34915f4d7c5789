#pragma once
// The guardian process and what the child offers it: the pulse, the stacks of
// its long-running loops, and the crash output into erros.log. Also the loop
// that uploads the end of erros.log to the portal.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"

namespace zarvelo {

// Child side.
// Crash output and fatal-signal reports into erros.log. Under a guardian the
// child also ends when the guardian does (even killed), and ends at once when
// it finds its guardian already gone.
void prepararFilho();
void pulso();                     // the portal poll's heartbeat
std::string respostaDoPulso();    // body of /pulso
std::string respostaDasPilhas();  // body of /pilhas
void esquecerPulso();             // back to "never pulsed", for tests

// Every long-running loop registers itself for the stack dump: its name, its
// current step and since when. Only names and step texts, never variable contents.
class LacoRegistrado {
 public:
  explicit LacoRegistrado(std::string_view nome);
  ~LacoRegistrado();
  LacoRegistrado(const LacoRegistrado&) = delete;
  LacoRegistrado& operator=(const LacoRegistrado&) = delete;
  void passo(std::string_view texto);

 private:
  int id_;
};

// The stacks name every task and address of the process: the child answers
// them only at "/pilhas/" followed by this key. The guardian makes it and
// hands it to its child in the child's environment (ZARVELO_PILHAS, readable
// only by this user), which takes it at its start and leaves it out of the
// environment of its own children. Empty in a process started by hand.
inline constexpr std::string_view variavelDasPilhas = "ZARVELO_PILHAS";
const std::string& chaveDasPilhas();

// A start that finds the screen's port taken: the process of this very
// executable that listens on it (never this one) is ended with SIGKILL. For a
// holder that does not answer: an instance left hung without its guardian.
// True when one was ended.
bool acabarComDonoDaPorta(int porta);

// Guardian side: what it asks of the child over the local screen.
long long segundosSemPulso();  // -1 when /pulso fails or is no number
std::string pilhasDoFilho();   // the child's /pilhas, or why it gave none

// One started child.
class Filho {
 public:
  virtual ~Filho() = default;
  // Blocks until the child ends: no error for a clean exit, else the exit's
  // text ("exit status 1", "signal: killed"). Called once, from one thread.
  virtual Feito esperar() = 0;
  // Ends the child at once; harmless after it ended. Any thread.
  virtual void matar() = 0;
  // Passes a signal on (SIGTERM, SIGINT); harmless after it ended. Any thread.
  virtual void avisar(int sinal) = 0;
};

// Everything the guardian does to the world, so that its rules run on the
// fake clock against a fake child.
class Processos {
 public:
  virtual ~Processos() = default;
  virtual Resultado<std::string> caminhoDoPrograma() = 0;
  // Starts `programa` with `argumentos` (argv[1..]) as the child.
  virtual Resultado<std::unique_ptr<Filho>> abrir(const std::string& programa,
                                                  const std::vector<std::string>& argumentos) = 0;
  virtual bool vivo() = 0;
  virtual long long segundosSemPulso() = 0;
  virtual std::string pilhas() = 0;
  // The signal (SIGTERM, SIGINT) that asked the guardian to end; 0 while none came.
  virtual int sinalDoFim() { return 0; }
};

// The real processes: this executable as the child, the checks over the local port.
Processos& processosDoSistema();

// Guardian side: returns only when the child ended cleanly (or the program's
// own path cannot be found). A SIGTERM or SIGINT is passed on to the child and
// ends the guardian once the child ended; the signal then ends the guardian too.
void guardarOPrograma(const std::vector<std::string>& argumentos);
// The same rules on any `Processos`. A stop (the signal's, or a test's) passes
// `sinalDoFim` (SIGTERM when none) on to the child, gives it `prazoDoFim` to
// end, then kills it, and returns.
void guardarOPrograma(const std::vector<std::string>& argumentos, Processos& processos, std::stop_token st);
inline constexpr auto prazoDoFim = std::chrono::seconds(5);

// Uploads the end of erros.log whenever it changed since the last upload: 40 s
// after start, then every 600 s. Runs until stopped.
void mandarErrosAoPortal(std::stop_token st = {});

}  // namespace zarvelo
