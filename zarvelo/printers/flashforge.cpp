/*
 * Reads and commands one printer over either of two routes: JSON posts to its HTTP API when the
 * configuration holds a check code, or a text dialogue on TCP port 8899 when it holds none. Both
 * routes end in the same reading type, and a reading moves from HTTP to 8899 when the printer
 * answers that LAN mode is off; commands and pictures do not. Ler tries the non-blocking steps
 * first and otherwise blocks, filling the model cache that later step readings depend on. That
 * cache and the replaceable M115 query are the shared state, each under its own mutex. The query
 * has to be installed before the first model lookup of a host, because an empty model is cached as
 * well.
 */
#include "zarvelo/printers/flashforge.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/http_das_impressoras.h"
#include "zarvelo/printers/valores_do_estado.h"

namespace zarvelo {

namespace {

// Guards the query below. It and mDosModelos are never held together, so there is no lock order to
// keep.
Mutex mDaConsulta;
ConsultaM115& consultaM115() REQUIRES(mDaConsulta) {
  static ConsultaM115 c;
  return c;
}

Mutex mDosModelos;
// Model by host, kept until the process ends. An entry with empty text means the host was asked
// and gave no model, and it still counts as a hit.
std::map<std::string, std::string>& modelosDaFlashforge() REQUIRES(mDosModelos) {
  static std::map<std::string, std::string> m;
  return m;
}

// The HTTP API's answer.
struct detalheFlashforge {
  // Optional so that a missing code differs from 0: an empty optional compared with `!= 0` is
  // true, so such an answer falls on the refusal side.
  std::optional<int64_t> code;
  std::string message;
  Json detail;
  static constexpr auto camposJson() {
    return std::tuple{campo("code", &detalheFlashforge::code), campo("message", &detalheFlashforge::message),
                      campo("detail", &detalheFlashforge::detail)};
  }
};

// Callers recognise this error by its exact text through ehSemModoLAN, so wrapping or extending
// the phrase would stop the move to port 8899.
Erro semModoLAN() { return Erro(TipoDeErro::outro, std::string(textoSemModoLAN)); }

// Tests `sinal`, so it gives a useful answer only after the state has been chosen with definir.
bool flashforgeEmAndamento(const LeituraDaImpressora& l) { return l.sinal == "imprimindo" || l.sinal == "pausada"; }

// The host alone (an `ip` may carry its own port).
std::string hostDe(const ImpressoraCfg& impressora) {
  auto hp = hostEPorta(impressora);
  return hp ? hp->host : impressora.ip;
}

// A non-empty JSON text, or nothing.
std::optional<std::string> texto(const Json& objeto, std::string_view chave) {
  // Missing, not text and empty all give nothing, so callers need only one test for "the printer
  // did not say".
  if (!objeto.is_object()) return std::nullopt;
  auto it = objeto.find(chave);
  if (it == objeto.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The decimal number at the start of `s`, after leading white space; none
// when there is none or it is not finite.
std::optional<double> numeroNoComeco(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  // std::from_chars takes a minus sign but not a plus, so the plus is dropped by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  // Where the number ends is not checked: "210.5C" gives 210.5. from_chars also accepts "inf" and
  // "nan", which is why the finite test follows.
  auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Unlike numeroNoComeco, the whole text must be the number: "12a", an empty text and a value
// beyond 64 bits all give nothing.
std::optional<int64_t> inteiro(std::string_view s) {
  int64_t v = 0;
  auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fim != s.data() + s.size()) return std::nullopt;
  return v;
}

// An image address the printer named, taken only when it is http(s) on the
// printer's own host.
bool noProprioHost(const std::string& url, const std::string& host) {
  std::string_view resto(url);
  if (comecaComSemCaixa(resto, "http://"))
    resto.remove_prefix(7);
  else if (comecaComSemCaixa(resto, "https://"))
    resto.remove_prefix(8);
  else
    return false;
  // The authority ends at the first "/", "?" or "#"; with none of them, the whole rest is taken.
  std::string_view autoridade = resto.substr(0, resto.find_first_of("/?#"));
  if (autoridade.find('@') != std::string_view::npos) return false;
  auto hp = separarHostPorta(autoridade, 80);
  return hp && iguaisSemCaixa(hp->host, host);
}

// What one reply of the 8899 dialogue may hold; past it the dialogue is out of
// step and nothing more is read.
constexpr size_t respostaMaximaDa8899 = 64 * 1024;

// One reply of the 8899 dialogue, read line by line from what the printer sends.
class Leitor8899 {
 public:
  // Keeps a reference, so the socket must outlive the reader. One reader has to serve the whole
  // connection, since bytes that came after an "ok" line wait in it for the next reply.
  explicit Leitor8899(Soquete& s) : s_(s) {}
  std::string resposta(const Prazo& p) {
    std::string r;
    // Moves up to the end of the buffer after each failed search, so a long line arriving in
    // pieces is not scanned again from its start. It returns to 0 when a line is removed, because
    // the offsets shift.
    size_t olhado = 0;  // no line end before this in guardado_
    while (!acabou_) {
      auto nl = guardado_.find('\n', olhado);
      if (nl != std::string::npos) {
        std::string linha = guardado_.substr(0, nl + 1);
        guardado_.erase(0, nl + 1);
        olhado = 0;
        r += linha;
        // A line starting with "ok" closes the reply and is part of it, which is what
        // confirmou8899 later looks for.
        if (comecaCom(aparar(linha), "ok")) return r;
        continue;
      }
      olhado = guardado_.size();
      // Counts finished lines plus the unfinished one, so neither many short lines nor one endless
      // line can pass the limit.
      if (r.size() + guardado_.size() >= respostaMaximaDa8899) {
        r += guardado_.substr(0, respostaMaximaDa8899 - std::min(respostaMaximaDa8899, r.size()));
        acabou_ = true;
        break;
      }
      char buf[4096];
      // Asks for no more than the room left: with 40000 bytes in `r` and 25000 buffered, 536 are
      // requested. The test above guarantees at least 1, so a result of 0 bytes does not come from
      // an empty request.
      auto n = s_.lerAlgum(buf, std::min(sizeof buf, respostaMaximaDa8899 - r.size() - guardado_.size()), p);
      // On an error, the deadline or a closed connection, whatever arrived is handed over as the
      // reply, possibly cut short. From then on every call returns an empty text at once.
      if (!n || *n == 0) {
        r += guardado_;
        guardado_.clear();
        acabou_ = true;
        break;
      }
      guardado_.append(buf, *n);
    }
    return r;
  }

 private:
  Soquete& s_;
  std::string guardado_;
  bool acabou_ = false;
};

// The value of `campo` in an M119 reply: the line whose part before its first
// ":" is that name, without regard to case.
std::string campoDoM119(std::string_view resposta, std::string_view campo) {
  // The first matching line wins, and only its first colon splits it: "CurrentFile: a:b.gcode"
  // gives "a:b.gcode". An absent field and an empty one look the same to the caller.
  for (const std::string& linha : dividir(resposta, '\n')) {
    auto dois = linha.find(':');
    if (dois == std::string::npos) continue;
    if (iguaisSemCaixa(aparar(std::string_view(linha).substr(0, dois)), campo))
      return std::string(aparar(std::string_view(linha).substr(dois + 1)));
  }
  return {};
}

void definir(LeituraDaImpressora& l, const char* sinal, const char* etapa) {
  l.sinal = sinal;
  l.etapa = etapa;
}

}  // namespace

// Affects only hosts whose model is not cached yet.
void usarM115DaFlashforge(ConsultaM115 consulta) {
  Trava g(mDaConsulta);
  consultaM115() = std::move(consulta);
}

// Drops white space anywhere and lowers the case: " AB 12" becomes "ab12". A password of white
// space alone becomes empty, which the callers treat as having no code.
std::string codigoDaFlashforge(std::string_view senha) {
  std::string c;
  for (char ch : senha) {
    auto u = static_cast<unsigned char>(ch);
    if (std::isspace(u)) continue;
    c += static_cast<char>(std::tolower(u));
  }
  return c;
}

std::string modeloDaFlashforge(const std::string& ip) {
  {
    // The lock is released before the question is asked, so two threads may both miss and both ask
    // for the same host; the later answer stays in the cache.
    Trava g(mDosModelos);
    auto it = modelosDaFlashforge().find(ip);
    if (it != modelosDaFlashforge().end()) return it->second;
  }
  ConsultaM115 c;
  {
    Trava g(mDaConsulta);
    // The query is copied under its lock, so replacing it meanwhile does not disturb the call made
    // below.
    c = consultaM115();
  }
  // Asked without the cache's lock: the question goes over the network.
  std::string modelo = c ? c(ip).modelo : std::string();
  Trava g(mDosModelos);
  modelosDaFlashforge()[ip] = modelo;
  return modelo;
}

bool ehSemModoLAN(const Erro& e) { return e.texto == textoSemModoLAN; }

// Takes the first key that yields a finite number. A missing key, other types and unreadable text
// pass on to the next, but a 0 stops the search: "rightTemp" of "--" with "nozzleTemp" of "205.5C"
// gives 205.5. The result is also 0 when no key serves, so callers cannot tell absent from zero.
double numDaFlashforge(const Json& d, std::initializer_list<std::string_view> chaves) {
  if (!d.is_object()) return 0;
  for (std::string_view k : chaves) {
    auto it = d.find(k);
    if (it == d.end()) continue;
    if (it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v)) return v;
    } else if (it->is_string()) {
      if (auto v = numeroNoComeco(it->get_ref<const std::string&>())) return *v;
    }
  }
  return 0;
}

Json flashforge::corpo(const Json& extras, const ImpressoraCfg& impressora) {
  Json c = {{"serialNumber", std::string(aparar(impressora.serie))},
            {"checkCode", codigoDaFlashforge(impressora.senha)}};
  // Extras are written last, so one with the same key replaces the serial number or the code.
  if (extras.is_object())
    for (auto it = extras.begin(); it != extras.end(); ++it) c[it.key()] = it.value();
  return c;
}

Resultado<Json> lerDetalheDaFlashforge(std::string_view texto) {
  detalheFlashforge r;
  if (auto f = lerDeTexto(texto, r); !f) return falha(std::move(f.error()));
  // Either sign is enough, the code or the phrase in any letter case. It is tested before the
  // general refusal, which would otherwise hide the one error that sends a reading to port 8899.
  if (r.code == -2 || minusculas(r.message).find("lan mode") != std::string::npos) return falha(semModoLAN());
  // An answer without its code is no success.
  if (r.code != 0)
    return falha(Erro("a Flashforge recusou: " + r.message + " (confira a série e o código de verificação)"));
  // A success without details becomes an empty object, which leituraDaFlashforge reads as a ready
  // printer with zeros.
  if (!r.detail.is_object()) return Json::object();
  return std::move(r.detail);
}

Resultado<Json> flashforge::detalhe(const Prazo& prazo, const ImpressoraCfg& impressora) {
  // Without a code the LAN mode error is returned before any request is made, so Ler goes straight
  // to port 8899.
  if (codigoDaFlashforge(impressora.senha).empty()) return falha(semModoLAN());
  return pedirJSONLido<Json>(prazo, "POST", base(impressora) + "/detail", {},
                             paraTexto(corpo(Json::object(), impressora)), lerDetalheDaFlashforge);
}

// Only a numeric code other than 0 is a refusal. A reply that is not a JSON object, or has no
// numeric code, counts as accepted. Key names match in any case, so {"Code": 1, "Message": "x"}
// fails with "x".
Feito lerRespostaDoEnvioDaFlashforge(std::string_view resposta) {
  auto j = analisarJson(resposta);
  if (!j || !j->is_object()) return {};
  // Points into the parsed document, so it is valid only while `j` lives.
  const Json* code = nullptr;
  std::string mensagem;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const std::string k = minusculas(it.key());
    if (k == "code") code = &it.value();
    if (k == "message" && it.value().is_string()) mensagem = it.value().get<std::string>();
  }
  // A `code` that is not a number is no such reply either.
  if (!code || !code->is_number() || code->get<double>() == 0) return {};
  return falha(Erro("a Flashforge recusou o arquivo: " + mensagem));
}

