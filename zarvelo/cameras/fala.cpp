#include "zarvelo/cameras/fala.h"

namespace zarvelo {

Resultado<ChamadaDeFala> comecarFala(const std::string&) {
  return falha(Erro("falar pela câmera ainda não funciona nesta versão do programa"));
}
void levarAVoz(FaixaDeVoz&, const CameraCfg&) {}

}  // namespace zarvelo
