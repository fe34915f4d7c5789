#pragma once
// What the rest of the program uses of the cameras: the people watcher, live
// view and talk for the portal, stills, turning, Tapo control and the camera
// lists of the farm screens.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/core/comandos_do_portal.h"  // pedidoWebRTC, the poll's own record
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"

namespace zarvelo {

struct ImagemDaCamera {
  std::vector<uint8_t> bytes;
  std::string tipo;  // "image/jpeg"
};

// Long-running: starts and stops one people watcher per qualifying camera.
void vigiarGente(std::stop_token st);

// Answers one offer on a task of its own; returns at once.
void atenderWebRTC(const pedidoWebRTC& pedido);
// Keeps pushing the camera's live frames to the portal for 5 s more; returns at once.
void pedirAoVivoAoPortal(const std::string& chave);
// `texto` is "control:value"; the result is "feito", a restart notice or, for `ler`, a JSON text.
Resultado<std::string> controlarTapo(const std::string& chave, const std::string& texto);
// "img", "pos:<token>", "dir", "esq", "cima", "baixo" (each with an optional "+").
Feito girarCamera(const std::string& chave, const std::string& comando, const std::string& quem);
// One JPEG frame of an RTSP address through ffmpeg, within `limite`.
Resultado<std::vector<uint8_t>> quadroDoRTSP(std::chrono::milliseconds limite, const std::string& endereco);
// A still of a configured camera, cached per camera; sets its own 12 s limit.
Resultado<ImagemDaCamera> fotoDaCamera(const CameraCfg& camera);
// Probes every camera and lists them for the farm sync.
Json camerasParaOPortal();
// Printer key to camera key, replaced whole.
void guardarFrentes(const std::map<std::string, std::string>& frentes);
// Printer key to {chave, nome} for the cameras that still exist.
Json frentesNaTela();
// The cameras for the farm screen; addresses and users only for who may configure.
Json camerasNaTela(bool podeConfigurar);
// Writes the whole multipart MJPEG answer of one camera.
void camAoVivoNaTela(httplib::Response& res, const httplib::Request& req, const CameraCfg& camera);
// The SDP answer of a talk offer from the farm page.
Resultado<std::string> responderFala(int64_t id, const std::string& chave, const std::string& oferta, bool fala);

}  // namespace zarvelo
