#pragma once
// A loopback door to one camera for an ffmpeg run. ffmpeg is given
// rtsp://127.0.0.1:<port>/<path>, an address with no user and no password,
// since every user of the computer can read a process's arguments and
// environment; the door carries its RTSP to the camera, answers the camera's
// password challenges itself (Digest or Basic, as the program's own client
// does) and speaks TLS to an rtsps:// camera.
//
// Any local user can connect to a loopback port, so the door serves only
// connections whose socket belongs to this process's own user (looked up in
// the kernel's TCP table before a byte is read); any other is closed unread.
// A redirect from the camera is never followed: it ends the connection, and
// `erro` gives its sentence.
//
// The camera is dialled only when ffmpeg connects, once per connection, and
// at most `conexoesMaximasDaPonte` connections are carried in the door's life.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

inline constexpr int conexoesMaximasDaPonte = 4;
// How long the camera's connection (and its TLS handshake) may take.
inline constexpr std::chrono::seconds discagemDaPonte{10};

// The sentence of a camera that answered with a redirect (3xx).
Erro erroDeRedirecionamentoDaCamera();

class PonteRtsp {
 public:
  // Opens the door to `camera` (its address with the user information).
  static Resultado<std::unique_ptr<PonteRtsp>> abrir(const UrlRtsp& camera);
  // Closes the door and every connection it carries, and waits for them.
  ~PonteRtsp();
  PonteRtsp(const PonteRtsp&) = delete;
  PonteRtsp& operator=(const PonteRtsp&) = delete;

  // What ffmpeg reads: rtsp://127.0.0.1:<port> and the camera's path.
  std::string endereco() const;
  // The first failure on the camera's side, as the user's sentence: its
  // connection, its TLS, a refused redirect. Nothing when there was none.
  std::optional<ErroDaFonte> erro() const;

  // For tests: connections carried, and those of another user closed unread.
  int servidas() const { return servidas_; }
  int recusadas() const { return recusadas_; }
  int porta() const { return ouvinte_.porta(); }

 private:
  explicit PonteRtsp(UrlRtsp camera, OuvinteTcp ouvinte);
  void servir(std::stop_token st);
  void carregar(Soquete& ffmpeg, std::stop_token st);
  void anotar(ErroDaFonte e);

  struct Conexao;
  const UrlRtsp camera_;
  OuvinteTcp ouvinte_;
  mutable Mutex mu_;
  std::optional<ErroDaFonte> erro_ GUARDED_BY(mu_);
  Conexao* atual_ GUARDED_BY(mu_) = nullptr;  // the connection being carried, woken at the end
  std::atomic<int> servidas_{0}, recusadas_{0};
  std::jthread fio_;
};

// The door to a configured camera, at its one address (`endereco`).
Resultado<std::unique_ptr<PonteRtsp>> ponteDaCamera(const CameraCfg& cam);

// Whether the TCP connection `s` (accepted on a loopback port) was made by a
// socket of this process's user, by the kernel's TCP table.
bool doMesmoUsuario(const Soquete& s);

}  // namespace zarvelo
