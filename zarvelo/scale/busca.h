#pragma once
// The scale search over every port and mode, and the manual setting.
//
// What the screens call (the local screen and the farm API):
//   procurarAgora()                      start a search; nothing when one runs
//   estadoDaProcura()                    procurando / procurandoEm / aviso, one copy
//   escolherBalanca(porta, modo, casas, quem)
//                                        the manual setting; a port that is not in
//                                        listarPortas() is refused (show the error's
//                                        text, e.g. as a 400) and nothing changes
//
// A find (or a manual setting) is stored through mudarConfig (porta, modo,
// balanca_tirada false) and wakes acordarApresentar(). Only the ports of
// listarPortas() (the test port included) are ever opened.

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/portas_nomes.h"

namespace zarvelo {

// The ending of every error text of a search that found nothing.
inline constexpr std::string_view ajudaDaProcura =
    "Nenhuma porta deste computador respondeu como balança. Siga o passo a passo logo abaixo. Se a balança só manda "
    "o peso quando aperta a tecla de imprimir (protocolo Prt2), use Ajustar à mão › Testar esta porta.";

struct EstadoDaProcura {
  bool procurando = false;   // a search runs (at most one at a time)
  std::string procurandoEm;  // the port (and mode) under test; empty otherwise
  std::string aviso;         // why the last search found nothing; empty after a find
  bool operator==(const EstadoDaProcura&) const = default;
};

// One copy, taken under the search's lock.
EstadoDaProcura estadoDaProcura();
// Empties `aviso` (a find by the listening test does it too).
void limparAviso();

// Starts a search in a task of its own unless one runs; returns at once.
void procurarAgora();

struct BalancaEncontrada {
  std::string porta;  // the port's name, not its label
  Modo modo;
};
// The search proper, over listarPortas() in order; progress lines go to `progresso`.
Resultado<BalancaEncontrada> procurarBalanca(const std::function<void(std::string_view)>& progresso, int casas,
                                             std::stop_token st = {});

struct TesteDaPorta {
  Modo modo;
  bool achou = false;
  std::string mensagem;  // why the port is not the scale
};
TesteDaPorta testarPorta(const Porta& p, int casas, std::stop_token st = {});

// Whether an exchange answered like a scale in `modo`. A seven-bit scale read
// at eight bits shows its parity bits as bytes of 0x80 and up: such an answer
// is the wrong mode, whatever the parser made of it.
bool respondeuComoBalanca(const Troca& t, const Modo& modo);
bool temBitsDeParidade(std::string_view bytes, const Modo& modo);

// Whether `nome` is one of listarPortas(); a name from a screen must be.
bool portaNaLista(const std::string& nome);
// The error for a name that is not.
Erro portaForaDaLista();

// The manual setting: decimals outside 0..4 become 3; `quem` names who asked.
// A setting that could not be written is still in use; its error says so.
Feito escolherBalanca(const std::string& porta, const Modo& modo, int casas, const std::string& quem);

// A scale found on `porta` in `modo`: stored (porta, modo, balanca_tirada
// false), `aviso` emptied, the presenter woken and the reader pointed at it.
void ficarComABalanca(const std::string& porta, const Modo& modo);
// Points the reader back at the configured port, or leaves it idle when none is.
void voltarAoConfigurado();

// For tests: stops a running search, waits for it and empties the state.
void reiniciarProcura();

}  // namespace zarvelo
