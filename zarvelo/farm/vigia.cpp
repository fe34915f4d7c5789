#include "zarvelo/farm/vigia.h"

#include <fmt/printf.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/farm/farm_local.h"

namespace zarvelo {

namespace {

using Segundos = std::chrono::duration<double>;

constexpr auto maiorPasso = 20s;
// The gap of a restart, from the last reading the open block kept, counts up
// to this, as the hour totals count a gap: both agree on it.
constexpr auto maiorPassoNoReinicio = 120s;
constexpr auto janela = 20s;
constexpr auto entreLinhas = 9500ms;
// Below the 20 s step, so that a restart that comes quickly bridges the gap
// from the last stored reading and loses nothing of the block.
constexpr auto entreCopiasDoBloco = 10s;
constexpr auto ateFirmar = 60s;
constexpr auto foraAteAvisar = 30s;
constexpr auto voltaAteRearmar = 60s;
constexpr auto entreQuedas = 300s;
constexpr auto aquecimentoMaisLongo = 1800s;
constexpr double queda = 15.0;
constexpr double toleranciaDoBico = 5.0;
constexpr double toleranciaDaMesa = 3.0;

const Parede::time_point nunca{};
const Monotono::time_point nuncaM{};

double segundos(Parede::duration d) { return Segundos(d).count(); }

// A band as it goes with the open block: its times as seconds before the
// block's last reading (below 0: unset), since the monotonic clock does not
// outlive the computer's restart.
struct faixaGuardada {
  double alvo = 0;
  double alvoHa = -1;
  double foraHa = -1;
  double voltouHa = -1;
  double quedaHa = -1;
  bool avisou = false;
  bool chegou = false;

  static constexpr auto camposJson() {
    using F = faixaGuardada;
    return std::tuple{campo("alvo", &F::alvo),          campo("alvo_ha", &F::alvoHa),   campo("fora_ha", &F::foraHa),
                      campo("voltou_ha", &F::voltouHa), campo("queda_ha", &F::quedaHa), campo("avisou", &F::avisou),
                      campo("chegou", &F::chegou)};
  }
};
struct faixasGuardadas {
  faixaGuardada bico, mesa;
  static constexpr auto camposJson() {
    return std::tuple{campo("bico", &faixasGuardadas::bico), campo("mesa", &faixasGuardadas::mesa)};
  }
};

double ha(Monotono::time_point ref, Monotono::time_point t) {
  return t == nuncaM ? -1 : std::max(0.0, segundos(ref - t));
}
Monotono::time_point haDe(Monotono::time_point ref, double s) {
  return s < 0 ? nuncaM : ref - std::chrono::duration_cast<Monotono::duration>(Segundos(s));
}

faixaGuardada guardada(const faixaTemp& f, Monotono::time_point ref) {
  return {f.alvo,  ha(ref, f.alvoDesde), ha(ref, f.foraDesde), ha(ref, f.voltou), ha(ref, f.ultimaQueda), f.avisou,
          f.chegou};
}
faixaTemp deGuardada(const faixaGuardada& g, Monotono::time_point ref) {
  return {g.alvo,   haDe(ref, g.alvoHa), haDe(ref, g.foraHa), haDe(ref, g.voltouHa), g.avisou,
          g.chegou, haDe(ref, g.quedaHa)};
}

std::string faixasDe(const vigiaDaImpressora& v) {
  return paraTexto(faixasGuardadas{guardada(v.bico, v.ultimaLeituraM), guardada(v.mesa, v.ultimaLeituraM)});
}

bool ativa(std::string_view sinal) { return sinal == "imprimindo" || sinal == "pausada"; }

void somar(somaTemp& s, double v) {
  if (v <= 0) return;
  if (s.n == 0 || v < s.min) s.min = v;
  if (s.n == 0 || v > s.max) s.max = v;
  s.n++;
  s.soma += v;
  s.soma2 += v * v;
}

struct Olhar {
  std::string_view nome;    // "bico" or "mesa"
  std::string_view rotulo;  // "do bico" or "da mesa"
  double pontoTemp::*valorNaJanela;
  double tolerancia;
};
constexpr Olhar doBico{"bico", "do bico", &pontoTemp::bico, toleranciaDoBico};
constexpr Olhar daMesa{"mesa", "da mesa", &pontoTemp::mesa, toleranciaDaMesa};

}  // namespace

Parede::time_point inicioDoBloco(Parede::time_point t) {
  using namespace std::chrono;
  // Taken on the zone's own clock (its offset is whole hours today, but the
  // slot belongs to the zone).
  auto local = floor<minutes>(t + fusoBrasilia.leste).time_since_epoch().count();
  local -= ((local % 5) + 5) % 5;
  return Parede::time_point(minutes(local)) - fusoBrasilia.leste;
}

Despertador& acordarTelemetria() {
  static Despertador d;
  return d;
}

namespace {

constexpr int larguraDaFoto = 640;
constexpr int qualidadeDaFoto = 70;
constexpr uint64_t maiorFoto = 64ull << 20;  // pixels: the header comes from the camera

bool ehPNG(std::string_view b) {
  return b.size() >= 8 && png_sig_cmp(reinterpret_cast<png_const_bytep>(b.data()), 0, 8) == 0;
}

// A PNG as opaque RGB (an alpha channel is laid over black, which is what
// averaging premultiplied pixels gives).
std::optional<Pixels> decodificarPNG(std::string_view b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, b.data(), b.size())) return std::nullopt;
  if (img.width == 0 || img.height == 0 || uint64_t(img.width) * img.height > maiorFoto) {
    png_image_free(&img);
    return std::nullopt;
  }
  img.format = PNG_FORMAT_RGB;
  Pixels p;
  p.largura = static_cast<int>(img.width);
  p.altura = static_cast<int>(img.height);
  p.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, p.rgb.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return p;
}

}  // namespace

