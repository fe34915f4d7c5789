/*
 * Talks to a Klipper printer through Moonraker's HTTP interface: status, print commands, the
 * print's thumbnail, a camera picture and the light. The structs at the top mirror the JSON
 * answers, and their camposJson lists tie JSON names to members. A status reading is a chain of
 * requests in which the callback of one answer asks for the next or ends the reading; commands,
 * thumbnail and camera use plain blocking calls instead. Three stores keyed by chaveDoKlipper
 * outlive a call: the camera address that last worked, the last camera wake-up and the light that
 * was found.
 */
#include "zarvelo/printers/klipper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/websocket.h"
#include "zarvelo/printers/klipper_estado.h"

namespace zarvelo {

namespace {

// --- Moonraker's answers -------------------------------------------------------

struct Aquecedor {
  double temperature = 0;
  double target = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("temperature", &Aquecedor::temperature), campo("target", &Aquecedor::target)};
  }
};

struct InfoDaImpressao {
  // Both counts may be unset while a print runs; leituraDoKlipper then reports them as 0.
  std::optional<int64_t> current_layer;
  std::optional<int64_t> total_layer;
  static constexpr auto camposJson() {
    return std::tuple{campo("current_layer", &InfoDaImpressao::current_layer),
                      campo("total_layer", &InfoDaImpressao::total_layer)};
  }
};

struct EstadoDaImpressao {
  std::string state;
  std::string filename;
  std::string message;
  double print_duration = 0;
  InfoDaImpressao info;
  static constexpr auto camposJson() {
    using E = EstadoDaImpressao;
    return std::tuple{campo("state", &E::state), campo("filename", &E::filename), campo("message", &E::message),
                      campo("print_duration", &E::print_duration), campo("info", &E::info)};
  }
};

struct Andamento {
  double progress = 0;
  static constexpr auto camposJson() { return std::tuple{campo("progress", &Andamento::progress)}; }
};

struct CabecaDeImpressao {
  std::string extruder;
  static constexpr auto camposJson() { return std::tuple{campo("extruder", &CabecaDeImpressao::extruder)}; }
};

struct TarefaDeImpressao {
  std::vector<std::string> filament_color_rgba;
  std::vector<std::string> filament_type;
  std::vector<std::string> filament_vendor;
  // Runs parallel to filament_type, one entry per head. An entry without a value counts as no
  // filament present.
  std::vector<std::optional<bool>> filament_exist;
  static constexpr auto camposJson() {
    using T = TarefaDeImpressao;
    return std::tuple{campo("filament_color_rgba", &T::filament_color_rgba), campo("filament_type", &T::filament_type),
                      campo("filament_vendor", &T::filament_vendor), campo("filament_exist", &T::filament_exist)};
  }
};

struct Ganchos {
  std::string state;
  std::string state_message;
  static constexpr auto camposJson() {
    return std::tuple{campo("state", &Ganchos::state), campo("state_message", &Ganchos::state_message)};
  }
};

// The member names are the Klipper objects asked for in caminhoDosObjetos. A new object has to be
// added there, as a member and in camposJson, or it stays at its default. Peca reads this same
// type from a query for print_stats alone, so the other members must be allowed to be missing.
struct ObjetosDoKlipper {
  EstadoDaImpressao print_stats;
  Andamento display_status;
  Andamento virtual_sdcard;
  Aquecedor extruder, extruder1, extruder2, extruder3;
  CabecaDeImpressao toolhead;
  TarefaDeImpressao print_task_config;
  Aquecedor heater_bed;
  Ganchos webhooks;
  static constexpr auto camposJson() {
    using O = ObjetosDoKlipper;
    return std::tuple{campo("print_stats", &O::print_stats),
                      campo("display_status", &O::display_status),
                      campo("virtual_sdcard", &O::virtual_sdcard),
                      campo("extruder", &O::extruder),
                      campo("extruder1", &O::extruder1),
                      campo("extruder2", &O::extruder2),
                      campo("extruder3", &O::extruder3),
                      campo("toolhead", &O::toolhead),
                      campo("print_task_config", &O::print_task_config),
                      campo("heater_bed", &O::heater_bed),
                      campo("webhooks", &O::webhooks)};
  }
};

// Object queries nest their answer once more, under status. T is a fixed struct for the printer's
// status and a map for the light, whose object name is known only at run time.
template <class T>
struct ComStatus {
  T status;
  static constexpr auto camposJson() { return std::tuple{campo("status", &ComStatus::status)}; }
};

// Moonraker puts every answer under `result`.
template <class T>
struct Resposta {
  T result;
  static constexpr auto camposJson() { return std::tuple{campo("result", &Resposta::result)}; }
};

