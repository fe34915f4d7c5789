/*
 * Plays a camera's PullPoint event service on top of the fake camera. The constructor announces
 * the service and installs four handlers, which share one Dados with this object through a
 * shared_ptr. Test threads change that state with avisar() and the setters, while the camera's
 * workers read and change it in criar, puxar, renovar and cancelar, under the one mutex m. A pull
 * with nothing to send may sleep on cv until avisar() or the destructor wakes it.
 */
#include "testing/onvif_eventos_falsos.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace zarvelo::teste {

namespace {

// The durations cameras are asked for: PT[nH][nM][nS].
std::chrono::seconds duracao(std::string_view t) {
  // Digits build up n until a letter says their unit: "PT1H30M" gives 3600 + 1800 = 5400 s. Text
  // that does not start with "PT" gives zero.
  std::chrono::seconds r{0};
  if (t.substr(0, 2) != "PT") return r;
  t.remove_prefix(2);
  long n = 0;
  for (char c : t) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      continue;
    }
    if (c == 'H') r += std::chrono::hours(n);
    if (c == 'M') r += std::chrono::minutes(n);
    if (c == 'S') r += std::chrono::seconds(n);
    n = 0;
  }
  return r;
}

std::string caminhoDe(const std::string& url) {
  auto p = url.find("://");
  // The search starts after "://" so the scheme's own slashes are not taken for the path. An
  // address without a path gives "/".
  auto barra = url.find('/', p == std::string::npos ? 0 : p + 3);
  return barra == std::string::npos ? "/" : url.substr(barra);
}

std::string horaUtc(Parede::time_point t) {
  std::time_t s = Parede::to_time_t(t);
  std::tm tm{};
  // The _r form fills a local tm; handlers on several workers can get here at the same time.
  gmtime_r(&s, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return b;
}

std::string escAttr(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '&')
      r += "&amp;";
    else if (c == '<')
      r += "&lt;";
    else if (c == '"')
      r += "&quot;";
    else
      r += c;
  }
  return r;
}

const RespostaOnvif desconhecida =
    RespostaOnvif::falhaSoap(400, "env:Sender", "wsrf-rw:ResourceUnknownFault", "Unknown subscription");

}  // namespace

// Everything the handlers need, kept apart from EventosFalsos so that it can outlive it. The
// methods below take m themselves, except semAssinatura.
struct EventosFalsos::Dados {
  std::mutex m;
  std::condition_variable cv;
  // Address template; criar() puts the subscription's number in place of "%d".
  std::string modelo;
  std::deque<std::string> fila;
  std::chrono::milliseconds segurar{0};
  std::string sempre;
  int puxadas = 0;
  // Goes up with each creation and is not reset by a cancel, so a template with "%d" gives each
  // subscription its own address.
  int numero = 0;
  bool viva = false;
  std::string caminho;
  // Kept on the monotonic clock, so a change of the wall clock does not end a subscription; the
  // answers show wall-clock times.
  Monotono::time_point termina{};
  bool acabando = false;

  // The fault when the call does not name the live subscription. m held.
  std::optional<RespostaOnvif> semAssinatura(const ChamadaOnvif& c) {
    // Only the path is compared, not the host. At the very instant of termina the subscription
    // still counts as alive, as in assinada().
    if (!viva || c.pedido.caminho != caminho || monotono() > termina) return desconhecida;
    return std::nullopt;
  }
  RespostaOnvif criar(const ChamadaOnvif& c);
  RespostaOnvif puxar(const ChamadaOnvif& c);
  RespostaOnvif renovar(const ChamadaOnvif& c);
  RespostaOnvif cancelar(const ChamadaOnvif& c);
};

// The camera is held by reference and must outlive this object, whose destructor still calls it.
EventosFalsos::EventosFalsos(OnvifFalsa& camera, std::string xaddr) : camera_(camera), d_(std::make_shared<Dados>()) {
  d_->modelo = camera_.base() + "/onvif/assinatura/%d";
  camera_.anunciar("Events", xaddr.empty() ? camera_.base() + "/onvif/event_service" : xaddr);
  // The handlers capture this copy and not `this`, so one still running after the destructor finds
  // valid state.
  auto d = d_;
  camera_.aoChamar("CreatePullPointSubscription", [d](const ChamadaOnvif& c) { return d->criar(c); });
  camera_.aoChamar("PullMessages", [d](const ChamadaOnvif& c) { return d->puxar(c); });
  camera_.aoChamar("Renew", [d](const ChamadaOnvif& c) { return d->renovar(c); });
  camera_.aoChamar("Unsubscribe", [d](const ChamadaOnvif& c) { return d->cancelar(c); });
}

EventosFalsos::~EventosFalsos() {
  {
    // Set under m, so that a pull between testing its condition and falling asleep cannot miss the
    // change.
    std::lock_guard g(d_->m);
    d_->acabando = true;
  }
  d_->cv.notify_all();
  // An empty handler makes the camera forget the operation, and an empty address below withdraws
  // the service.
  for (const char* op : {"CreatePullPointSubscription", "PullMessages", "Renew", "Unsubscribe"})
    camera_.aoChamar(op, {});
  camera_.anunciar("Events", "");
}

void EventosFalsos::enderecoDaAssinatura(std::string modelo) {
  std::lock_guard g(d_->m);
  d_->modelo = std::move(modelo);
}

void EventosFalsos::avisar(std::string mensagens) {
  {
    std::lock_guard g(d_->m);
    d_->fila.push_back(std::move(mensagens));
  }
  d_->cv.notify_all();
}