LeituraDaImpressora leituraDaFlashforge(const Json& d) {
  LeituraDaImpressora l;
  l.arquivo = texto(d, "printFileName").value_or("");
  l.bico = numDaFlashforge(d, {"rightTemp", "nozzleTemp"});
  l.bico_alvo = numDaFlashforge(d, {"rightTargetTemp", "nozzleTargetTemp"});
  l.mesa = numDaFlashforge(d, {"platTemp"});
  l.mesa_alvo = numDaFlashforge(d, {"platTargetTemp"});
  l.camada = inteiroCortado(numDaFlashforge(d, {"printLayer"}));
  l.camadas = inteiroCortado(numDaFlashforge(d, {"targetPrintLayer"}));
  l.decorrido_s = inteiroCortado(numDaFlashforge(d, {"printDuration"}));
  l.restante_s = inteiroCortado(numDaFlashforge(d, {"estimatedTime"}));
  l.progresso = numDaFlashforge(d, {"printProgress"});
  // 0.42 becomes 42 and 1 becomes 100, while a value above 1, such as 42, is taken as a percentage
  // already.
  if (l.progresso <= 1) l.progresso *= 100;  // a fraction
  l.tem_camera = texto(d, "cameraStreamUrl").has_value();
  // The light stays unset when the printer does not report it; any text other than "open" means
  // off.
  if (auto luz = texto(d, "lightStatus")) l.luz = iguaisSemCaixa(*luz, "open");

  const std::string status = minusculas(texto(d, "status").value_or(""));
  // The starting state, which also remains for a missing or unknown status.
  definir(l, "pronta", "Pronta");
  if (status == "busy" || status == "heating" || status == "printing")
    definir(l, "imprimindo", "Imprimindo");
  else if (status == "pause" || status == "paused" || status == "pausing")
    definir(l, "pausada", "Pausada");
  else if (status == "complete" || status == "completed")
    definir(l, "terminada", "Impressão terminada");
  else if (status == "cancel" || status == "cancelled")
    definir(l, "pronta", "Impressão cancelada");
  else if (status == "error") {
    definir(l, "erro", "Com erro");
    l.erro = texto(d, "errorCode").value_or("");
  }
  // Must come after the status is settled, because it asks whether a job is under way.
  l.tem_peca = texto(d, "printFileThumbUrl").has_value() && flashforgeEmAndamento(l);
  return l;
}