struct Miniatura {
  double width = 0;
  std::string relative_path;
  static constexpr auto camposJson() {
    return std::tuple{campo("width", &Miniatura::width), campo("relative_path", &Miniatura::relative_path)};
  }
};

struct Metadados {
  double estimated_time = 0;
  std::vector<Miniatura> thumbnails;
  static constexpr auto camposJson() {
    return std::tuple{campo("estimated_time", &Metadados::estimated_time), campo("thumbnails", &Metadados::thumbnails)};
  }
};

struct Webcam {
  std::string name;
  // Only an explicit false drops the camera in Camera; an unset value counts as enabled.
  std::optional<bool> enabled;
  std::string snapshot_url;
  std::string stream_url;
  static constexpr auto camposJson() {
    return std::tuple{campo("name", &Webcam::name), campo("enabled", &Webcam::enabled),
                      campo("snapshot_url", &Webcam::snapshot_url), campo("stream_url", &Webcam::stream_url)};
  }
};

struct Webcams {
  std::vector<Webcam> webcams;
  static constexpr auto camposJson() { return std::tuple{campo("webcams", &Webcams::webcams)}; }
};

struct ListaDeObjetos {
  std::vector<std::string> objects;
  static constexpr auto camposJson() { return std::tuple{campo("objects", &ListaDeObjetos::objects)}; }
};

// Serves both kinds of light: an output_pin answers with value, the LED types with color_data.
// luzAcesa looks at both, so it needs no case by type.
struct EstadoDaLuz {
  std::optional<double> value;
  std::vector<std::vector<double>> color_data;
  static constexpr auto camposJson() {
    return std::tuple{campo("value", &EstadoDaLuz::value), campo("color_data", &EstadoDaLuz::color_data)};
  }
};

// --- texts -------------------------------------------------------------------------

const char* const caminhoDosObjetos =
    "/printer/objects/query?print_stats&display_status&virtual_sdcard&extruder&extruder1&extruder2&extruder3&"
    "toolhead&print_task_config&heater_bed&webhooks";
const char* const semMiniatura = "o arquivo não tem miniatura (ative no fatiador)";
const char* const semLuz = "não achei a luz desta impressora no Klipper";

// Tried in this order, after the addresses Moonraker gives, and on each camera port in turn. The
// first picture wins, so still pictures are best kept ahead of the stream paths.
const std::vector<std::string> caminhosDaCamera = {
    "/webcam/snapshot.jpg",      "/webcam/?action=snapshot", "/webcam/snapshot",      "/snapshot",
    "/webcam2/?action=snapshot", "/webcam/stream.mjpg",      "/webcam/?action=stream"};

// Matched against the first word of a Klipper object name. mudarLuz sends SET_PIN for output_pin
// and SET_LED for the rest, so a type added here must understand SET_LED.
const std::set<std::string, std::less<>> tiposDeLuz = {"led",     "dotstar",  "pca9533",
                                                       "pca9632", "neopixel", "output_pin"};

// Spelled out as ASCII ranges, so the result does not depend on the locale and the bytes of an
// accented letter are always escaped.
bool naoReservado(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void porPorcento(std::string& r, unsigned char c) {
  // High half first: byte 0xC3 becomes "%C3". The parameter must stay unsigned, because a negative
  // char shifted right would index before the table.
  static const char d[] = "0123456789ABCDEF";
  r += '%';
  r += d[c >> 4];
  r += d[c & 15];
}

std::string juntar(const std::vector<std::string>& v, std::string_view sep) {
  std::string r;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) r += sep;
    r += v[i];
  }
  return r;
}