void EventosFalsos::segurarPuxadas(std::chrono::milliseconds quanto) {
  std::lock_guard g(d_->m);
  d_->segurar = quanto;
}

void EventosFalsos::responderSempre(std::string mensagens) {
  std::lock_guard g(d_->m);
  d_->sempre = std::move(mensagens);
}

int EventosFalsos::puxadas() const {
  std::lock_guard g(d_->m);
  return d_->puxadas;
}

// Names and values are escaped here; the topic goes in as given.
std::string EventosFalsos::aviso(const std::string& topico,
                                 const std::vector<std::pair<std::string, std::string>>& dados) {
  std::string itens;
  for (const auto& [nome, valor] : dados)
    itens += fmt::format(R"(<tt:SimpleItem Name="{}" Value="{}"/>)", escAttr(nome), escAttr(valor));
  return fmt::format(
      "<wsnt:NotificationMessage>"
      R"(<wsnt:Topic Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">{}</wsnt:Topic>)"
      R"(<wsnt:Message><tt:Message UtcTime="{}" PropertyOperation="Changed">)"
      R"(<tt:Source><tt:SimpleItem Name="VideoSourceConfigurationToken" Value="fonte"/></tt:Source>)"
      "<tt:Data>{}</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>",
      topico, horaUtc(agora()), itens);
}

int EventosFalsos::assinaturas() const {
  std::lock_guard g(d_->m);
  return d_->numero;
}
bool EventosFalsos::assinada() const {
  std::lock_guard g(d_->m);
  return d_->viva && monotono() <= d_->termina;
}
Monotono::time_point EventosFalsos::termina() const {
  std::lock_guard g(d_->m);
  return d_->termina;
}
std::string EventosFalsos::caminhoAtual() const {
  std::lock_guard g(d_->m);
  return d_->caminho;
}

// A new subscription replaces the one before: its path and end are overwritten, so calls to an
// older, different path get the fault.
RespostaOnvif EventosFalsos::Dados::criar(const ChamadaOnvif& c) {
  std::lock_guard g(m);
  ++numero;
  auto vida = duracao(c.texto("InitialTerminationTime"));
  // A missing, unreadable or zero duration becomes 60 s.
  if (vida.count() <= 0) vida = std::chrono::seconds(60);
  std::string endereco = modelo;
  // Number 3 turns "/onvif/assinatura/%d" into "/onvif/assinatura/3". Only the first "%d" is
  // replaced; a template without one repeats the same address.
  if (auto n = endereco.find("%d"); n != std::string::npos) endereco.replace(n, 2, std::to_string(numero));
  viva = true;
  caminho = caminhoDe(endereco);
  termina = monotono() + vida;
  return RespostaOnvif::ok(
      fmt::format("<tev:CreatePullPointSubscriptionResponse><tev:SubscriptionReference><wsa:Address>{}</wsa:Address>"
                  "</tev:SubscriptionReference><wsnt:CurrentTime>{}</wsnt:CurrentTime>"
                  "<wsnt:TerminationTime>{}</wsnt:TerminationTime></tev:CreatePullPointSubscriptionResponse>",
                  escAttr(endereco), horaUtc(agora()), horaUtc(agora() + vida)));
}

RespostaOnvif EventosFalsos::Dados::puxar(const ChamadaOnvif& c) {
  std::unique_lock lk(m);
  if (auto f = semAssinatura(c)) return *f;
  // Sleeps only when there is nothing at all to send. wait_for releases m meanwhile, which lets
  // avisar() queue something; after the time limit the answer goes out empty.
  if (fila.empty() && sempre.empty() && segurar.count() > 0)
    cv.wait_for(lk, segurar, [&] { return !fila.empty() || acabando; });
  ++puxadas;
  std::string mensagens;
  // One queue entry per pull, that is, what one avisar() call brought; later entries wait for
  // later pulls.
  if (!fila.empty()) {
    mensagens = std::move(fila.front());
    fila.pop_front();
  }
  mensagens += sempre;
  return RespostaOnvif::ok(
      fmt::format("<tev:PullMessagesResponse><tev:CurrentTime>{0}</tev:CurrentTime>"
                  "<tev:TerminationTime>{0}</tev:TerminationTime>{1}</tev:PullMessagesResponse>",
                  horaUtc(agora()), mensagens));
}

RespostaOnvif EventosFalsos::Dados::renovar(const ChamadaOnvif& c) {
  std::lock_guard g(m);
  if (auto f = semAssinatura(c)) return *f;
  auto vida = duracao(c.texto("TerminationTime"));
  // Counted from now, not added to the old end: renewing for 60 s with 10 s left gives 60 s, not
  // 70.
  termina = monotono() + vida;
  return RespostaOnvif::ok(
      fmt::format("<wsnt:RenewResponse><wsnt:TerminationTime>{}</wsnt:TerminationTime>"
                  "<wsnt:CurrentTime>{}</wsnt:CurrentTime></wsnt:RenewResponse>",
                  horaUtc(agora() + vida), horaUtc(agora())));
}

RespostaOnvif EventosFalsos::Dados::cancelar(const ChamadaOnvif& c) {
  std::lock_guard g(m);
  if (auto f = semAssinatura(c)) return *f;
  viva = false;
  return RespostaOnvif::ok("<wsnt:UnsubscribeResponse/>");
}

}  // namespace zarvelo::teste
