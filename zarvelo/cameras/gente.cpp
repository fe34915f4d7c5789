// The people watcher: one PullPoint subscription per camera with an address
// and a camera account, pulled for person and motion items, and the
// supervisor that starts and stops the watchers as the cameras change.
#include "zarvelo/cameras/gente.h"

#include <map>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/onvif.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

// The supervisor's own waits: 20s before its first look at the configuration, then 60s between
// looks.
constexpr auto primeiraEspera = 20s;
constexpr auto entreRevistas = 60s;
constexpr auto foraDoAr = 60s;
constexpr std::chrono::seconds esperaInicial = 60s;
constexpr std::chrono::seconds esperaSemEventos = 1800s;
// The test comes before the doubling, so the wait can pass this value once: 60, 120, 240, 480,
// then 960 seconds, where it stays because 960 is not below 600.
constexpr std::chrono::seconds esperaTeto = 600s;  // the back-off doubles while below this
constexpr auto viveuBastante = 300s;               // an attempt this long starts the back-off again
// Checked between pulls, so a renewal can come up to one pull late: 240s plus a 35s pull is still
// well inside the 600s asked of the camera.
constexpr auto renovarApos = 240s;
constexpr auto puxadaRapida = 800ms;

const std::string nsEventos = "http://www.onvif.org/ver10/events/wsdl";
const std::string nsNotificacao = "http://docs.oasis-open.org/wsn/b-2";
const std::string nsEnderecamento = "http://www.w3.org/2005/08/addressing";

const std::string acaoCriar = nsEventos + "/EventPortType/CreatePullPointSubscriptionRequest";
const std::string acaoRenovar = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest";
const std::string acaoPuxar = nsEventos + "/PullPointSubscription/PullMessagesRequest";
const std::string acaoCancelar = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";

// The lock covers the map, while a watcher's own state is under that watcher's lock. Shared
// ownership lets a thread or a caller go on using a watcher already erased from here.
struct RegistroDosVigias {
  Mutex mu;
  std::map<std::string, std::shared_ptr<vigiaDeGente>> vigias GUARDED_BY(mu);
};
RegistroDosVigias& vigiasDeGente() {
  // Not deleted anywhere, so a thread still running while the program exits finds it whole.
  static RegistroDosVigias* r = new RegistroDosVigias;
  return *r;
}

// The search is case-sensitive, so callers pass text already in lower case.
bool falaDeGente(std::string_view texto) {
  return texto.find("people") != std::string_view::npos || texto.find("person") != std::string_view::npos ||
         texto.find("human") != std::string_view::npos;
}

std::string topicoDe(const noXML& mensagem) {
  auto t = mensagem.todos("Topic");
  return t.empty() ? std::string() : minusculas(aparar(t.front()->texto));
}

}  // namespace

const Erro& erroSemEventos() {
  static const Erro e("a câmera não avisa quando tem gente (sem eventos no ONVIF)");
  return e;
}
// Errors are matched by text, so a copy of the error is still recognised after passing through a
// Resultado.
bool semEventos(const Erro& e) { return e.texto == erroSemEventos().texto; }

Resultado<std::string> chamarEvento(std::chrono::nanoseconds diferenca, const std::string& endereco,
                                    const std::string& acao, std::string corpo, std::chrono::milliseconds limite,
                                    const CameraCfg& cam, std::stop_token parar) {
  const std::string ns = " xmlns:tev=\"" + nsEventos + "\" xmlns:wsnt=\"" + nsNotificacao + "\"";
  // The prefixes used in the body are declared on its first element. In <wsnt:Unsubscribe/> the >
  // is at 18 with a slash before it, so the text goes in at 17, ahead of the slash; in
  // <wsnt:Renew> it goes in at 11, ahead of the >.
  if (size_t fim = corpo.find('>'); fim != std::string::npos)
    corpo.insert(fim > 0 && corpo[fim - 1] == '/' ? fim - 1 : fim, ns);
  const std::string extras = "<wsa:Action xmlns:wsa=\"" + nsEnderecamento + "\">" + acao + "</wsa:Action>" +
                             "<wsa:To xmlns:wsa=\"" + nsEnderecamento + "\">" + escXML(endereco) + "</wsa:To>";
  return chamarOnvifCom(diferenca, endereco, corpo, limite, extras, cam, std::move(parar));
}

// True means the stop came during the wait and the caller must leave.
bool vigiaDeGente::parou(std::chrono::nanoseconds d) { return !dormir(d, parada()); }

