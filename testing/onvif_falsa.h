#pragma once
// A fake ONVIF camera for the tests: SOAP 1.2 over plain HTTP on a loopback
// address of the test's own (127.x.y.z) and the camera's real port 2020, so
// the program's fixed port is reached without being changed.
//
// What it does:
// - Checks every call: the Content-Type, a SOAP 1.2 envelope with a Body, and
//   the WS-Security UsernameToken (user name, password digest over nonce,
//   creation time and password, and the creation time within 5 s of the
//   camera's own clock, which a test sets ahead or behind). A call that needs
//   a token and has no good one gets HTTP 400 with the NotAuthorized fault.
//   GetSystemDateAndTime needs none, as on real cameras.
// - Answers GetSystemDateAndTime (the camera's clock), GetCapabilities (the
//   announced services), GetProfiles, GetPresets, GotoPreset, ContinuousMove,
//   RelativeMove and Stop. An operation it has no handler for gets HTTP 500
//   with the "Action Not Implemented" fault.
// - Records every call, good or not, with its parsed envelope.
//
// Extending it: handlers are kept in a table by the local name of the Body's
// first element. `aoChamar` adds one or replaces a built-in one, so another
// service (the event service, say) lives in a file of its own:
//
//   camera.aoChamar("PullMessages", [&](const ChamadaOnvif& c) {
//     return RespostaOnvif::ok("<tev:PullMessagesResponse>...</tev:PullMessagesResponse>");
//   });
//
// Handlers run on the server's worker threads without the fake's lock held
// (a handler may block, as a long pull does), one call per worker; they keep
// their own state under their own lock. The answer envelope declares the
// prefixes env, tds, trt, tptz, tt, ter, tev, wsnt and wsa for the body.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/servidor_falso.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo::teste {

// One call the camera received.
struct ChamadaOnvif {
  PedidoRecebido pedido;     // path, headers, and the envelope as it came (pedido.corpo)
  std::string operacao;      // local name of the Body's first element ("GetProfiles"); empty when unreadable
  std::string usuario;       // the token's user name; empty without a token
  bool comToken = false;     // a UsernameToken came
  bool autenticada = false;  // ... and it checked out
  std::string motivo;        // why the token or the envelope failed; empty when fine

  std::shared_ptr<pugi::xml_document> doc;  // the parsed envelope; the nodes below point into it
  pugi::xml_node cabecalho;                 // the Header element (may be empty)
  pugi::xml_node corpo;                     // the operation's element inside Body

  // The trimmed text of the first element inside the operation with that local name.
  std::string texto(std::string_view nome) const;
  // An attribute (local name) of the first element inside the operation with that local name.
  std::string atributo(std::string_view elemento, std::string_view nome) const;
  // The trimmed text of the first element inside the Header with that local name.
  std::string textoDoCabecalho(std::string_view nome) const;
};

// What a handler answers.
struct RespostaOnvif {
  int status = 200;
  std::string corpo;               // what goes inside env:Body; the envelope is the fake's
  std::optional<std::string> cru;  // when given, the whole answer as it stands, no envelope (may be empty)

  static RespostaOnvif ok(std::string corpo);
  static RespostaOnvif crua(int status, std::string tudo);
  // A SOAP fault: code "env:Sender" or "env:Receiver", subcode such as
  // "ter:NotAuthorized", and its reason text.
  static RespostaOnvif falhaSoap(int status, std::string codigo, std::string subcodigo, std::string razao);
};

using TratadorOnvif = std::function<RespostaOnvif(const ChamadaOnvif&)>;

class OnvifFalsa : public ServidorFalso {
 public:
  // `usuario` empty: no call needs a token (and any token is still checked
  // and recorded). `porta` stays 2020 unless a test has a reason.
  OnvifFalsa(const std::string& endereco, std::string usuario, std::string senha, int porta = 2020);
  ~OnvifFalsa();

