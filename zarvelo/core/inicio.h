#pragma once
// What the start-up decides with: the role of this process and whether a
// working instance already answers on the local port.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

inline constexpr const char* enderecoLocal = "127.0.0.1:47820";
inline constexpr int portaFixaDaTela = 47820;

// The local screen's port: 47820. A test moves it with ZARVELO_TELA_PORTA: a
// number is the port itself; 0 lets the working instance take any free port,
// which it writes to `tela.porta` in the data folder, so that its guardian, a
// second start and the test find it there. 0 before any instance wrote one.
int portaDaTela();
// What the working instance asks the system for: the port above, or 0 (any)
// for the child when the environment asked for any.
int portaParaOuvir();
// The port the working instance took: in force for this process from now on,
// and written down for the others when the environment asked for any.
void anotarPortaDaTela(int porta);
// The file that carries the port taken when the environment asked for any.
std::string arquivoDaPortaDaTela();
// How long a start tries again for a busy port where nothing of ours answers:
// 60 s; ZARVELO_TELA_ESPERA_MS shortens it for tests.
std::chrono::milliseconds esperaPelaPortaDaTela();

bool ehFilho();                               // ZARVELO_FILHO is exactly "1"
bool vivo();                                  // GET /vivo within 2 s begins with "zarvelo"
std::string enderecoDaTela(const Config& c);  // "http://127.0.0.1:47820/" + segredo + "/"

// One GET of `caminho` on the local screen within `limite`, any status; at most
// `maximo` bytes of the body. What the liveness checks of both roles use.
Resultado<std::string> pedirATela(std::string_view caminho, std::chrono::milliseconds limite, std::size_t maximo);

}  // namespace zarvelo