// Two passes: the first asks whether the answer mentions people at all, in a topic or an item
// name, even with no on/off value; the second collects the on/off items. A State item of value
// "true" under a topic with MotionAlarm gives {true, false}: on, but not about a person.
AvisosDaPuxada lerPuxada(const noXML& resposta) {
  AvisosDaPuxada r;
  const auto mensagens = resposta.todos("NotificationMessage");
  for (const noXML* m : mensagens) {
    std::string texto = topicoDe(*m);
    for (const noXML* item : m->todos("SimpleItem")) texto += " " + minusculas(item->attr("Name"));
    if (falaDeGente(texto)) {
      r.falaDeGente = true;
      break;
    }
  }
  for (const noXML* m : mensagens) {
    auto dados = m->todos("Data");
    if (dados.empty()) continue;
    const std::string topico = topicoDe(*m);
    for (const noXML* item : dados.front()->todos("SimpleItem")) {
      const std::string valor = minusculas(aparar(item->attr("Value")));
      // Items whose value is not a plain on or off, such as a name or a number, are passed over.
      if (valor != "true" && valor != "1" && valor != "false" && valor != "0") continue;
      const std::string rotulo = topico + " " + minusculas(item->attr("Name"));
      const bool dePessoa = falaDeGente(rotulo);
      if (!dePessoa && rotulo.find("motion") == std::string::npos) continue;
      r.itens.push_back({valor == "true" || valor == "1", dePessoa});
    }
  }
  return r;
}

void vigiaDeGente::lerAvisos(const noXML& resposta, const CameraCfg& cam) {
  const AvisosDaPuxada avisos = lerPuxada(resposta);
  // Set before the items are walked, so a motion item is ignored even when it precedes the first
  // person item of the same answer.
  if (avisos.falaDeGente) {
    Trava g(mu);
    pessoa = true;
  }
  for (const ItemDeAviso& item : avisos.itens) {
    bool conta;
    {
      Trava g(mu);
      if (item.dePessoa) pessoa = true;
      // Motion stands in for people until the camera first mentions them; nothing here clears the
      // flag, so from then on motion is ignored for this watcher's life. The lock is released
      // before the calls below.
      conta = item.dePessoa || !pessoa;
    }
    if (!conta) continue;
    mudouPara(item.ligado, monotono());
    if (item.ligado && !emVistaAgora()) comecarVista(cam);
  }
}

// Finds the event service, subscribes, then pulls until something ends it. Success means the
// watcher was stopped; a lost or refused subscription comes back as an error, for rodar to wait
// and call again.
Feito vigiaDeGente::assinar(const CameraCfg& cam) {
  const auto diferenca = diferencaDoRelogio(cam);
  auto capacidades = chamarOnvifCom(diferenca, baseOnvif(cam) + "/onvif/device_service",
                                    "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>", 0ms,
                                    "", cam, parada());
  if (!capacidades) return falha(capacidades.error());
  std::string eventos;
  {
    const noXML raiz = lerXML(*capacidades);
    auto servicos = raiz.todos("Events");
    if (!servicos.empty()) eventos = servicos.front()->textoDe("XAddr");
  }
  eventos = mesmoEndereco(eventos, cam);
  if (eventos.empty()) return falha(erroSemEventos());

  auto criada = chamarEvento(diferenca, eventos, acaoCriar,
                             "<tev:CreatePullPointSubscription><tev:InitialTerminationTime>PT600S"
                             "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>",
                             10s, cam, parada());
  if (!criada) {
    // A refusal is recognised by the wording of the error and counts as a camera without events,
    // which gets the long wait instead of the usual back-off.
    if (criada.error().texto.find("recusou o comando") != std::string::npos) return falha(erroSemEventos());
    return falha(criada.error());
  }
  std::string assinatura;
  {
    const noXML raiz = lerXML(*criada);
    auto referencias = raiz.todos("SubscriptionReference");
    if (!referencias.empty()) assinatura = referencias.front()->textoDe("Address");
  }
  assinatura = mesmoEndereco(assinatura, cam);
  if (assinatura.empty()) return falha(erroSemEventos());

  // However the subscription ends, the camera is told to drop it; a stop of
  // the watcher does not cut that last request short.
  struct Cancelar {
    std::chrono::nanoseconds diferenca;
    // Refers to assinatura, declared earlier in assinar and so destroyed after this object, which
    // keeps the address valid for the last request.
    const std::string& endereco;
    const CameraCfg& cam;
    ~Cancelar() { (void)chamarEvento(diferenca, endereco, acaoCancelar, "<wsnt:Unsubscribe/>", 5s, cam, {}); }
  } cancelar{diferenca, assinatura, cam};

  {
    Trava g(mu);
    estado = "ok";
  }
  // A request cut short by the watcher's stop is the stop, not a failure.
  auto falhou = [&](const Erro& e) -> Feito {
    if (fechado()) return {};
    return falha(e);
  };
  auto renovada = monotono();
  for (;;) {
    if (fechado()) return {};
    // Read again on each turn because cam is a copy: a new address or account ends this
    // subscription, and rodar starts over with the new values after its wait.
    auto atual = cameraDaConfig(cam.chave);
    if (!atual || atual->ip != cam.ip || atual->usuario != cam.usuario || atual->senha != cam.senha)
      return falha(Erro("a câmera mudou: assinando de novo"));
    if (monotono() - renovada > renovarApos) {
      auto r = chamarEvento(diferenca, assinatura, acaoRenovar,
                            "<wsnt:Renew><wsnt:TerminationTime>PT600S</wsnt:TerminationTime></wsnt:Renew>", 10s, cam,
                            parada());
      if (!r) return falhou(r.error());
      renovada = monotono();
    }
    const auto puxada = monotono();
    // The camera may hold the request for 20s waiting for news; the 35s limit leaves room for that
    // and the transfer.
    auto r = chamarEvento(diferenca, assinatura, acaoPuxar,
                          "<tev:PullMessages><tev:Timeout>PT20S</tev:Timeout><tev:MessageLimit>50"
                          "</tev:MessageLimit></tev:PullMessages>",
                          35s, cam, parada());
    if (!r) return falhou(r.error());
    lerAvisos(lerXML(*r), cam);
    // A camera that answers at once would otherwise be asked again at once,
    // forever: whether it says nothing or a full answer every time, each pull
    // costs its reading, so the pace is the same.
    if (monotono() - puxada < puxadaRapida && parou(1s)) return {};
  }
}

