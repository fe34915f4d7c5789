#pragma once
// The one way the program starts another program. An argument vector, never a
// shell; argv[0] looked up on PATH when it has no "/"; only the three standard
// descriptors reach the child, whatever else this process holds open (curl's
// sockets, the screen's listener, other children's pipes); every signal back to
// its default and none blocked.
//
// A `Processo` owns its child until the child was reaped: its destructor kills
// it (its whole group, when it has one of its own) and waits, so no zombie and
// no forgotten child is ever left. A detached child is handed to the one reaper
// of the process with `soltar`.
//
// Pipes for a child that lives long (ffmpeg fed on its stdin, read on its
// stdout) are non-blocking on our side and read and written under a `Prazo`.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"

namespace zarvelo {

struct Recolhedor;

// Where one standard descriptor of the child goes.
struct Ponta {
  enum class Tipo { nada, cano, arquivo, nosso, comASaida };
  Tipo tipo = Tipo::nada;
  std::string caminho;  // arquivo
  bool noFim = false;   // arquivo: written at its end instead of over it
  int fd = -1;          // nosso

  static Ponta nada() { return {}; }  // the null device
  static Ponta cano() { return {Tipo::cano, {}, false, -1}; }
  // A file, created (owner only) when missing. For the standard input it is read.
  static Ponta arquivo(std::string caminho, bool noFim = false) {
    return {Tipo::arquivo, std::move(caminho), noFim, -1};
  }
  // A descriptor of ours, shared with the child (1: our own terminal).
  static Ponta nosso(int fd) { return {Tipo::nosso, {}, false, fd}; }
  // Standard error only: wherever the standard output goes.
  static Ponta comASaida() { return {Tipo::comASaida, {}, false, -1}; }
};

enum class Grupo {
  nosso,    // stays in our process group: a terminal's Ctrl-C and hang-up reach it with us
  proprio,  // a process group of its own: a kill reaches whatever it started too
  sessao,   // a session of its own (and its group): detached from our terminal
};

// Environment changes: a value sets the variable (replacing every entry of that
// name), no value removes it.
using MudancasDeAmbiente = std::map<std::string, std::optional<std::string>>;

struct OpcoesDoProcesso {
  std::vector<std::string> argv;
  std::string programa;  // the file to run when it is not argv[0] (such as /proc/self/exe)
  MudancasDeAmbiente ambiente;
  // The environment the changes apply to; none: this process's own.
  std::optional<std::vector<std::string>> ambienteBase;
  Ponta entrada, saida, erros;
  Grupo grupo = Grupo::proprio;
};

// `base` with `mudancas` applied: the changed names' entries dropped, then the set ones added.
std::vector<std::string> ambienteCom(const std::vector<std::string>& base, const MudancasDeAmbiente& mudancas);

struct FimDoProcesso {
  int status = 0;  // the exit status, when it exited
  int sinal = 0;   // the signal that ended it; 0 when it exited
  bool limpo() const { return sinal == 0 && status == 0; }
  // "exit status 3", "signal: killed", "signal: segmentation fault".
  std::string texto() const;
};

class Processo {
 public:
  Processo();
  ~Processo();
  Processo(Processo&&) noexcept;
  Processo& operator=(Processo&&) noexcept;
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;

  // Starts the child. The error is a failure to start (the program not found
  // among them), its text beginning "não consegui abrir ".
  static Resultado<Processo> abrir(const OpcoesDoProcesso& opcoes);

  pid_t pid() const;

  // The standard output (or error) that came through a pipe: up to
  // destino.size() bytes once some are there; 0 at the end of the stream; the
  // Prazo's error when nothing came in time. One reader per stream.
  Resultado<size_t> ler(std::span<char> destino, const Prazo& p);
  Resultado<size_t> lerErros(std::span<char> destino, const Prazo& p);
  // Everything on the standard output until the stream ends or the child has
  // ended (a grandchild holding the pipe does not keep us), at most `teto` bytes kept.
  Resultado<std::string> lerTudo(const Prazo& p, size_t teto = 1u << 20);
  // All of `bytes` onto the standard input pipe within the limit.
  Feito escrever(std::string_view bytes, const Prazo& p);
  void fecharEntrada();

  // The end once the child ended (it is then reaped); nothing while it runs. Never blocks.
  std::optional<FimDoProcesso> terminou();
  // Waits for the end; the Prazo's error when it still runs. Any thread, while
  // another one signals.
  Resultado<FimDoProcesso> esperar(const Prazo& p);
  // Waits until the limit, then kills (its whole group when it has one) and reaps.
  FimDoProcesso esperarOuMatar(const Prazo& p);
  // Sends a signal: to the whole group when the child has one of its own.
  // Nothing once it was reaped, so no other process is ever hit.
  void sinalizar(int sinal);
  void matar();

  // Lets the child go on alone; the process's one reaper waits for it.
  void soltar() &&;

 private:
  friend struct Recolhedor;
  struct Estado;
  std::unique_ptr<Estado> e_;
};

}  // namespace zarvelo
