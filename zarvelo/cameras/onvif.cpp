#include "zarvelo/cameras/cameras.h"

namespace zarvelo {

Feito girarCamera(const std::string&, const std::string&, const std::string&) {
  return falha(Erro("girar a câmera ainda não funciona nesta versão do programa"));
}

}  // namespace zarvelo
