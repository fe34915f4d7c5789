#include "zarvelo/cameras/gente.h"

#include "zarvelo/cameras/cameras.h"

namespace zarvelo {

EstadoDaVigia estadoDaVigia(const std::string&) { return {}; }
void vigiarGente(std::stop_token) {}

}  // namespace zarvelo