// Between double quotes, with quotes, backslashes and control characters
// escaped by a backslash.
std::string entreAspas(std::string_view s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        r += "\\\"";
        break;
      case '\\':
        r += "\\\\";
        break;
      case '\a':
        r += "\\a";
        break;
      case '\b':
        r += "\\b";
        break;
      case '\f':
        r += "\\f";
        break;
      case '\n':
        r += "\\n";
        break;
      case '\r':
        r += "\\r";
        break;
      case '\t':
        r += "\\t";
        break;
      case '\v':
        r += "\\v";
        break;
      default:
        // Bytes from 0x80 up pass through untouched, which keeps UTF-8 letters readable; an escape
        // byte, 0x1b, comes out as \x1b.
        if (c < 0x20 || c == 0x7f)
          r += fmt::format("\\x{:02x}", c);
        else
          r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

// A camera address as it may appear in a sentence: the user and password
// before the host go, whatever they hold (mascararCredenciais stops at a
// quote or a blank, which a password may carry).
std::string semCredenciais(std::string_view url) {
  std::string r(url);
  auto esquema = r.find("://");
  if (esquema != std::string::npos) {
    size_t ini = esquema + 3;
    size_t fim = r.find_first_of("/?#", ini);
    if (fim == std::string::npos) fim = r.size();
    // The last @ is taken because a password may itself contain one. The search can run back past
    // the scheme, hence the check against ini before replacing.
    auto arroba = r.rfind('@', fim - 1);
    if (arroba != std::string::npos && arroba >= ini) r.replace(ini, arroba - ini, "***");
  }
  return mascararCredenciais(r);
}

// "80, 4408, 4409 e 8080".
std::string listaDePortas(const std::vector<int>& portas) {
  std::string r;
  for (size_t i = 0; i < portas.size(); ++i) {
    if (i) r += i + 1 == portas.size() ? " e " : ", ";
    r += std::to_string(portas[i]);
  }
  return r;
}

int64_t segundos(double s) {
  // Checked before the cast, since converting NaN, infinity or a value beyond int64_t is undefined
  // behaviour. Those give 0; 12.9 gives 12 and -12.9 gives -12.
  if (!std::isfinite(s) || std::fabs(s) > 9e15) return 0;
  return static_cast<int64_t>(std::trunc(s));
}

// The thumbnail's path under the gcodes folder: the print file's folder
// joined with the thumbnail's own path, "." and ".." resolved and repeated
// slashes folded. A path that would climb above the gcodes folder, or that
// names no file, has no thumbnail to give.
std::optional<std::string> caminhoDaMiniatura(std::string_view arquivo, std::string_view relativo) {
  // "pasta/peca.gcode" with ".thumbs/p.png" gives "pasta/.thumbs/p.png"; with "../p.png" it gives
  // "p.png"; with "../../p.png" it gives nothing. A print file at the top level has no folder to
  // prepend.
  auto barra = arquivo.rfind('/');
  std::string junto = barra == std::string_view::npos
                          ? std::string(relativo)
                          : std::string(arquivo.substr(0, barra)) + "/" + std::string(relativo);
  std::vector<std::string> pilha;
  for (auto& s : dividir(junto, '/')) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      // Nothing left to pop means this ".." would leave the gcodes folder. Refusing here, rather
      // than ignoring it, keeps the path from being quietly turned into another file's.
      if (pilha.empty()) return std::nullopt;
      pilha.pop_back();
      continue;
    }
    pilha.push_back(std::move(s));
  }
  if (pilha.empty()) return std::nullopt;
  return juntar(pilha, "/");
}

// Where a camera path is tried on the printer's own host: port 80 is written
// without a port.
std::string enderecoNaPorta(const ImpressoraCfg& impressora, int p) {
  // Works on a copy, so the caller's configuration keeps its own port. The ip field is reduced to
  // its host first, so that a port written there does not compete with p.
  ImpressoraCfg c = impressora;
  if (auto hp = hostEPorta(impressora)) c.ip = hp->host;
  c.porta = p;
  std::string b = base(c);
  if (p == 80 && terminaCom(b, ":80")) b.resize(b.size() - 3);
  return b;
}

}  // namespace

// Form encoding for a query value: a blank becomes "+" and a slash is escaped, so "a b/c.gcode"
// gives "a+b%2Fc.gcode". It serves file names and light objects alike; for a path use pedacos.
std::string valorDeConsulta(std::string_view texto) {
  std::string r;
  for (unsigned char c : texto) {
    if (c == ' ')
      r += '+';
    else if (naoReservado(c))
      r += static_cast<char>(c);
    else
      porPorcento(r, c);
  }
  return r;
}

// Encodes a path while keeping its slashes, so folders survive. A blank becomes %20, because "+"
// in a path is a literal plus, and "?" or "#" must be escaped or they would cut the path short: "a
// b/c#1.png" gives "a%20b/c%231.png".
std::string pedacos(std::string_view caminho) {
  std::string r;
  for (unsigned char c : caminho) {
    if (c == '/' || naoReservado(c) || std::string_view(":@&=+$").find(static_cast<char>(c)) != std::string_view::npos)
      r += static_cast<char>(c);
    else
      porPorcento(r, c);
  }
  return r;
}

CabecalhosHttp klipper::cab(const ImpressoraCfg& impressora) {
  // Without a key the header is left out altogether rather than sent empty.
  if (impressora.senha.empty()) return {};
  return {{"X-Api-Key", impressora.senha}};
}

// --- the connector ---------------------------------------------------------------

