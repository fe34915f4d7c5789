#include "zarvelo/cameras/webrtc.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/sinais.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

using namespace std::chrono_literals;

namespace {

constexpr int maximoDeEspectadores = 8;
constexpr size_t maximoDeIds = 500;
constexpr auto limiteDaFonte = 12s;
constexpr auto semConectar = 25s;
constexpr auto graca = 10s;
constexpr auto limiteDaColeta = 4s;

// The threads of open calls, counted so that a test can wait for their end.
class Fios {
 public:
  template <class F>
  void lancar(F f) {
    {
      Trava g(mu_);
      ++vivos_;
    }
    std::thread([this, f = std::optional<F>(std::move(f))]() mutable {
      rodarSemDeixarEscapar("do WebRTC", [&] { (*f)(); });
      f.reset();  // what it holds goes before we count it gone
      Trava g(mu_);
      if (--vivos_ == 0) cv_.notify_all();
    }).detach();
  }
  void esperar() {
    TravaMovel lk(mu_);
    cv_.wait(lk, [&]() REQUIRES(mu_) { return vivos_ == 0; });
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int vivos_ GUARDED_BY(mu_) = 0;
};

Fios& fios() {
  static Fios* f = new Fios;  // detached threads may outlive static destruction
  return *f;
}

// The answers are worked out here, several at once.
Tarefas& respostas() {
  static Tarefas t("webrtc", 16, 1024);
  return t;
}

// One call: a live view or a talk. Its close function runs once, whichever
// thread gets there first: `antes` (leave the RTSP source), the slot's
// release, then the peer connection's close.
class Ligacao : public std::enable_shared_from_this<Ligacao> {
 public:
  Ligacao(std::shared_ptr<ConexaoRtc> pc, std::function<void()> liberarVaga)
      : pc_(std::move(pc)), liberar_(std::move(liberarVaga)), vigia_(std::make_shared<Vigia>()) {}

  void antesDeFechar(std::function<void()> f) { antes_ = std::move(f); }

  void fechar() {
    if (!fechou_.primeira()) return;
    if (antes_) antes_();
    if (liberar_) liberar_();
    pc_->fechar();
    {
      Trava g(vigia_->mu);
      vigia_->fechada = true;
    }
    vigia_->cv.notify_all();
  }

  // The state handler, on the stack's thread: it only notes and wakes.
  std::function<void(EstadoRtc)> manipulador() {
    return [v = vigia_](EstadoRtc e) {
      {
        Trava g(v->mu);
        if (e == EstadoRtc::conectada) v->mandando = true;
        if (e == EstadoRtc::desconectada) v->gracas.push_back(monotono() + graca);
        if (e == EstadoRtc::falhou || e == EstadoRtc::fechada) v->fecharJa = true;
      }
      v->cv.notify_all();
    };
  }

  // Asks for the close from a thread that must not do it itself.
  void pedirFechar() {
    {
      Trava g(vigia_->mu);
      vigia_->fecharJa = true;
    }
    vigia_->cv.notify_all();
  }

  bool mandando() const {
    Trava g(vigia_->mu);
    return vigia_->mandando && !vigia_->fechada;
  }

  // The watcher: the 25 s without a connection, the 10 s of grace after a
  // disconnection and the closes asked for by the stack and the source. A
  // browser that vanished is lost from its last packet on, while the stack
  // still counts it connected: the grace runs from that packet.
  void vigiar() {
    fios().lancar([eu = shared_from_this(), limite = monotono() + semConectar] { eu->rodarVigia(limite); });
  }

  ConexaoRtc& pc() { return *pc_; }

 private:
  struct Vigia {
    mutable Mutex mu;
    std::condition_variable_any cv;
    bool mandando GUARDED_BY(mu) = false;
    bool fecharJa GUARDED_BY(mu) = false;
    bool fechada GUARDED_BY(mu) = false;
    std::vector<Monotono::time_point> gracas GUARDED_BY(mu);
  };

  void rodarVigia(Monotono::time_point limite) {
    bool limiteArmado = true;
    TravaMovel lk(vigia_->mu);
    while (!vigia_->fechada) {
      auto ate = Monotono::time_point::max();
      if (limiteArmado) ate = limite;
      for (auto t : vigia_->gracas) ate = std::min(ate, t);
      const size_t gracas = vigia_->gracas.size();
      const bool mandando = vigia_->mandando;
      if (mandando)
        if (auto fimDaGraca = calado(lk)) ate = std::min(ate, *fimDaGraca);
      relogio().esperarAte(lk, vigia_->cv, ate, {}, [&]() REQUIRES(vigia_->mu) {
        return vigia_->fechada || vigia_->fecharJa || vigia_->gracas.size() != gracas || vigia_->mandando != mandando;
      });
      if (vigia_->fechada) break;
      bool fechar = vigia_->fecharJa;
      const auto agora = monotono();
      if (!fechar && mandando)
        if (auto fimDaGraca = calado(lk)) fechar = agora >= *fimDaGraca;
      bool conferir = false;
      if (limiteArmado && agora >= limite) limiteArmado = false, conferir = true;
      std::erase_if(vigia_->gracas, [&](auto t) { return t <= agora ? (conferir = true) : false; });
      if (!fechar && conferir) {
        lk.unlock();
        fechar = pc_->estado() != EstadoRtc::conectada;
        lk.lock();
      }
      if (fechar) {
        lk.unlock();
        this->fechar();
        return;
      }
    }
  }