void vigiaDeGente::rodar(const std::string& chave) {
  std::chrono::seconds espera = esperaInicial;
  for (;;) {
    auto cam = cameraDaConfig(chave);
    if (!cam) return;
    // A camera known to be off the air is not called, and this wait leaves the back-off as it was.
    // An unknown state goes ahead.
    if (auto noAr = noArDasCameras().ler(chave); noAr && !*noAr) {
      if (parou(foraDoAr)) return;
      continue;
    }
    const auto inicio = monotono();
    auto r = assinar(*cam);
    if (r || fechado()) return;
    Erro e = r.error();
    if (e.texto.find("não aceita ONVIF") != std::string::npos) e = erroSemEventos();
    {
      Trava g(mu);
      estado = e.texto;
    }
    // With the subscription gone no "off" item can arrive, so presence is switched off here rather
    // than left on.
    mudouPara(false, monotono());
    if (semEventos(e)) {
      // Being above the doubling limit, 1800s stays in force for later failures too, until an
      // attempt lasts over 300s.
      espera = esperaSemEventos;
    } else if (monotono() - inicio > viveuBastante) {
      espera = esperaInicial;
    }
    if (parou(espera)) return;
    if (espera < esperaTeto) espera *= 2;
  }
}

EstadoDaVigia estadoDaVigia(const std::string& chave) {
  auto v = vigiaDe(chave);
  if (!v) return {};
  // vigiaDe has released the registry's lock by now, so the two locks are not held together.
  Trava g(v->mu);
  return {v->estado, v->pessoa};
}

std::shared_ptr<vigiaDeGente> vigiaDe(const std::string& chave) {
  auto& r = vigiasDeGente();
  Trava g(r.mu);
  auto i = r.vigias.find(chave);
  return i == r.vigias.end() ? nullptr : i->second;
}

// Blocks until st is stopped, and returns after the watcher threads have been joined.
void vigiarGente(std::stop_token st) {
  FiosSoltos fios;
  auto& reg = vigiasDeGente();
  auto pararTodos = [&] {
    {
      Trava g(reg.mu);
      for (auto& [chave, v] : reg.vigias) v->fechar();
      reg.vigias.clear();
    }
    // Joined with the registry unlocked, so a lookup by key is not held up while the threads
    // finish.
    fios.juntar();
  };
  if (!dormir(primeiraEspera, st)) return pararTodos();
  for (;;) {
    std::map<std::string, bool> queridas;
    for (const auto& c : copiaDaConfig().cameras)
      if (!c.ip.empty() && !c.usuario.empty()) queridas[c.chave] = true;
    {
      Trava g(reg.mu);
      for (auto i = reg.vigias.begin(); i != reg.vigias.end();) {
        if (queridas.contains(i->first)) {
          ++i;
        } else {
          // The thread holds its own reference, so erasing the entry does not destroy a watcher
          // that is still winding down.
          i->second->fechar();
          i = reg.vigias.erase(i);
        }
      }
      for (const auto& [chave, _] : queridas) {
        if (reg.vigias.contains(chave)) continue;
        auto v = std::make_shared<vigiaDeGente>();
        reg.vigias[chave] = v;
        // The key is copied because chave refers into queridas, which is gone by the next round.
        fios.lancar([v, k = chave] { v->rodar(k); });
      }
    }
    if (!dormir(entreRevistas, st)) return pararTodos();
  }
}

}  // namespace zarvelo
