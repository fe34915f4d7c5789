/*
 * Plays the portal's HTTP side for the tests, from memory. A request goes through atender, which
 * records it, runs the test's script for that method and path if there is one, may hold it until
 * soltar, and otherwise lets proprio answer from the stored codes, keys, devices and queued work.
 * That state is guarded by m_: the public setters lock it, while proprio and the helpers it calls
 * expect it locked already. cv_ announces new requests, new holds and releases. NoPortalFalso and
 * parearNoFalso set up the program's own side to talk to the fake.
 */
#include "testing/portal_falso.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>

#include "testing/json_hostil.h"
#include "testing/servidor_falso.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

namespace {

// Paths answered without a station key: pairing has to work before a key exists, and the downloads
// do not ask for one. Any other path without an accepted key gets 401 from proprio, even an
// unknown one.
const std::set<std::string> caminhosAbertos = {"/brontel/api/codigo", "/brontel/api/resgatar", "/falso/confirmar",
                                               "/downloads/brontel/versao.json", "/downloads/brontel/baixar"};

}  // namespace

RespostaFalsa RespostaFalsa::json(int status, const Json& corpo) {
  RespostaFalsa r;
  r.status = status;
  r.corpo = escreverJson(corpo);
  return r;
}

RespostaFalsa RespostaFalsa::fundo(std::string_view antes, std::string_view chave, size_t fundo,
                                   std::string_view depois) {
  RespostaFalsa r;
  r.corpo = std::string(antes) + jsonFundo(chave, fundo) + std::string(depois);
  return r;
}

RespostaFalsa RespostaFalsa::redirecionar(int status, std::string destino) {
  RespostaFalsa r;
  r.status = status;
  r.tipo = "text/plain";
  // The body copies destino before the next line moves it into the header; swapped, the text would
  // lose the address.
  r.corpo = "vá para " + destino;
  r.cabecalhos.emplace_back("Location", std::move(destino));
  return r;
}

// Held requests each take a worker for as long as they are held.
PortalFalso::PortalFalso(int porta) : ServidorFalso(32) { comecar(porta); }

// The same fake with a certificate and its key handed to the server; it also has 32 workers, which
// limits how many requests can be held at once.
PortalFalso::PortalFalso(int porta, const std::string& certificado, const std::string& chave)
    : ServidorFalso(32, certificado, chave) {
  comecar(porta);
}

void PortalFalso::comecar(int porta) {
  // One request per connection: a client that keeps connections open (the
  // shared portal clients do) would otherwise hold the fake's stop for a second.
  servidor().set_keep_alive_max_count(1);
  // Runs on a worker thread for each request. atender decides the answer and may block there; the
  // rest only chooses how the body is sent: cut short, held at the middle, or whole. cortado is
  // tested first, so it wins over pelaMetade.
  escutar(porta, [this](const httplib::Request& req, httplib::Response& res) {
    RespostaFalsa r = atender(pedidoDe(req));
    res.status = r.status;
    for (const auto& [k, v] : r.cabecalhos) res.set_header(k, v);
    if (r.cortado) {
      // The whole length announced, half of it sent, then the connection dropped.
      auto corpo = std::make_shared<std::string>(r.corpo);
      res.set_content_provider(corpo->size(), r.tipo, [corpo](size_t desde, size_t, httplib::DataSink& sink) {
        size_t metade = corpo->size() / 2;
        // Returning false makes the server give up on the body. With 101 bytes, the head announces
        // 101, bytes 0 to 49 go out, and the next call, at offset 50, ends it.
        if (desde >= metade) return false;
        return sink.write(corpo->data() + desde, metade - desde);
      });
      return;
    }
    if (!r.pelaMetade) {
      res.set_content(r.corpo, r.tipo.c_str());
      return;
    }
    auto corpo = std::make_shared<std::string>(r.corpo);
    // Chunked, so the client has no announced length to go by. The first call sends the first
    // half; the next one starts at metade and waits for soltar before sending the rest. The shared
    // pointer keeps the body alive after this handler returns.
    res.set_chunked_content_provider(r.tipo, [this, corpo](size_t desde, httplib::DataSink& sink) {
      size_t metade = corpo->size() / 2;
      if (desde < metade) return sink.write(corpo->data(), metade);
      std::unique_lock lk(m_);
      // False here means the fake is stopping: the answer is left unfinished, so the worker can
      // end.
      if (!esperarSoltura(lk)) return false;
      // The lock is dropped before writing, so a slow client does not block the other requests and
      // the test's own calls.
      lk.unlock();
      sink.write(corpo->data() + metade, corpo->size() - metade);
      sink.done();
      return true;
    });
  });
}

