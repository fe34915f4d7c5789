#include "zarvelo/farm/farm_local.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/farm/vigia.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {

using namespace std::chrono_literals;

namespace {

constexpr auto limiteDeLeitura = 4s;
constexpr auto limiteDeComando = 30s;
constexpr auto limiteDeImagem = 8s;
constexpr auto intervalo = 5s;
constexpr auto maiorVaoContado = 120s;
constexpr auto entreAmostras = 30s;
// Changes kept for a store that does not take them, per printer; past this
// the oldest goes (a flapping printer on a full disk must not grow without end).
constexpr size_t maisTrocasDevidas = 64;
// Workers for the readings that block (a raw socket, a session's lookup):
// the HTTP readings hold none, they all wait on the cycle's own thread.
constexpr size_t fiosDeLeitura = 16;
// Connections kept open between cycles, one for each HTTP printer of a large farm.
constexpr size_t conexoesGuardadas = 4096;

const std::string marcaDesconhecida = "marca que este programa não conhece";

const std::set<std::string, std::less<>> comandosDeImpressora = {"pausar", "continuar", "parar", "luz_acende",
                                                                 "luz_apaga"};
const std::set<std::string, std::less<>> marcasComLuz = {"creality", "bambu", "flashforge", "klipper"};

std::atomic<const std::vector<Marca>*> marcasDeTeste{nullptr};

const Marca* marcaDe(std::string_view chave) {
  const std::vector<Marca>* t = marcasDeTeste.load();
  if (!t) return acharMarca(chave);
  for (const Marca& m : *t)
    if (m.chave == chave) return &m;
  return nullptr;
}

LeituraDaImpressora desligada(std::string erro) {
  LeituraDaImpressora l;
  l.sinal = "desligada";
  l.erro = std::move(erro);
  return l;
}

const ImpressoraCfg* acharImpressora(const Config& c, std::string_view chave) {
  for (const auto& i : c.impressoras)
    if (i.chave == chave) return &i;
  return nullptr;
}

}  // namespace

void usarMarcasParaTeste(const std::vector<Marca>* tabela) { marcasDeTeste = tabela; }

namespace {

LeituraDaImpressora leituraFeita(const ImpressoraCfg& impressora, Resultado<LeituraDaImpressora> r) {
  // A partial reading of a failed one is not kept.
  LeituraDaImpressora l = r ? std::move(*r) : desligada(textoDoErro(r.error()));
  if (r && !impressora.camera.empty()) l.tem_camera = true;
  // Whatever the printer said, it is stored, shown and sent cut short and clean.
  limparLeitura(l);
  return l;
}

LeituraDaImpressora lerNoPrazo(const ImpressoraCfg& impressora, const Prazo& prazo) {
  const Marca* m = marcaDe(impressora.marca);
  if (!m || !m->conector) return desligada(marcaDesconhecida);
  return leituraFeita(impressora, m->conector->Ler(prazo, impressora));
}

}  // namespace

LeituraDaImpressora lerImpressora(const ImpressoraCfg& impressora) {
  return lerNoPrazo(impressora, Prazo::em(limiteDeLeitura));
}

Feito comandarImpressora(const std::string& chave, const std::string& palavra, const std::string& quem) {
  Config c = copiaDaConfig();
  const ImpressoraCfg* i = acharImpressora(c, chave);
  if (!i) return falha("impressora não encontrada");
  // No connector is ever asked on behalf of a brand this program does not have.
  const Marca* m = marcaDe(i->marca);
  if (!m || !m->conector) return falha(marcaDesconhecida);
  if (!comandosDeImpressora.contains(palavra)) return falha("comando que este programa não conhece");
  if (palavra.starts_with("luz_") && !marcasComLuz.contains(i->marca))
    return falha("a luz desta marca ainda não se controla pelo programa");
  if (auto r = m->conector->Comandar(Prazo::em(limiteDeComando), *i, palavra); !r) {
    Erro e = r.error();
    e.texto = textoDoErro(r.error());
    e.frase = true;
    return falha(std::move(e));
  }
  diz("Comando " + palavra + " mandado para " + i->nome + " por " + quem + ".");
  return {};
}