Resultado<LeituraDaImpressora> leituraDoKlipper(std::string_view objetos) {
  // Turns the text of one status answer into a reading without any request of its own. The light,
  // the time left and tem_peca are not set here; the later steps of LerEmPassos add them.
  Resposta<ComStatus<ObjetosDoKlipper>> r;
  if (auto f = lerDeTexto(objetos, r); !f) return falha(std::move(f.error()));
  const ObjetosDoKlipper& o = r.result.status;

  LeituraDaImpressora l;
  l.arquivo = o.print_stats.filename;
  // The toolhead names the extruder in use; an empty or unknown name falls back to the first. The
  // pointer refers into r, so it is valid only inside this function.
  const Aquecedor* bico = &o.extruder;
  if (o.toolhead.extruder == "extruder1")
    bico = &o.extruder1;
  else if (o.toolhead.extruder == "extruder2")
    bico = &o.extruder2;
  else if (o.toolhead.extruder == "extruder3")
    bico = &o.extruder3;
  l.bico = bico->temperature;
  l.bico_alvo = bico->target;
  l.mesa = o.heater_bed.temperature;
  l.mesa_alvo = o.heater_bed.target;
  l.decorrido_s = segundos(o.print_stats.print_duration);

  const TarefaDeImpressao& t = o.print_task_config;
  std::vector<bool> presentes;
  // Unset entries are pushed as false rather than skipped, so that each index still lines up with
  // the type, colour and maker of the same head.
  for (const auto& p : t.filament_exist) presentes.push_back(p.value_or(false));
  l.rolos = rolosDaSnapmaker(t.filament_color_rgba, t.filament_type, t.filament_vendor, presentes, o.toolhead.extruder);

  // Klipper gives a fraction, so 0.42 becomes 42. When the file position reads exactly 0, the
  // display's progress is used instead.
  l.progresso = 100 * o.virtual_sdcard.progress;
  if (o.virtual_sdcard.progress == 0) l.progresso = 100 * o.display_status.progress;
  l.camada = o.print_stats.info.current_layer.value_or(0);
  l.camadas = o.print_stats.info.total_layer.value_or(0);

  const std::string& estado = o.print_stats.state;
  if (estado == "error") {
    l.sinal = "erro";
    l.etapa = "Com erro";
    l.erro = o.print_stats.message;
  } else if (estado == "paused") {
    l.sinal = "pausada";
    l.etapa = "Pausada";
  } else if (estado == "complete") {
    l.sinal = "terminada";
    l.etapa = "Impressão terminada";
  } else if (estado == "printing") {
    l.sinal = "imprimindo";
    l.etapa = "Imprimindo";
  } else {
    // Every other state lands here, such as "standby" or "cancelled", and so does an empty one.
    l.sinal = "pronta";
    l.etapa = "Pronta";
  }
  // Klipper itself starting up, shut down or in error says more than the print does.
  if (!o.webhooks.state.empty() && o.webhooks.state != "ready") {
    // Must come after the choice by print state, because it overwrites the signal, stage and error
    // set there. Temperatures, progress and file name stay as read. An empty webhooks state is not
    // taken for a fault.
    l.sinal = "erro";
    l.etapa = "Klipper " + o.webhooks.state;
    l.erro = o.webhooks.state_message;
  }
  return l;
}

// Returns with only the first request queued. The callbacks run after this call has ended, so they
// hold copies of the address, headers and deadline; they also hold this connector's bare pointer,
// so the connector must outlive the returned steps.
std::unique_ptr<PassosDeLeitura> klipper::LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const {
  const std::string b = base(impressora);
  const CabecalhosHttp cabecalhos = cab(impressora);
  auto passos = std::make_unique<PassosDeLeitura>();
  // The status, then the light, then the time left of a print.
  auto metadados = [prazo, b, cabecalhos](PassosDeLeitura& p, LeituraDaImpressora l) {
    // Only a running or paused print has time left, so other readings end here without the
    // metadata request. A Klipper fault has already replaced the signal with "erro" and ends here
    // too.
    if (l.arquivo.empty() || (l.sinal != "imprimindo" && l.sinal != "pausada")) return p.terminar(std::move(l));
    l.tem_peca = true;
    // A name past the texts' cap is no file the printer keeps: not asked for.
    if (l.arquivo.size() > maiorTextoDeFora) return p.terminar(std::move(l));
    p.pedir(PedidoJson::montar(prazo, "GET", b + "/server/files/metadata?filename=" + valorDeConsulta(l.arquivo),
                               cabecalhos, std::nullopt, true),
            [l](PassosDeLeitura& p, Resultado<std::string> t) mutable {
              Resposta<Metadados> m;
              // A failed or unreadable metadata answer does not fail the reading: it ends with
              // what is known and restante_s unset.
              if (t && lerDeTexto(*t, m) && m.result.estimated_time > 0) {
                // An estimate of 3600 with 600 s elapsed leaves 3000. A print that has outrun its
                // estimate gives zero or less, and then no time left is stored.
                int64_t resta = segundos(m.result.estimated_time) - l.decorrido_s;
                if (resta > 0) l.restante_s = resta;
              }
              p.terminar(std::move(l));
            });
  };
  passos->pedir(PedidoJson::montar(prazo, "GET", b + caminhoDosObjetos, cabecalhos, std::nullopt, true, limiteDoJson,
                                   maiorTextoDoEstadoDoKlipper),
                [this, prazo, impressora, metadados](PassosDeLeitura& p, Resultado<std::string> t) {
                  // Only the status request can fail the whole reading. The light that follows
                  // comes back unset when it cannot be read.
                  if (!t) return p.terminar(falha(std::move(t.error())));
                  auto lida = leituraDoKlipper(*t);
                  if (!lida) return p.terminar(std::move(lida));
                  luzEmPassos(p, prazo, impressora,
                              [l = std::move(*lida), metadados](PassosDeLeitura& p, std::optional<bool> luz) mutable {
                                l.luz = luz;
                                metadados(p, std::move(l));
                              });
                });
  return passos;
}

