/*
 * Talks to Creality printers through one long-lived WebSocket session per address, and fetches
 * pictures over HTTP. A session's conectar dials, publishes the link and loops on reads; receber
 * answers heartbeats and merges each partial object into the stored state. Ler turns a snapshot of
 * that state into a reading, and Comandar writes on the same link once a snapshot was obtained.
 * Two locks divide the work: mu guards the state and the current link, escrever_ keeps messages
 * from different threads apart.
 */
#include "zarvelo/printers/creality.h"

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {

using namespace std::chrono_literals;

namespace {

// A printer's messages are a few KB. Each one read costs about five times its
// size while it is parsed, so the cap is what bounds a hostile printer's cost.
constexpr size_t mensagemMaximaDaCreality = 1u << 20;

// ws://host:port/ with the printer's own page as Origin.
Resultado<LigacaoWs> abrirDaCreality(const Prazo& prazo, const std::string& host, int porta) {
  OpcoesWs o;
  o.origem = "http://" + hostNaUrl(host) + "/";
  o.mensagemMaxima = mensagemMaximaDaCreality;
  return abrirWs("ws://" + juntarHostPorta(host, porta) + "/", prazo, o);
}

// tm counts years from 1900 and months from 0, hence the two additions.
std::string horaDoBatimento() {
  std::tm t = horaLocal(agora());
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

bool ehBatimento(const Json& j) {
  auto it = j.find("ModeCode");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == "heart_beat";
}

bool emAndamento(const LeituraDaImpressora& l) { return l.sinal == "imprimindo" || l.sinal == "pausada"; }

// The last "/"-separated element; trailing slashes do not count, and "/" alone stays.
std::string ultimoPedaco(std::string nome) {
  while (nome.size() > 1 && nome.back() == '/') nome.pop_back();
  // Without this, the name "/" would be cut to an empty string below.
  if (nome == "/") return nome;
  auto b = nome.rfind('/');
  return b == std::string::npos ? nome : nome.substr(b + 1);
}

}  // namespace

std::string hostDaCreality(const ImpressoraCfg& impressora) {
  auto hp = hostEPorta(impressora);
  return hostNaUrl(hp ? hp->host : impressora.ip);
}

TemposDaCreality& temposDaCreality() {
  static TemposDaCreality t;
  return t;
}

std::string enderecoCreality(const ImpressoraCfg& impressora) {
  auto hp = hostEPorta(impressora);
  if (!hp) return impressora.ip + ":" + std::to_string(porta(impressora));
  return juntarHostPorta(hp->host, hp->porta);
}

// The address already carries its port, as enderecoCreality writes it, so 0 is passed as the
// default.
Resultado<LigacaoWs> discarCreality(const Prazo& prazo, const std::string& endereco) {
  auto hp = separarHostPorta(endereco, 0);
  if (!hp) return falha(hp.error());
  return abrirDaCreality(prazo, hp->host, hp->porta);
}

FichaDaCreality fichaDaCreality(const Prazo& prazo, const std::string& ip) {
  FichaDaCreality f;
  auto l = abrirDaCreality(prazo.noMaximo(3s), ip, 9999);
  if (!l) return f;
  // Set once, before the loop, so a printer that keeps sending other messages cannot renew the 3
  // s.
  const Prazo leitura = prazo.noMaximo(3s);
  while (f.modelo.empty() || f.nome.empty()) {
    auto m = l->ler(leitura);
    if (!m) break;
    Json j = analisarJson(*m).value_or(Json());
    if (!j.is_object()) continue;
    if (f.modelo.empty()) f.modelo = txtCreality(j, {"model"});
    if (f.nome.empty()) f.nome = txtCreality(j, {"hostname"});
  }
  l->fechar();
  return f;
}

sessaoCreality::sessaoCreality(std::string e, const TemposDaCreality& t)
    : SessaoDeAparelho(t, Textos{std::string(textoSemEstadoDaCreality), "a conexão com a impressora caiu"},
                       chavesDaCreality),
      endereco(std::move(e)),
      tc_(t) {}

// The read loop, the heartbeat thread and command callers all write through here. The time limit
// is made after the lock is taken, so waiting for another writer does not use it up.
Feito sessaoCreality::mandarTexto(LigacaoWs& l, std::string_view texto) {
  Trava g(escrever_);
  return l.escrever(texto, Prazo::em(tc_.escrita));
}

Feito sessaoCreality::mandar(LigacaoWs& l, const Json& valor) {
  // nlohmann's objects keep their keys sorted.
  return mandarTexto(l, valor.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void sessaoCreality::receber(LigacaoWs& l, std::string_view texto) {
  Json j = analisarJson(texto).value_or(Json());
  // Text that fails to parse becomes a null value and ends here too: it renews ultimaMsg but
  // leaves the state alone.
  if (!j.is_object()) {
    Trava g(mu);
    ultimaMsg = relogio().monotono();
    return;
  }
  if (ehBatimento(j)) {
    // A printer beats every few seconds: more often than once a second is
    // answered once a second.
    const auto agora = relogio().monotono();
    // Beats at 0, 400 and 1000 ms get answers at 0 and 1000.
    if (respondida_ && agora - *respondida_ < entreRespostasDeBatida) return;
    respondida_ = agora;
    (void)mandarTexto(l, "ok");  // a failed answer shows as the link's next error
    return;
  }
  // Taken only after the heartbeat branch, which writes and so takes escrever_; the two locks must
  // not be held together. Keys the message leaves out keep their earlier values.
  Trava g(mu);
  for (auto m = j.begin(); m != j.end(); ++m) guardar(m.key(), std::move(m.value()));
  chegouMensagem();
}

// Once connected, it ends only through a failed read, which is also how a stop request shows; that
// error goes back to the caller.
Erro sessaoCreality::conectar(std::stop_token st) {
  auto aberta = discarCreality(Prazo::em(tc_.discagem, st), endereco);
  if (!aberta) return aberta.error();
  auto l = std::make_shared<LigacaoWs>(std::move(*aberta));
  {
    Trava g(mu);
    conn = l;
    erro.reset();
  }
  Erro fim;
  {
    // Stopped and joined before the link is let go.
    std::jthread vivo = manterVivo(l, [this, l] {
      (void)mandar(*l, Json{{"ModeCode", "heart_beat"}, {"msg", horaDoBatimento()}});
    });
    Compasso compasso(tc_.compasso);
    for (;;) {
      // A fresh limit for each read: the link is given up after silencio without a message (40 s
      // by default), however long it has been open.
      auto m = l->ler(Prazo::em(tc_.silencio, st));
      if (!m) {
        fim = m.error();
        break;
      }
      receber(*l, *m);
      (void)compasso.contar(m->size(), st);  // a stop shows at the next read
    }
  }
  {
    // The link leaves conn before it is closed, so that no new caller picks up a closed one; the
    // comparison spares a link that is not this one.
    Trava g(mu);
    if (conn == l) conn.reset();
  }
  l->fechar();
  return fim;
}

SessoesDeAparelho<sessaoCreality>& sessoesCreality() {
  // Never destroyed: detached keepers may still be on their way out at exit.
  static auto* s = new SessoesDeAparelho<sessaoCreality>();
  return *s;
}

std::shared_ptr<sessaoCreality> sessaoDaCreality(const std::string& endereco) {
  return sessoesCreality().pegar(endereco,
                                 [&] { return std::make_shared<sessaoCreality>(endereco, temposDaCreality()); });
}

LeituraDaImpressora leituraDaCreality(const EstadoDoAparelho& e) {
  LeituraDaImpressora l;
  l.bico = numCreality(e, {"nozzleTemp"});
  l.bico_alvo = numCreality(e, {"targetNozzleTemp"});
  l.mesa = numCreality(e, {"bedTemp0", "bedTemp"});
  l.mesa_alvo = numCreality(e, {"targetBedTemp0", "targetBedTemp"});
  l.camara = numCreality(e, {"boxTemp"});
  l.progresso = std::min(numCreality(e, {"printProgress", "dProgress"}), 100.0);
  l.decorrido_s = inteiroCortado(numCreality(e, {"printJobTime"}));
  l.restante_s = inteiroCortado(numCreality(e, {"printLeftTime"}));
  l.camada = inteiroCortado(numCreality(e, {"layer"}));
  l.camadas = inteiroCortado(numCreality(e, {"TotalLayer", "totalLayer"}));
  l.modelo = txtCreality(e, {"model"});
  if (std::string a = txtCreality(e, {"printFileName"}); !a.empty()) l.arquivo = ultimoPedaco(std::move(a));
  // Without a lightSw key luz stays null, which is not the same as a light that is off.
  if (e.contains("lightSw")) l.luz = numCreality(e, {"lightSw"}) != 0;
  l.tem_camera = true;

  struct Status {
    int64_t estado;
    const char* sinal;
    const char* etapa;
  };
  static constexpr Status status[] = {{1, "imprimindo", "Imprimindo"},
                                      {2, "terminada", "Impressão terminada"},
                                      {3, "erro", "A impressão falhou"},
                                      {4, "pronta", "Impressão cancelada"},
                                      {5, "pausada", "Pausada"}};
  // A missing state becomes -1, which matches no row, so the reading keeps the default "pronta",
  // as it does for a number outside 1 to 5.
  const int64_t estado = e.contains("state") ? inteiroCortado(numCreality(e, {"state"})) : -1;
  l.sinal = "pronta";
  l.etapa = "Pronta";
  for (const Status& s : status)
    if (s.estado == estado) {
      l.sinal = s.sinal;
      l.etapa = s.etapa;
    }

  if (auto it = e.find("err"); it != e.end() && it->second && it->second->is_object()) {
    const Json& err = *it->second;
    // Code 0 counts as no fault. With state 1 and errcode 12, erro gets the text but sinal stays
    // "imprimindo"; with state 2 it becomes "erro". The signal from state must therefore be
    // settled first.
    if (int64_t codigo = inteiroCortado(numCreality(err, {"errcode"})); codigo != 0) {
      l.erro = fmt::format("Código de erro {} da Creality", codigo);
      if (std::string v = txtCreality(err, {"value"}); !v.empty()) l.erro += ": " + v;
      if (!emAndamento(l)) l.sinal = "erro", l.etapa = "Com erro";
    }
  }
  l.tem_peca = emAndamento(l);
  // State 2 with a printLeftTime of 90 still in the merged state gives 0.
  if (!emAndamento(l)) l.restante_s = 0;
  return l;
}

Resultado<LeituraDaImpressora> creality::Ler(const Prazo& prazo, ImpressoraCfg impressora) const {
  auto f = sessaoDaCreality(enderecoCreality(impressora))->foto(prazo);
  if (!f) return falha(f.error());
  return leituraDaCreality(*f);
}

// An unknown word is refused before any session is opened. For "pausar" the message is
// {"method":"set","params":{"pause":1}}. Success means that it was written, not that the printer
// obeyed.
Feito creality::Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const {
  Json params;
  if (palavra == "pausar")
    params = {{"pause", 1}};
  else if (palavra == "continuar")
    params = {{"pause", 0}};
  else if (palavra == "parar")
    params = {{"stop", 1}};
  else if (palavra == "luz_acende")
    params = {{"lightSw", 1}};
  else if (palavra == "luz_apaga")
    params = {{"lightSw", 0}};
  else
    return falha(Erro("comando que este programa não conhece"));
  auto s = sessaoDaCreality(enderecoCreality(impressora));
  // The snapshot's content is not used; without one, no command goes out.
  if (auto f = s->foto(prazo); !f) return falha(f.error());
  auto l = s->ligacao();
  if (!l) return falha(Erro("a conexão com a impressora caiu; tente de novo em alguns segundos"));
  return s->mandar(*l, Json{{"method", "set"}, {"params", params}});
}

Resultado<ImagemTirada> creality::Peca(const Prazo& prazo, ImpressoraCfg impressora) const {
  // hostDaCreality drops any written port, so this goes to HTTP's default, 80. A failure keeps its
  // kind, and its reason goes into the sentence.
  auto r = pedirImagem(prazo, "http://" + hostDaCreality(impressora) + "/downloads/original/current_print_image.png");
  if (!r)
    return falha(
        Erro::comFrase(r.error().tipo, "a impressora não mostrou a imagem da peça (" + textoDoErro(r.error()) + ")"));
  return r;
}

Resultado<ImagemTirada> creality::Camera(const Prazo& prazo, ImpressoraCfg impressora) const {
  // Here a failure's reason gives way to fixed advice; only its kind is kept.
  auto r = pedirImagem(prazo, "http://" + hostDaCreality(impressora) + ":8080/?action=snapshot");
  if (!r)
    return falha(
        Erro::comFrase(r.error().tipo,
                       "esta Creality não entrega foto da câmera (K2 Plus e Hi só por WebRTC): cadastre uma câmera IP "
                       "nela"));
  return r;
}

}  // namespace zarvelo
