#pragma once
// The program's folders. The data folder is the common folder when it exists,
// else the user's own folder; it is decided again at every call.
//
// On this platform: the common root is $ProgramData when set, else /var/lib;
// the user's root is $LOCALAPPDATA when set, else $XDG_DATA_HOME, else
// $HOME/.local/share. The other users' folders are <homes>/*/.local/share/Zarvelo,
// with <homes> from $ZARVELO_CASAS (default /home) so that tests stay hermetic.

#include <string>
#include <vector>

namespace zarvelo {

std::string pastaComum();     // "" when there is no common root
std::string pastaDoUsuario();
std::string pastaDados();
// Where the machine key that seals secrets may live, in the order it is looked
// for (and made): beside the common and the user's folder, never inside them.
std::vector<std::string> pastasDaChaveDaMaquina();

// Moves the settings of the newest user folder into the common folder when that holds none.
void prepararPastaComum();
// The user's folder, then every other user's folder.
std::vector<std::string> pastasAntigas();

// mkdir -p with the given permissions for the folders it makes; false on failure.
bool criarPastas(const std::string& caminho, unsigned modo = 0700);

}  // namespace zarvelo