// Looks at the last line only, after trimming the line ends: "CMD M25 Received.\r\nok\r\n" is
// confirmed, while a reply cut before its "ok" is not.
bool confirmou8899(std::string_view resposta) {
  resposta = aparar(resposta);
  auto nl = resposta.rfind('\n');
  std::string_view ultima = aparar(nl == std::string_view::npos ? resposta : resposta.substr(nl + 1));
  return comecaCom(ultima, "ok");
}

// On success there is one reply for each line, in the same order, with empty text where the
// printer was silent, so callers can index by position.
Resultado<std::vector<std::string>> pela8899(const Prazo& prazo, const std::string& host,
                                             const std::vector<std::string>& linhas) {
  using namespace std::chrono_literals;
  auto s = discar(host, 8899, prazo.noMaximo(3s));
  if (!s) return falha(Erro::comFrase(s.error().tipo, std::string(textoSemResposta8899)));
  // One limit of 6 seconds for the whole conversation, not for each line, and never beyond the
  // caller's own deadline. A silent early line leaves less time for the rest.
  const Prazo conversa = prazo.noMaximo(6s);
  Leitor8899 leitor(*s);
  auto dizer = [&](const std::string& linha) {
    (void)s->escrever(linha + "\r\n", conversa);  // a failed write shows as a missing reply
    return leitor.resposta(conversa);
  };
  // Control is requested before anything else; no reply or one containing "fail" ends the dialogue
  // before the caller's lines are sent.
  const std::string controle = dizer("~M601 S1");
  if (controle.empty()) return falha(Erro::comFrase(TipoDeErro::prazo, std::string(textoSemResposta8899)));
  if (minusculas(controle).find("fail") != std::string::npos)
    return falha(
        Erro("a Flashforge está com o controle preso em outro programa (feche o FlashPrint/Orca e tente de novo)"));
  std::vector<std::string> respostas;
  for (const auto& l : linhas) respostas.push_back(dizer(l));
  (void)dizer("~M602");
  // Closed only after the reply to ~M602 has been waited for; what that reply says does not change
  // the result.
  s->fechar();
  return respostas;
}

