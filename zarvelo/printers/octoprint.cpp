/*
 * Reads and commands a printer through its OctoPrint server. A reading chains two GETs, /api/job
 * and then /api/printer, and folds both answers into one `LeituraDaImpressora`. The job must
 * arrive and parse or the reading fails, while the temperatures may be lost without failing it.
 * `Ler` runs the steps of `LerEmPassos` to their end, so both share one path. Commands are POSTs
 * to /api/job, and the requests carry the header from `cab`.
 */
#include "zarvelo/printers/octoprint.h"

#include <cmath>
#include <map>
#include <optional>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

struct Progresso {
  // Optional, as are the two times, so that a null or absent value leaves the reading's own
  // default in place.
  std::optional<double> completion;
  std::optional<double> printTime;
  std::optional<double> printTimeLeft;
  static constexpr auto camposJson() {
    return std::tuple{campo("completion", &Progresso::completion), campo("printTime", &Progresso::printTime),
                      campo("printTimeLeft", &Progresso::printTimeLeft)};
  }
};

struct Arquivo {
  std::string name;
  static constexpr auto camposJson() { return std::tuple{campo("name", &Arquivo::name)}; }
};

struct Trabalho {
  Arquivo file;
  static constexpr auto camposJson() { return std::tuple{campo("file", &Trabalho::file)}; }
};

struct RespostaDoJob {
  std::string state;
  Progresso progress;
  Trabalho job;
  std::string error;
  static constexpr auto camposJson() {
    return std::tuple{campo("state", &RespostaDoJob::state), campo("progress", &RespostaDoJob::progress),
                      campo("job", &RespostaDoJob::job), campo("error", &RespostaDoJob::error)};
  }
};

struct Aquecedor {
  double actual = 0;
  double target = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("actual", &Aquecedor::actual), campo("target", &Aquecedor::target)};
  }
};

struct EstadoDaImpressora {
  // Keyed by heater name; only `tool0` and `bed` are looked up.
  std::map<std::string, Aquecedor> temperature;
  static constexpr auto camposJson() { return std::tuple{campo("temperature", &EstadoDaImpressora::temperature)}; }
};

// Whole seconds, cut toward zero; a value that fits no integer gives 0.
int64_t segundos(double s) {
  // Converting a NaN, an infinity or a value outside int64_t is undefined behaviour, so these are
  // turned away before the cast; 9e15 lies well inside the range. 125.9 gives 125.
  if (!std::isfinite(s) || std::fabs(s) > 9e15) return 0;
  return static_cast<int64_t>(std::trunc(s));
}

// The first rule that holds, in this order: "Offline after error" is an error.
void porSinal(LeituraDaImpressora& l, const RespostaDoJob& job) {
  const std::string s = minusculas(job.state);
  // A prefix match, so "Printing from SD" counts as printing too.
  if (comecaCom(s, "printing")) {
    l.sinal = "imprimindo";
    l.etapa = "Imprimindo";
  } else if (comecaCom(s, "paus")) {
    // The prefix `paus` covers both "Paused" and "Pausing".
    l.sinal = "pausada";
    l.etapa = "Pausada";
  } else if (s.find("error") != std::string::npos) {
    l.sinal = "erro";
    l.etapa = "Com erro";
    l.erro = job.error;
  } else if (comecaCom(s, "offline") || s.find("closed") != std::string::npos) {
    l.sinal = "desligada";
    l.etapa = "OctoPrint ligado, impressora desconectada";
  } else if (l.progresso >= 100) {
    // Needs `progresso` filled in before this call: "Operational" at 100 ends here, at 99.9 it
    // falls through to ready.
    l.sinal = "terminada";
    l.etapa = "Impressão terminada";
  } else {
    // Whatever no rule above caught, so "Cancelling" at 40 also reads as ready.
    l.sinal = "pronta";
    l.etapa = "Pronta";
  }
}

}  // namespace

CabecalhosHttp octoprint::cab(const ImpressoraCfg& impressora) { return {{"X-Api-Key", impressora.senha}}; }