// Stops the server while this class's members still exist, since the workers use them and held
// requests must be woken.
PortalFalso::~PortalFalso() { parar(); }

// The fixed answer becomes a script that returns a copy of it on each call, until it is replaced
// or forgotten.
void PortalFalso::responder(const std::string& metodo, const std::string& caminho, RespostaFalsa r) {
  responder(metodo, caminho, [r](const PedidoRecebido&) { return r; });
}

void PortalFalso::responder(const std::string& metodo, const std::string& caminho, Roteiro f) {
  std::lock_guard g(m_);
  roteiros_[{metodo, caminho}] = std::move(f);
}

// Forgets the scripts only; paths marked by segurar are still held.
void PortalFalso::esquecerRoteiros() {
  std::lock_guard g(m_);
  roteiros_.clear();
}

void PortalFalso::segurar(const std::string& metodo, const std::string& caminho) {
  std::lock_guard g(m_);
  segurar_.insert({metodo, caminho});
}

// Affects later requests. One already held stays held until soltar or the stop.
void PortalFalso::naoSegurar(const std::string& metodo, const std::string& caminho) {
  std::lock_guard g(m_);
  segurar_.erase({metodo, caminho});
}

size_t PortalFalso::segurados() const {
  std::lock_guard g(m_);
  return segurados_;
}

// Counts the requests held at this moment, not those held so far, and includes answers stopped at
// their half. The limit is real time, not the fake clock; false means it ran out.
bool PortalFalso::esperarSegurados(size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return segurados_ >= n; });
}

// Releases everything held now, and nothing that comes later. With an answer given, requests held
// in atender get that one; without, each gets its script's answer or the portal's own. Answers
// stopped at their half just send their remainder.
void PortalFalso::soltar(std::optional<RespostaFalsa> r) {
  {
    std::lock_guard g(m_);
    ++solturas_;
    respostaDaSoltura_ = std::move(r);
  }
  cv_.notify_all();
}

bool PortalFalso::esperarSoltura(std::unique_lock<std::mutex>& lk) {
  // The release number seen on arrival tells old releases from new ones. If solturas_ is 4, this
  // request waits until it is no longer 4; one arriving after that release reads 5 and waits for
  // the next. A plain flag would need resetting and could let late requests through.
  uint64_t vez = solturas_;
  ++segurados_;
  // Wakes esperarSegurados, which waits on the same condition variable for the count just raised.
  cv_.notify_all();
  cv_.wait(lk, [&] { return parando_ || solturas_ != vez; });
  --segurados_;
  // False when the fake is stopping, even if a release came too; callers must then give up the
  // request. The lock is held again on return.
  return !parando_;
}

RespostaFalsa PortalFalso::atender(const PedidoRecebido& p) {
  std::unique_lock lk(m_);
  // Recorded before any script, hold or key check, so a test sees refused and held requests as
  // well.
  pedidos_.push_back(p);
  cv_.notify_all();
  auto it = roteiros_.find({p.metodo, p.caminho});
  std::optional<RespostaFalsa> r;
  if (it != roteiros_.end()) {
    // The script is copied and run unlocked: it may block or call the fake's own methods, which
    // lock m_, and a test may replace it meanwhile, which would leave the iterator unusable.
    Roteiro f = it->second;
    lk.unlock();
    r = f(p);
    lk.lock();
  }
  // The hold comes after the script has run, so a script can ask for it through its answer's
  // segurar, and its side effects happen before the wait.
  if (segurar_.count({p.metodo, p.caminho}) || (r && r->segurar)) {
    if (!esperarSoltura(lk)) return RespostaFalsa::json(503, {{"erro", "o portal falso parou"}});
    if (respostaDaSoltura_) return *respostaDaSoltura_;
  }
  if (r) return *r;
  return proprio(p);
}

