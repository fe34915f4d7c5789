/*
 * Holds an MQTT conversation with a printer over TLS and lets other threads read its state or send
 * it commands. `conectar` dials, has the certificate checked and passes the link to `servir`,
 * which logs in, subscribes and reads packets until the link ends. Reports go to `receber`, which
 * hands an answer to the caller waiting in `pedir` and merges the rest into the state. The reading
 * thread and the callers meet under `mu`, which guards the live link `conn` and the table
 * `respostas`; `conn` is set only after login, so no command can slip in ahead of it.
 */
#include "zarvelo/printers/bambu_sessao.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/bambu_mqtt.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/pinos_da_bambu.h"

namespace zarvelo {

namespace {

Mutex mDaDiscagem;
DiscagemDaBambu& discagem() REQUIRES(mDaDiscagem) {
  static DiscagemDaBambu d;
  return d;
}

// The printer's check: the certificate must name its serial, and its key be
// the one pinned for this printer. `recusa` keeps the refusal's sentence, to
// tell it apart from a handshake that failed on its own.
ConferenciaTls conferenciaDaBambu(const ImpressoraCfg& impressora, std::shared_ptr<std::optional<Erro>> recusa) {
  return ConferenciaTls::propria(
      [chave = impressora.chave, serie = impressora.serie, recusa](const CertificadoTls& c) -> Feito {
        // The name is compared first, so a certificate for another serial never reaches the pinned
        // keys.
        if (c.nomeComum != serie)
          *recusa = Erro(TipoDeErro::certificado, std::string(textoDoCertificadoDaBambu));
        else if (!chaveDaBambuConfere(chave, serie, c.chavePublica))
          *recusa = Erro(TipoDeErro::certificado, std::string(textoDaChaveMudadaDaBambu));
        if (*recusa) return falha(**recusa);
        return {};
      });
}

Erro erroDe(TipoDeErro t, std::string_view texto) { return Erro(t, std::string(texto)); }

}  // namespace

TemposDaBambu& temposDaBambu() {
  static TemposDaBambu t;
  return t;
}

void usarDiscagemDaBambuParaTeste(DiscagemDaBambu d) {
  Trava g(mDaDiscagem);
  discagem() = std::move(d);
}

Resultado<LigacaoTls> discarBambu(std::string_view host, int porta, const ImpressoraCfg& impressora, const Prazo& p) {
  DiscagemDaBambu d;
  {
    // Copied out under the lock and called after it, so a slow dial holds up nobody else who needs
    // the mutex.
    Trava g(mDaDiscagem);
    d = discagem();
  }
  auto s = d ? d(host, porta, p) : discar(host, porta, p);
  if (!s) return falha(s.error());
  auto recusa = std::make_shared<std::optional<Erro>>();
  OpcoesTls o;
  o.conferir = conferenciaDaBambu(impressora, recusa);
  auto l = abrirTls(std::move(*s), host, p, o);
  // The sentence kept by the check replaces the handshake's own error; with no refusal,
  // `abrirTls`'s result goes back as it is.
  if (!l && *recusa) return falha(**recusa);
  return l;
}

// `serie` is declared before `cfg_`, so it is copied before `cfg` is moved from; swapping the
// declarations would leave it reading a moved-from string. The timings are copied too, so later
// changes to `temposDaBambu()` don't reach this session.
sessaoBambu::sessaoBambu(ImpressoraCfg cfg, const TemposDaBambu& t)
    : SessaoDeAparelho(
          t, Textos{"a impressora aceitou a conexão mas não mandou o estado", "a conexão com a impressora caiu"},
          chavesDaBambu),
      serie(cfg.serie),
      cfg_(std::move(cfg)),
      tb_(t) {}

Feito sessaoBambu::mandar(LigacaoTls& l, std::string_view pacote) {
  // The link's own write lock keeps every packet whole: the connect sequence,
  // the keep-alive and commands never interleave.
  return l.escrever(pacote, Prazo::em(tb_.escrita));
}

Feito sessaoBambu::publicar(LigacaoTls& l, const Json& mensagem) {
  // Invalid UTF-8 in the message becomes the replacement character; the default handler would
  // throw here.
  return mandar(l, pacotePublish(topicoDosPedidos(), mensagem.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

Resultado<std::optional<Json>> sessaoBambu::pedir(const Prazo& p, const Json& mensagem, const std::string& comando) {
  std::shared_ptr<RespostaDaBambu> fila;
  std::shared_ptr<LigacaoTls> l;
  {
    Trava g(mu);
    l = conn;
    if (l && !comando.empty()) {
      fila = std::make_shared<RespostaDaBambu>();
      // Registered before the message is published, so an answer that comes back at once already
      // finds its caller.
      respostas[comando] = fila;  // a later caller of the same word takes the entry over
    }
  }
  auto retirar = [&] {
    if (!fila) return;
    Trava g(mu);
    auto it = respostas.find(comando);
    // Compares the pointer, not just the word: if a second "pause" took the entry over, the first
    // caller's timeout leaves it in place.
    if (it != respostas.end() && it->second == fila) respostas.erase(it);
  };
  if (!l) return falha(erroDe(TipoDeErro::outro, textoDaConexaoCaida));
  if (auto w = publicar(*l, mensagem); !w) {
    retirar();
    return falha(w.error());
  }
  if (!fila) return std::optional<Json>{};
  std::optional<Json> resposta;
  {
    TravaMovel lk(mu);
    // The shorter limit wins: with 5 s left in `p` and `comando` at 2 s, the wait ends after 2 s
    // and the result is empty, not an error.
    p.noMaximo(tb_.comando).esperar(mudou, lk, [&] { return fila->print.has_value(); });
    resposta = std::move(fila->print);
  }
  retirar();
  return resposta;
}

void sessaoBambu::receber(std::string_view carga) {
  // Text that doesn't parse becomes a null Json, which the object test below drops.
  Json j = analisarJson(carga).value_or(Json());
  if (!j.is_object()) return;
  auto it = j.find("print");
  if (it == j.end() || !it->is_object()) return;
  Json& print = *it;
  Trava g(mu);
  if (auto c = print.find("command"); c != print.end() && c->is_string()) {
    const auto& palavra = c->get_ref<const std::string&>();
    if (!palavra.empty() && palavra != "push_status") {
      auto r = respostas.find(palavra);
      // Copied whole before the loop below moves the members out of `print`. The first answer
      // stays; a repeat doesn't overwrite it.
      if (r != respostas.end() && !r->second->print) r->second->print = print;
    }
  }
  for (auto m = print.begin(); m != print.end(); ++m) {
    const std::string& k = m.key();
    if (k == "command" || k == "sequence_id" || k == "result" || k == "reason") continue;
    guardar(k, std::move(m.value()));
  }
  chegouMensagem();
}

Erro sessaoBambu::conectar(std::stop_token st) {
  // Its own port, else the brand row's default (8883).
  auto hp = separarHostPorta(cfg_.ip, porta(cfg_));
  if (!hp) return hp.error();
  auto aberta = discarBambu(hp->host, hp->porta, cfg_, Prazo::em(tb_.discagem, st));
  if (!aberta) return aberta.error();
  auto l = std::make_shared<LigacaoTls>(std::move(*aberta));
  Erro e = servir(l, st);
  {
    Trava g(mu);
    // From here `pedir` fails at once instead of writing on a finished link.
    if (conn == l) conn.reset();
  }
  // Wakes whoever still writes on it; the last holder closes it.
  l->acordar();
  return e;
}

Erro sessaoBambu::servir(std::shared_ptr<LigacaoTls> l, std::stop_token st) {
  const std::string cliente = "zarvelo-" + novaChave().substr(0, 8);
  if (auto w = mandar(*l, pacoteConnect(cliente, "bblp", cfg_.senha, 60)); !w) return w.error();
  LeitorMqtt leitor(*l);
  auto r = mqttLer(leitor, Prazo::em(tb_.connack, st));
  if (!r) return r.error();
  // The return code is the second body byte: 20 02 00 05 has the body 00 05 and gives 5. A shorter
  // body would be read past its end.
  if (r->classe() != mqttConnack || r->corpo.size() < 2)
    return erroDe(TipoDeErro::formato, "a impressora não respondeu como Bambu");
  // Through `uint8_t`, since a signed char would turn 0x85 into -123 instead of 133.
  const int codigo = static_cast<uint8_t>(r->corpo[1]);
  if (codigo == 4 || codigo == 5)
    return erroDe(TipoDeErro::proibido,
                  "a impressora recusou o código de acesso (ele muda quando alguém troca na tela dela)");
  if (codigo != 0) return erroDe(TipoDeErro::outro, fmt::format("a impressora recusou a conexão (código {})", codigo));

  if (auto w = mandar(*l, pacoteSubscribe(1, topicoDoRelatorio())); !w) return w.error();
  {
    Trava g(mu);
    // Shared only once CONNECT was accepted and SUBSCRIBE written, so commands can't come before
    // either.
    conn = l;
  }
  (void)publicar(*l, Json{{"pushing", {{"command", "pushall"}, {"sequence_id", "0"}}}});
  // Stopped and joined whatever way the read loop ends.
  std::jthread vivo = manterVivo(l, [this, l] { (void)mandar(*l, pacotePingreq()); });

  Compasso compasso(tb_.compasso);
  for (;;) {
    // Each read gets a fresh `silencio`, so any packet, not just a report, keeps the link alive.
    // The loop's only way out is a failed read: silence, a drop, an oversized packet or a stop.
    auto pk = mqttLer(leitor, Prazo::em(tb_.silencio, st));
    if (!pk) return pk.error();
    if (pk->classe() == mqttPublish)
      if (auto pub = lerPublish(*pk)) receber(pub->carga);
    (void)compasso.contar(pk->corpo.size(), st);  // a stop shows at the next read
  }
}

SessoesDeAparelho<sessaoBambu>& sessoesBambu() {
  // Never destroyed: detached keepers may still be on their way out at exit.
  static auto* s = new SessoesDeAparelho<sessaoBambu>();
  return *s;
}

std::shared_ptr<sessaoBambu> sessaoDaBambu(const ImpressoraCfg& impressora) {
  // The port is left out, so two configurations that differ only there share the session made
  // first.
  const std::string chave = impressora.ip + "|" + impressora.serie + "|" + impressora.senha;
  return sessoesBambu().pegar(chave, [&] { return std::make_shared<sessaoBambu>(impressora, temposDaBambu()); });
}

}  // namespace zarvelo
