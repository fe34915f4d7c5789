#pragma once
// The RTSP source hub: at most one connection per camera, shared by every
// consumer of its live video (the MJPEG relay, WebRTC, the people watcher's
// photos). Each consumer gets whole access units in Annex-B form from the first
// key frame after it joined, the parameter sets in front of every key frame,
// and the camera's G.711 audio once it has had that key frame.
//
// The receiving thread never waits for a consumer: each subscriber has a
// bounded queue of its own, filled without waiting; a unit that finds it full
// is dropped, and after a dropped video unit that subscriber's video resumes at
// the next key frame (a decoder cannot use the frames in between). Nothing is
// ever called under a source's lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/cameras/cliente_rtsp.h"
#include "zarvelo/cameras/rtp.h"
#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/cameras/sinais.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// The camera admits no further video connection now. One value, told apart
// from every other error by `ePoucasConexoes`.
const Erro& erroDePoucasConexoes();
bool ePoucasConexoes(const Erro& e);

// An error of the hub. `estranho` marks erroEstranhoDaFonte: a failure of no
// known class, which reading the camera another way (ffmpeg on its address)
// may still overcome. Every other error is a finished sentence for the user.
struct ErroDaFonte : Erro {
  bool estranho = false;
  ErroDaFonte() = default;
  ErroDaFonte(Erro e, bool estranho_ = false) : Erro(std::move(e)), estranho(estranho_) {}
};
ErroDaFonte erroEstranhoDaFonte(Erro e);

// The sentences every camera video path shares. `porta` is the camera's video port.
Erro erroDeCredenciais();
Erro erroDeCaminho();
Erro erroDeConexaoRecusada(int porta);
Erro erroSemResposta();
// A foreign text with everything from its first rtsp:// or rtsps:// address on
// (any case) replaced by "(endereço da câmera)", and any other address's
// credentials masked.
std::string semEnderecoDaCamera(std::string_view texto);

// The hub's words for an RTSP client error. `porta` is the camera's video
// port, named in the sentence about a refused connection.
ErroDaFonte erroDaFonte(const Erro& doCliente, int porta);

// erroDePoucasConexoes is shown only from its third run in a row: a camera
// that has just dropped another viewer often takes the next connection a
// moment later. Any other result is shown at once and starts the count again.
class PoucasConexoesSeguidas {
 public:
  // Whether this run's result should be published.
  bool publicar(const Erro& resultado);
  void semErro() { seguidas_ = 0; }

 private:
  int seguidas_ = 0;
};

// What one connection gets through before PLAY, and the packets after it. The
// hub drives it from its run's thread; `parar` may come from any thread and
// makes whatever runs end soon with an error whose text holds "terminated".
class ConexaoDeCamera {
 public:
  enum class Faixa { video, audio };
  virtual ~ConexaoDeCamera() = default;
  virtual Feito ligar() = 0;
  virtual Resultado<Sdp> descrever() = 0;
  virtual Feito preparar(const MidiaSdp& midia, const FormatoSdp& formato, Faixa faixa) = 0;
  virtual Feito tocar() = 0;
  // Hands over each RTP packet of the prepared formats until the camera or
  // `parar` ends the connection, or `seguir` (asked at least every 200 ms)
  // says no: that end is the one without an error.
  virtual Feito receber(const std::function<void(Faixa, const PacoteRtp&)>& pacote,
                        const std::function<bool()>& seguir) = 0;
  virtual void parar() = 0;
  // Ends the session politely (TEARDOWN) and closes; on the thread that used the connection.
  virtual void fechar() = 0;
};
using FabricaDeConexoes = std::function<std::unique_ptr<ConexaoDeCamera>(const UrlRtsp& url)>;
// The program's own RTSP client: TCP with interleaved RTP, read limit 10 s,
// write limit 6 s, User-Agent "Zarvelo/1.12.28", reads kept to its byte rate.
FabricaDeConexoes conexoesRtsp(AjustesRtsp a = {});

// One unit handed to a subscriber. The bytes are shared by every subscriber of
// that unit: read them, never change them. A video unit's bytes are the block
// the depacketiser gathered, never copied on the way.
struct PedacoDaFonte {
  bool video = true;  // else one G.711 packet's payload
  std::shared_ptr<const BytesDoQuadro> bytes;
  std::chrono::nanoseconds duracao{0};
  bool chave = false;
};

// The bytes of units that may wait for one consumer. A unit finding them taken
// is dropped as one finding the queue full; one unit alone always gets in, so
// a key frame up to the hub's unit cap (Despacotador::maximo) still plays.
inline constexpr size_t bytesNaFilaDoAssinante = Despacotador::maximo;

// What a consumer asks for when it joins.
struct assinanteDaFonte {
  bool video = true;
  bool audio = false;
  size_t fila = 30;                       // units that may wait for the consumer
  size_t bytes = bytesNaFilaDoAssinante;  // and their bytes
};

class fonteDaCamera;
struct Assinante;

// A consumer's place in a source. Leaving (`sair`, or the end of the object)
// acts once; after the run ended it does nothing.
class Assinatura {
 public:
  Assinatura() = default;
  Assinatura(std::shared_ptr<fonteDaCamera> fonte, uint64_t id, std::shared_ptr<Assinante> a);
  Assinatura(Assinatura&&) noexcept = default;
  Assinatura& operator=(Assinatura&& o) noexcept;
  ~Assinatura() { sair(); }

