// The camera services are not in this build yet: every call says so plainly,
// and the lists are empty, so that callers can be built and tested today.
#include "zarvelo/cameras/cameras.h"

namespace zarvelo {

namespace {
Erro semCameras() { return Erro("as câmeras ainda não funcionam nesta versão do programa"); }
}  // namespace

void vigiarGente(std::stop_token) {}
void atenderWebRTC(const pedidoWebRTC&) {}
void pedirAoVivoAoPortal(const std::string&) {}
Resultado<std::string> controlarTapo(const std::string&, const std::string&) { return falha(semCameras()); }
Feito girarCamera(const std::string&, const std::string&, const std::string&) { return falha(semCameras()); }
Resultado<std::vector<uint8_t>> quadroDoRTSP(std::chrono::milliseconds, const std::string&) {
  return falha(semCameras());
}
Resultado<ImagemDaCamera> fotoDaCamera(const CameraCfg&) { return falha(semCameras()); }
Json camerasParaOPortal() { return Json::array(); }
void guardarFrentes(const std::map<std::string, std::string>&) {}
Json frentesNaTela() { return Json::object(); }
Json camerasNaTela(bool) { return Json::array(); }
void camAoVivoNaTela(httplib::Response& res, const httplib::Request&, const CameraCfg&) {
  res.status = 502;
  res.set_content(semCameras().texto + "\n", "text/plain; charset=utf-8");
}
Resultado<std::string> responderFala(int64_t, const std::string&, const std::string&, bool) {
  return falha(semCameras());
}

}  // namespace zarvelo