Resultado<ImagemTirada> imagemDaImpressora(const std::string& chave, const std::string& tipo) {
  Config c = copiaDaConfig();
  if (tipo == "cam") {
    auto cam = std::find_if(c.cameras.begin(), c.cameras.end(), [&](const CameraCfg& k) { return k.chave == chave; });
    if (cam == c.cameras.end()) return falha("câmera não encontrada neste servidor da farm");
    auto foto = fotoDaCamera(*cam);
    if (!foto) return falha(foto.error());
    return ImagemTirada{std::string(foto->bytes.begin(), foto->bytes.end()),
                        foto->tipo.empty() ? "image/jpeg" : foto->tipo};
  }
  const ImpressoraCfg* i = acharImpressora(c, chave);
  if (!i) return falha("impressora não encontrada");
  const Marca* m = marcaDe(i->marca);
  if (!m || !m->conector) return falha(marcaDesconhecida);
  Prazo prazo = Prazo::em(limiteDeImagem);
  if (tipo == "camera") {
    if (!i->camera.empty()) return fotoDaCameraIP(prazo, i->camera);
    return m->conector->Camera(prazo, *i);
  }
  return m->conector->Peca(prazo, *i);
}

// --- the polling loop ---------------------------------------------------------

// Where one printer's work stands, under the loop's mutex. `lendo`: its
// reading is under way; `seguindo`: a reading is being written to the live
// state, the store and the watch. `abandonada`: the reading under way came
// too late and is dropped when it comes.
struct LacoDaFarm::Vez {
  bool lendo = false;
  bool seguindo = false;
  bool abandonada = false;
};

// The readings of one cycle that went to the workers, not yet done.
struct LacoDaFarm::Pendentes {
  Mutex m;
  std::condition_variable cv;
  int n GUARDED_BY(m) = 0;
  void terminou() {
    Trava g(m);
    if (--n == 0) cv.notify_all();
  }
};

// Counts a reading of the cycle until its task is done with, however that
// ends (run, dropped, thrown).
struct LacoDaFarm::Vaga {
  std::shared_ptr<Pendentes> p;
  explicit Vaga(std::shared_ptr<Pendentes> q) : p(std::move(q)) {
    Trava g(p->m);
    ++p->n;
  }
  ~Vaga() { p->terminou(); }
};

LacoDaFarm::LacoDaFarm(bancoLocal& banco, AgoraDasImpressoras& estado, Vigiar vigiar, std::chrono::milliseconds espera,
                       std::chrono::milliseconds limiteDaLeitura)
    : banco_(banco),
      estado_(estado),
      vigiar_(std::move(vigiar)),
      espera_(espera),
      limiteDaLeitura_(limiteDaLeitura),
      pedidos_(std::make_unique<PedidosHttp>(clienteDasImpressoras(), conexoesGuardadas)),
      tarefas_("leitura das impressoras", fiosDeLeitura, 4096) {}

LacoDaFarm::~LacoDaFarm() {
  tarefas_.esperarVazio();
  gravarSeguimentos();
}

void LacoDaFarm::rodar(std::stop_token st) {
  while (dormir(intervalo, st)) lerTodas();
}

void LacoDaFarm::ciclo() {
  lerTodas();
  TravaMovel lk(mAceites_);
  // A store that does not answer holds its own worker, never the caller.
  aceitesVazios_.wait_for(lk, espera_, [&]() REQUIRES(mAceites_) { return aceites_.empty() && !aceitando_; });
}

void LacoDaFarm::lerTodas() {
  Config c = copiaDaConfig();
  if (c.papel != "servidor") return;
  const Prazo prazo = Prazo::em(limiteDaLeitura_);
  auto pendentes = std::make_shared<Pendentes>();
  for (const auto& impressora : c.impressoras) {
    std::shared_ptr<Vez> vez;
    bool sintetica = false;
    {
      Trava g(m_);
      auto& v = vezes_[impressora.chave];
      if (!v) v = std::make_shared<Vez>();
      // Its last reading is still being written: that brings it up to date.
      if (v->seguindo) continue;
      if (v->lendo) {
        // Its connector is still at the last cycle's reading: never a second
        // one beside it. It reads as not answering, and the late reading is dropped.
        v->abandonada = true;
        sintetica = true;
        v->seguindo = true;
      } else {
        v->lendo = true;
      }
      vez = v;
    }
    if (sintetica) {
      aceitar(impressora.chave, desligada(textoDoErro(Erro(TipoDeErro::prazo, "timeout"))));
      Trava g(m_);
      vez->seguindo = false;
      continue;
    }
    const Marca* m = marcaDe(impressora.marca);
    if (!m || !m->conector) {
      terminar(impressora, vez, desligada(marcaDesconhecida));
      continue;
    }
    std::unique_ptr<PassosDeLeitura> passos = m->conector->LerEmPassos(prazo, impressora);
    if (!passos) {
      // Its limit starts when a worker takes it.
      aUmFio(impressora, vez, pendentes, [this, impressora] {
        const Marca* m = marcaDe(impressora.marca);
        if (!m || !m->conector) return Resultado<LeituraDaImpressora>(falha(Erro(marcaDesconhecida)));
        return m->conector->Ler(Prazo::em(limiteDaLeitura_), impressora);
      });
      continue;
    }
    seguir(impressora, vez, pendentes, std::move(passos));
  }
  // Every HTTP reading, to its end within its limit, on this thread.
  pedidos_->rodar();

  {
    TravaMovel lk(pendentes->m);
    // A connector that ignores its limit holds its own task, never the cycle.
    pendentes->cv.wait_for(lk, espera_, [&]() REQUIRES(pendentes->m) { return pendentes->n == 0; });
  }
  // The cycle's hour totals and samples go to the store behind its readings,
  // on the worker, while this thread sleeps until the next cycle. One write
  // waiting is enough: it takes whatever the readings before it left.
  bool gravar = false;
  {
    Trava g(mAceites_);
    gravar = !gravacaoNaFila_;
    gravacaoNaFila_ = true;
  }
  if (gravar)
    entregar([this] {
      {
        Trava g(mAceites_);
        gravacaoNaFila_ = false;
      }
      gravarSeguimentos();
    });

  std::set<std::string, std::less<>> chaves;
  for (const auto& i : c.impressoras) chaves.insert(i.chave);
  estado_.comTrava([&](AgoraDasImpressoras::Mapa& mapa) {
    std::erase_if(mapa, [&](const auto& e) { return !chaves.contains(e.first); });
    return 0;
  });
  Trava g(m_);
  std::erase_if(vezes_,
                [&](const auto& e) { return !chaves.contains(e.first) && !e.second->lendo && !e.second->seguindo; });
}

