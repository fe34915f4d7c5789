#pragma once
// What the rest of the program uses of the cameras: the people watcher, live
// view and talk for the portal, stills, turning, Tapo control and the camera
// lists of the farm screens.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/httplib_fwd.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/processo.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// A live-view or talk offer from a browser.
struct pedidoWebRTC {
  int64_t id = 0;
  std::string chave;   // camera key
  std::string oferta;  // the browser's SDP offer
  bool fala = false;   // talk through the camera instead of live view
  static constexpr auto camposJson() {
    return std::tuple{campo("id", &pedidoWebRTC::id), campo("chave", &pedidoWebRTC::chave),
                      campo("oferta", &pedidoWebRTC::oferta), campo("fala", &pedidoWebRTC::fala)};
  }
};

struct ImagemDaCamera {
  std::vector<uint8_t> bytes;
  std::string tipo;  // "image/jpeg"
};

// Long-running: starts and stops one people watcher per qualifying camera.
void vigiarGente(std::stop_token st);

// Answers one offer on a task of its own; returns at once.
void atenderWebRTC(const pedidoWebRTC& pedido);
// Keeps pushing the camera's live frames to the portal for 5 s more; returns at
// once. False when no camera of this computer has that key.
bool pedirAoVivoAoPortal(const std::string& chave);
// `texto` is "control:value"; the result is "feito", a restart notice or, for `ler`, a JSON text.
Resultado<std::string> controlarTapo(const std::string& chave, const std::string& texto);
// "img", "pos:<token>", "dir", "esq", "cima", "baixo" (each with an optional "+").
Feito girarCamera(const std::string& chave, const std::string& comando, const std::string& quem);
// One JPEG frame (at most 1280 pixels wide) of an rtsp:// or rtsps:// address,
// within the caller's limit; an error is a finished sentence for the user.
Resultado<std::vector<uint8_t>> quadroDoRTSP(const Prazo& prazo, const std::string& url);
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
// The farm screen's multipart MJPEG view of one camera: a 429 past the views'
// caps; otherwise, on the program's server, the connection goes at once to the
// views' writer, which answers with the first frame or the camera's sentence.
void camAoVivoNaTela(httplib::Response& res, const httplib::Request& req, const CameraCfg& camera);
// The SDP answer of a talk offer from the farm page.
Resultado<std::string> responderFala(int64_t id, const std::string& chave, const std::string& oferta, bool fala);

// The camera's one RTSP address: rtsp://[user:password@]host:port/path, each part encoded.
std::string endereco(const CameraCfg& cam);
// The camera's video port: `porta` when above 0, else 554.
int portaDaCamera(const CameraCfg& cam);

// The ffmpeg the program runs: Debian's, found on PATH (never one in a data folder).
Resultado<std::string> caminhoDoFfmpeg();
// The user's sentence for a failed ffmpeg run, from its standard error. `porta`
// is the camera's video port, named when the connection was refused.
Erro erroDoFfmpeg(std::string_view saidaDeErro, bool tempoEsgotado, const std::optional<Erro>& erroDaExecucao,
                  int porta);

// One ffmpeg run, to its end.
struct RodadaDoFfmpeg {
  std::string saida;           // its standard output
  std::string erros;           // its standard error (the last 64 KiB)
  std::optional<Erro> erro;    // a failure to start, or an unclean end ("exit status 1", "signal: killed")
  bool tempoEsgotado = false;  // the caller's limit passed or its stop came
};
// Runs ffmpeg with `args` (after the program's path): `entrada`, when given, is
// written to its standard input, which is then closed (else it reads nothing);
// its standard output and error are read at the same time; when `prazo` ends,
// its whole process group is killed. It is always reaped.
RodadaDoFfmpeg rodarFfmpeg(const std::vector<std::string>& args, const std::optional<std::string_view>& entrada,
                           const Prazo& prazo);
// Starts ffmpeg for a long run (the live relay): pipes on its standard output
// and error, and on its standard input when `comEntrada`; a process group of
// its own, so that a kill reaches everything it started.
Resultado<Processo> comecarFfmpeg(const std::vector<std::string>& args, bool comEntrada);

// The argument lists ffmpeg is run with (after the program's path).
// One still of an RTSP address, to standard output.
std::vector<std::string> argumentosDaFoto(const std::string& url);
// One still of an access unit given on standard input, to standard output.
std::vector<std::string> argumentosDaFotoDaFonte(std::string_view codec);
// Live JPEGs, 8 a second, of the hub's access units on standard input.
std::vector<std::string> argumentosAoVivoDaFonte(std::string_view codec);
// Live JPEGs, 8 a second, with ffmpeg reading the camera itself.
std::vector<std::string> argumentosAoVivoDireto(const std::string& url);
// One full-size JPEG of a key access unit given on standard input.
std::vector<std::string> argumentosDaFotoInteira(std::string_view codec);

// Whether the camera accepts a TCP connection on its video port within 2 s.
bool cameraNoAr(const CameraCfg& cam);

// The last probe of each camera, by key. Written by the farm sync's camera
// list, read by the farm screen, the people watcher and the MAC following;
// a camera never probed is undecided.
class NoArDasCameras {
 public:
  void anotar(const std::string& chave, bool noAr);
  std::optional<bool> ler(const std::string& chave) const;
  void esquecer();  // for tests

 private:
  mutable Mutex mu_;
  std::map<std::string, bool> mapa_ GUARDED_BY(mu_);
};
NoArDasCameras& noArDasCameras();

}  // namespace zarvelo