// Any accepted key will do, so several stations can share the fake. Reads chaves_, so m_ must be
// held.
bool PortalFalso::pago(const PedidoRecebido& p) const { return chaves_.count(p.cabecalho("X-Estacao")) > 0; }

// The portal's own answers, with m_ held.
RespostaFalsa PortalFalso::proprio(const PedidoRecebido& p) {
  const std::string& c = p.caminho;
  if (!caminhosAbertos.count(c) && !pago(p)) return RespostaFalsa::json(401, {{"erro", "estação desconhecida"}});

  if (p.metodo == "POST" && c == "/brontel/api/codigo") {
    Codigo novo;
    novo.codigo = maiusculas(hexAleatorio(3));
    // A secret set by the test serves for one code only, as exchange empties it; the validity in
    // proximoValeMin_ stays for later codes.
    novo.segredo = proximoSegredo_.empty() ? hexAleatorio(16) : std::exchange(proximoSegredo_, {});
    novo.link = url() + "/falso/confirmar?codigo=" + novo.codigo;
    novo.valeMin = proximoValeMin_;
    codigos_.push_back(novo);
    return RespostaFalsa::json(
        200, {{"codigo", novo.codigo}, {"segredo", novo.segredo}, {"link", novo.link}, {"vale_min", novo.valeMin}});
  }
  if (p.metodo == "GET" && c == "/brontel/api/resgatar") {
    std::string segredo = p.parametro("segredo");
    for (auto i = codigos_.begin(); i != codigos_.end(); ++i) {
      if (i->segredo != segredo) continue;
      // Not confirmed yet is a normal 200 answer, and the code stays, so the program can keep
      // asking. Only a confirmed code hands over its key and is removed; asking again then gets
      // 404.
      if (!i->confirmado) return RespostaFalsa::json(200, {{"espera", true}});
      Json j = {{"chave", i->chave}, {"nome", i->nome}, {"conta", i->conta}, {"aparelhos", aparelhos_}};
      codigos_.erase(i);  // a code is redeemed once
      return RespostaFalsa::json(200, j);
    }
    return RespostaFalsa::json(404, {{"erro", "código vencido"}});
  }
  if (p.metodo == "GET" && c == "/falso/confirmar") {
    // confirmar would lock m_ a second time and hang, hence the variant for a lock already held.
    // With no key given, a random one is made.
    if (confirmarJaTravado(p.parametro("codigo"), nomeDoComputador_, "Oficina Teste", std::nullopt)) {
      RespostaFalsa r;
      r.tipo = "text/plain; charset=utf-8";
      r.corpo = "Computador ligado à conta.\n";
      return r;
    }
    return RespostaFalsa::json(404, {{"erro", "código desconhecido"}});
  }
  if (p.metodo == "GET" && c == "/brontel/api/espera")
    return RespostaFalsa::json(200, {{"nome", nomeDoComputador_}, {"aparelhos", aparelhos_}, {"olhando", olhando_}});
  if (p.metodo == "POST" && c == "/brontel/api/aparelho") return apresentado(p.json());
  // The readings are not stored apart; a test finds them in the recorded requests. The answer
  // tells the station which devices are being watched.
  if (p.metodo == "POST" && c == "/brontel/api/sinal") return RespostaFalsa::json(200, {{"olhando", olhando_}});
  if (p.metodo == "GET" && c == "/farm-api/guardadas") {
    if (guardada_.is_null()) return RespostaFalsa::json(404, {{"erro", "nada guardado"}});
    return RespostaFalsa::json(200, guardada_);
  }
  if (p.metodo == "GET" && c == "/farm-api/nuvem") return RespostaFalsa::json(200, {{"bambu", nuvem_}});
  if (p.metodo == "POST" && c == "/farm-api/bambu-ticket") {
    Json j = p.json();
    std::string ticket =
        j.is_object() && j.contains("ticket") && j["ticket"].is_string() ? j["ticket"].get<std::string>() : "";
    // An empty ticket is refused even if one was registered. A refusal is still a 200, with ok
    // false and a text.
    auto t = ticketsDaBambu_.find(ticket);
    if (ticket.empty() || t == ticketsDaBambu_.end())
      return RespostaFalsa::json(
          200,
          {{"ok", false}, {"texto", "Essa entrada do login da Bambu venceu: ligue a conta de novo."}, {"volta", ""}});
    // Built before the erase, which destroys the t->second it reads.
    Json r = {{"ok", true}, {"texto", "A conta Bambu foi ligada a esta farm."}, {"volta", t->second}};
    ticketsDaBambu_.erase(t);  // a ticket links once
    return RespostaFalsa::json(200, r);
  }
  if (p.metodo == "POST" && c == "/farm-api/impressoras") return RespostaFalsa::json(200, respostaDaFarm_);
  if (p.metodo == "GET" && c == "/farm-api/acessos") return RespostaFalsa::json(200, {{"acessos", acessos_}});
  if (p.metodo == "GET" && c == "/downloads/brontel/versao.json") {
    if (versao_.is_null()) return RespostaFalsa::json(404, {{"erro", "sem versão"}});
    return RespostaFalsa::json(200, versao_);
  }
  if (p.metodo == "GET" && c == "/downloads/brontel/baixar") {
    if (!instalador_) return RespostaFalsa::json(404, {{"erro", "sem instalador"}});
    RespostaFalsa r;
    r.tipo = "application/octet-stream";
    r.corpo = *instalador_;
    return r;
  }
  if (p.metodo == "GET" && c == "/farm-api/equipamentos")
    return RespostaFalsa::json(200, {{"equipamentos", equipamentos_}, {"ligadas", ligadas_}, {"erro", ""}});
  if (p.metodo == "POST" && c == "/farm-api/ligar-equipamento") {
    Json pedido = p.json();
    // The object check comes first because indexing an array or a string by name throws. A missing
    // field reads as null and fails its type check, so it gets the 400 too.
    if (!pedido.is_object() || !pedido["chave"].is_string() || !pedido["equipamento"].is_number_integer())
      return RespostaFalsa::json(400, {{"ok", false}, {"erro", "pedido inválido"}});
    const std::string chave = pedido["chave"];
    const int64_t id = pedido["equipamento"];
    // Equipment 0 means undo the link, and succeeds even when chave had none.
    if (id == 0) {
      ligadas_.erase(chave);
      return RespostaFalsa::json(200, {{"ok", true}, {"texto", "Ligação desfeita."}});
    }
    for (const auto& e : equipamentos_)
      if (e.value("id", int64_t(0)) == id) {
        const std::string nome = e.value("nome", "");
        // Assigning by chave replaces an earlier link, so a key has at most one equipment, while
        // one equipment may serve several keys.
        ligadas_[chave] = {{"id", id}, {"nome", nome}, {"quem", pedido.value("quem", "")}};
        return RespostaFalsa::json(200, {{"ok", true}, {"texto", "Ligado a " + nome + "."}, {"nome", nome}});
      }
    return RespostaFalsa::json(200, {{"ok", false}, {"texto", "Equipamento não encontrado."}});
  }
  if (p.metodo == "GET" && c == "/farm-api/comandos") {
    // Work is handed out in the order queued, one entry per request and each once; with the queue
    // empty the answer has the same fields with nothing in them.
    if (trabalho_.empty()) return RespostaFalsa::json(200, semTrabalho());
    Json j = std::move(trabalho_.front());
    trabalho_.pop_front();
    return RespostaFalsa::json(200, j);
  }
  // Accepted and left at that; what was sent is read back from the recorded requests, as
  // respostasWebRTC does.
  if (p.metodo == "POST" && (c == "/farm-api/comando-feito" || c == "/farm-api/imagem" || c == "/farm-api/telemetria" ||
                             c == "/farm-api/curva" || c == "/farm-api/webrtc-resposta"))
    return RespostaFalsa::json(200, {{"ok", true}});
  return RespostaFalsa::json(404, {{"erro", "caminho desconhecido"}});
}

