// A farm server for the live-view browser test: the real portal poll, live
// view and talk in a hermetic data tree, paired with the fake portal, with the
// real RTSP test camera (gst-rtsp-server) as camera "cam1" and the fake Tapo
// talk endpoint as camera "tapo1". Prints "pronto"
// on its first line; then, for each JSON line read ({id, chave, oferta,
// fala}), queues that offer in the fake portal's poll and prints, as one JSON
// line, the body the program posted back to /farm-api/webrtc-resposta
// ({"erro": "..."} when none came in time). Lines other than JSON:
//   espectadores   one line: the viewer count of cam1
//   falas          one JSON line about tapo1's talk endpoint: {audios, bytes,
//                  falhas, abertas, falantes}
// It ends when its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/ambiente.h"
#include "testing/camera_gst.h"
#include "testing/creality_falsa.h"
#include "testing/portal_falso.h"
#include "testing/tapo_fala_falsa.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fala.h"
#include "zarvelo/cameras/webrtc.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/portal/comandos_do_portal.h"

using namespace zarvelo;

namespace {

void linha(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // Nothing may leave this machine: no STUN server unless the test names one.
  ::setenv("ZARVELO_STUN", "", 0);
  teste::Ambiente amb;
  teste::PortalFalso portal;
  ::setenv("BALANCA_PORTAL", portal.url().c_str(), 1);
  lerEnderecoDoPortal();

  teste::CameraGst camera({.endereco = "127.0.0.1"});
  if (!camera.pronta()) {
    std::fprintf(stderr, "webrtc de teste: a câmera não subiu: %s\n", camera.saida().c_str());
    return 1;
  }

  teste::TapoFalaFalsa tapo(teste::loopbackProprio(), "senha da conta");
  if (!tapo.ok()) {
    std::fprintf(stderr, "webrtc de teste: a fala falsa não abriu %s\n", tapo.host().c_str());
    return 1;
  }

  lerConfig();
  (void)mudarConfig([&](Config& c) {
    c.papel = "servidor";
    CameraCfg cam;
    cam.chave = "cam1";
    cam.nome = "Bancada";
    cam.ip = "127.0.0.1";
    cam.porta = camera.porta();
    cam.caminho = "stream1";
    CameraCfg t;
    t.chave = "tapo1";
    t.nome = "Porta";
    t.ip = tapo.endereco();
    t.senha_tapo = "senha da conta";
    c.cameras = {cam, t};
  });
  teste::parearNoFalso(portal, "chave-da-farm");
  mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) { m.atenderWebRTC = atenderWebRTC; });
  std::jthread poll([](std::stop_token st) { comandosDoPortal(st); });

  linha("pronto");
  std::string l;
  while (std::getline(std::cin, l)) {
    if (l == "espectadores") {
      linha(std::to_string(espectadoresDe("cam1")));
      continue;
    }
    if (l == "falas") {
      size_t bytes = 0;
      const auto audios = tapo.audios();
      for (const auto& a : audios) bytes += a.pcma.size();
      Json j = {{"audios", audios.size()},
                {"bytes", bytes},
                {"falhas", tapo.falhas()},
                {"abertas", tapo.abertas()},
                {"falantes", falantesDe("tapo1")}};
      linha(j.dump(-1, ' ', false, Json::error_handler_t::replace));
      continue;
    }
    auto pedido = analisarJson(l);
    if (!pedido || !pedido->is_object()) {
      linha(R"({"erro":"linha sem JSON"})");
      continue;
    }
    const int64_t id = pedido->value("id", int64_t(0));
    portal.ofertaWebRTC(*pedido);
    auto r = portal.esperarRespostaWebRTC(id, std::chrono::seconds(30));
    linha(r ? r->dump(-1, ' ', false, Json::error_handler_t::replace) : R"({"erro":"o programa não respondeu"})");
  }
  poll.request_stop();
  reiniciarWebRTC();
  return 0;
}
