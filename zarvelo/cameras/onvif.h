#pragma once
// The program's one way of talking to a camera's ONVIF services: SOAP 1.2
// envelopes with a WS-Security UsernameToken (password digest) posted over
// plain HTTP to port 2020, answers read into a small element tree, and every
// failure as a finished sentence for the user. Callers name the operation and
// its body; this client knows nothing of what the operations mean.
//
// Turning cameras (pan, tilt, presets, the picture's quarter turn) sits in the
// same unit, below the client.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

// --- the SOAP client -----------------------------------------------------------

// The sentences of a failed call. Callers recognise two of them by words inside
// them: "não aceita ONVIF" and "recusou o comando".
inline constexpr char onvifSemResposta[] = "a câmera não respondeu no ONVIF (porta 2020)";
inline constexpr char onvifRecusado[] =
    "a câmera não aceita ONVIF na porta 2020 (essa câmera não gira, ou o ONVIF está desligado)";
inline constexpr char onvifOutraFalha[] = "a câmera não respondeu no ONVIF: ";  // followed by the client's text
inline constexpr char onvifSenhaRecusada[] =
    "a câmera recusou o usuário e a senha no ONVIF: use a Conta da câmera do app Tapo";
inline constexpr char onvifComandoRecusado[] = "a câmera recusou o comando: ";  // followed by the fault's text
// "a câmera respondeu <status> no ONVIF" for any other status.

// The camera's device service base: "http://" + ip + ":2020", an IPv6 ip in
// brackets. No user, no path. (The camera's `porta` is its RTSP port, never used here.)
std::string baseOnvif(const CameraCfg& camera);

// One element of a parsed answer. The tree is built while reading and never
// changed afterwards; pointers that `todos` gives stay valid while it lives.
struct noXML {
  std::string nome;                          // local name, prefix dropped; empty for the root
  std::map<std::string, std::string> attrs;  // local name to value; a later duplicate wins
  std::string texto;                         // the element's own character data, in order
  std::vector<noXML> filhos;

  // Every descendant (not this node) named exactly `nome`, in document order.
  std::vector<const noXML*> todos(std::string_view nome) const;
  // The trimmed `texto` of the first of `todos(nome)`; empty when there is none.
  std::string textoDe(std::string_view nome) const;
  // An attribute's value; empty when absent.
  std::string attr(std::string_view nome) const;
};

// What a tree holds at most, elements and attributes together: real answers
// have a few hundred, and each one costs far more than its bytes.
inline constexpr size_t xmlPartesMaximas = 20000;

// Reads bytes into a tree whose nameless root holds the top-level elements.
// Never fails: a broken or cut document yields what was read before the break,
// and one past the cap above its first parts in document order.
noXML lerXML(std::string_view bytes);

// Text escaped for XML character data (and quoted attributes); bytes that are
// not UTF-8, and characters XML does not allow, become U+FFFD.
std::string escXML(std::string_view texto);

// The whole envelope: declaration, s:Envelope with its prefixes (s, tds, trt,
// tptz, tt), the security header when the camera has a user name, the extra
// header elements as given, and the body element as given. `diferenca` is the
// camera's clock minus ours; the token's creation time is written on the
// camera's clock. A fresh nonce every call.
std::string envelopeOnvifCom(std::chrono::nanoseconds diferenca, std::string_view corpo, std::string_view cabecalhos,
                             const CameraCfg& camera);
// The same with a given 16-byte nonce, for tests that compare whole envelopes.
std::string envelopeOnvifComNonce(std::chrono::nanoseconds diferenca, std::span<const uint8_t> nonce,
                                  std::string_view corpo, std::string_view cabecalhos, const CameraCfg& camera);

// One call: POSTs the envelope to `endereco` (an absolute http URL) with
// Content-Type "application/soap+xml; charset=utf-8" and reads at most 1 MiB
// of the answer. `limite` above zero bounds the whole exchange, else 6 s. A
// stop ends the exchange early (the watcher's own stop; nothing else cancels).
// Success is status 200 with the answer's bytes; anything else is an error
// whose text is one of the sentences above.
Resultado<std::string> chamarOnvifCom(std::chrono::nanoseconds diferenca, const std::string& endereco,
                                      std::string_view corpo, std::chrono::milliseconds limite,
                                      std::string_view cabecalhos, const CameraCfg& camera, std::stop_token parar = {});

// The camera's clock minus ours, from GetSystemDateAndTime asked without a
// security header. Never fails: no answer, no UTCDateTime or a clock before
// 2020 all give 0.
std::chrono::nanoseconds diferencaDoRelogio(const CameraCfg& camera);

// --- pan, tilt and presets -------------------------------------------------------

// One saved position of the camera's app.
struct posicaoDaCamera {
  std::string Token;
  std::string Nome;
  static constexpr auto camposJson() {
    return std::tuple{campo("t", &posicaoDaCamera::Token), campo("n", &posicaoDaCamera::Nome)};
  }
  bool operator==(const posicaoDaCamera&) const = default;
};

// What one probe learnt of a camera. Never changed once cached: a new probe
// caches a new record.
struct giroDaCamera {
  Monotono::time_point provadoEm;         // when the probe began
  bool gira = false;                      // a PTZ service and a profile with a PTZ configuration
  std::string erro;                       // the failed request's text; empty when nothing failed
  std::string ptzURL;                     // the PTZ service, moved to the camera's IP
  std::string perfil;                     // the profile token of every PTZ request
  std::vector<posicaoDaCamera> posicoes;  // at most 30, in the camera's order
  std::chrono::nanoseconds diferenca{0};  // the clock offset every later request uses
  std::string ip;                         // the camera's ip when probed
};

// Probes one camera; never fails (a failure lands in `erro`).
giroDaCamera provarGiro(const CameraCfg& camera);
// An address the camera announced, moved to the configured IP over plain HTTP:
// the announced port when there is one, else 2020, and the announced path.
// Empty when it is not an http(s) address (or its port is no port): such an
// address counts as not announced.
std::string mesmoEndereco(std::string_view endereco, const CameraCfg& camera);
// The saved positions (at most 30); empty on any failure.
std::vector<posicaoDaCamera> lerPosicoes(const giroDaCamera& giro, const CameraCfg& camera);
// The same read from a GetPresets answer: the first 30 presets with a token,
// a preset without a name named after its token.
std::vector<posicaoDaCamera> posicoesDaResposta(const noXML& resposta);
// The camera's cached record, probing first when it is missing, its ip
// changed, it failed more than 300 s ago or is more than 1800 s old. With
// `esperar` the probe runs here and its result comes back; without it the
// probe runs in the background and the cached record (or none) comes back.
// Probes of one camera never overlap.
std::optional<giroDaCamera> giroDe(bool esperar, const CameraCfg& camera);
// {"gira", "posicoes"} for the camera lists, or none. With `provar` through
// giroDe without waiting; without it only from the cache.
std::optional<Json> giroParaATela(bool provar, const CameraCfg& camera);
// The cached record of a camera key, read under the cache's lock.
std::optional<giroDaCamera> giroGuardado(const std::string& chave);
// For tests: waits for the probes that run to end, then forgets every record.
void esquecerGiros();

// The farm sync that "img" starts after a picture turned. The farm folder sits
// above the cameras, so main.cpp gives it here at start-up; empty, nothing runs.
void usarEnvioDaFarm(std::function<void()> enviar);

// girarCamera (cameras.h) carries out "img", "pos:<token>" and the moves.

}  // namespace zarvelo