Resultado<LeituraDaImpressora> klipper::Ler(const Prazo& prazo, ImpressoraCfg impressora) const {
  // Uses the same steps as the stepwise reading, so both give the same result. The temporary that
  // owns the steps lives until the end of this full expression, which covers the whole run.
  return lerAteOFim(*LerEmPassos(prazo, std::move(impressora)));
}

Feito klipper::Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const {
  // The light words are handled first because they become a G-code script; the other words map to
  // an endpoint of their own.
  if (palavra == "luz_acende" || palavra == "luz_apaga") return mudarLuz(prazo, palavra == "luz_acende", impressora);
  const char* acao = palavra == "pausar"      ? "pause"
                     : palavra == "continuar" ? "resume"
                     : palavra == "parar"     ? "cancel"
                                              : nullptr;
  // An unknown word stops here, before any request reaches the printer.
  if (!acao) return falha(Erro("comando que este programa não conhece"));
  return pedirJSON(prazo, "POST", base(impressora) + "/printer/print/" + acao, cab(impressora), Json::object());
}

// Takes up to three requests in a row: the name of the current file, its metadata, then the image.
// Each needs the answer before it, so the first failure is returned as it is.
Resultado<ImagemTirada> klipper::Peca(const Prazo& prazo, ImpressoraCfg impressora) const {
  const std::string b = base(impressora);
  const CabecalhosHttp cabecalhos = cab(impressora);
  Resposta<ComStatus<ObjetosDoKlipper>> r;
  if (auto f = pedirJSON(prazo, "GET", b + "/printer/objects/query?print_stats", cabecalhos, std::nullopt, &r); !f)
    return falha(std::move(f.error()));
  const std::string arquivo = r.result.status.print_stats.filename;
  if (arquivo.empty()) return falha(Erro("não está imprimindo nada"));

  Resposta<Metadados> m;
  if (auto f = pedirJSON(prazo, "GET", b + "/server/files/metadata?filename=" + valorDeConsulta(arquivo), cabecalhos,
                         std::nullopt, &m);
      !f)
    return falha(std::move(f.error()));
  // The widest; the first of equal widths.
  const Miniatura* melhor = nullptr;
  // The comparison starts from 0, so a thumbnail without a positive width is never chosen. With
  // widths 32, 300 and 300 the second is kept. The pointer refers into m, which must stay alive
  // until the path is built.
  for (const Miniatura& t : m.result.thumbnails)
    if (t.width > (melhor ? melhor->width : 0)) melhor = &t;
  if (!melhor || melhor->relative_path.empty()) return falha(Erro(semMiniatura));
  auto caminho = caminhoDaMiniatura(arquivo, melhor->relative_path);
  // A path that leads out of the gcodes folder is reported just like a missing thumbnail.
  if (!caminho) return falha(Erro(semMiniatura));
  return pedirImagem(prazo, b + "/server/files/gcodes/" + pedacos(*caminho), cabecalhos);
}

