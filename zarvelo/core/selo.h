#pragma once
// Secrets at rest: AES-256-GCM under a random 32-byte machine key that lives
// beside the data folders (never inside them, since a data folder is copied
// whole), owner-only, made on first use. A sealed text is the mark followed by
// base64(nonce | ciphertext | tag).

#include <string>
#include <string_view>

#include "zarvelo/core/erro.h"

namespace zarvelo {

inline constexpr std::string_view marcaDoSelo = "zvselo1:";

// Whether a text carries the seal's mark.
bool selado(std::string_view texto);
// Seals a plain text; fails only when no machine key can be found or made.
Resultado<std::string> selar(std::string_view plano);
// Opens a sealed text; a text without the mark is plain and comes back unchanged.
// Fails for another machine's key or a damaged text.
Resultado<std::string> abrirSelo(std::string_view texto);

// For tests: forget the machine key held in memory, so that the next use looks for it again.
void esquecerChaveDaMaquina();
// The file that holds the machine key inside one of pastasDaChaveDaMaquina().
inline constexpr std::string_view nomeDaChaveDaMaquina = "maquina.chave";

}  // namespace zarvelo