void PortalFalso::proximoSegredo(std::string segredo) {
  std::lock_guard g(m_);
  proximoSegredo_ = std::move(segredo);
}

void PortalFalso::proximoValeMin(int64_t minutos) {
  std::lock_guard g(m_);
  proximoValeMin_ = minutos;
}

std::vector<PortalFalso::Codigo> PortalFalso::codigos() const {
  std::lock_guard g(m_);
  return codigos_;
}

bool PortalFalso::confirmar(const std::string& codigo, std::string nome, std::string conta,
                            std::optional<std::string> chave) {
  std::lock_guard g(m_);
  return confirmarJaTravado(codigo, std::move(nome), std::move(conta), std::move(chave));
}

bool PortalFalso::confirmarJaTravado(const std::string& codigo, std::string nome, std::string conta,
                                     std::optional<std::string> chave) {
  for (auto& k : codigos_) {
    // A code confirms once: a second try finds it already confirmed and returns false, so its key
    // and account do not change.
    if (k.codigo != codigo || k.confirmado) continue;
    k.confirmado = true;
    k.chave = chave ? *chave : hexAleatorio(16);
    k.nome = std::move(nome);
    k.conta = std::move(conta);
    // The key is good from the confirmation on, before the program has redeemed the code.
    chaves_.insert(k.chave);
    return true;
  }
  return false;
}