  // The end of the grace that the browser's silence started, when the stack
  // tells its packets. Asked without the watcher's lock.
  std::optional<Monotono::time_point> calado(TravaMovel& lk) NO_THREAD_SAFETY_ANALYSIS {
    lk.unlock();
    auto ultimo = pc_->ultimoPacote();
    lk.lock();
    if (!ultimo) return std::nullopt;
    return *ultimo + graca;
  }

  std::shared_ptr<ConexaoRtc> pc_;
  std::function<void()> liberar_;
  std::function<void()> antes_;
  std::shared_ptr<Vigia> vigia_;
  UmaVez fechou_;
};

// The calls still open, for a test's reset.
struct Abertas {
  Mutex mu;
  std::vector<std::weak_ptr<Ligacao>> lista GUARDED_BY(mu);
  void anotar(const std::shared_ptr<Ligacao>& l) {
    Trava g(mu);
    std::erase_if(lista, [](auto& w) { return w.expired(); });
    lista.push_back(l);
  }
  std::vector<std::shared_ptr<Ligacao>> todas() {
    Trava g(mu);
    std::vector<std::shared_ptr<Ligacao>> r;
    for (auto& w : lista)
      if (auto l = w.lock()) r.push_back(l);
    lista.clear();
    return r;
  }
};
Abertas& abertas() {
  static Abertas a;
  return a;
}

// pedidosAtendidos and espectadores, under one lock.
struct Estado {
  Mutex mu;
  std::set<int64_t> pedidosAtendidos GUARDED_BY(mu);
  std::map<std::string, int> espectadores GUARDED_BY(mu);
  PecasDoWebRTC pecas GUARDED_BY(mu);
};
Estado& estado() {
  static Estado e;
  return e;
}

PecasDoWebRTC pecas() {
  Trava g(estado().mu);
  PecasDoWebRTC p = estado().pecas;
  if (!p.apiAoVivo) p.apiAoVivo = apiDoWebRTC;
  if (!p.apiFala) p.apiFala = apiDaFala;
  if (!p.fonte) p.fonte = [](const CameraCfg& c) { return fonteDe(c); };
  if (!p.comecarFala) p.comecarFala = comecarFala;
  if (!p.levarAVoz) p.levarAVoz = levarAVoz;
  return p;
}

void postarResposta(int64_t id, const Resultado<std::string>& r) {
  Json corpo = {{"id", id}, {"sdp", r ? *r : std::string()}};
  if (!r) corpo["erro"] = r.error().texto;
  // The portal's reply is not read; a failed post is not repeated.
  (void)chamar(clienteDoPortal(), "POST", "/farm-api/webrtc-resposta", corpo);
}

}  // namespace

std::string servidorStun() {
  if (const char* e = std::getenv("ZARVELO_STUN")) return e;
  return "stun:stun.l.google.com:19302";
}

ApiRtc& apiDoWebRTC() {
  static std::unique_ptr<ApiRtc> api = apiDaPlataforma(UsoDaApi::aoVivo);
  return *api;
}

ApiRtc& apiDaFala() {
  static std::unique_ptr<ApiRtc> api = apiDaPlataforma(UsoDaApi::fala);
  return *api;
}

int espectadoresDe(const std::string& chave) {
  Trava g(estado().mu);
  auto i = estado().espectadores.find(chave);
  return i == estado().espectadores.end() ? 0 : i->second;
}

void atenderWebRTC(const pedidoWebRTC& pedido) {
  {
    Trava g(estado().mu);
    auto& ids = estado().pedidosAtendidos;
    if (ids.contains(pedido.id)) return;
    ids.insert(pedido.id);
    if (ids.size() > maximoDeIds) ids = {pedido.id};
  }
  respostas().lancar([pedido] {
    auto r = pedido.fala ? responderFala(pedido.id, pedido.chave, pedido.oferta, pedido.fala)
                         : responderWebRTC(pedido.id, pedido.chave, pedido.oferta, pedido.fala);
    postarResposta(pedido.id, r);
  });
}

Resultado<std::string> responderWebRTC(int64_t, const std::string& chave, const std::string& oferta, bool) {
  const auto p = pecas();
  std::optional<CameraCfg> cam;
  for (const auto& c : copiaDaConfig().cameras)
    if (c.chave == chave) {
      cam = c;
      break;
    }
  if (!cam) return falha("câmera não encontrada neste servidor");

  {
    Trava g(estado().mu);
    int& n = estado().espectadores[chave];
    if (n >= maximoDeEspectadores) return falha("muita gente vendo essa câmera ao mesmo tempo");
    ++n;
  }
  auto liberar = [chave, uma = std::make_shared<UmaVez>()] {
    if (!uma->primeira()) return;
    Trava g(estado().mu);
    --estado().espectadores[chave];
  };

  auto fonte = p.fonte(*cam);
  auto entrou = fonte->entrar({.video = true, .audio = true, .fila = 90}, Prazo::em(limiteDaFonte));
  if (!entrou) {
    liberar();
    return falha(static_cast<const Erro&>(entrou.error()));
  }
  auto assinatura = std::make_shared<Assinatura>(std::move(*entrou));
  const auto info = fonte->info();
  if (info.codec != "h264") {
    assinatura->sair();
    liberar();
    return falha("essa câmera manda o vídeo em H.265, que o navegador não toca direto: vão as fotos");
  }

  auto pc = p.apiAoVivo().novaConexao(servidorStun());
  if (!pc) {
    assinatura->sair();
    liberar();
    return falha(pc.error());
  }
  auto ligacao = std::make_shared<Ligacao>(*pc, liberar);
  ligacao->antesDeFechar([assinatura] { assinatura->sair(); });
  abertas().anotar(ligacao);
  auto falhar = [&](Erro e) -> Resultado<std::string> {
    ligacao->fechar();
    return falha(std::move(e));
  };

  if (!ligacao->pc().definirOferta(oferta)) return falhar(Erro("o navegador mandou uma oferta que não deu para ler"));
  if (auto v = ligacao->pc().adicionarVideo(); !v) return falhar(v.error());
  // Without the audio the viewer still gets the video.
  bool comAudio = false;
  if (!info.audio.empty())
    comAudio = ligacao->pc().adicionarAudio(info.audio == "PCMU" ? "PCMU" : "PCMA", info.taxaAudio).has_value();

  // The tracks fed from the hub's units; nothing goes before the connection
  // first came up. The end of the source closes the call at once.
  fios().lancar([ligacao, assinatura, comAudio] {
    const Prazo semFim;
    while (auto u = assinatura->proximo(semFim)) {
      if (!ligacao->mandando()) continue;
      if (u->video)
        ligacao->pc().mandarVideo(u->bytes, u->duracao);
      else if (comAudio)
        ligacao->pc().mandarAudio(u->bytes, u->duracao);
    }
    ligacao->pedirFechar();
  });

  ligacao->pc().aoMudarDeEstado(ligacao->manipulador());
  ligacao->vigiar();
  if (auto r = ligacao->pc().criarResposta(); !r) return falhar(r.error());
  if (auto r = ligacao->pc().usarResposta(); !r) return falhar(r.error());
  auto sdp = ligacao->pc().descricaoLocal(limiteDaColeta);
  if (!sdp) return falhar(sdp.error());
  return *sdp;
}

Resultado<std::string> responderFala(int64_t, const std::string& chave, const std::string& oferta, bool) {
  const auto p = pecas();
  auto chamada = p.comecarFala(chave);
  if (!chamada) return falha(chamada.error());

  auto pc = p.apiFala().novaConexao(servidorStun());
  if (!pc) {
    chamada->liberarVaga();
    return falha(pc.error());
  }
  const CameraCfg camera = chamada->camera;
  // Each received audio track goes to the camera's speaker on a thread of its own.
  (*pc)->aoReceberVoz([camera, levar = p.levarAVoz](std::unique_ptr<FaixaDeVoz> f) {
    fios().lancar([camera, levar, f = std::shared_ptr<FaixaDeVoz>(std::move(f))] { levar(*f, camera); });
  });
  auto ligacao = std::make_shared<Ligacao>(*pc, chamada->liberarVaga);
  abertas().anotar(ligacao);
  ligacao->pc().aoMudarDeEstado(ligacao->manipulador());
  ligacao->vigiar();
  auto falhar = [&](Erro e) -> Resultado<std::string> {
    ligacao->fechar();
    return falha(std::move(e));
  };

  if (!ligacao->pc().definirOferta(oferta))
    return falhar(Erro("o navegador mandou uma oferta de voz que não deu para ler"));
  if (!ligacao->pc().criarResposta()) return falhar(Erro("o navegador não ofereceu voz em G.711"));
  if (auto r = ligacao->pc().usarResposta(); !r) return falhar(r.error());
  auto sdp = ligacao->pc().descricaoLocal(limiteDaColeta);
  if (!sdp) return falhar(sdp.error());
  return *sdp;
}

void usarPecasDoWebRTCParaTeste(PecasDoWebRTC p) {
  Trava g(estado().mu);
  estado().pecas = std::move(p);
}

void esperarWebRTCParado() {
  respostas().esperarVazio();
  fios().esperar();
}

void reiniciarWebRTC() {
  respostas().esperarVazio();
  for (auto& l : abertas().todas()) l->fechar();
  fios().esperar();
  Trava g(estado().mu);
  estado().pedidosAtendidos.clear();
  estado().espectadores.clear();
  estado().pecas = {};
}

}  // namespace zarvelo
