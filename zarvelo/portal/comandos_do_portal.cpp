#include "zarvelo/portal/comandos_do_portal.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <utility>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/portal/imagens.h"

namespace zarvelo {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds pausaInicial = 3s;
constexpr milliseconds pausaRapida = 500ms;
constexpr milliseconds pausaComImagens = 1500ms;
constexpr milliseconds pausaNormal = 3s;
constexpr milliseconds pausaParada = 10s;  // a station, an unpaired computer, a failed poll
constexpr auto periodoRapido = 20s;

Erro naoFunciona() { return Erro(std::string(aindaNaoFunciona)); }

ManipuladoresDoPortal padrao() {
  ManipuladoresDoPortal m;
  m.atenderWebRTC = [](const pedidoWebRTC&) {};
  m.pedirAoVivoAoPortal = [](const std::string&) { return true; };
  m.controlarTapo = [](const std::string&, const std::string&) -> Resultado<std::string> {
    return falha(naoFunciona());
  };
  m.girarCamera = [](const std::string&, const std::string&, const std::string&) -> Feito {
    return falha(naoFunciona());
  };
  m.omadaAtender = [](const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::vector<omadaPedido>&) {};
  m.segAtender = [](const std::vector<segPedido>&) {};
  m.monitorAtender = [](bool, const std::vector<detalhePedido>&) {};
  m.desligarDNS = [] {};
  m.dnsLigado = [] { return false; };
  m.comecarBusca = [](bool) {};
  m.imprimirDoPortal = [](const std::string&, const std::optional<arquivoDoPortal>&, const std::string&) -> Feito {
    return falha(naoFunciona());
  };
  m.comandarImpressora = [](const std::string&, const std::string&, const std::string&) -> Feito {
    return falha(naoFunciona());
  };
  m.mandarCurvaAoPortal = [](const std::string&, int64_t, int64_t) {};
  m.imagemDaImpressora = [](const std::string&, const std::string&) -> Resultado<ImagemTirada> {
    return falha(naoFunciona());
  };
  m.mandarImagemAoPortal = mandarImagemAoPortal;
  return m;
}

template <class F>
void completar(F& f, const F& d) {
  if (!f) f = d;
}

// What a table left empty is the default.
ManipuladoresDoPortal completo(ManipuladoresDoPortal m) {
  const ManipuladoresDoPortal d = padrao();
  completar(m.atenderWebRTC, d.atenderWebRTC);
  completar(m.pedirAoVivoAoPortal, d.pedirAoVivoAoPortal);
  completar(m.controlarTapo, d.controlarTapo);
  completar(m.girarCamera, d.girarCamera);
  completar(m.omadaAtender, d.omadaAtender);
  completar(m.segAtender, d.segAtender);
  completar(m.monitorAtender, d.monitorAtender);
  completar(m.desligarDNS, d.desligarDNS);
  completar(m.dnsLigado, d.dnsLigado);
  completar(m.comecarBusca, d.comecarBusca);
  completar(m.imprimirDoPortal, d.imprimirDoPortal);
  completar(m.comandarImpressora, d.comandarImpressora);
  completar(m.mandarCurvaAoPortal, d.mandarCurvaAoPortal);
  completar(m.imagemDaImpressora, d.imagemDaImpressora);
  completar(m.mandarImagemAoPortal, d.mandarImagemAoPortal);
  return m;
}

struct Tabela {
  Mutex m;
  std::shared_ptr<const ManipuladoresDoPortal> atual GUARDED_BY(m) =
      std::make_shared<const ManipuladoresDoPortal>(padrao());
};

Tabela& tabela() {
  static Tabela t;
  return t;
}

// Never destroyed: a command may still run while the process exits. The cap
// is far above what the portal queues in one answer; beyond it a command is
// dropped and logged rather than holding the poll.
Tarefas& filaDosComandos() {
  static Tarefas* t = new Tarefas("comandos do portal", 32, 4096);
  return *t;
}

// --- one command -------------------------------------------------------------------

using Execucao = Resultado<std::string> (*)(const ManipuladoresDoPortal&, const comandoDoPortal&,
                                            std::string_view resto, const std::string& quem);

struct RotaDeComando {
  std::string_view palavra;
  bool prefixo;  // the word begins the command; otherwise it is the whole command
  Execucao fazer;
};

Resultado<std::string> feitoOu(Feito f) {
  if (!f) return falha(std::move(f.error()));
  return std::string("feito");
}

// In the order they are tried: "ptz_tapo:" before "ptz_".
constexpr RotaDeComando rotas[] = {
    {"ptz_tapo:", true,
     [](const ManipuladoresDoPortal& h, const comandoDoPortal& c, std::string_view resto, const std::string&) {
       return h.controlarTapo(c.chave, std::string(resto));
     }},
    {"ptz_", true,
     [](const ManipuladoresDoPortal& h, const comandoDoPortal& c, std::string_view resto, const std::string& quem) {
       return feitoOu(h.girarCamera(c.chave, std::string(resto), quem));
     }},
    {"imprimir", false,
     [](const ManipuladoresDoPortal& h, const comandoDoPortal& c, std::string_view, const std::string& quem) {
       return feitoOu(h.imprimirDoPortal(c.chave, c.arquivo, quem));
     }},
};

Resultado<std::string> paraAImpressora(const ManipuladoresDoPortal& h, const comandoDoPortal& c, std::string_view,
                                       const std::string& quem) {
  return feitoOu(h.comandarImpressora(c.chave, c.cmd, quem));
}

void tarefaDoComando(const comandoDoPortal& c) {
  ResultadoDoComando r = executarComando(c);
  // The answer is not read; a failed post is neither retried nor logged.
  (void)chamar(clienteDoPortal(), "POST", "/farm-api/comando-feito", r);
}

// All of one answer's commands go to the queue at once.
void lancarComandos(const std::vector<comandoDoPortal>& comandos) {
  std::vector<std::function<void()>> tarefas;
  tarefas.reserve(comandos.size());
  for (const auto& c : comandos) tarefas.emplace_back([c] { tarefaDoComando(c); });
  for (size_t i = filaDosComandos().lancar(std::move(tarefas)); i < comandos.size(); ++i)
    anotarErro(fmt::format("comando {} do portal deixado de lado: fila de comandos cheia", comandos[i].id));
}

}  // namespace