// Tries the remembered address first, then wakes the camera and searches: Moonraker's own list,
// then the usual paths on each port. The first address that gives a picture is remembered for the
// next call.
Resultado<ImagemTirada> klipper::Camera(const Prazo& prazo, ImpressoraCfg impressora) const {
  const std::string b = base(impressora);
  const std::string chave = chaveDoKlipper(impressora);
  // A remembered address that fails is not erased; the search below goes on and overwrites it if
  // another one answers.
  if (auto lembrada = cameraDoKlipper().ler(chave)) {
    auto img = pedirImagem(prazo, *lembrada);
    if (img) return img;
  }
  // Placed after the remembered address, because waking can take seconds and is not needed when
  // the camera already answers.
  acordarCameraDaSnapmaker(impressora);

  std::vector<std::string> candidatos;
  std::set<std::string> vistos;
  // Drops duplicates but keeps the first position, so Moonraker's addresses stay ahead of the
  // fixed paths. The set takes a copy, which leaves c free to be moved into the list.
  auto por = [&](std::string c) {
    if (vistos.insert(c).second) candidatos.push_back(std::move(c));
  };
  std::string resumo;
  Resposta<Webcams> w;
  // A list that cannot be read only changes the wording of the final error; the fixed paths are
  // still tried.
  if (!pedirJSON(prazo, "GET", b + "/server/webcams/list", cab(impressora), std::nullopt, &w)) {
    resumo = "a lista de câmeras do Moonraker não respondeu";
  } else {
    std::vector<std::string> descricoes;
    for (const Webcam& c : w.result.webcams) {
      if (c.enabled && !*c.enabled) continue;
      // The text for the user carries masked addresses, while the candidates below keep the
      // originals, since the request needs them whole.
      descricoes.push_back(fmt::format("{} (foto {}, vídeo {})", mascararCredenciais(c.name),
                                       entreAspas(semCredenciais(c.snapshot_url)),
                                       entreAspas(semCredenciais(c.stream_url))));
      if (!c.snapshot_url.empty()) por(c.snapshot_url);
      // Derives a still picture from a stream address: "/webcam/?action=stream" is tried as
      // "/webcam/?action=snapshot". The replacement is made on a copy.
      if (auto p = c.stream_url.find("action=stream"); p != std::string::npos)
        por(std::string(c.stream_url).replace(p, std::string_view("action=stream").size(), "action=snapshot"));
    }
    resumo =
        descricoes.empty() ? "o Moonraker não tem câmera cadastrada" : "o Moonraker conta: " + juntar(descricoes, "; ");
  }
  for (const auto& c : caminhosDaCamera) por(c);

  const std::vector<int> portas = portasDaCamera();
  std::vector<std::string> tentados;
  // Stores the address and moves the picture out of img, so the caller must return at once and not
  // touch img again.
  auto achou = [&](const std::string& url, Resultado<ImagemTirada>& img) {
    cameraDoKlipper().gravar(chave, url);
    return std::move(img);
  };
  for (const std::string& c : candidatos) {
    // A complete address carries its own host and port and is fetched once, without the loop over
    // ports below.
    if (comecaCom(c, "http")) {
      // Moonraker's list is the printer's word: an address on another host
      // (loopback, this program's own screens, the LAN) is never fetched.
      if (!noHostDaImpressora(c, impressora)) continue;
      auto img = pedirImagem(prazo, c);
      if (img) return achou(c, img);
      tentados.push_back(semCredenciais(c));
      continue;
    }
    // Moonraker may list a path without its leading slash, and one is needed to join it to the
    // host: "webcam/x" becomes "/webcam/x".
    const std::string caminho = comecaCom(c, "/") ? c : "/" + c;
    for (int p : portas) {
      // Once the time is up no further port is asked, and the remaining relative paths fall
      // through to the error.
      if (prazo.passou()) break;
      const std::string url = enderecoNaPorta(impressora, p) + caminho;
      auto img = pedirImagem(prazo, url);
      if (img) return achou(url, img);
    }
    tentados.push_back(semCredenciais(caminho));
  }
  return falha(Erro("a câmera não respondeu (" + resumo + "; tentei " + juntar(tentados, ", ") + " nas portas " +
                    listaDePortas(portas) + "). Se ela tiver outro endereço, cadastre como câmera IP na impressora"));
}

// --- the extras ------------------------------------------------------------------

void acordarCameraDaSnapmaker(const ImpressoraCfg& impressora) {
  // Best effort: a failure is not reported, since the camera search goes on either way. It runs on
  // short deadlines of its own instead of the caller's, so it can add a few seconds to a request.
  const std::string b = base(impressora);
  // The check and the new time under one hold: one wake-up per 10 s, however
  // many camera requests come at once.
  const bool vez = acordadasDaSnapmaker().comTrava(chaveDoKlipper(impressora), [](auto& ultima) {
    const auto agora = monotono();
    if (ultima && agora - *ultima < std::chrono::seconds(10)) return false;
    // Noted before the attempt, so a wake-up that fails also holds back the next one for 10 s. A
    // refused call leaves the time unchanged and does not prolong the wait.
    ultima = agora;
    return true;
  });
  if (!vez) return;

  OpcoesWs o;
  o.origem = b;
  if (!impressora.senha.empty()) o.cabecalhos = {{"X-Api-Key", impressora.senha}};
  auto ws =
      abrirWs("ws" + b.substr(std::string_view("http").size()) + "/websocket", Prazo::em(std::chrono::seconds(2)), o);
  if (!ws) return;
  // A fresh 2 s shared by the write and the read, counted after the connection's own 2 s.
  const Prazo troca = Prazo::em(std::chrono::seconds(2));
  const JsonOrdenado pedido = {{"id", 1},
                               {"jsonrpc", "2.0"},
                               {"method", "camera.start_monitor"},
                               {"params", {{"domain", "lan"}, {"interval", 0}}}};
  // The answer is waited for but not examined. The socket stays open through the pause below and
  // is closed only then.
  if (ws->escrever(escreverJson(pedido), troca)) (void)ws->ler(troca);
  // The camera takes a moment to start before the search that follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ws->fechar();
}

