#pragma once
// The connector of Creality printers on their stock firmware (`creality` in
// the brands table). The printer keeps a WebSocket open on port 9999 over
// which it pushes its state as partial JSON objects and takes "set" commands;
// one shared session per printer address merges what it pushes, so a reading
// costs no round trip. The part's picture and the camera come over plain HTTP.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zarvelo/core/travas.h"
#include "zarvelo/core/websocket.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/sessao_de_aparelho.h"
#include "zarvelo/printers/valores_do_estado.h"

namespace zarvelo {

// What the LAN scan learns from a Creality's first messages; empty when it
// did not say.
struct FichaDaCreality {
  std::string modelo;
  std::string nome;  // its host name
};
// Opens the printer's WebSocket on port 9999 (within 3 s of `prazo`) and reads
// for at most 3 s until the model and the host name came; never fails.
FichaDaCreality fichaDaCreality(const Prazo& prazo, const std::string& ip);

inline constexpr std::string_view textoSemEstadoDaCreality =
    "a impressora aceitou a conexão na porta 9999 mas não mandou o estado";

struct TemposDaCreality : TemposDaSessao {
  TemposDaCreality() {
    silencio = std::chrono::seconds(40);  // each read
    batida = std::chrono::seconds(10);    // our heartbeat
    velho = std::chrono::seconds(20);
    pausa = std::chrono::seconds(3);
  }
};
// The timings new sessions take; tests shorten them while no session exists.
TemposDaCreality& temposDaCreality();

// The printer's address as the sessions key it: host, ":" and the port
// (its own, else the brand's default). An IPv6 host goes in brackets.
std::string enderecoCreality(const ImpressoraCfg& impressora);
// The host alone, as it goes into a URL, for the printer's HTTP ports.
std::string hostDaCreality(const ImpressoraCfg& impressora);

// An open WebSocket to that address (ws://address/, the printer's page as
// Origin, messages up to 1 MiB).
Resultado<LigacaoWs> discarCreality(const Prazo& prazo, const std::string& endereco);

// The keys `leituraDaCreality` reads: the only ones a session keeps.
inline constexpr std::string_view chavesDaCreality[] = {
    "nozzleTemp", "targetNozzleTemp", "bedTemp0",  "bedTemp",       "targetBedTemp0", "targetBedTemp",
    "boxTemp",    "printProgress",    "dProgress", "printJobTime",  "printLeftTime",  "layer",
    "TotalLayer", "totalLayer",       "model",     "printFileName", "lightSw",        "state",
    "err"};

// Heartbeats that come closer than this get no second answer.
inline constexpr std::chrono::milliseconds entreRespostasDeBatida{1'000};

class sessaoCreality : public SessaoDeAparelho<LigacaoWs> {
 public:
  sessaoCreality(std::string endereco, const TemposDaCreality& t);

  const std::string endereco;

  // One JSON text message (keys in sorted order) on `l`, within `escrita`.
  Feito mandar(LigacaoWs& l, const Json& valor);
  // One message as it is.
  Feito mandarTexto(LigacaoWs& l, std::string_view texto);

  // One message from the printer: its heartbeat gets "ok" back on `l`, an
  // object is merged into the state, anything else is only a sign of life.
  void receber(LigacaoWs& l, std::string_view texto);

 protected:
  Erro conectar(std::stop_token st) override;

 private:
  const TemposDaCreality tc_;
  Mutex escrever_;                                  // one message at a time; never taken with `mu`
  std::optional<Monotono::time_point> respondida_;  // the last heartbeat answered; only the read loop's
};

// The process's Creality sessions.
SessoesDeAparelho<sessaoCreality>& sessoesCreality();
// The session of an address, made and started when there is none; marks it used.
std::shared_ptr<sessaoCreality> sessaoDaCreality(const std::string& endereco);

// A reading from the merged state.
LeituraDaImpressora leituraDaCreality(const EstadoDoAparelho& estado);

class creality final : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Feito Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const override;
  Resultado<LeituraDaImpressora> Ler(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const override;
};

}  // namespace zarvelo