std::optional<std::string> fotoPequena(const std::string& imagem) {
  try {
    std::optional<Pixels> p;
    if (ehPNG(imagem)) {
      p = decodificarPNG(imagem);
    } else if (auto j = decodificarJPEG(imagem)) {
      p = std::move(*j);
    }
    if (!p) return std::nullopt;
    auto foto = codificarJPEG(reduzir(*p, larguraDaFoto), qualidadeDaFoto);
    if (!foto) return std::nullopt;
    return std::move(*foto);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> fotoPequenaDaCamera(const std::string& chave) {
  auto img = imagemDaImpressora(chave, "camera");
  if (!img || img->bytes.empty()) return std::nullopt;
  return fotoPequena(img->bytes);
}

Vigia::Vigia(bancoLocal& banco, Despertador& acordar, Foto foto, std::chrono::milliseconds antesDoFim)
    : banco_(banco),
      acordar_(acordar),
      foto_(std::move(foto)),
      antesDoFim_(antesDoFim),
      fotos_("fotos da vigia", 8, 1024) {}

Vigia::~Vigia() { parar_.request_stop(); }

// Each band gives at most one alert until it has been back (or not firm) for
// 60 s, or its target moves; drops come at most one per 300 s.
static void olhar(faixaTemp& f, const Olhar& o, bool imprimindo, Monotono::time_point t, double& foraS, double valor,
                  double alvo, double dt, const std::deque<pontoTemp>& recentes, auto&& avisar) {
  if (std::abs(alvo - f.alvo) > 0.5) {
    f.alvo = alvo;
    f.alvoDesde = t;
    f.foraDesde = nuncaM;
    f.voltou = nuncaM;
    f.avisou = false;
    f.chegou = false;
  }
  if (alvo > 0 && std::abs(valor - alvo) <= o.tolerancia) f.chegou = true;
  const bool firme = imprimindo && f.chegou && alvo > 0 && valor > 0 && t - f.alvoDesde >= ateFirmar;
  if (firme) {
    double topo = 0;
    for (const auto& p : recentes) topo = std::max(topo, p.*(o.valorNaJanela));
    if (topo - valor >= queda && (f.ultimaQueda == nuncaM || t - f.ultimaQueda > entreQuedas)) {
      f.ultimaQueda = t;
      f.avisou = true;
      avisar(fmt::format("queda_{}", o.nome),
             fmt::sprintf("Queda brusca na temperatura %s: de %.0f °C para %.0f °C em segundos, imprimindo com "
                          "alvo de %.0f °C",
                          std::string(o.rotulo), topo, valor, alvo),
             topo - valor);
    }
  }
  if (firme && std::abs(valor - alvo) > o.tolerancia) {
    foraS += dt;
    f.voltou = nuncaM;
    if (f.foraDesde == nuncaM) f.foraDesde = t;
    if (!f.avisou && t - f.foraDesde >= foraAteAvisar) {
      f.avisou = true;
      int fora = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(t - f.foraDesde).count());
      avisar(fmt::format("oscilacao_{}", o.nome),
             fmt::sprintf("Temperatura %s fora da faixa: %.0f °C com alvo de %.0f °C (mais de %.0f °C de diferença "
                          "por %d s), imprimindo",
                          std::string(o.rotulo), valor, alvo, o.tolerancia, fora),
             valor - alvo);
    }
    return;
  }
  f.foraDesde = nuncaM;
  if (!f.avisou) return;
  if (f.voltou == nuncaM) {
    f.voltou = t;
  } else if (t - f.voltou >= voltaAteRearmar) {
    f.avisou = false;
    f.voltou = nuncaM;  // a drop alert that lands inside the band must time its own way back
  }
}

void Vigia::aquecimento(const std::string& chave, vigiaDaImpressora& v, Parede::time_point t, Monotono::time_point m,
                        const LeituraDaImpressora& l, std::vector<Alerta>& alertas) {
  if (v.aquecendoDesde == nuncaM) {
    // From idle (or a low target) to a printing one, well below it.
    if (l.bico_alvo >= 150 && v.bico.alvo < 100 && l.bico > 0 && l.bico < l.bico_alvo - 30) {
      v.aquecendoDesde = m;
      v.aquecendoDe = l.bico;
      v.aquecendoPara = l.bico_alvo;
    }
    return;
  }
  if (std::abs(l.bico_alvo - v.aquecendoPara) > 0.5 || m - v.aquecendoDesde > aquecimentoMaisLongo) {
    v.aquecendoDesde = nuncaM;
    return;
  }
  if (l.bico < v.aquecendoPara - 3) return;
  double levou = segundos(m - v.aquecendoDesde);
  v.aquecendoDesde = nuncaM;
  // The usual time is read before this heat-up joins it.
  AquecimentoComum comum = banco_.aquecimentoComum(chave, v.aquecendoPara);
  banco_.aquecimento(chave, t, v.aquecendoDe, v.aquecendoPara, levou);
  if (comum.n >= 5 && levou > 1.5 * comum.mediana && levou - comum.mediana > 30)
    alertas.push_back({"aquecimento_lento",
                       fmt::sprintf("O bico levou %d s para chegar a %.0f °C; o normal desta impressora é %d s",
                                    static_cast<int>(levou), v.aquecendoPara, static_cast<int>(comum.mediana)),
                       levou - comum.mediana});
}

void Vigia::vigiar(const std::string& chave, Parede::time_point t, const std::string& anterior,
                   const LeituraDaImpressora& l, std::optional<int64_t> impressaoFechada) {
  const std::string& novo = l.sinal;
  if (!anterior.empty() && anterior != novo && novo == "erro")
    novoAlerta(chave, "erro", l.erro.empty() ? "A impressora parou com erro" : "A impressora parou com erro: " + l.erro,
               t, 0);
  // The photo goes to the print this reading closed, never to an older one:
  // also the first reading after a start that finds it over, and a change
  // that could only be stored now.
  if (impressaoFechada && !ativa(novo)) {
    int64_t id = *impressaoFechada;
    (void)fotos_.lancar([this, chave, id] { fotoDoFimDaImpressao(chave, id); });
  }

  const Monotono::time_point m = monotono() + std::chrono::duration_cast<Monotono::duration>(t - agora());
  std::optional<blocoTemp> saiu, copia;
  std::string faixas;
  std::vector<Alerta> alertas;
  bool linha = false;
  {
    Trava g(m_);
    vigiaDaImpressora& v = vigias_[chave];
    const auto slot = inicioDoBloco(t);
    if (v.bloco && v.bloco->inicio != slot) {
      saiu = std::move(v.bloco);
      v.bloco.reset();
    }
    if (!v.bloco) {
      // The first reading of this program takes up where the one before left
      // off: from the last reading stored with the open block, and with the
      // bands as they stood, their times moved by the gap, so a restart
      // neither restarts a wait nor raises an alert again.
      auto retomar = [&](const BlocoNoBanco& guardado) {
        if (v.ultimaLeitura != nunca || !guardado.ultimaLeitura) return;
        v.ultimaLeitura = *guardado.ultimaLeitura;
        const auto vao = t - v.ultimaLeitura;
        faixasGuardadas f;
        if (vao < Parede::duration::zero() || vao > maiorPassoNoReinicio || !lerObjetoDeTexto(guardado.faixas, f))
          return;
        const auto ref = m - std::chrono::duration_cast<Monotono::duration>(vao);
        v.bico = deGuardada(f.bico, ref);
        v.mesa = deGuardada(f.mesa, ref);
      };
      // The slot may already be in the store: kept by the program before this
      // one, or sent before the clock stepped back. It goes on from there.
      if (auto guardado = banco_.blocoGuardado(chave, slot)) {
        retomar(*guardado);
        v.bloco = std::move(guardado->bloco);
      } else {
        v.bloco.emplace();
        v.bloco->inicio = slot;
      }
      v.blocoCopiado = {};
      // A restart across a slot's end: the gap from the last reading the
      // previous slot kept goes to this one, as it would have without the restart.
      if (v.ultimaLeitura == nunca)
        if (auto antes = banco_.blocoGuardado(chave, slot - std::chrono::minutes(5))) retomar(*antes);
    }
    // Within this program the step is monotonic; the first one after a start
    // bridges from the wall time the store kept.
    double dt = 0;
    if (v.ultimaLeituraM != nuncaM) {
      dt = segundos(m - v.ultimaLeituraM);
      if (dt < 0 || dt > segundos(maiorPasso)) dt = 0;
    } else if (v.ultimaLeitura != nunca) {
      dt = segundos(t - v.ultimaLeitura);
      if (dt < 0 || dt > segundos(maiorPassoNoReinicio)) dt = 0;
    }
    v.ultimaLeitura = t;
    v.ultimaLeituraM = m;

    blocoTemp& b = *v.bloco;
    // The step goes to the status of the reading that ends it.
    b.Sinais[novo] += dt;
    b.UltimoSinal = novo;

    if (novo == "desligada") {
      v.recentes.clear();
    } else {
      somar(b.Bico, l.bico);
      somar(b.Mesa, l.mesa);
      somar(b.Camara, l.camara);
      b.BicoAlvo = l.bico_alvo;
      b.MesaAlvo = l.mesa_alvo;

      v.recentes.push_back({m, l.bico, l.mesa});
      while (!v.recentes.empty() && (m - v.recentes.front().t > janela || v.recentes.front().t > m))
        v.recentes.pop_front();

      aquecimento(chave, v, t, m, l, alertas);
      auto avisar = [&](std::string tipo, std::string texto, double valor) {
        alertas.push_back({std::move(tipo), std::move(texto), valor});
      };
      const bool imprimindo = novo == "imprimindo";
      olhar(v.bico, doBico, imprimindo, m, b.ForaBicoS, l.bico, l.bico_alvo, dt, v.recentes, avisar);
      olhar(v.mesa, daMesa, imprimindo, m, b.ForaMesaS, l.mesa, l.mesa_alvo, dt, v.recentes, avisar);
    }
    b.Alertas += static_cast<int64_t>(alertas.size());

    // A clock that went back starts the rows again from the new time.
    linha =
        novo != "desligada" && (v.ultimaGravada == nuncaM || m < v.ultimaGravada || m - v.ultimaGravada >= entreLinhas);
    if (linha) v.ultimaGravada = m;

    const auto agoraM = monotono();
    if (v.blocoCopiado == Monotono::time_point{} || agoraM - v.blocoCopiado >= entreCopiasDoBloco) {
      copia = b;
      faixas = faixasDe(v);
      v.blocoCopiado = agoraM;
    }
  }

  if (saiu) banco_.guardarBloco(chave, *saiu);
  if (copia) banco_.guardarBlocoAberto(chave, *copia, t, faixas);
  if (linha) banco_.temperatura(chave, t, {novo, l.bico, l.bico_alvo, l.mesa, l.mesa_alvo, l.camara});
  for (const auto& a : alertas) novoAlerta(chave, a.tipo, a.texto, t, a.valor);
}

void Vigia::fecharBlocosParados() {
  const auto slot = inicioDoBloco(agora());
  std::vector<std::pair<std::string, blocoTemp>> parados;
  {
    Trava g(m_);
    std::vector<std::pair<std::string, Parede::time_point>> emUso;
    for (auto& [chave, v] : vigias_) {
      if (!v.bloco) continue;
      if (v.bloco->inicio == slot) {
        emUso.emplace_back(chave, v.bloco->inicio);
        continue;
      }
      parados.emplace_back(chave, std::move(*v.bloco));
      v.bloco.reset();
    }
    // Under the mutex, so that no reading takes up one of them meanwhile.
    banco_.fecharBlocosLargados(emUso);
  }
  for (const auto& [chave, b] : parados) banco_.guardarBloco(chave, b);
}

void Vigia::guardarAbertos() {
  std::vector<std::tuple<std::string, blocoTemp, Parede::time_point, std::string>> abertos;
  {
    Trava g(m_);
    for (auto& [chave, v] : vigias_)
      if (v.bloco) {
        abertos.emplace_back(chave, *v.bloco, v.ultimaLeitura, faixasDe(v));
        v.blocoCopiado = monotono();
      }
  }
  for (const auto& [chave, b, ultima, faixas] : abertos) banco_.guardarBlocoAberto(chave, b, ultima, faixas);
}

void Vigia::novoAlerta(const std::string& chave, const std::string& tipo, const std::string& texto,
                       Parede::time_point quando, double valor) {
  if (!banco_.abrir()) return;
  auto id = banco_.guardarAlerta(chave, quando, tipo, texto, valor);
  if (!id) {
    diz("Banco local: " + id.error().texto);
    return;
  }
  Config c = copiaDaConfig();
  for (const auto& i : c.impressoras)
    if (i.chave == chave) {
      diz("Alerta em " + i.nome + ": " + texto);
      break;
    }
  // A pool that is full leaves the photo out: the alert still goes after 30 s.
  (void)fotos_.lancar([this, chave, id = *id] {
    banco_.fotoDoAlerta(id, foto_ ? foto_(chave) : std::nullopt);
    acordar_.acordar();
  });
}

void Vigia::fotoDoFimDaImpressao(const std::string& chave, int64_t impressao) {
  if (!banco_.abrir()) return;
  if (!relogio().dormir(antesDoFim_, parar_.get_token())) return;
  banco_.fotoDaImpressao(impressao, foto_ ? foto_(chave) : std::nullopt);
  acordar_.acordar();
}

std::optional<vigiaDaImpressora> Vigia::estado(const std::string& chave) const {
  Trava g(m_);
  auto it = vigias_.find(chave);
  if (it == vigias_.end()) return std::nullopt;
  return it->second;
}

void Vigia::esperarFotos() { fotos_.esperarVazio(); }

Vigia& vigia() {
  // Never destroyed: a polling task may still be inside it while the process exits.
  static Vigia* v = new Vigia(banco(), acordarTelemetria(), fotoPequenaDaCamera);
  return *v;
}

void vigiar(const std::string& chave, Parede::time_point quando, const std::string& anterior,
            const LeituraDaImpressora& leitura, std::optional<int64_t> impressaoFechada) {
  vigia().vigiar(chave, quando, anterior, leitura, impressaoFechada);
}

void fecharBlocosParados() { vigia().fecharBlocosParados(); }

void guardarBlocosAbertos() { vigia().guardarAbertos(); }

}  // namespace zarvelo