  const std::string& endereco() const { return endereco_; }
  // "http://<endereco>:<porta>": what the camera announces for itself.
  std::string base() const;

  // Adds a handler for an operation, or replaces the one there; an empty one removes it.
  void aoChamar(const std::string& operacao, TratadorOnvif tratador);
  // Puts the built-in handler of `operacao` back (or removes an added one).
  void restaurar(const std::string& operacao);
  // Answers `operacao` with `resposta` from now on (a fault, a status, junk).
  void falhar(const std::string& operacao, RespostaOnvif resposta);
  // Holds every answer of `operacao` this long before sending it.
  void atrasar(const std::string& operacao, std::chrono::milliseconds quanto);
  // Answers of `operacao` that break after their head and half their body:
  // the rest never comes (`parada`: the connection stays open and silent
  // until the client leaves) or the connection closes (`cortada`).
  enum class Quebra { nenhuma, parada, cortada };
  void quebrar(const std::string& operacao, Quebra quebra);

  // The account the camera takes; a call that needs a token checks against it.
  void mudarConta(std::string usuario, std::string senha);
  // The camera's clock is the program's clock (relogio()) plus this.
  void adiantarRelogio(std::chrono::nanoseconds quanto);
  Parede::time_point relogioDaCamera() const;

  // The address announced for a service of GetCapabilities: "Device",
  // "Media", "PTZ", "Events" (and any other name). Empty leaves it out.
  // By default Device, Media and PTZ are announced on base().
  void anunciar(const std::string& servico, std::string xaddr);
  // The profiles GetProfiles lists: token and whether it holds a PTZ
  // configuration. By default one, "perfil_1", that does.
  void perfis(std::vector<std::pair<std::string, bool>> perfis);
  // The presets GetPresets lists: token and name. None by default.
  void posicoes(std::vector<std::pair<std::string, std::string>> posicoes);

  std::vector<ChamadaOnvif> chamadas() const;
  std::vector<ChamadaOnvif> chamadas(std::string_view operacao) const;
  size_t contar(std::string_view operacao) const;
  // Waits (really, up to `limite`) until `n` calls of `operacao` came.
  bool esperarChamadas(std::string_view operacao, size_t n,
                       std::chrono::milliseconds limite = std::chrono::milliseconds(5000)) const;
  void limparChamadas();

 private:
  void atender(const PedidoRecebido& p, int& status, std::string& corpo, Quebra& quebra);
  RespostaOnvif horaDoSistema(const ChamadaOnvif& c);
  RespostaOnvif capacidades(const ChamadaOnvif& c);
  RespostaOnvif listarPerfis(const ChamadaOnvif& c);
  RespostaOnvif listarPosicoes(const ChamadaOnvif& c);
  RespostaOnvif irParaPosicao(const ChamadaOnvif& c);
  RespostaOnvif mover(const ChamadaOnvif& c);
  std::optional<RespostaOnvif> perfilErrado(const ChamadaOnvif& c);

  std::string endereco_;
  int portaPedida_;
  // Under m_ (the base's), as are the recorded calls.
  std::string usuario_, senha_;
  std::chrono::nanoseconds adiantado_{0};
  std::map<std::string, std::string> anunciados_;
  std::vector<std::pair<std::string, bool>> perfis_{{"perfil_1", true}};
  std::vector<std::pair<std::string, std::string>> posicoes_;
  std::map<std::string, TratadorOnvif> tratadores_, proprios_;
  std::map<std::string, std::chrono::milliseconds> atrasos_;
  std::map<std::string, Quebra> quebras_;
  std::vector<ChamadaOnvif> chamadas_;
};

// The envelope with the token's changing parts (digest, nonce, creation time)
// replaced by "DIGEST", "NONCE" and "CRIADO", to compare with a fixture.
std::string envelopeSemVariaveis(std::string_view envelope);
// A fixture file of testing/onvif/, without a final line break.
std::string fixturaOnvif(const std::string& nome);

}  // namespace zarvelo::teste
