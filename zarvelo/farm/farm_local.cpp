#include "zarvelo/farm/farm_local.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/prazo.h"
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

void usarMarcas(const std::vector<Marca>* tabela) { marcasDeTeste = tabela; }

LeituraDaImpressora lerImpressora(const ImpressoraCfg& impressora) {
  const Marca* m = marcaDe(impressora.marca);
  if (!m || !m->conector) return desligada(marcaDesconhecida);
  auto r = m->conector->Ler(Prazo::em(limiteDeLeitura), impressora);
  // A partial reading of a failed one is not kept.
  if (!r) return desligada(textoDoErro(r.error()));
  if (!impressora.camera.empty()) r->tem_camera = true;
  return std::move(*r);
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

// Where one printer's work stands, under the loop's mutex. `lendo`: a task is
// inside the connector; `seguindo`: a task is writing its reading to the live
// state, the store and the watch. `abandonada`: the reading under way came too
// late and is dropped when it comes.
struct LacoDaFarm::Vez {
  bool lendo = false;
  bool seguindo = false;
  bool abandonada = false;
};

// The tasks of one cycle that have not finished.
struct LacoDaFarm::Pendentes {
  std::mutex m;
  std::condition_variable cv;
  int n = 0;
  void terminou() {
    {
      std::lock_guard g(m);
      n--;
    }
    cv.notify_all();
  }
};

LacoDaFarm::LacoDaFarm(bancoLocal& banco, AgoraDasImpressoras& estado, Vigiar vigiar, std::chrono::milliseconds espera)
    : banco_(banco),
      estado_(estado),
      vigiar_(std::move(vigiar)),
      espera_(espera),
      tarefas_("leitura das impressoras", 256, 4096) {}

LacoDaFarm::~LacoDaFarm() = default;

void LacoDaFarm::rodar(std::stop_token st) {
  while (dormir(intervalo, st)) ciclo();
}

void LacoDaFarm::ciclo() {
  Config c = copiaDaConfig();
  if (c.papel != "servidor") return;
  auto pendentes = std::make_shared<Pendentes>();
  for (const auto& impressora : c.impressoras) {
    std::shared_ptr<Vez> vez;
    bool sintetica = false;
    {
      std::lock_guard g(m_);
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
    {
      std::lock_guard g(pendentes->m);
      pendentes->n++;
    }
    bool lancada;
    if (sintetica) {
      lancada = tarefas_.lancar([this, chave = impressora.chave, vez, pendentes] {
        aceitar(chave, desligada(textoDoErro(Erro(TipoDeErro::prazo, "timeout"))));
        {
          std::lock_guard g(m_);
          vez->seguindo = false;
        }
        pendentes->terminou();
      });
    } else {
      lancada = tarefas_.lancar([this, impressora, vez, pendentes] { tarefa(impressora, vez, pendentes); });
    }
    if (!lancada) {
      std::lock_guard g(m_);
      (sintetica ? vez->seguindo : vez->lendo) = false;
      pendentes->terminou();
    }
  }

  {
    // A connector that ignores its limit holds its own task, never the cycle.
    std::unique_lock lk(pendentes->m);
    pendentes->cv.wait_for(lk, espera_, [&] { return pendentes->n == 0; });
  }

  std::set<std::string, std::less<>> chaves;
  for (const auto& i : c.impressoras) chaves.insert(i.chave);
  estado_.comTrava([&](AgoraDasImpressoras::Mapa& mapa) {
    std::erase_if(mapa, [&](const auto& e) { return !chaves.contains(e.first); });
    return 0;
  });
  std::lock_guard g(m_);
  std::erase_if(vezes_,
                [&](const auto& e) { return !chaves.contains(e.first) && !e.second->lendo && !e.second->seguindo; });
}

void LacoDaFarm::tarefa(ImpressoraCfg impressora, std::shared_ptr<Vez> vez, std::shared_ptr<Pendentes> pendentes) {
  LeituraDaImpressora leitura = lerImpressora(impressora);
  bool segue;
  {
    std::lock_guard g(m_);
    vez->lendo = false;
    segue = !vez->abandonada && !vez->seguindo;
    vez->abandonada = false;
    if (segue) vez->seguindo = true;
  }
  if (segue) {
    aceitar(impressora.chave, leitura);
    std::lock_guard g(m_);
    vez->seguindo = false;
  }
  pendentes->terminou();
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

  // The store and the watch run outside the live state's lock.
  std::optional<int64_t> fechada;
  if (leitura.sinal != antigo)
    fechada = banco_.trocaDeSinal(chave, antigo, agoraP, {leitura.sinal, leitura.etapa, leitura.arquivo, leitura.erro});
  if (vigiar_) vigiar_(chave, agoraP, antigo, leitura, fechada);

  // The time since the previous accepted reading goes to the previous status;
  // a long gap (the role was off, the computer slept) goes nowhere.
  if (!antigo.empty() && quandoAntes != Monotono::time_point{}) {
    auto vao = std::chrono::duration_cast<Parede::duration>(agoraM - quandoAntes);
    if (vao > Parede::duration::zero() && vao < maiorVaoContado) banco_.somarTempo(chave, antigo, agoraP - vao, vao);
  }

  bool amostrar = estado_.comTrava([&](AgoraDasImpressoras::Mapa&) {
    auto it = ultimaAmostra_.find(chave);
    return it == ultimaAmostra_.end() || agoraM - it->second >= entreAmostras;
  });
  if (amostrar) {
    banco_.amostra(chave, agoraP, paraTexto(leitura));
    estado_.comTrava([&](AgoraDasImpressoras::Mapa&) {
      ultimaAmostra_[chave] = agoraM;
      return 0;
    });
  }
}

void farmLocal(std::stop_token st) {
  LacoDaFarm laco(banco(), agoraDasImpressoras(), vigiar);
  laco.rodar(st);
}

}  // namespace zarvelo