std::shared_ptr<const ManipuladoresDoPortal> manipuladoresDoPortal() {
  auto& t = tabela();
  Trava g(t.m);
  return t.atual;
}

void usarManipuladoresDoPortalParaTeste(ManipuladoresDoPortal m) {
  auto novo = std::make_shared<const ManipuladoresDoPortal>(completo(std::move(m)));
  auto& t = tabela();
  Trava g(t.m);
  t.atual = std::move(novo);
}

void mudarManipuladoresDoPortal(const std::function<void(ManipuladoresDoPortal&)>& mudar) {
  auto& t = tabela();
  Trava g(t.m);
  ManipuladoresDoPortal m = *t.atual;
  mudar(m);
  t.atual = std::make_shared<const ManipuladoresDoPortal>(completo(std::move(m)));
}

void reiniciarManipuladoresDoPortal() { usarManipuladoresDoPortalParaTeste({}); }

std::optional<int64_t> inteiroDoPortal(const Json& j) {
  int64_t v = 0;
  if (!j.is_number() || !lerDeJson(j, v)) return std::nullopt;
  return v;
}

ResultadoDoComando executarComando(const comandoDoPortal& c) {
  ResultadoDoComando r;
  r.id = c.id;
  const std::string quem = c.quem + " pelo portal";
  auto h = manipuladoresDoPortal();
  Resultado<std::string> feito;
  try {
    Execucao fazer = paraAImpressora;
    std::string_view resto = c.cmd;
    for (const auto& rota : rotas) {
      if (rota.prefixo ? comecaCom(c.cmd, rota.palavra) : c.cmd == rota.palavra) {
        fazer = rota.fazer;
        if (rota.prefixo) resto.remove_prefix(rota.palavra.size());
        break;
      }
    }
    feito = fazer(*h, c, resto, quem);
  } catch (const std::exception& e) {
    anotarErro(fmt::format("o comando {} do portal falhou: {}", c.id, mascararCredenciais(e.what())));
    feito = falha(Erro("o comando falhou dentro do programa"));
  } catch (...) {
    anotarErro(fmt::format("o comando {} do portal falhou", c.id));
    feito = falha(Erro("o comando falhou dentro do programa"));
  }
  r.ok = feito.has_value();
  r.texto = feito ? std::move(*feito) : std::move(feito.error().texto);
  return r;
}

