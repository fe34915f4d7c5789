#pragma once
// The browser's peer connection, as live view and talk use it: answer one
// offer, send the camera's own H.264 and G.711 as they come, or receive one
// voice track. The platform's WebRTC stack stays behind this header
// (rtc_gst.cpp); the services above it can be tested with a fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvelo/cameras/fala.h"
#include "zarvelo/cameras/rtp.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

enum class EstadoRtc { nova, conectando, conectada, desconectada, falhou, fechada };

// Every local UDP port of a connection (its ICE host candidates and the media
// on them) lies in this range, shared by live view and talk.
inline constexpr int primeiraPortaDeMidia = 47830;
inline constexpr int ultimaPortaDeMidia = 47849;

// One browser's connection. Any method may be called from any thread; the
// handlers are called on the stack's own threads and must return quickly.
class ConexaoRtc {
 public:
  virtual ~ConexaoRtc() = default;

  // Called for every later change of the connection's state.
  virtual void aoMudarDeEstado(std::function<void(EstadoRtc)> f) = 0;
  // Talk: called once for each received audio track. Set before the offer.
  virtual void aoReceberVoz(std::function<void(std::unique_ptr<FaixaDeVoz>)> f) = 0;

  // The browser's offer as the remote description.
  virtual Feito definirOferta(const std::string& sdp) = 0;
  // Sending tracks, after the offer: the camera's H.264 access units in
  // Annex-B form (packetization mode 1), and its G.711 ("PCMA" or "PCMU") at
  // `taxa` Hz, one channel. Each goes on the offer's media of its kind, with
  // the offer's payload type.
  virtual Feito adicionarVideo() = 0;
  virtual Feito adicionarAudio(const std::string& codec, int taxa) = 0;
  // Creates the answer (talk: an error when the offer has no PCMA at 8000 Hz
  // on payload type 8), then sets it as the local description.
  virtual Feito criarResposta() = 0;
  virtual Feito usarResposta() = 0;
  // Waits until candidate gathering ended or `limite` passed; the local
  // description as it is then, with the candidates gathered so far.
  virtual Resultado<std::string> descricaoLocal(std::chrono::milliseconds limite) = 0;

  // One sample of a sending track, its bytes shared and never changed. It is
  // timed by the durations of the samples before it.
  virtual void mandarVideo(std::shared_ptr<const BytesDoQuadro> au, std::chrono::nanoseconds duracao) = 0;
  virtual void mandarAudio(std::shared_ptr<const BytesDoQuadro> g711, std::chrono::nanoseconds duracao) = 0;

  virtual EstadoRtc estado() const = 0;
  // When the browser's last packet came (the program's clock), or nothing when
  // the stack cannot tell. A browser that vanished without closing stops
  // sending at once, long before the stack's own checks give up on it.
  virtual std::optional<Monotono::time_point> ultimoPacote() const { return std::nullopt; }
  // Ends the connection; the voice tracks then end too. Idempotent.
  virtual void fechar() = 0;
};

// What connections are made with: live view (the stack's standard codecs) or
// talk (PCMA at 8000 Hz, payload type 8, alone, receive only).
class ApiRtc {
 public:
  virtual ~ApiRtc() = default;
  // `stun` is a URL ("stun:host:port"), or empty for none.
  virtual Resultado<std::shared_ptr<ConexaoRtc>> novaConexao(const std::string& stun) = 0;
};

enum class UsoDaApi { aoVivo, fala };
// The platform's stack, limited to the media ports above.
std::unique_ptr<ApiRtc> apiDaPlataforma(UsoDaApi uso, int portaMin = primeiraPortaDeMidia,
                                        int portaMax = ultimaPortaDeMidia);

}  // namespace zarvelo