LeituraDaImpressora leituraDa8899(const std::string& m119, const std::string& m105, const std::string& m27) {
  LeituraDaImpressora l;
  const std::string status = maiusculas(campoDoM119(m119, "MachineStatus"));
  l.arquivo = campoDoM119(m119, "CurrentFile");
  if (std::string led = campoDoM119(m119, "LED"); !led.empty()) l.luz = led == "1";

  // Compiled once, on the first call. "T0:210/220 B:60/65" gives nozzle 210 with target 220, then
  // bed 60 with target 65; a pattern that does not match leaves its fields at their defaults.
  static const RE2 bico(R"(T0:\s*([0-9.]+)\s*/\s*([0-9.]+))");
  static const RE2 mesa(R"(B:\s*([0-9.]+)\s*/\s*([0-9.]+))");
  static const RE2 bytes(R"(byte\s*(\d+)\s*/\s*(\d+))");
  static const RE2 camadas(R"(Layer:\s*(\d+)\s*/\s*(\d+))");
  std::string a, b;
  if (RE2::PartialMatch(m105, bico, &a, &b)) {
    l.bico = numeroNoComeco(a).value_or(0);
    l.bico_alvo = numeroNoComeco(b).value_or(0);
  }
  if (RE2::PartialMatch(m105, mesa, &a, &b)) {
    l.mesa = numeroNoComeco(a).value_or(0);
    l.mesa_alvo = numeroNoComeco(b).value_or(0);
  }
  if (RE2::PartialMatch(m27, bytes, &a, &b)) {
    auto feito = inteiro(a), total = inteiro(b);
    // The total is tested to avoid dividing by zero; "byte 512/2048" gives 25.
    if (feito && total && *total > 0)
      l.progresso = std::clamp(100.0 * static_cast<double>(*feito) / static_cast<double>(*total), 0.0, 100.0);
  }
  if (RE2::PartialMatch(m27, camadas, &a, &b)) {
    l.camada = inteiro(a).value_or(0);
    l.camadas = inteiro(b).value_or(0);
  }

  definir(l, "pronta", "Pronta");
  // The words are searched inside the status, so the order decides when it holds two:
  // "BUILDING_COMPLETED" is a finished print, because COMPLETE is tested before BUILDING.
  if (status.find("PAUSE") != std::string::npos)
    definir(l, "pausada", "Pausada");
  else if (status.find("COMPLETE") != std::string::npos)
    definir(l, "terminada", "Impressão terminada");
  else if (status.find("BUILDING") != std::string::npos || status.find("PRINTING") != std::string::npos)
    definir(l, "imprimindo", "Imprimindo");
  else if (status.find("ERROR") != std::string::npos)
    definir(l, "erro", "Com erro");
  // Outside a running or paused job the counters are cleared whatever ~M27 said, so a finished
  // print shows progress 0 on this route.
  if (!flashforgeEmAndamento(l)) {
    l.progresso = 0;
    l.camada = 0;
    l.camadas = 0;
  }
  return l;
}