  // The next unit, waiting within `p`. Nothing when the limit passed or the
  // stream ended; `acabou` then tells which.
  std::optional<PedacoDaFonte> proximo(const Prazo& p);
  // The run ended (or we left) and every unit was taken.
  bool acabou() const;
  // How the run ended: nothing when it was stopped (idle, replaced), else its error.
  std::optional<ErroDaFonte> erroDoFim() const;
  // Video units dropped because this subscriber's queue was full.
  uint64_t perdidos() const;
  // The bytes of the units waiting now (for tests and measurements).
  size_t bytesNaFila() const;
  void sair();

 private:
  std::shared_ptr<fonteDaCamera> fonte_;
  uint64_t id_ = 0;
  std::shared_ptr<Assinante> a_;
};

struct InfoDaFonte {
  std::string codec;  // "h264" or "h265"
  std::string audio;  // "PCMA", "PCMU" or ""
  int taxaAudio = 0;
};

class fonteDaCamera : public std::enable_shared_from_this<fonteDaCamera> {
 public:
  fonteDaCamera(CameraCfg c, FabricaDeConexoes fabrica);
  // A source of an address that is no configured camera (a printer's camera):
  // never in the registry, for one consumer.
  fonteDaCamera(UrlRtsp url, FabricaDeConexoes fabrica);
  ~fonteDaCamera();

  // Joins; waits within `limite` for the connection to play. Every caller passes 12 s.
  std::expected<Assinatura, ErroDaFonte> entrar(assinanteDaFonte a, const Prazo& limite);
  InfoDaFonte info() const;
  // Stops the live connection, if any, and waits until it has ended.
  void parar();
  // Stops and waits for the run to end (for the registry's end).
  void encerrar();

  // For tests and measurements.
  bool ligada() const;
  uint64_t geracao() const;
  size_t assinantes() const;

  const CameraCfg cam;

 private:
  friend class Assinatura;
  void sair(uint64_t id);
  void rodar(uint64_t n);
  std::optional<ErroDaFonte> conectar();
  bool seguir();
  void entregarVideo(UnidadeDeAcesso&& au, bool chave, const std::vector<Nal>& conjuntos, int64_t tempo,
                     int64_t& ultimo);
  void entregarAudio(const PacoteRtp& p, int canais, int taxa);

  const FabricaDeConexoes fabrica_;
  const std::optional<UrlRtsp> url_;
  mutable Mutex mu;
  std::map<uint64_t, std::shared_ptr<Assinante>> assinantes_ GUARDED_BY(mu);
  uint64_t proximoId_ GUARDED_BY(mu) = 0;
  bool ligada_ GUARDED_BY(mu) = false;
  std::shared_ptr<Sinal> pronta_ GUARDED_BY(mu);
  std::optional<ErroDaFonte> erro_ GUARDED_BY(mu);
  std::string codec_ GUARDED_BY(mu);
  std::string audio_ GUARDED_BY(mu);
  int taxaAudio_ GUARDED_BY(mu) = 0;
  std::shared_ptr<ConexaoDeCamera> cliente_ GUARDED_BY(mu);
  std::shared_ptr<Sinal> terminou_ GUARDED_BY(mu);  // set when the connection in `cliente_` has ended
  bool pararPedido_ GUARDED_BY(mu) = false;         // a stop came before the run had stored its client
  std::optional<Monotono::time_point> largouEm_ GUARDED_BY(mu);
  uint64_t geracao_ GUARDED_BY(mu) = 0;
  std::thread fio_ GUARDED_BY(mu);
};

// The registry: camera key to its source. Sources are replaced, never removed.
class RegistroDeFontes {
 public:
  explicit RegistroDeFontes(FabricaDeConexoes fabrica = conexoesRtsp()) : fabrica_(std::move(fabrica)) {}
  // Stops every source and waits for them.
  ~RegistroDeFontes();
  std::shared_ptr<fonteDaCamera> fonteDe(const CameraCfg& cam);

 private:
  struct Parada {
    std::shared_ptr<UmaVez> feita;
    std::jthread fio;
  };
  FabricaDeConexoes fabrica_;
  Mutex mu_;
  std::map<std::string, std::shared_ptr<fonteDaCamera>> fontes_ GUARDED_BY(mu_);
  std::list<Parada> paradas_ GUARDED_BY(mu_);
};

// The program's registry.
RegistroDeFontes& fontesDasCameras();
inline std::shared_ptr<fonteDaCamera> fonteDe(const CameraCfg& cam) { return fontesDasCameras().fonteDe(cam); }

// The first video track that carries H.264, else the first that carries H.265,
// and the first G.711 track; index -1 when there is none.
struct FaixasEscolhidas {
  int video = -1, formatoVideo = -1;
  int audio = -1, formatoAudio = -1;
};
FaixasEscolhidas escolherFaixas(const Sdp& sdp);

// A frame's duration from the 90 kHz presentation times; `ultimo` (-1 at first) moves on.
std::chrono::nanoseconds duracaoDoVideo(int64_t tempo, int64_t& ultimo);
// A G.711 packet's duration.
std::chrono::nanoseconds duracaoDoAudio(size_t bytes, int canais, int taxa);

}  // namespace zarvelo