Resultado<LeituraDaImpressora> lerJobDoOctoPrint(std::string_view texto) {
  RespostaDoJob job;
  if (auto f = lerDeTexto(texto, job); !f) return falha(std::move(f.error()));
  LeituraDaImpressora l;
  l.arquivo = job.job.file.name;
  l.tem_camera = true;
  // The progress must be copied before `porSinal` runs, because that reads it to tell finished
  // from ready.
  if (job.progress.completion) l.progresso = *job.progress.completion;
  if (job.progress.printTime) l.decorrido_s = segundos(*job.progress.printTime);
  if (job.progress.printTimeLeft) l.restante_s = segundos(*job.progress.printTimeLeft);
  porSinal(l, job);
  return l;
}

// Writes to `l` only after the whole text was read without error, so a failure leaves the reading
// as it was.
Feito lerTemperaturasDoOctoPrint(std::string_view texto, LeituraDaImpressora& l) {
  EstadoDaImpressora imp;
  if (auto f = lerDeTexto(texto, imp); !f) return f;
  // A heater that is not in the map gives a default one, with both values 0, and the map is not
  // changed.
  auto temp = [&](const char* nome) {
    auto it = imp.temperature.find(nome);
    return it == imp.temperature.end() ? Aquecedor{} : it->second;
  };
  Aquecedor bico = temp("tool0"), mesa = temp("bed");
  l.bico = bico.actual;
  l.bico_alvo = bico.target;
  l.mesa = mesa.actual;
  l.mesa_alvo = mesa.target;
  return {};
}

std::unique_ptr<PassosDeLeitura> octoprint::LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const {
  // The callbacks capture the address and headers by value, since they may run after this function
  // has returned.
  const std::string b = base(impressora);
  const CabecalhosHttp cabecalhos = cab(impressora);
  auto passos = std::make_unique<PassosDeLeitura>();
  passos->pedir(PedidoJson::montar(prazo, "GET", b + "/api/job", cabecalhos, std::nullopt, true),
                [prazo, b, cabecalhos](PassosDeLeitura& p, Resultado<std::string> t) {
                  // Without the job there is no reading, so the steps end here and /api/printer is
                  // not asked.
                  if (!t) return p.terminar(falha(std::move(t.error())));
                  auto l = lerJobDoOctoPrint(*t);
                  if (!l) return p.terminar(std::move(l));
                  // Temperatures are a bonus: without them the reading still stands.
                  p.pedir(PedidoJson::montar(prazo, "GET", b + "/api/printer", cabecalhos, std::nullopt, true),
                          [l = std::move(*l)](PassosDeLeitura& p, Resultado<std::string> t) mutable {
                            // Nothing more to ask: the answer is read wherever the reading ends.
                            p.terminarDepois([l = std::move(l), t = std::move(t)]() mutable {
                              // A failed request skips this and a failed parse is discarded;
                              // either way `l` goes out with its temperatures untouched.
                              if (t) (void)lerTemperaturasDoOctoPrint(*t, l);
                              return Resultado<LeituraDaImpressora>(std::move(l));
                            });
                          });
                });
  return passos;
}

Resultado<LeituraDaImpressora> octoprint::Ler(const Prazo& prazo, ImpressoraCfg impressora) const {
  // The temporary steps object lives until the full expression ends, so it outlasts the run of
  // `lerAteOFim`.
  return lerAteOFim(*LerEmPassos(prazo, std::move(impressora)));
}

// Pause and resume share the command `pause` and differ in `action`; without an action OctoPrint
// toggles, so a repeated "pausar" would resume the print. An unknown word fails before any request
// is made.
Feito octoprint::Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const {
  JsonOrdenado corpo;
  if (palavra == "pausar")
    corpo = {{"command", "pause"}, {"action", "pause"}};
  else if (palavra == "continuar")
    corpo = {{"command", "pause"}, {"action", "resume"}};
  else if (palavra == "parar")
    corpo = {{"command", "cancel"}};
  else
    return falha(Erro("comando que este programa não conhece"));
  return pedirJSON(prazo, "POST", base(impressora) + "/api/job", cab(impressora), corpo);
}

// Fails without a request, so the deadline and the settings go unused.
Resultado<ImagemTirada> octoprint::Peca(const Prazo&, ImpressoraCfg) const {
  return falha(Erro("o OctoPrint não guarda a imagem da peça (só com plugin de miniatura)"));
}

Resultado<ImagemTirada> octoprint::Camera(const Prazo& prazo, ImpressoraCfg impressora) const {
  // `action=snapshot` asks for one still picture instead of the endless stream.
  return pedirImagem(prazo, base(impressora) + "/webcam/?action=snapshot", cab(impressora));
}

}  // namespace zarvelo