void PortalFalso::aceitarChave(const std::string& chave) {
  std::lock_guard g(m_);
  chaves_.insert(chave);
}

// Later calls with this key get 401, save on the open paths; an already held request has passed no
// key check yet and is refused too if the portal's own answer is used.
void PortalFalso::revogarChave(const std::string& chave) {
  std::lock_guard g(m_);
  chaves_.erase(chave);
}

void PortalFalso::aparelhos(Json lista) {
  std::lock_guard g(m_);
  aparelhos_ = std::move(lista);
}

Json PortalFalso::aparelhos() const {
  std::lock_guard g(m_);
  return aparelhos_;
}

void PortalFalso::olhando(Json ids) {
  std::lock_guard g(m_);
  olhando_ = std::move(ids);
}

// A device known by its id keeps it and takes the port it now has; any other
// one joins the list with a new id, a name and a page.
RespostaFalsa PortalFalso::apresentado(const Json& d) {
  if (!d.is_object()) return RespostaFalsa::json(400, {{"erro", "aparelho ilegível"}});
  const std::string tipo = d.value("tipo", "");
  // A missing or non-integer id becomes 0, which never matches a listed device and so leads to a
  // new one.
  const int64_t id = d.contains("id") && d["id"].is_number_integer() ? d["id"].get<int64_t>() : 0;
  const std::string porta = d.contains("porta") && d["porta"].is_string() ? d["porta"].get<std::string>() : "";
  // A test may have set the list to something else; anything but an array is replaced by an empty
  // one.
  if (!aparelhos_.is_array()) aparelhos_ = Json::array();
  for (auto& a : aparelhos_) {
    // Both the id and the type must match. If 101 is listed as one type, presenting 101 with that
    // type updates its port and returns 101, while presenting it with another type adds a new
    // device under a new id.
    if (id == 0 || !a.is_object() || a.value("tipo", "") != tipo || a.value("id", int64_t{0}) != id) continue;
    a["porta"] = porta;
    return RespostaFalsa::json(200, a);
  }
  const int64_t novo = proximoAparelho_++;
  Json a = {{"tipo", tipo},
            {"id", novo},
            {"nome", fmt::format("Balança {}", novo)},
            {"porta", porta},
            {"ficha", fmt::format("{}/aparelhos/{}", url(), novo)}};
  aparelhos_.push_back(a);
  return RespostaFalsa::json(200, a);
}

void PortalFalso::nomeDoComputador(std::string nome) {
  std::lock_guard g(m_);
  nomeDoComputador_ = std::move(nome);
}

void PortalFalso::listaGuardada(Json lista) {
  std::lock_guard g(m_);
  guardada_ = std::move(lista);
}

void PortalFalso::nuvem(Json lista) {
  std::lock_guard g(m_);
  nuvem_ = std::move(lista);
}

// Registers a ticket that can be used once; volta is returned to the caller when it is.
// Registering it again replaces volta.
void PortalFalso::aceitarTicketDaBambu(const std::string& ticket, std::string volta) {
  std::lock_guard g(m_);
  ticketsDaBambu_[ticket] = std::move(volta);
}

