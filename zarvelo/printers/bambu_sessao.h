#pragma once
// The shared MQTT session of one Bambu printer: one TLS link to the broker the
// printer runs on port 8883, reconnected while someone reads or commands the
// printer, with the `print` members of every report merged into one state.
//
// The key is the printer's IP, serial and access code joined by "|", so a
// changed address or code gets a new session and the old one expires unused.
// The key and the access code are secrets: they never reach a log line or an
// error text.
//
// The printer's certificate is checked after the handshake and before any
// byte of CONNECT: its common name must be the configured serial, and its key
// is pinned per configured printer on disk (pinos_da_bambu). This stops an
// address moved by a forged announcement from collecting the access code, also
// after a restart; it cannot tell a forged self-signed certificate at the very
// first link to a newly added printer.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/printers/sessao_de_aparelho.h"

namespace zarvelo {

inline constexpr std::string_view textoDoCertificadoDaBambu =
    "o certificado da impressora não confere com a série cadastrada";
inline constexpr std::string_view textoDaChaveMudadaDaBambu =
    "a chave do certificado da impressora mudou desde a primeira conexão, e a conexão foi recusada: se a impressora "
    "foi trocada ou reinstalada, tire-a da farm e cadastre de novo";
inline constexpr std::string_view textoDaConexaoCaida =
    "a conexão com a impressora caiu; tente de novo em alguns segundos";

struct TemposDaBambu : TemposDaSessao {
  std::chrono::milliseconds connack{8'000};  // the broker's answer to CONNECT
  std::chrono::milliseconds comando{3'000};  // the printer's answer to a command
  std::chrono::milliseconds camera{8'000};   // a camera still, when the caller gives no deadline
};
// The timings new sessions take; tests shorten them while no session exists.
TemposDaBambu& temposDaBambu();

// How the Bambu links reach a host and port. Tests put a loopback port in
// place of the printer's fixed ports; the certificate is still checked
// against the configured serial.
using DiscagemDaBambu = std::function<Resultado<Soquete>(std::string_view host, int porta, const Prazo& p)>;
void usarDiscagemDaBambuParaTeste(DiscagemDaBambu d);  // empty: the real one

// A TLS link to a Bambu printer's port, TCP and handshake within `p`, its
// certificate checked against the printer's serial and pinned key before it is
// handed over.
Resultado<LigacaoTls> discarBambu(std::string_view host, int porta, const ImpressoraCfg& impressora, const Prazo& p);

// The keys `leituraDaBambu` reads: the only ones a session keeps of a report's `print`.
inline constexpr std::string_view chavesDaBambu[] = {
    "nozzle_temper", "nozzle_target_temper", "bed_temper",    "bed_target_temper", "chamber_temper",
    "mc_percent",    "mc_remaining_time",    "layer_num",     "total_layer_num",   "subtask_name",
    "gcode_file",    "gcode_state",          "lights_report", "stg_cur",           "print_error"};

// A caller's queue for the printer's answer to one command: capacity 1.
struct RespostaDaBambu {
  std::optional<Json> print;
};

class sessaoBambu : public SessaoDeAparelho<LigacaoTls> {
 public:
  sessaoBambu(ImpressoraCfg cfg, const TemposDaBambu& t);

  const std::string serie;  // names the topics

  // The message as compact JSON (keys in ascending order) in one PUBLISH to
  // "device/<serie>/request" on `l`.
  Feito publicar(LigacaoTls& l, const Json& mensagem);
  // One whole packet, under the link's write lock, within `escrita`.
  Feito mandar(LigacaoTls& l, std::string_view pacote);

  // Publishes `mensagem` on the live link ("a conexão com a impressora
  // caiu..." without one). With `comando`, first registers a queue for the
  // printer's answer to it and waits for that answer within `p` and at most
  // `comando` of the timings; gives the answer's `print` object, or none when
  // none came. The queue is removed only when it is still this caller's.
  Resultado<std::optional<Json>> pedir(const Prazo& p, const Json& mensagem, const std::string& comando = {});

  // Merges one report's payload: the members of its `print` object that are
  // `chavesDaBambu` go into the state (whole, replacing); a `command` other
  // than push_status is offered to its waiting caller. Anything without a
  // `print` object changes nothing.
  void receber(std::string_view carga);

  // The topics of this printer.
  std::string topicoDoRelatorio() const { return "device/" + serie + "/report"; }
  std::string topicoDosPedidos() const { return "device/" + serie + "/request"; }

 protected:
  Erro conectar(std::stop_token st) override;

 private:
  Erro servir(std::shared_ptr<LigacaoTls> l, std::stop_token st);

  const ImpressoraCfg cfg_;
  const TemposDaBambu tb_;
  std::map<std::string, std::shared_ptr<RespostaDaBambu>> respostas GUARDED_BY(mu);
};

// The process's Bambu sessions.
SessoesDeAparelho<sessaoBambu>& sessoesBambu();

// The printer's session, made and started when there is none; marks it used.
std::shared_ptr<sessaoBambu> sessaoDaBambu(const ImpressoraCfg& impressora);

}  // namespace zarvelo
