#include "zarvelo/cameras/webrtc.h"

#include "zarvelo/cameras/cameras.h"

namespace zarvelo {

int espectadoresDe(const std::string&) { return 0; }
void atenderWebRTC(const pedidoWebRTC&) {}
Resultado<std::string> responderFala(int64_t, const std::string&, const std::string&, bool) {
  return falha(Erro("falar pela câmera ainda não funciona nesta versão do programa"));
}

}  // namespace zarvelo
