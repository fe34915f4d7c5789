/*
 * Moves stored rows from the local store to the portal. One call reads a limited number of each
 * kind, posts them as one JSON body and marks them only after a 200 with `ok` true; its result
 * tells the loop whether to call again at once. The loop sleeps between cycles and sends only
 * while the configuration says "servidor" and holds a key. Curves take their own path: a request
 * is checked, recorded as under way, then built and posted by a pool task that removes the record
 * at its end.
 */
#include "zarvelo/farm/telemetria.h"

#include <fmt/format.h>

#include "zarvelo/core/config.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/farm/vigia.h"

namespace zarvelo {

namespace {

constexpr int blocosPorLote = 600;
constexpr int alertasPorLote = 10;
constexpr int impressoesPorLote = 20;
// Bounds one cycle: at most 12000 blocks, 200 alerts and 400 prints; what is left waits for the
// next one.
constexpr int lotesPorCiclo = 20;
constexpr auto esperaDoAlerta = 30s;     // for its photo
constexpr auto esperaDaImpressao = 60s;  // for the photo of its end
constexpr auto espera = 60s;
constexpr auto esperaDepoisDeFalhar = 120s;

constexpr int64_t maiorCurva = 691200;  // 8 days
constexpr int64_t passosDaCurva = 2000;

std::string emBase64(const std::string& bytes) {
  return base64({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

struct RespostaDaTelemetria {
  bool ok = false;
  static constexpr auto camposJson() { return std::tuple{campo("ok", &RespostaDaTelemetria::ok)}; }
};

template <class T>
void juntar(std::optional<std::vector<T>>& lista, T item) {
  // Created by its first item only: the test for an empty body reads an unset list as no entries.
  if (!lista) lista.emplace();
  lista->push_back(std::move(item));
}

}  // namespace

Resultado<bool> enviarTelemetria(bancoLocal& banco) {
  if (!banco.abrir()) return false;
  const auto agoraP = agora();
  const auto blocos = banco.blocosParaEnviar(blocosPorLote);
  const auto alertas = banco.alertasParaEnviar(alertasPorLote, quando(agoraP - esperaDoAlerta));
  const auto impressoes = banco.impressoesParaEnviar(impressoesPorLote, quando(agoraP - esperaDaImpressao));

  telemetriaIndo corpo;
  TelemetriaAceita enviada;
  for (const auto& b : blocos) {
    // Parsed without exceptions: bad text gives a discarded value, and that block enters neither
    // the body nor the list to mark.
    auto dados = JsonOrdenado::parse(b.dados, nullptr, false);
    if (dados.is_discarded() || !dados.is_object()) continue;
    juntar(corpo.blocos, blocoIndo{b.chave, b.inicio, std::move(dados)});
    // The row as it was read, since a block stored again during the upload has to stay unsent.
    enviada.blocos.push_back(b);
  }
  for (const auto& a : alertas) {
    juntar(corpo.alertas, alertaParaEnviar{a.id, a.chave, a.quando, a.tipo, a.texto, a.valor, emBase64(a.foto)});
    enviada.alertas.push_back(a.id);
  }
  for (const auto& i : impressoes) {
    juntar(corpo.impressoes, impressaoParaEnviar{i.id, i.chave, i.arquivo, i.inicio, i.fim, i.resultado, i.versao,
                                                 banco.resumoDaImpressao(i.chave, i.inicio, i.fim), emBase64(i.foto)});
    // Id and version together: a print that changes after this gets another version and goes out
    // again.
    enviada.impressoes.emplace_back(i.id, i.versao);
  }
  if (!corpo.blocos && !corpo.alertas && !corpo.impressoes) return false;

  RespostaDaTelemetria resposta;
  auto status = chamar(clienteDoPortal(), "POST", "/farm-api/telemetria", corpo, &resposta);
  if (!status) return falha(status.error());
  if (*status != 200 || !resposta.ok) return falha(fmt::format("o portal respondeu {}", *status));
  banco.telemetriaEnviada(enviada);
  // Counts the rows read, not those put in the body, so a skipped block does not end the cycle
  // early: 600 blocks give true, 599 with no other full list give false.
  return static_cast<int>(blocos.size()) == blocosPorLote || static_cast<int>(alertas.size()) == alertasPorLote ||
         static_cast<int>(impressoes.size()) == impressoesPorLote;
}

Resultado<bool> enviarTelemetria() { return enviarTelemetria(banco()); }

void rodarTelemetria(bancoLocal& banco, Vigia& vigia, Despertador& acordar, std::stop_token st) {
  // A cycle that sends nothing keeps the wait it found: after a failure the
  // next try is 120 s away, however many idle cycles come between.
  std::chrono::seconds aEsperar = espera;
  while (!st.stop_requested()) {
    (void)acordar.esperar(aEsperar, st);
    if (st.stop_requested()) return;
    Config c = copiaDaConfig();
    if (c.papel != "servidor") continue;
    // Comes before the key check, so finished blocks are closed even while unpaired, and before
    // the batches, so they can go in this same cycle.
    vigia.fecharBlocosParados();
    if (c.chave.empty()) continue;
    bool falhou = false;
    for (int i = 0; i < lotesPorCiclo; i++) {
      auto mais = enviarTelemetria(banco);
      if (!mais) {
        falhou = true;
        break;
      }
      if (!*mais) break;
    }
    aEsperar = falhou ? esperaDepoisDeFalhar : espera;
  }
}

void envioDaTelemetria(std::stop_token st) { rodarTelemetria(banco(), vigia(), acordarTelemetria(), st); }

// --- curves --------------------------------------------------------------------

Curvas::Curvas(bancoLocal& banco) : banco_(banco), tarefas_("curvas para o portal", 4, 256) {}

Curvas::~Curvas() = default;

bool Curvas::pedir(const std::string& chave, int64_t desde, int64_t ate) {
  if (desde >= ate) return false;
  // Unsigned, so no pair of 64-bit ends overflows the span.
  if (static_cast<uint64_t>(ate) - static_cast<uint64_t>(desde) > static_cast<uint64_t>(maiorCurva)) return false;
  std::string emCurso = fmt::format("{}|{}|{}", chave, desde, ate);
  {
    Trava g(m_);
    // Test and insert under one lock: of two equal requests at the same moment, one gets through.
    if (!curvasEmCurso_.insert(emCurso).second) return false;
  }
  bool lancada = tarefas_.lancar([this, chave, desde, ate, emCurso] {
    JsonOrdenado pontos = JsonOrdenado::array();
    for (const auto& p : banco_.curva(chave, desde, ate, passosDaCurva))
      pontos.push_back(JsonOrdenado(std::vector<double>(p.begin(), p.end())));
    JsonOrdenado corpo = {{"chave", chave}, {"desde", desde}, {"ate", ate}, {"pontos", std::move(pontos)}};
    // The portal asks again when it still wants it: no retry here.
    (void)chamar(clienteDoPortal(), "POST", "/farm-api/curva", corpo);
    Trava g(m_);
    // Reached whether the upload worked or not, so the same curve can be asked for again.
    curvasEmCurso_.erase(emCurso);
  });
  // A task that was not taken will never remove its record, which would then block this request
  // for good.
  if (!lancada) {
    Trava g(m_);
    curvasEmCurso_.erase(emCurso);
  }
  return lancada;
}

void Curvas::esperar() { tarefas_.esperarVazio(); }

void mandarCurvaAoPortal(const std::string& chave, int64_t desde, int64_t ate) {
  // Never destroyed: an upload may still run while the process exits.
  static Curvas* curvas = new Curvas(banco());
  (void)curvas->pedir(chave, desde, ate);
}

}  // namespace zarvelo