Resultado<LeituraDaImpressora> flashforge::lerPela8899(const Prazo& prazo, const ImpressoraCfg& impressora) {
  auto r = pela8899(prazo, hostDe(impressora), {"~M119", "~M105", "~M27"});
  if (!r) return falha(r.error());
  // Silence is not a ready printer.
  if ((*r)[0].empty()) return falha(Erro::comFrase(TipoDeErro::prazo, std::string(textoSemResposta8899)));
  return leituraDa8899((*r)[0], (*r)[1], (*r)[2]);
}

// A null result tells the caller to use the blocking Ler: either there is no code, so port 8899 is
// needed, or the model is not cached and would have to be asked over the network.
std::unique_ptr<PassosDeLeitura> flashforge::LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const {
  if (codigoDaFlashforge(impressora.senha).empty()) return nullptr;
  std::optional<std::string> modelo;
  {
    Trava g(mDosModelos);
    auto it = modelosDaFlashforge().find(hostDe(impressora));
    if (it == modelosDaFlashforge().end()) return nullptr;
    // Copied under the lock; the steps finish later and must not touch the map without it.
    modelo = it->second;
  }
  auto passos = std::make_unique<PassosDeLeitura>();
  passos->pedir(PedidoJson::montar(prazo, "POST", base(impressora) + "/detail", {},
                                   paraTexto(corpo(Json::object(), impressora)), true),
                [prazo, impressora, modelo = std::move(*modelo)](PassosDeLeitura& p, Resultado<std::string> t) {
                  // Runs after this function has returned, hence the captures by value.
                  auto d = t ? lerDetalheDaFlashforge(*t) : Resultado<Json>(falha(std::move(t.error())));
                  if (!d && ehSemModoLAN(d.error()))
                    return p.terminarBloqueando([prazo, impressora, modelo]() -> Resultado<LeituraDaImpressora> {
                      // The 8899 dialogue blocks, so it is handed to terminarBloqueando instead of
                      // running inside this step.
                      auto l = lerPela8899(prazo, impressora);
                      if (l) l->modelo = modelo;
                      return l;
                    });
                  if (!d) return p.terminar(falha(std::move(d.error())));
                  LeituraDaImpressora l = leituraDaFlashforge(*d);
                  l.modelo = modelo;
                  p.terminar(std::move(l));
                });
  return passos;
}

