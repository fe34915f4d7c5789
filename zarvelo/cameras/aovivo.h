#pragma once
// The live relay of one camera: one ffmpeg run turns the camera's video (from
// the RTSP hub, or read by ffmpeg itself when the hub cannot) into JPEG
// frames, 8 a second and at most 1280 pixels wide, turned upright by the
// camera's `girar`, for every viewer at once: the farm screen's live view, the
// stills, the frames pushed to the portal.
//
// Viewers never queue frames: each one takes the latest frame when it is ready
// for one, so a viewer that stops reading only loses frames of its own and
// never holds up the relay or another viewer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "zarvelo/cameras/sinais.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

using Quadro = std::shared_ptr<const std::string>;

// What a wait for a frame gives: the frame or the error, and the relay's
// count of frames at that moment (the number to wait past next time).
struct QuadroEsperado {
  Quadro quadro;
  uint64_t num = 0;
  std::optional<Erro> erro;
};

class Espectador;

class transmissao : public std::enable_shared_from_this<transmissao> {
 public:
  explicit transmissao(CameraCfg c);
  ~transmissao();

  // The first frame numbered above `visto`, or the relay's published error,
  // within `limite` and the caller's `contexto`. `seguir`, when given, is asked
  // about every 200 ms and ends the wait as cancelled when it says no (a
  // viewer whose connection went away).
  QuadroEsperado proximo(const Prazo& contexto, uint64_t visto, std::chrono::nanoseconds limite,
                         const std::function<bool()>& seguir = {});
  uint64_t num() const;
  // The latest frame when it is younger than 1 s.
  Quadro recente() const;

  // For tests and measurements.
  int olhando() const;
  bool rodando() const;
  uint64_t rodadas() const;  // ffmpeg runs started so far
  bool diretoNaUltima() const;

  const CameraCfg cam;

 private:
  friend class Espectador;
  friend Espectador assistir(const CameraCfg& cam);
  friend void esquecerTransmissoes();
  void entrar();
  void sair();
  bool ninguem() const REQUIRES(mu);
  void rodar();
  Feito umFfmpeg();
  void entregar(std::string jpeg);
  void avisar(TravaMovel& lk) REQUIRES(mu);

  mutable Mutex mu;
  Quadro quadro_ GUARDED_BY(mu);
  uint64_t num_ GUARDED_BY(mu) = 0;
  Monotono::time_point quando_ GUARDED_BY(mu){};
  std::optional<Erro> erro_ GUARDED_BY(mu);
  std::shared_ptr<Sinal> novo_ GUARDED_BY(mu);
  int olhando_ GUARDED_BY(mu) = 0;
  Monotono::time_point largou_ GUARDED_BY(mu){};
  bool rodando_ GUARDED_BY(mu) = false;
  uint64_t rodadas_ GUARDED_BY(mu) = 0;
  bool direto_ GUARDED_BY(mu) = false;
  bool encerrada_ GUARDED_BY(mu) = false;
  std::stop_source fim_;  // esquecerTransmissoes: every wait of the loop and its run ends now
};

// One viewer's place in a relay. Leaving (`sair`, or the end of the object)
// acts once.
class Espectador {
 public:
  Espectador() = default;
  explicit Espectador(std::shared_ptr<transmissao> t) : t_(std::move(t)) {}
  Espectador(Espectador&& o) noexcept : t_(std::move(o.t_)) {}
  Espectador& operator=(Espectador&& o) noexcept;
  ~Espectador() { sair(); }
  transmissao* operator->() const { return t_.get(); }
  const std::shared_ptr<transmissao>& relay() const { return t_; }
  void sair();

 private:
  std::shared_ptr<transmissao> t_;
};

// Joins the camera's relay, starting it when idle. A relay whose camera
// changed in anything but `girar` is replaced for new viewers; its own viewers
// keep it until they leave.
Espectador assistir(const CameraCfg& cam);
// The relay's latest frame when younger than 1 s; never starts a relay.
Quadro quadroRecente(const std::string& chave);
// The relay of a key, if any (for tests and measurements).
std::shared_ptr<transmissao> transmissaoDe(const std::string& chave);

// For tests: ends every relay and every push to the portal now and waits for
// their threads, so nothing runs on into the next test; the relays are
// forgotten.
void esquecerTransmissoes();
void encerrarEnviosAoVivo();  // the pushes alone (portal_aovivo)

// For tests: the still's wait in place of its 12 s (nullopt puts it back).
void limiteDasFotos(std::optional<std::chrono::milliseconds> limite);

// Cuts JPEG images out of a byte stream: from FF D8 to the first FF D9, with
// anything between images skipped and an image over 4 MiB dropped. Feed it
// the stream in pieces.
class CortadorDeQuadros {
 public:
  explicit CortadorDeQuadros(std::function<void(std::string)> quadro) : quadro_(std::move(quadro)) {}
  void comer(const char* p, size_t n);

 private:
  std::function<void(std::string)> quadro_;
  std::string atual_;
  bool dentro_ = false;
  bool ff_ = false;
};

}  // namespace zarvelo
