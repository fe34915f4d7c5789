/*
 * Reads, commands and photographs a Bambu Lab printer over the local network. Ler and Comandar go
 * through the session that sessaoDaBambu returns and first ask it for the state with foto; Ler
 * then hands that state to leituraDaBambu, which does no network work of its own. Camera uses no
 * session: it dials its own connection, sends one login packet and takes one frame. Inside a
 * reading the order counts: job state, then stage, then error, since the later steps test the
 * signal set by the first.
 */
#include "zarvelo/printers/bambu_local.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "zarvelo/core/texto.h"
#include "zarvelo/printers/bambu_erros.h"
#include "zarvelo/printers/bambu_sessao.h"

namespace zarvelo {

// The prefixes are distinct and all three characters long, so at most one fits a serial. Order
// would start to matter if a prefix of another length were added.
const std::array<std::pair<std::string_view, std::string_view>, 10> modelosDaBambu{{
    {"00M", "X1 Carbon"},
    {"00W", "X1"},
    {"03W", "X1E"},
    {"01S", "P1P"},
    {"01P", "P1S"},
    {"030", "A1 mini"},
    {"039", "A1"},
    {"094", "H2D"},
    {"22E", "P2S"},
    {"093", "H2S"},
}};

std::string modeloDaBambu(std::string_view serie) {
  for (const auto& [prefixo, modelo] : modelosDaBambu)
    if (comecaCom(serie, prefixo)) return std::string(modelo);
  return {};
}

bool temCameraDaBambu(std::string_view serie) {
  const std::string m = modeloDaBambu(serie);
  return m == "A1" || m == "A1 mini" || m == "P1P" || m == "P1S";
}

const std::map<int64_t, std::string_view>& etapasDaBambu() {
  static const std::map<int64_t, std::string_view> etapas{
      {1, "Nivelando a mesa"},
      {2, "Aquecendo a mesa"},
      {3, "Medindo a vibração"},
      {4, "Trocando o filamento"},
      {5, "Pausada pelo M400"},
      {6, "Pausada: acabou o filamento"},
      {7, "Aquecendo o bico"},
      {8, "Calibrando a extrusão"},
      {9, "Lendo a superfície da mesa"},
      {10, "Medindo a primeira camada"},
      {11, "Identificando o tipo de mesa"},
      {12, "Calibrando a micro câmera"},
      {13, "Indo para a posição inicial"},
      {14, "Limpando a ponta do bico"},
      {15, "Conferindo a temperatura"},
      {16, "Pausada pelo usuário"},
      {17, "Pausada: tampa da frente caiu"},
      {18, "Calibrando o micro lidar"},
      {19, "Calibrando o fluxo"},
      {20, "Pausada: temperatura do bico fora"},
      {21, "Pausada: temperatura da mesa fora"},
      {22, "Descarregando o filamento"},
      {29, "Resfriando a câmara"},
      {35, "Pausada: bico entupido"},
  };
  return etapas;
}

namespace {

bool emAndamento(const LeituraDaImpressora& l) { return l.sinal == "imprimindo" || l.sinal == "pausada"; }

// Minutes to seconds, held inside int64.
int64_t segundosDeMinutos(double minutos) {
  // The limits are divided by 60 before the clamp so that the multiplication cannot overflow.
  // Fractions of a minute are dropped first: 12.9 becomes 12, then 720 seconds.
  constexpr int64_t teto = std::numeric_limits<int64_t>::max() / 60, piso = std::numeric_limits<int64_t>::min() / 60;
  return std::clamp(inteiroCortado(minutos), piso, teto) * 60;
}

// 8 upper-case hexadecimal digits at least; a negative code is its 32-bit two's complement.
std::string codigoDoErro(int64_t n) {
  // The cut to 32 bits keeps a negative code at 8 digits: -1 gives FFFFFFFF, not sixteen Fs. A
  // positive code wider than 32 bits keeps all its digits.
  if (n < 0) return fmt::format("{:08X}", static_cast<uint32_t>(static_cast<uint64_t>(n)));
  return fmt::format("{:08X}", static_cast<uint64_t>(n));
}

struct Estagio {
  std::string_view gcode, sinal, etapa;
};
// Compared with gcode_state after it is put in upper case. A state without a row here, such as
// IDLE, leaves the reading as "pronta".
constexpr Estagio estagios[] = {
    {"PAUSE", "pausada", "Pausada"},
    {"FAILED", "erro", "A impressão falhou"},
    {"FINISH", "terminada", "Impressão terminada"},
    {"PREPARE", "imprimindo", "Preparando"},
    {"SLICING", "imprimindo", "Preparando"},
    {"RUNNING", "imprimindo", "Imprimindo"},
};

const std::string textoDoRtsp =
    "esta Bambu mostra a câmera só em vídeo (RTSP): veja pelo portal ou cadastre uma câmera IP";

}  // namespace

LeituraDaImpressora leituraDaBambu(const EstadoDoAparelho& e, const std::string& serie) {
  LeituraDaImpressora l;
  l.bico = numCreality(e, {"nozzle_temper"});
  l.bico_alvo = numCreality(e, {"nozzle_target_temper"});
  l.mesa = numCreality(e, {"bed_temper"});
  l.mesa_alvo = numCreality(e, {"bed_target_temper"});
  l.camara = numCreality(e, {"chamber_temper"});
  l.progresso = numCreality(e, {"mc_percent"});
  l.restante_s = segundosDeMinutos(numCreality(e, {"mc_remaining_time"}));
  l.camada = inteiroCortado(numCreality(e, {"layer_num"}));
  l.camadas = inteiroCortado(numCreality(e, {"total_layer_num"}));
  l.arquivo = txtCreality(e, {"subtask_name", "gcode_file"});
  l.modelo = modeloDaBambu(serie);
  l.tem_camera = temCameraDaBambu(serie);

  l.sinal = "pronta";
  l.etapa = "Pronta";
  const std::string gcode = maiusculas(txtCreality(e, {"gcode_state"}));
  for (const auto& s : estagios)
    if (gcode == s.gcode) {
      l.sinal = s.sinal;
      l.etapa = s.etapa;
      break;
    }

  if (auto it = e.find("lights_report"); it != e.end() && it->second && it->second->is_array()) {
    for (const Json& luz : *it->second) {
      if (!luz.is_object()) continue;
      auto no = luz.find("node");
      if (no == luz.end() || !no->is_string() || no->get_ref<const std::string&>() != "chamber_light") continue;
      auto modo = luz.find("mode");
      // A chamber light counts as lit unless its mode is the text "off", so a missing mode or
      // "flashing" reads as on. When several entries name the light, the last one decides; with
      // none, luz keeps no value.
      l.luz = !(modo != luz.end() && modo->is_string() && modo->get_ref<const std::string&>() == "off");
    }
  }

  const auto& etapas = etapasDaBambu();
  // The stage text replaces the general one only during a job. After FAILED, a leftover stg_cur of
  // 2 must not turn "A impressão falhou" into "Aquecendo a mesa".
  if (auto it = etapas.find(inteiroCortado(numCreality(e, {"stg_cur"}))); it != etapas.end() && emAndamento(l))
    l.etapa = it->second;

  if (int64_t n = inteiroCortado(numCreality(e, {"print_error"})); n != 0) {
    const std::string codigo = codigoDoErro(n);
    const std::string texto = textoDoErroDaBambu(codigo);
    l.erro = texto.empty() ? "Erro " + codigo + " da Bambu (o código aparece na tela da impressora)"
                           : "Erro " + codigo + ": " + texto;
    // During a job the error is reported in l.erro alone, so a running or paused print keeps its
    // signal and stage. Otherwise it takes over both, even from "terminada".
    if (!emAndamento(l)) {
      l.sinal = "erro";
      l.etapa = "Com erro";
    }
  }
  // Outside a job the printer may still report old minutes; they are cleared so that an idle
  // printer shows no time left.
  if (!emAndamento(l)) l.restante_s = 0;
  return l;
}

Resultado<LeituraDaImpressora> bambuLocal::Ler(const Prazo& prazo, ImpressoraCfg impressora) const {
  if (impressora.serie.empty() || impressora.senha.empty()) return falha("falta a série ou o código de acesso");
  auto f = sessaoDaBambu(impressora)->foto(prazo);
  if (!f) return falha(f.error());
  return leituraDaBambu(*f, impressora.serie);
}

Feito bambuLocal::Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const {
  static const std::map<std::string, std::string, std::less<>> comandos{
      {"pausar", "pause"}, {"continuar", "resume"}, {"parar", "stop"}};
  auto sessao = sessaoDaBambu(impressora);
  // Taking the state first makes a session that cannot deliver it, for instance because of a
  // refused access code, fail here before a command is sent.
  if (auto f = sessao->foto(prazo); !f) return falha(f.error());

  if (palavra == "luz_acende" || palavra == "luz_apaga") {
    const Json luz{{"system",
                    {{"command", "ledctrl"},
                     {"interval_time", 0},
                     {"led_mode", palavra == "luz_acende" ? "on" : "off"},
                     {"led_node", "chamber_light"},
                     {"led_off_time", 500},
                     {"led_on_time", 500},
                     {"loop_times", 0},
                     {"sequence_id", "0"}}}};
    // The light request names no command to wait for, and whatever comes back is not examined:
    // success means that pedir reported no error.
    auto r = sessao->pedir(prazo, luz);
    if (!r) return falha(r.error());
    return {};
  }

  auto it = comandos.find(palavra);
  if (it == comandos.end()) return falha("comando que a impressora Bambu não conhece: " + palavra);
  const Json mensagem{{"print", {{"command", it->second}, {"param", ""}, {"sequence_id", "0"}}}};
  // Passing the command name lets pedir return the printer's answer to it. The result has two
  // layers: an error, or an optional answer that is empty when none came.
  auto r = sessao->pedir(prazo, mensagem, it->second);
  if (!r) return falha(r.error());
  if (!*r) return {};  // no answer in time counts as done
  const Json& resposta = **r;
  auto resultado = resposta.find("result");
  if (resultado == resposta.end() || !resultado->is_string()) return {};
  const std::string& texto = resultado->get_ref<const std::string&>();
  // A refusal needs a non-empty text result other than "success" in any letter case. A missing,
  // non-text or empty result counts as done.
  if (texto.empty() || iguaisSemCaixa(texto, "success")) return {};
  std::string motivo;
  if (auto m = resposta.find("reason"); m != resposta.end() && m->is_string()) motivo = m->get<std::string>();
  return falha("a impressora recusou o comando pela rede local (" + std::string(aparar(texto + " " + motivo)) +
               "). Fora do Modo Desenvolvedor, o comando vai pelo portal, com internet");
}

Resultado<ImagemTirada> bambuLocal::Camera(const Prazo& prazo, ImpressoraCfg impressora) const {
  if (!temCameraDaBambu(impressora.serie)) return falha(textoDoRtsp);
  // The dial below is bounded by t.discagem and not by the caller's deadline. t.camera serves for
  // the login and the frame when that deadline is time_point::max(), keeping the caller's parada.
  const TemposDaBambu t = temposDaBambu();
  auto hp = separarHostPorta(impressora.ip, 6000);
  if (!hp) return falha(hp.error());
  // Port 6000 whatever the address carries: it is the camera's own.
  auto l = discarBambu(hp->host, 6000, impressora, Prazo::em(t.discagem));
  if (!l) return falha(l.error());
  const Prazo p = prazo.fim() == Prazo::Relogio::time_point::max() ? Prazo::em(t.camera, prazo.parada()) : prazo;

  // The login is 80 bytes, zero-filled so that unused positions and a short code are padded: two
  // little-endian numbers at 0 and 4, the user at 16 and up to 32 bytes of access code at 48. A
  // longer code is cut.
  std::string login(80, '\0');
  auto le32 = [&](size_t onde, uint32_t v) {
    for (int i = 0; i < 4; ++i) login[onde + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  le32(0, 0x40);
  le32(4, 0x3000);
  std::memcpy(login.data() + 16, "bblp", 4);
  std::memcpy(login.data() + 48, impressora.senha.data(), std::min<size_t>(impressora.senha.size(), 32));
  if (auto w = l->escrever(login, p); !w) return falha(w.error());

  char cabeca[16];
  if (!l->lerExato(cabeca, sizeof cabeca, p))
    return falha("a câmera não mandou a foto (confira se a câmera está ligada na impressora)");
  uint32_t tamanho = 0;
  // Reads the first four header bytes as a little-endian size, highest byte first: 05 00 00 00
  // gives 5. The other twelve are read but not used.
  for (int i = 3; i >= 0; --i) tamanho = (tamanho << 8) | static_cast<uint8_t>(cabeca[i]);
  // The size comes from the network, so it is bounded before that many bytes are asked for.
  // Exactly 4 MiB is accepted.
  if (tamanho == 0 || tamanho > (4u << 20)) return falha("a câmera mandou um quadro estranho");
  auto quadro = l->lerExato(tamanho, p);
  if (!quadro) return falha(quadro.error());
  return ImagemTirada{std::move(*quadro), "image/jpeg"};
}

Resultado<ImagemTirada> bambuLocal::Peca(const Prazo&, ImpressoraCfg) const {
  return falha("a imagem da peça da Bambu vem pelo portal");
}

}  // namespace zarvelo