bool lerRespostaDosComandos(std::string_view corpo, RespostaDosComandos& r) {
  // One pass into the records; a field of the wrong type is left empty and the
  // rest of the answer still counts.
  if (!lerObjetoDeTexto(corpo, r)) return false;
  // A command without its id could be neither answered nor told from another: it is not run.
  std::erase_if(r.comandos, [](const comandoDoPortal& c) { return c.id == 0; });
  return true;
}

milliseconds repartirTrabalho(const RespostaDosComandos& r, RitmoDosComandos& ritmo) {
  auto h = manipuladoresDoPortal();
  // The fast state is read before anything is handed out: the answer that
  // starts a fast period does not shorten its own pause.
  const bool rapido = monotono() < ritmo.rapidoAte;
  milliseconds pausa = rapido ? pausaRapida : !r.imagens.empty() ? pausaComImagens : pausaNormal;

  for (const auto& w : r.webrtc) h->atenderWebRTC(w);
  if (!r.webrtc.empty()) ritmo.rapidoAte = monotono() + periodoRapido;

  for (const auto& i : r.imagens) {
    if (temControle(i.chave)) continue;  // such a key would break the upload's headers
    // Live frames of a camera of this computer; any other key gets one still.
    if (i.ao_vivo && i.tipo == "cam" && h->pedirAoVivoAoPortal(i.chave)) continue;
    h->mandarImagemAoPortal(i.chave, i.tipo, i.ao_vivo);
  }

  if (r.omada && !r.omada->pedidos.empty()) {
    const auto& c = r.omada->conf;
    h->omadaAtender(c.url, c.omadac, c.cliente, c.segredo, r.omada->pedidos);
    pausa = pausaComImagens;
  }
  if (r.seguranca && !r.seguranca->pedidos.empty()) {
    h->segAtender(r.seguranca->pedidos);
    pausa = pausaComImagens;
  }
  if (r.monitor_rede)
    h->monitorAtender(r.monitor_rede->ligado, r.monitor_rede->detalhes);
  else if (h->dnsLigado())
    h->desligarDNS();

  if (r.procurar_rede) h->comecarBusca(true);

  for (const auto& c : r.curvas) {
    auto desde = inteiroDoPortal(c.desde), ate = inteiroDoPortal(c.ate);
    if (desde && ate) h->mandarCurvaAoPortal(c.chave, *desde, *ate);
  }

  for (const auto& c : r.comandos)
    if (comecaCom(c.cmd, "ptz_")) ritmo.rapidoAte = monotono() + periodoRapido;
  lancarComandos(r.comandos);
  return pausa;
}

void comandosDoPortal(std::stop_token st) {
  LacoRegistrado laco("comandosDoPortal");
  RitmoDosComandos ritmo;
  milliseconds pausa = pausaInicial;
  for (;;) {
    laco.passo("pausa");
    if (!dormir(pausa, st)) return;
    pulso();
    pausa = pausaParada;
    Config c = copiaDaConfig();
    if (c.papel != "servidor" || c.chave.empty()) continue;

    laco.passo("pedindo o trabalho ao portal");
    // The body is never logged: it carries the relays' secrets.
    std::string corpo;
    auto st200 = chamarPortal(clienteDoPortal(), "GET", "/farm-api/comandos", nullptr, &corpo, st);
    if (!st200 || *st200 != 200) continue;
    RespostaDosComandos r;
    if (!lerRespostaDosComandos(corpo, r)) continue;

    laco.passo("repartindo o trabalho");
    pausa = repartirTrabalho(r, ritmo);
  }
}

void esperarOsComandos() { filaDosComandos().esperarVazio(); }

}  // namespace zarvelo
