#include "zarvelo/cameras/fala.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "zarvelo/cameras/sinais.h"
#include "zarvelo/cameras/tapo_controle.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr int vagasPorCamera = 3;
constexpr auto vidaDaRecusa = 60s;
constexpr auto silencioQueFecha = 1500ms;
constexpr auto esperaAposFalha = 5s;
constexpr size_t filaDaFaixa = 400;

const std::string textoSenhaRecusada =
    "a câmera recusou a senha da conta Tapo. É a senha do login do app Tapo (com o e-mail), da conta DONA da câmera; "
    "quem entra no app pelo Google ou Apple precisa criar uma senha na conta Tapo. Depois de várias tentativas "
    "erradas a câmera bloqueia por uns 30 minutos";

struct Recusa {
  Erro erro;
  Monotono::time_point quando;
};

// `falantes` under its own lock; the remembered forms and refusals under the
// talk lock. Neither is held while anything waits on the network.
struct EstadoDaFala {
  Mutex mFalantes;
  std::map<std::string, int> falantes GUARDED_BY(mFalantes);
  Mutex mFala;
  std::map<std::string, int> formaDaFala GUARDED_BY(mFala);
  std::map<std::string, Recusa> recusasDaFala GUARDED_BY(mFala);
};

EstadoDaFala& estado() {
  static EstadoDaFala e;
  return e;
}

// The record of a camera's talk is per password: a new one starts clean.
std::string chaveDaFala(const CameraCfg& c) { return c.chave + "|" + c.senha_tapo; }

// One held talk slot: given back once, by the first `liberar` or when the
// last holder lets go of it.
class Vaga {
 public:
  explicit Vaga(std::string chave) : chave_(std::move(chave)) {}
  ~Vaga() { liberar(); }
  void liberar() {
    if (solta_.exchange(true)) return;
    auto& e = estado();
    Trava g(e.mFalantes);
    if (--e.falantes[chave_] < 0) e.falantes[chave_] = 0;
  }

 private:
  std::string chave_;
  std::atomic<bool> solta_{false};
};

bool contem(const std::string& t, std::string_view s) { return t.find(s) != std::string::npos; }

// The camera answered 401; an error that carries no status is read by its words.
bool senhaRecusada(const Erro& e) { return e.status == 401 || (e.status == 0 && contem(e.texto, "401")); }

}  // namespace

Erro erroDaFala(const Erro& e) {
  const std::string& t = e.texto;
  Erro r = e;
  if (senhaRecusada(e))
    r.texto = textoSenhaRecusada;
  else if (contem(t, "refused") || e.tipo == TipoDeErro::recusado)
    r.texto = "a câmera não aceita conversa na porta 8800 (esse modelo não fala, ou não é Tapo)";
  else if (contem(t, "timeout") || e.tipo == TipoDeErro::prazo)
    r.texto = "a câmera não respondeu na porta 8800";
  else if (contem(t, "wrond status") || contem(t, "wrong status"))
    r.texto = "a câmera não aceitou a conversa: " + t;
  else
    r.texto = "não deu para falar com a câmera: " + t;
  return r;
}

std::vector<FormaDeLogin> enderecosDaFala(const CameraCfg& camera) {
  const std::string host = juntarHostPorta(camera.ip, portaDaFala);
  std::vector<FormaDeLogin> formas{
      {0, host, camera.senha_tapo, ""},
      {1, host, "admin", hashTapo(camera.senha_tapo, true)},
      {2, host, "admin", hashTapo(camera.senha_tapo, false)},
  };
  int lembrada = 0;
  {
    auto& e = estado();
    Trava g(e.mFala);
    if (auto i = e.formaDaFala.find(chaveDaFala(camera)); i != e.formaDaFala.end()) lembrada = i->second;
  }
  if (lembrada == 1 || lembrada == 2) std::swap(formas[0], formas[static_cast<size_t>(lembrada)]);
  return formas;
}