// Each answer is handed to its reading, which asks its next request or ends.
void LacoDaFarm::seguir(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
                        const std::shared_ptr<Pendentes>& pendentes, std::unique_ptr<PassosDeLeitura> passos) {
  std::shared_ptr<PassosDeLeitura> lendo = std::move(passos);
  lerEntreMuitas(*pedidos_, lendo, [this, impressora, vez, pendentes, lendo] {
    if (lendo->bloqueia())
      aUmFio(impressora, vez, pendentes, [lendo] { return lendo->resultado(); });
    else
      // What is left of it (the last answer's reading, the cleaning) is the worker's.
      aceitarDepois(impressora, vez, [impressora, lendo] { return leituraFeita(impressora, lendo->resultado()); });
  });
}

// The store and the watch take the readings while this thread reads the next
// answers: one worker at a time goes through them in the order they came.
void LacoDaFarm::aceitarDepois(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
                               std::function<LeituraDaImpressora()> leitura) {
  // Taken now: a store slower than the cycle makes the next cycle pass the
  // printer by, as one still being written, not read it as silent. So the
  // queue holds at most one reading of each printer.
  if (!segue(vez)) return;
  entregar([this, impressora, vez, leitura = std::move(leitura)] { seguido(impressora, vez, leitura()); });
}

void LacoDaFarm::entregar(std::function<void()> f) {
  bool lancar = false;
  {
    Trava g(mAceites_);
    aceites_.push_back(std::move(f));
    lancar = !aceitando_;
    aceitando_ = true;
  }
  if (!lancar) return;
  auto esvaziar = [this] {
    for (;;) {
      std::function<void()> f;
      {
        Trava g(mAceites_);
        if (aceites_.empty()) {
          aceitando_ = false;
          aceitesVazios_.notify_all();
          return;
        }
        f = std::move(aceites_.front());
        aceites_.pop_front();
      }
      f();
    }
  };
  if (!tarefas_.lancar(esvaziar)) esvaziar();  // no worker to be had: here, then
}

// A reading that blocks goes to a worker; when none can be had the printer is
// free again for the next cycle.
void LacoDaFarm::aUmFio(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
                        const std::shared_ptr<Pendentes>& pendentes,
                        std::function<Resultado<LeituraDaImpressora>()> ler) {
  // Counted until it is read; the store and the watch take it after the
  // readings already waiting for them.
  auto vaga = std::make_shared<Vaga>(pendentes);
  if (tarefas_.lancar([this, impressora, vez, vaga, ler = std::move(ler)] {
        aceitarDepois(impressora, vez, [l = leituraFeita(impressora, ler())]() mutable { return std::move(l); });
      }))
    return;
  Trava g(m_);
  vez->lendo = false;
}

bool LacoDaFarm::segue(const std::shared_ptr<Vez>& vez) {
  Trava g(m_);
  vez->lendo = false;
  const bool segue = !vez->abandonada && !vez->seguindo;
  vez->abandonada = false;
  if (segue) vez->seguindo = true;
  return segue;
}

void LacoDaFarm::terminar(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
                          const LeituraDaImpressora& leitura) {
  if (segue(vez)) seguido(impressora, vez, leitura);
}