void PortalFalso::respostaDaFarm(Json resposta) {
  std::lock_guard g(m_);
  respostaDaFarm_ = std::move(resposta);
}

void PortalFalso::versaoPublicada(Json versao) {
  std::lock_guard g(m_);
  versao_ = std::move(versao);
}

// Without bytes the download answers 404; an empty string is still an installer, of zero length.
void PortalFalso::instalador(std::optional<std::string> bytes) {
  std::lock_guard g(m_);
  instalador_ = std::move(bytes);
}

void PortalFalso::equipamentos(Json lista) {
  std::lock_guard g(m_);
  equipamentos_ = std::move(lista);
}

Json PortalFalso::ligadas() const {
  std::lock_guard g(m_);
  return ligadas_;
}

void PortalFalso::acessos(Json lista) {
  std::lock_guard g(m_);
  acessos_ = std::move(lista);
}

void PortalFalso::trabalho(Json resposta) {
  std::lock_guard g(m_);
  trabalho_.push_back(std::move(resposta));
}

// Queues the offer as a work answer of its own, behind any work already waiting. It takes no lock
// here because trabalho does.
void PortalFalso::ofertaWebRTC(Json pedido) {
  Json r = semTrabalho();
  r["webrtc"].push_back(std::move(pedido));
  trabalho(std::move(r));
}

std::vector<Json> PortalFalso::respostasWebRTC() const {
  std::vector<Json> r;
  for (const auto& p : pedidos("POST", "/farm-api/webrtc-resposta")) {
    // Bodies that are not valid JSON are left out, so this list can be shorter than the recorded
    // requests.
    if (auto j = analisarJson(p.corpo)) r.push_back(std::move(*j));
  }
  return r;
}

std::optional<Json> PortalFalso::esperarRespostaWebRTC(int64_t id, std::chrono::milliseconds limite) const {
  // One real-time deadline for all the waits: with a limit of 1000 ms and 400 ms already spent,
  // the next wait gets 600 ms at most.
  const auto fim = std::chrono::steady_clock::now() + limite;
  for (size_t n = 1;; ++n) {
    // Looked at before the time, so a reply that is already here is found even with a limit of
    // zero. A reply without an id counts as -1.
    for (auto& j : respostasWebRTC())
      if (j.is_object() && j.value("id", int64_t(-1)) == id) return j;
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
    if (resta <= std::chrono::milliseconds(0)) return std::nullopt;
    (void)esperarPedidos("POST", "/farm-api/webrtc-resposta", respostasWebRTC().size() + 1, resta);
  }
}

// The answer with nothing to do, with its fields present, so that callers such as ofertaWebRTC
// fill in just the one they need.
Json PortalFalso::semTrabalho() {
  return {{"comandos", Json::array()}, {"webrtc", Json::array()}, {"imagens", Json::array()}, {"curvas", Json::array()},
          {"procurar_rede", false},    {"omada", nullptr},        {"monitor_rede", nullptr},  {"seguranca", nullptr}};
}

// The fake must be listening already, since its url() goes into the environment. The variable is
// set before the address is read again, and the configuration is reset and reloaded afterwards.
// The environment belongs to the whole process, so only one of these should live at a time.
NoPortalFalso::NoPortalFalso(const PortalFalso& f) {
  ::setenv("BALANCA_PORTAL", f.url().c_str(), 1);
  lerEnderecoDoPortal();
  reiniciarConfig();
  lerConfig();
  limparDiario();
}

// Removes the variable first, so the address is read again without the fake in it.
NoPortalFalso::~NoPortalFalso() {
  ::unsetenv("BALANCA_PORTAL");
  lerEnderecoDoPortal();
  reiniciarConfig();
}

// Skips the code and confirmation steps by giving both sides the same key. Both are needed:
// without aceitarChave the program would believe it is paired and get 401.
void parearNoFalso(PortalFalso& f, const std::string& chave) {
  EXPECT_TRUE(mudarConfig([&](Config& c) { c.chave = chave; }));
  f.aceitarChave(chave);
}

}  // namespace zarvelo::teste