Resultado<std::unique_ptr<clienteFalaTapo>> abrirFala(const CameraCfg& camera) {
  auto& e = estado();
  const std::string chave = chaveDaFala(camera);
  {
    Trava g(e.mFala);
    auto i = e.recusasDaFala.find(chave);
    if (i != e.recusasDaFala.end() && monotono() - i->second.quando < vidaDaRecusa) return falha(i->second.erro);
  }
  std::unique_ptr<clienteFalaTapo> cliente;
  Erro ultimo;
  for (const FormaDeLogin& f : enderecosDaFala(camera)) {
    auto c = conectarFala(f.host, f.usuario, f.senha);
    if (c) {
      cliente = std::move(*c);
      Trava g(e.mFala);
      e.formaDaFala[chave] = f.lugar;
      break;
    }
    ultimo = c.error();
    // Only a refused login moves on to the next form: anything else would
    // fail the same way again, and the camera counts every wrong password.
    if (!senhaRecusada(ultimo)) break;
  }
  if (!cliente) {
    Erro frase = erroDaFala(ultimo);
    if (senhaRecusada(ultimo)) {
      Trava g(e.mFala);
      e.recusasDaFala[chave] = Recusa{frase, monotono()};
    }
    return falha(frase);
  }
  if (auto a = cliente->abrirCanalDeVolta(FaixaDeSaida{}); !a) {
    cliente->fecharFala();
    return falha(erroDaFala(a.error()));
  }
  return cliente;
}

Resultado<ChamadaDeFala> comecarFala(const std::string& chave) {
  const Config cfg = copiaDaConfig();
  const CameraCfg* camera = nullptr;
  for (const auto& c : cfg.cameras)
    if (c.chave == chave) {
      camera = &c;
      break;
    }
  if (!camera) return falha(Erro(TipoDeErro::naoExiste, "câmera não encontrada neste servidor"));
  if (camera->senha_tapo.empty())
    return falha(Erro("para falar pela câmera, ponha a senha da conta Tapo no cadastro dela (no Zarvelo)"));
  {
    auto& e = estado();
    Trava g(e.mFalantes);
    int& n = e.falantes[chave];
    if (n >= vagasPorCamera) return falha(Erro(TipoDeErro::ocupado, "já tem gente falando por essa câmera"));
    ++n;
  }
  auto vaga = std::make_shared<Vaga>(chave);
  // The probe proves, before the browser is answered, that the camera takes
  // the password and opens its back channel.
  auto sonda = abrirFala(*camera);
  if (!sonda) {
    vaga->liberar();
    return falha(sonda.error());
  }
  (*sonda)->fecharFala();
  return ChamadaDeFala{*camera, [vaga] { vaga->liberar(); }};
}

void levarAVoz(FaixaDeVoz& faixa, const CameraCfg& camera) {
  FilaLimitada<std::vector<uint8_t>> fila(filaDaFaixa);
  std::jthread leitor([&] {
    while (auto p = faixa.lerRtp()) fila.tentarPor(std::move(*p));
    fila.fechar();
  });
  // The camera connection follows the voice: opened by the first packet after
  // a silence, stopped after 1.5 s without one. A link the camera dropped
  // counts as a failed opening.
  std::unique_ptr<clienteFalaTapo> conexao;
  std::optional<Monotono::time_point> ultimaFalha;
  for (;;) {
    auto pacote = fila.tirarAte(monotono() + silencioQueFecha);
    if (!pacote) {
      if (fila.fechada()) break;
      if (conexao) {
        conexao->pararFala();
        conexao.reset();
      }
      continue;
    }
    if (conexao && conexao->caiu()) {
      conexao->pararFala();
      conexao.reset();
      ultimaFalha = monotono();
    }
    if (!conexao) {
      if (ultimaFalha && monotono() - *ultimaFalha < esperaAposFalha) continue;
      auto c = abrirFala(camera);
      if (!c) {
        diz("Microfone da câmera " + camera.nome + ": " + c.error().texto);
        ultimaFalha = monotono();
        continue;
      }
      conexao = std::move(*c);
    }
    conexao->mandarVoz(std::move(*pacote));
  }
  if (conexao) conexao->pararFala();
}

int falantesDe(const std::string& chave) {
  auto& e = estado();
  Trava g(e.mFalantes);
  auto i = e.falantes.find(chave);
  return i == e.falantes.end() ? 0 : i->second;
}

void esquecerFalas() {
  auto& e = estado();
  {
    Trava g(e.mFalantes);
    e.falantes.clear();
  }
  Trava g(e.mFala);
  e.formaDaFala.clear();
  e.recusasDaFala.clear();
}

}  // namespace zarvelo
