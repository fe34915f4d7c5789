#pragma once
// Watching the cameras for people, and the sightings sent to the portal.

#include <string>

namespace zarvelo {

// The people watcher's state word for a camera (empty when it has no watcher)
// and whether it sees someone now.
struct EstadoDaVigia {
  std::string estado;
  bool pessoa = false;
};
EstadoDaVigia estadoDaVigia(const std::string& chave);

}  // namespace zarvelo