Resultado<LeituraDaImpressora> flashforge::Ler(const Prazo& prazo, ImpressoraCfg impressora) const {
  if (auto passos = LerEmPassos(prazo, impressora)) return lerAteOFim(*passos);
  auto d = detalhe(prazo, impressora);
  // Only the LAN mode error goes on to port 8899; any other HTTP failure is returned as it is.
  if (!d && !ehSemModoLAN(d.error())) return falha(d.error());
  auto l = d ? Resultado<LeituraDaImpressora>(leituraDaFlashforge(*d)) : lerPela8899(prazo, impressora);
  if (!l) return l;
  // Asked only after a successful reading, so a printer that is off does not leave an empty model
  // in the cache.
  l->modelo = modeloDaFlashforge(hostDe(impressora));
  return l;
}

Feito flashforge::Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const {
  // The code alone picks the route. With one set, a LAN mode refusal is reported as an error and
  // the command is not tried on port 8899.
  if (codigoDaFlashforge(impressora.senha).empty()) {
    static const std::map<std::string, std::string, std::less<>> linhas = {{"pausar", "~M25"},
                                                                           {"continuar", "~M24"},
                                                                           {"parar", "~M26"},
                                                                           {"luz_acende", "~M146 r255 g255 b255 F0"},
                                                                           {"luz_apaga", "~M146 r0 g0 b0 F0"}};
    auto it = linhas.find(palavra);
    if (it == linhas.end()) return falha(Erro("esse comando não vai pela porta 8899"));
    auto r = pela8899(prazo, hostDe(impressora), {it->second});
    if (!r) return falha(r.error());
    // A finished dialogue is not enough: the command counts as done only when its own reply ends
    // in an "ok" line.
    if (!confirmou8899((*r)[0])) return falha(Erro::comFrase(TipoDeErro::prazo, std::string(textoSemConfirmacao8899)));
    return {};
  }
  Json payload;
  auto trabalho = [](const char* acao) {
    return Json{{"cmd", "jobCtl_cmd"}, {"args", {{"jobID", ""}, {"action", acao}}}};
  };
  if (palavra == "pausar")
    payload = trabalho("pause");
  else if (palavra == "continuar")
    payload = trabalho("continue");
  else if (palavra == "parar")
    payload = trabalho("cancel");
  else if (comecaCom(palavra, "luz_"))
    payload = {{"cmd", "lightControl_cmd"}, {"args", {{"status", palavra == "luz_acende" ? "open" : "close"}}}};
  else
    return falha(Erro("comando que este programa não conhece"));
  detalheFlashforge r;
  if (auto f =
          pedirJSON(prazo, "POST", base(impressora) + "/control", {}, corpo({{"payload", payload}}, impressora), &r);
      !f)
    return falha(f.error());
  // An answer without a code is refused here too, since an empty optional differs from 0.
  if (r.code != 0) return falha(Erro("a Flashforge recusou: " + r.message));
  return {};
}

Resultado<ImagemTirada> flashforge::Peca(const Prazo& prazo, ImpressoraCfg impressora) const {
  auto d = detalhe(prazo, impressora);
  if (!d) return falha(d.error());
  auto url = texto(*d, "printFileThumbUrl");
  // An image on another host is treated like no image at all, with the same message.
  if (!url || !noProprioHost(*url, hostDe(impressora))) return falha(Erro("não está imprimindo nada"));
  return pedirImagemNoHost(prazo, *url);
}

Resultado<ImagemTirada> flashforge::Camera(const Prazo& prazo, ImpressoraCfg impressora) const {
  auto d = detalhe(prazo, impressora);
  if (!d) return falha(d.error());
  auto url = texto(*d, "cameraStreamUrl");
  // With no usable address in the details, the printer's own port 8080 is tried. The details must
  // still have been read: without a code, or with LAN mode off, the method has already failed
  // above.
  if (!url || !noProprioHost(*url, hostDe(impressora)))
    url = "http://" + hostNaUrl(hostDe(impressora)) + ":8080/?action=stream";
  return pedirImagemNoHost(prazo, *url);
}

}  // namespace zarvelo