void LacoDaFarm::seguido(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
                         const LeituraDaImpressora& leitura) {
  aceitar(impressora.chave, leitura);
  Trava g(m_);
  vez->seguindo = false;
}

void LacoDaFarm::gravarSeguimentos() {
  std::vector<TempoParaSomar> tempos;
  std::vector<AmostraParaGuardar> amostras;
  {
    Trava g(mSeguimentos_);
    tempos.swap(tempos_);
    amostras.swap(amostras_);
  }
  banco_.seguimentos(tempos, amostras);
}

void LacoDaFarm::aceitar(const std::string& chave, const LeituraDaImpressora& leitura) {
  const auto agoraM = monotono();
  const auto agoraP = agora();
  std::string antigo;
  Monotono::time_point quandoAntes{};
  bool aceita = estado_.comTrava([&](AgoraDasImpressoras::Mapa& mapa) {
    auto [it, nova] = mapa.try_emplace(chave);
    agoraDaImpressora& e = it->second;
    if (nova) e.desde = agoraM;
    antigo = e.leitura.sinal;
    quandoAntes = e.quando;
    bool desligou = leitura.sinal == "desligada";
    // A printer in any other status is taken as off only at its third
    // "desligada" in a row; one already off, or never read, at once.
    if (desligou && !antigo.empty() && antigo != "desligada" && e.falhas < 2) {
      e.falhas++;
      return false;
    }
    e.falhas = desligou ? e.falhas + 1 : 0;
    if (leitura.sinal != antigo) e.desde = agoraM;
    e.leitura = leitura;
    e.quando = agoraM;
    return true;
  });
  if (!aceita) return;

  // The store and the watch run outside the live state's lock. A change the
  // store did not take waits for it, and goes before this one.
  std::optional<int64_t> fechada;
  {
    std::deque<TrocaDevida> fila;
    {
      Trava g(mDevidas_);
      if (auto it = devidas_.find(chave); it != devidas_.end()) {
        fila = std::move(it->second);
        devidas_.erase(it);
      }
    }
    if (leitura.sinal != antigo)
      fila.push_back(
          {antigo, agoraP, {leitura.sinal, leitura.etapa, leitura.arquivo, leitura.erro, leitura.progresso, agoraM}});
    while (!fila.empty()) {
      const auto& d = fila.front();
      auto r = banco_.gravarTroca(chave, d.anterior, d.quando, d.leitura);
      if (!r) break;
      if (*r) fechada = *r;
      fila.pop_front();
    }
    if (!fila.empty()) {
      while (fila.size() > maisTrocasDevidas) fila.pop_front();
      Trava g(mDevidas_);
      devidas_[chave] = std::move(fila);
    }
  }
  if (vigiar_) vigiar_(chave, agoraP, antigo, leitura, fechada);

  // The time since the previous accepted reading goes to the previous status;
  // a long gap (the role was off, the computer slept) goes nowhere. Both this
  // and the sample wait for the cycle's one transaction. Each span also notes
  // where the printer's totals end: the first reading after a restart counts
  // the gap from there, to the last status before it, as the open block
  // bridges the same gap.
  std::optional<TempoParaSomar> tempo;
  if (!antigo.empty() && quandoAntes != Monotono::time_point{}) {
    auto vao = std::chrono::duration_cast<Parede::duration>(agoraM - quandoAntes);
    if (vao > Parede::duration::zero() && vao < maiorVaoContado)
      tempo = TempoParaSomar{chave, antigo, agoraP - vao, vao, leitura.sinal};
  } else if (antigo.empty()) {
    if (auto ate = banco_.horasContadasAte(chave)) {
      auto vao = agoraP - ate->first;
      if (vao > Parede::duration::zero() && vao < maiorVaoContado)
        tempo = TempoParaSomar{chave, ate->second, ate->first, vao, leitura.sinal};
    }
  }
  if (!tempo) tempo = TempoParaSomar{chave, leitura.sinal, agoraP, {}, leitura.sinal};

  bool amostrar = estado_.comTrava([&](AgoraDasImpressoras::Mapa&) {
    auto it = ultimaAmostra_.find(chave);
    if (it != ultimaAmostra_.end() && agoraM - it->second < entreAmostras) return false;
    ultimaAmostra_[chave] = agoraM;
    return true;
  });
  Trava g(mSeguimentos_);
  tempos_.push_back(std::move(*tempo));
  if (amostrar) amostras_.push_back({chave, agoraP, paraTexto(leitura)});
}

void farmLocal(std::stop_token st) {
  LacoDaFarm laco(banco(), agoraDasImpressoras(), vigiar);
  laco.rodar(st);
}

}  // namespace zarvelo