std::optional<std::vector<Rolo>> rolosDaSnapmaker(const std::vector<std::string>& cores,
                                                  const std::vector<std::string>& tipos,
                                                  const std::vector<std::string>& fabricantes,
                                                  const std::vector<bool>& presentes, std::string_view extrusora) {
  // Stays -1 for an unknown or empty extruder name, which equals no index, so no roll is marked
  // active.
  int ativa = -1;
  if (extrusora == "extruder")
    ativa = 0;
  else if (extrusora == "extruder1")
    ativa = 1;
  else if (extrusora == "extruder2")
    ativa = 2;
  else if (extrusora == "extruder3")
    ativa = 3;
  std::vector<Rolo> rolos;
  // The lists run in parallel by head and the types set the length, up to 8. The other lists may
  // be shorter, so each is checked against i before use.
  for (size_t i = 0; i < tipos.size() && i < 8; ++i) {
    std::string tipo(aparar(tipos[i]));
    if (iguaisSemCaixa(tipo, "NONE")) tipo.clear();
    // A known type is enough to count the roll as present, even when its flag is false or missing.
    const bool presente = (i < presentes.size() && presentes[i]) || !tipo.empty();
    if (!presente) continue;
    Rolo r;
    // A roll that is present but has no type is named after its head, counted from 1: index 1
    // gives "Cabeça 2".
    r.tipo = tipo.empty() ? fmt::format("Cabeça {}", i + 1) : tipo;
    r.ativa = ativa == static_cast<int>(i);
    // The first six digits are the colour and the transparency is dropped: "ff8800FF" gives
    // "#FF8800". Opaque white on a roll without a type is treated as no colour set, and text
    // shorter than six characters is skipped.
    if (i < cores.size() && cores[i].size() >= 6 && !(iguaisSemCaixa(cores[i], "FFFFFFFF") && tipo.empty()))
      r.cor = "#" + maiusculas(cores[i].substr(0, 6));
    if (i < fabricantes.size() && !iguaisSemCaixa(fabricantes[i], "NONE"))
      r.marca = std::string(aparar(fabricantes[i]));
    rolos.push_back(std::move(r));
  }
  // No rolls at all is reported as unset rather than as an empty list.
  if (rolos.empty()) return std::nullopt;
  return rolos;
}

