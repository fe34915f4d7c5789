#pragma once
// The real RTSP camera of the tests (camera_gst.py: Debian's gst-rtsp-server)
// as a child of the test, on a loopback address of its own.

#include <chrono>
#include <memory>
#include <string>

#include "testing/processo.h"
#include "zarvelo/core/config.h"

namespace zarvelo::teste {

class CameraGst {
 public:
  struct Opcoes {
    std::string endereco = "127.0.0.1";
    std::string caminho = "stream1";
    std::string codec = "h264";      // or "h265", "jpeg" (Motion JPEG)
    std::string audio = "pcma";      // "pcmu", "nenhum"
    std::string usuario{}, senha{};  // a password when `usuario` is set
    std::string auth = "digest";     // or "basic"
    int largura = 320, altura = 240;
  };
  explicit CameraGst(Opcoes o);
  ~CameraGst();

  // False when it did not come up (the reason is in `saida`).
  bool pronta() const { return porta_ > 0; }
  int porta() const { return porta_; }
  const std::string& endereco() const { return o_.endereco; }
  // rtsp://<credenciais@>endereco:porta/caminho
  std::string url(const std::string& credenciais = "") const;
  // RTSP connections it accepted so far, and how many are still open.
  int conexoes() const;
  int abertas() const;
  std::string saida() const;

 private:
  Opcoes o_;
  std::string arquivo_;
  std::unique_ptr<Processo> p_;
  int porta_ = 0;
};

// The configuration record of a camera served by `gst` (not yet in the configuration).
CameraCfg cameraDoGst(const CameraGst& gst, const std::string& chave, int girar = 0);

}  // namespace zarvelo::teste
