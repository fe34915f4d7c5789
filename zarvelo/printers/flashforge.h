#pragma once
// The connector of Flashforge printers (`flashforge` in the brands table).
// With the printer's LAN-only mode on and its check code configured, readings,
// commands and images go over its HTTP API (port 8898, JSON keyed by serial
// and check code); otherwise readings and commands go over the G-code text
// dialogue on TCP port 8899. The model comes from the printer's M115 answer,
// which the network subsystem knows how to ask; this folder sits below it, so
// the question goes through a hook that start-up fills.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/printers/conectores.h"

namespace zarvelo {

// What a Flashforge says of itself to M115 on port 8899; all empty when it
// cannot be reached.
struct FichaDaFlashforge {
  std::string modelo;  // Machine Type
  std::string nome;    // Machine Name
  std::string serie;   // SN
};

// Asks a printer at an IP for its M115 record; never fails.
using ConsultaM115 = std::function<FichaDaFlashforge(const std::string& ip)>;
// Start-up puts the network's query here; empty: every answer is empty.
void usarM115DaFlashforge(ConsultaM115 consulta);

// The printer's `senha` as its check code: no white space, lower case. Empty:
// the HTTP API is not used.
std::string codigoDaFlashforge(std::string_view senha);

// The model of the printer at `ip`, asked once per address for the life of
// the process (an empty answer is kept too).
std::string modeloDaFlashforge(const std::string& ip);

inline constexpr std::string_view textoSemModoLAN = "sem o modo só na LAN";
inline constexpr std::string_view textoSemResposta8899 = "a Flashforge não respondeu na porta 8899";
inline constexpr std::string_view textoSemConfirmacao8899 = "a Flashforge não confirmou o comando pela porta 8899";

class flashforge final : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Feito Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const override;
  Resultado<LeituraDaImpressora> Ler(const Prazo& prazo, ImpressoraCfg impressora) const override;
  // Only with the check code set and the model already known: the 8899
  // dialogue and the first M115 question go through `Ler`.
  std::unique_ptr<PassosDeLeitura> LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const override;

  // The body of an HTTP API request: serial and check code, plus `extras`.
  static Json corpo(const Json& extras, const ImpressoraCfg& impressora);
  // The printer's `detail` object; `semModoLAN` when the HTTP API is not there.
  static Resultado<Json> detalhe(const Prazo& prazo, const ImpressoraCfg& impressora);
  static Resultado<LeituraDaImpressora> lerPela8899(const Prazo& prazo, const ImpressoraCfg& impressora);
};

// Whether an error is the HTTP API's absence (then port 8899 is the way in).
bool ehSemModoLAN(const Erro& e);

// A reading from the HTTP API's detail object (model left empty).
LeituraDaImpressora leituraDaFlashforge(const Json& detalhe);
// The answer of POST /detail: its `detail` object (empty when it is none), or
// the printer's refusal (its LAN mode off among them), or the text's error.
Resultado<Json> lerDetalheDaFlashforge(std::string_view texto);
// The printer's reply to an upload: a JSON object whose `code` (any case) is a
// number other than 0 is a refusal with its `message`; anything else, JSON or
// not, counts as taken.
Feito lerRespostaDoEnvioDaFlashforge(std::string_view resposta);
// Whether a reply's last line begins with "ok".
bool confirmou8899(std::string_view resposta);

// A reading from the replies to ~M119, ~M105 and ~M27.
LeituraDaImpressora leituraDa8899(const std::string& m119, const std::string& m105, const std::string& m27);

// One G-code dialogue on port 8899 of `host`: take control, each line, give
// control back; the reply to each line, in order. A reply is every line up to
// the first that begins with "ok", at most 64 KiB; a printer that goes quiet
// or closes leaves what came so far. The connect takes at most 3 s, the whole
// dialogue at most 6 s, both inside `prazo`.
Resultado<std::vector<std::string>> pela8899(const Prazo& prazo, const std::string& host,
                                             const std::vector<std::string>& linhas);

// The number at the start of the first key that has one (0 when none does).
double numDaFlashforge(const Json& detalhe, std::initializer_list<std::string_view> chaves);

}  // namespace zarvelo
