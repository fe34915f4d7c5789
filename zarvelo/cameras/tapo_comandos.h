#pragma once
// The commands of the Tapo panels (the farm screen's and the portal's): each
// control with the values the camera takes, the reading of every state at
// once, and the farm API's answer. They run on the camera's session
// (tapo_controle.h); `controlarTapo` itself is declared in cameras.h.

#include <string>

#include "zarvelo/core/httplib_fwd.h"

namespace zarvelo {

// The farm API's `cam-tapo`: "ler" for everyone, the other commands only for
// who may configure the farm (403 otherwise, the camera untouched); an error
// is 502 with its sentence, a result 200 with {"texto": ...}.
void camTapoNaTela(httplib::Response& res, const std::string& chave, const std::string& cmd, bool podeConfigurar);

}  // namespace zarvelo
