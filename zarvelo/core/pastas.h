#pragma once
// The program's folders. The data folder is the common folder when it exists,
// else the user's own folder; it is decided again at every call.
//
// On this platform: the common root is $ProgramData when set, else /var/lib;
// the user's root is $LOCALAPPDATA when set, else $XDG_DATA_HOME, else
// $HOME/.local/share. The other users' folders are <homes>/*/.local/share/Zarvelo,
// with <homes> from $ZARVELO_CASAS (default /home) so that tests stay hermetic.

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"

namespace zarvelo {

std::string pastaComum();  // "" when there is no common root
std::string pastaDoUsuario();
std::string pastaDados();
// Where the machine key that seals secrets may live, in the order it is looked
// for (and made): beside the common and the user's folder, never inside them.
std::vector<std::string> pastasDaChaveDaMaquina();

// Moves the settings of the newest user folder into the common folder when that holds none.
void prepararPastaComum();
// The user's folder, then every other user's folder that is ours alone: each
// folder from the home down a real folder (not a link), owned by the user we
// run as and writable by nobody else.
std::vector<std::string> pastasAntigas();
// A regular file (not a link) owned by the user we run as that nobody else may
// write; `st`, when given, gets what lstat said.
bool arquivoSoNosso(const std::string& caminho, struct stat* st = nullptr);

// mkdir -p with the given permissions for the folders it makes; false on failure.
bool criarPastas(const std::string& caminho, unsigned modo = 0700);
// The names inside `pasta` in ascending byte order, hidden ones left out as a
// shell pattern would; false when the folder cannot be listed.
bool nomesNaPasta(const std::string& pasta, std::vector<std::string>& nomes);
// Two paths name the same folder once cleaned, compared without regard to case.
bool mesmaPasta(std::string_view a, std::string_view b);

// The whole content of a plain file; a missing file gives an error with codigo
// ENOENT. Anything else in its place (a named pipe, a device, a folder, a
// symbolic link) is an unreadable file, found so without waiting.
Resultado<std::string> lerArquivo(const std::string& caminho);
// The same, and, with `soDesteUsuario`, refused unless the file opened is ours
// alone (owned by the user we run as, writable by nobody else).
Resultado<std::string> lerArquivo(const std::string& caminho, bool soDesteUsuario);
// Writes a whole file so that a crash leaves the old or the new one, never a torn
// one: the bytes go to `temporario` (a fresh name in the same folder when empty),
// owner-only, are synced, moved over `caminho`, and the folder is synced. A failed
// write leaves the old file in place.
Feito gravarArquivo(const std::string& caminho, std::string_view bytes, const std::string& temporario = {});

}  // namespace zarvelo