namespace {

// The name goes into a G-code line: anything but these could add to it.
bool nomeDeLuzSeguro(std::string_view nome) {
  // An empty name is refused as well, since the command would have nothing to address. One
  // character outside the set refuses the whole name; nothing is stripped or replaced.
  return !nome.empty() && std::all_of(nome.begin(), nome.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

}  // namespace

namespace {

// The light among the objects Moonraker lists, kept for the printer.
luzDoKlipper luzDaLista(const std::string& chave, const ListaDeObjetos& lista) {
  luzDoKlipper nova;
  nova.visto = monotono();
  size_t lugar = palavrasDaLuz.size();  // the chosen one's keyword
  for (const std::string& objeto : lista.objects) {
    const auto branco = objeto.find(' ');
    // "neopixel caixa" splits into type "neopixel" and name "caixa". Without a blank the whole
    // text is the type and the name is empty, which the check below refuses.
    const std::string tipo = objeto.substr(0, branco);
    const std::string nome = branco == std::string::npos ? "" : objeto.substr(branco + 1);
    if (!tiposDeLuz.count(tipo) || !nomeDeLuzSeguro(nome)) continue;
    const std::string baixo = minusculas(nome);
    // Keywords are ranked, the earliest being the best. Only those better than the current choice
    // are tried: after a match on keyword 2, a later object must match 0 or 1 to replace it, and
    // on a tie the first object listed stays.
    for (size_t k = 0; k < lugar; ++k)
      if (baixo.find(palavrasDaLuz[k]) != std::string::npos) {
        lugar = k;
        nova.objeto = objeto;
        nova.tipo = tipo;
        nova.nome = nome;
        break;
      }
  }
  // Stored even when no light was found, so a printer without one is not asked for its object list
  // at every reading.
  luzesDoKlipper().gravar(chave, nova);
  return nova;
}

std::optional<luzDoKlipper> luzLembrada(const std::string& chave) {
  // The 30 minutes apply to a remembered "no light" too, so a light added to the printer's
  // configuration may take that long to be noticed.
  if (auto e = luzesDoKlipper().ler(chave); e && monotono() - e->visto < std::chrono::minutes(30)) return e;
  return std::nullopt;
}

// Whether the light is on, from the query of its object; unset when it could not be read.
std::optional<bool> luzAcesa(const std::string& objeto, const Resultado<std::string>& texto) {
  Resposta<ComStatus<std::map<std::string, EstadoDaLuz>>> r;
  if (!texto || !lerDeTexto(*texto, r)) return std::nullopt;
  auto it = r.result.status.find(objeto);
  // An answer that lacks the object means unknown, not off.
  if (it == r.result.status.end()) return std::nullopt;
  // A value of 0 does not settle it, as the colours are still looked at: any channel above 0, such
  // as a row of 0, 0, 0, 0.5, counts as on.
  if (it->second.value && *it->second.value > 0) return true;
  for (const auto& linha : it->second.color_data)
    for (double v : linha)
      if (v > 0) return true;
  return false;
}

}  // namespace

// The blocking counterpart of the search in luzEmPassos. False covers both a printer without a
// light and a list that could not be read, but only the first is remembered.
std::pair<luzDoKlipper, bool> klipper::acharLuz(const Prazo& prazo, const ImpressoraCfg& impressora) const {
  const std::string chave = chaveDoKlipper(impressora);
  if (auto e = luzLembrada(chave)) return {*e, !e->objeto.empty()};
  Resposta<ListaDeObjetos> r;
  if (!pedirJSON(prazo, "GET", base(impressora) + "/printer/objects/list", cab(impressora), std::nullopt, &r))
    return {luzDoKlipper{}, false};  // nothing stored: the next use asks again
  luzDoKlipper nova = luzDaLista(chave, r.result);
  return {nova, !nova.objeto.empty()};
}

// Finds the light and reads its state as part of a running chain. Each branch hands over to
// depois, with an unset value when there is no light or no usable answer; a branch that skipped it
// would leave the reading unfinished.
void klipper::luzEmPassos(PassosDeLeitura& passos, const Prazo& prazo, const ImpressoraCfg& impressora,
                          std::function<void(PassosDeLeitura&, std::optional<bool>)> depois) const {
  const std::string chave = chaveDoKlipper(impressora);
  const std::string b = base(impressora);
  const CabecalhosHttp cabecalhos = cab(impressora);
  // Everything is captured by copy, because the printer's configuration comes in by reference and
  // may be gone when the answers arrive.
  auto consultar = [prazo, b, cabecalhos, depois](PassosDeLeitura& p, const luzDoKlipper& luz) {
    if (luz.objeto.empty()) return depois(p, std::nullopt);
    // The query takes the full object, type included, so its blank has to be encoded: "neopixel
    // caixa" is asked for as "neopixel+caixa". The same unencoded text is the key looked up in the
    // answer.
    p.pedir(PedidoJson::montar(prazo, "GET", b + "/printer/objects/query?" + valorDeConsulta(luz.objeto), cabecalhos,
                               std::nullopt, true),
            [objeto = luz.objeto, depois](PassosDeLeitura& p, Resultado<std::string> t) {
              depois(p, luzAcesa(objeto, t));
            });
  };
  if (auto e = luzLembrada(chave)) return consultar(passos, *e);
  passos.pedir(PedidoJson::montar(prazo, "GET", b + "/printer/objects/list", cabecalhos, std::nullopt, true),
               [chave, consultar, depois](PassosDeLeitura& p, Resultado<std::string> t) {
                 Resposta<ListaDeObjetos> r;
                 // Nothing stored: the next reading asks again.
                 if (!t || !lerDeTexto(*t, r)) return depois(p, std::nullopt);
                 consultar(p, luzDaLista(chave, r.result));
               });
}

Feito klipper::mudarLuz(const Prazo& prazo, bool ligar, const ImpressoraCfg& impressora) const {
  auto [luz, achou] = acharLuz(prazo, impressora);
  // The search may also have failed because the printer did not answer; the message is the same in
  // both cases.
  if (!achou) return falha(Erro(semLuz));
  // The light is either fully on or off. Switching it on sets all the channels to 1, replacing any
  // colour or dimming it had.
  const std::string v = ligar ? "1" : "0";
  // The commands take the name without its type: "SET_PIN PIN=caixa VALUE=1" or "SET_LED LED=caixa
  // RED=1 GREEN=1 BLUE=1 WHITE=1". The name is joined in unquoted, which relies on luzDaLista
  // having kept only names that pass nomeDeLuzSeguro.
  const std::string linha =
      luz.tipo == "output_pin" ? "SET_PIN PIN=" + luz.nome + " VALUE=" + v
                               : "SET_LED LED=" + luz.nome + " RED=" + v + " GREEN=" + v + " BLUE=" + v + " WHITE=" + v;
  return pedirJSON(prazo, "POST", base(impressora) + "/printer/gcode/script", cab(impressora),
                   JsonOrdenado{{"script", linha}});
}

}  // namespace zarvelo
