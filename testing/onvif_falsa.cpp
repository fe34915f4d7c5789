/*
 * Answers SOAP calls as an ONVIF camera does, on the HTTP server it inherits. Each request goes
 * through atender(), which parses the envelope, copies the settings for that operation, checks the
 * security token, records the call, and then runs the handler registered under the operation's
 * name. Built-in handlers and those of a test share one table, and a second copy of the built-in
 * ones lets restaurar() bring them back. m_ guards what tests and server workers share; handlers
 * run without it held, because several of them lock it.
 */
#include "testing/onvif_falsa.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/ambiente.h"
#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

namespace {

// How far a token's Created may lie from the camera's clock, to either side; exactly 5 s still
// passes.
constexpr auto folgaDoRelogio = std::chrono::seconds(5);

// Cuts the namespace prefix, which each client chooses freely: "tds:GetProfiles" and "GetProfiles"
// both give "GetProfiles".
std::string_view local(std::string_view nome) {
  auto dois = nome.find(':');
  return dois == std::string_view::npos ? nome : nome.substr(dois + 1);
}

// Searches the whole subtree, at any depth. An empty node gives an empty node, so calls can be
// nested without checks in between.
pugi::xml_node primeiro(const pugi::xml_node& dentro, std::string_view nome) {
  if (!dentro) return {};
  return dentro.find_node(
      [&](const pugi::xml_node& n) { return n.type() == pugi::node_element && local(n.name()) == nome; });
}

// Looks at direct children only, so an element of the same name deeper down is not taken for the
// envelope's Header or Body.
pugi::xml_node filho(const pugi::xml_node& pai, std::string_view nome) {
  for (auto n : pai.children())
    if (n.type() == pugi::node_element && local(n.name()) == nome) return n;
  return {};
}

// A missing element and an empty one both give "".
std::string textoDe(const pugi::xml_node& n) { return std::string(aparar(n.text().get())); }

// The camera's side of the digest, written apart from the program's so that a
// shared mistake cannot cancel out.
std::string digestDe(const std::string& nonce, const std::string& criado, const std::string& senha) {
  // WS-Security fixes this order. The nonce goes in as its decoded bytes, not as the Base64 text
  // of the message.
  std::string dados = nonce + criado + senha;
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(dados.data(), dados.size(), h, &n, EVP_sha1(), nullptr);
  unsigned char saida[64];
  // SHA-1 gives 20 bytes, which Base64 turns into 28 characters and a terminator, well within the
  // 64.
  int m = EVP_EncodeBlock(saida, h, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(saida), static_cast<size_t>(m));
}

bool de64(const std::string& t, std::string& saida) {
  std::vector<uint8_t> b;
  if (!deBase64(t, b)) return false;
  // The nonce may hold zero bytes; assigning by range keeps its full length.
  saida.assign(b.begin(), b.end());
  return true;
}

std::optional<Parede::time_point> lerCriado(const std::string& t) {
  std::tm tm{};
  char z = 0;
  // The seventh item takes the character right after the seconds and must be Z. "10:20:30.5Z" is
  // refused, because a dot stands there.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &z) != 7 ||
      z != 'Z')
    return std::nullopt;
  // tm counts years from 1900 and months from 0, so 2024 becomes 124 and May becomes 4. timegm
  // then reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Parede::from_time_t(timegm(&tm));
}

// Declares the prefixes on the root, so handler bodies can use them undeclared. A handler that
// needs another prefix declares it in its own body or adds it here.
std::string envelope(const std::string& corpo) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)"
         R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope")"
         R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl")"
         R"( xmlns:trt="http://www.onvif.org/ver10/media/wsdl")"
         R"( xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl")"
         R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
         R"( xmlns:ter="http://www.onvif.org/ver10/error")"
         R"( xmlns:tev="http://www.onvif.org/ver10/events/wsdl")"
         R"( xmlns:wsnt="http://docs.oasis-open.org/wsn/b-2")"
         R"( xmlns:wsa="http://www.w3.org/2005/08/addressing">)"
         "<env:Body>" +
         corpo + "</env:Body></env:Envelope>";
}

// The namespace an element's prefix stands for, declared on the element itself.
std::string espacoDe(const pugi::xml_node& n) {
  // "env:Envelope" looks for the attribute "xmlns:env", a name without prefix for "xmlns". Parents
  // are not searched, which is enough for the root element, the one it is used on.
  std::string_view nome = n.name();
  auto dois = nome.find(':');
  std::string atributo = dois == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(nome.substr(0, dois));
  return n.attribute(atributo.c_str()).value();
}

std::string esc(std::string_view t) { return htmlEscapar(t); }

}  // namespace

std::string ChamadaOnvif::texto(std::string_view nome) const { return textoDe(primeiro(corpo, nome)); }

// Takes the first element of that name in the body and compares attribute names without their
// prefix. No such element or attribute gives "".
std::string ChamadaOnvif::atributo(std::string_view elemento, std::string_view nome) const {
  auto n = primeiro(corpo, elemento);
  for (auto a : n.attributes())
    if (local(a.name()) == nome) return a.value();
  return {};
}

std::string ChamadaOnvif::textoDoCabecalho(std::string_view nome) const { return textoDe(primeiro(cabecalho, nome)); }

RespostaOnvif RespostaOnvif::ok(std::string corpo) { return RespostaOnvif{200, std::move(corpo), {}}; }
// Fills the third field, which atender() sends as it stands, without the envelope around it.
RespostaOnvif RespostaOnvif::crua(int status, std::string tudo) { return RespostaOnvif{status, {}, std::move(tudo)}; }

// Only the reason is escaped; the codes are inserted as given. An empty subcode leaves the whole
// Subcode element out.
RespostaOnvif RespostaOnvif::falhaSoap(int status, std::string codigo, std::string subcodigo, std::string razao) {
  std::string f = "<env:Fault><env:Code><env:Value>" + codigo + "</env:Value>";
  if (!subcodigo.empty()) f += "<env:Subcode><env:Value>" + subcodigo + "</env:Value></env:Subcode>";
  f += "</env:Code><env:Reason><env:Text xml:lang=\"en\">" + esc(razao) + "</env:Text></env:Reason></env:Fault>";
  return RespostaOnvif{status, std::move(f), {}};
}

OnvifFalsa::OnvifFalsa(const std::string& endereco, std::string usuario, std::string senha, int porta)
    : ServidorFalso(8),
      endereco_(endereco),
      portaPedida_(porta),
      usuario_(std::move(usuario)),
      senha_(std::move(senha)) {
  // Binds a member function to this object, giving a handler of the same type as those of the
  // tests.
  auto meu = [this](RespostaOnvif (OnvifFalsa::*f)(const ChamadaOnvif&)) {
    return [this, f](const ChamadaOnvif& c) { return (this->*f)(c); };
  };
  tratadores_["GetSystemDateAndTime"] = meu(&OnvifFalsa::horaDoSistema);
  tratadores_["GetCapabilities"] = meu(&OnvifFalsa::capacidades);
  tratadores_["GetProfiles"] = meu(&OnvifFalsa::listarPerfis);
  tratadores_["GetPresets"] = meu(&OnvifFalsa::listarPosicoes);
  tratadores_["GotoPreset"] = meu(&OnvifFalsa::irParaPosicao);
  // The three movements share one method, which names its answer after the operation called.
  tratadores_["ContinuousMove"] = meu(&OnvifFalsa::mover);
  tratadores_["RelativeMove"] = meu(&OnvifFalsa::mover);
  tratadores_["Stop"] = meu(&OnvifFalsa::mover);
  // Copied before a test can change the table; restaurar() reads from here.
  proprios_ = tratadores_;
  // Runs on the server's workers. The table is filled first because requests are served from here
  // on.
  escutar(endereco, porta, [this](const httplib::Request& req, httplib::Response& res) {
    int status = 200;
    std::string corpo;
    Quebra quebra = Quebra::nenhuma;
    atender(pedidoDe(req), status, corpo, quebra);
    res.status = status;
    if (quebra == Quebra::nenhuma) {
      res.set_content(corpo, "application/soap+xml; charset=utf-8");
      return;
    }
    // Announces the full length but sends only half: of 1001 bytes, 500 go out. The body is
    // captured by value because the provider runs after this function has returned.
    res.set_content_provider(corpo.size(), "application/soap+xml; charset=utf-8",
                             [this, corpo, quebra](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(corpo.data(), corpo.size() / 2);
                               if (quebra == Quebra::parada) {
                                 // Silent until the fake stops (or a while has passed).
                                 std::unique_lock lk(m_);
                                 // Other notifications on cv_ do not end the silence, since the
                                 // condition tests only parando_.
                                 cv_.wait_for(lk, std::chrono::seconds(10), [&] { return parando_; });
                               }
                               // Returning false makes httplib give up the response, so the client
                               // sees the connection end before the announced length.
                               return false;
                             });
  });
  // The addresses carry the port, which is known only after listening when the system chose it.
  const std::string b = base();
  anunciados_ = {{"Device", b + "/onvif/device_service"},
                 {"Media", b + "/onvif/media_service"},
                 {"PTZ", b + "/onvif/ptz_service"}};
}

// Stops the server while the members its workers use still exist; the base class destructor runs
// only after they are gone.
OnvifFalsa::~OnvifFalsa() { parar(); }

std::string OnvifFalsa::base() const {
  return fmt::format("http://{}:{}", endereco_, porta() ? porta() : portaPedida_);
}

// Replaces whatever answered the operation, a built-in handler included. An empty handler removes
// it, and calls then get ActionNotSupported.
void OnvifFalsa::aoChamar(const std::string& operacao, TratadorOnvif tratador) {
  std::lock_guard g(m_);
  if (!tratador)
    tratadores_.erase(operacao);
  else
    tratadores_[operacao] = std::move(tratador);
}

// Also drops the operation's delay and break. An operation without a built-in handler ends up with
// none.
void OnvifFalsa::restaurar(const std::string& operacao) {
  std::lock_guard g(m_);
  if (auto i = proprios_.find(operacao); i != proprios_.end())
    tratadores_[operacao] = i->second;
  else
    tratadores_.erase(operacao);
  atrasos_.erase(operacao);
  quebras_.erase(operacao);
}

// Stays in force for each call of the operation until changed or restored.
void OnvifFalsa::quebrar(const std::string& operacao, Quebra quebra) {
  std::lock_guard g(m_);
  quebras_[operacao] = quebra;
}

// Takes the handler's place, so the envelope and token checks still come first and can refuse the
// call with their own fault.
void OnvifFalsa::falhar(const std::string& operacao, RespostaOnvif resposta) {
  aoChamar(operacao, [resposta](const ChamadaOnvif&) { return resposta; });
}

void OnvifFalsa::atrasar(const std::string& operacao, std::chrono::milliseconds quanto) {
  std::lock_guard g(m_);
  atrasos_[operacao] = quanto;
}

// An empty user name turns the check off: atender() then accepts calls without a token.
void OnvifFalsa::mudarConta(std::string usuario, std::string senha) {
  std::lock_guard g(m_);
  usuario_ = std::move(usuario);
  senha_ = std::move(senha);
}

// Sets the offset and does not add to an earlier one; a negative value puts the camera behind.
void OnvifFalsa::adiantarRelogio(std::chrono::nanoseconds quanto) {
  std::lock_guard g(m_);
  adiantado_ = quanto;
}

// Takes m_ itself, so it must not be called with m_ held; atender() works out the same sum inside
// its own lock.
Parede::time_point OnvifFalsa::relogioDaCamera() const {
  std::lock_guard g(m_);
  return agora() + std::chrono::duration_cast<Parede::duration>(adiantado_);
}

void OnvifFalsa::anunciar(const std::string& servico, std::string xaddr) {
  std::lock_guard g(m_);
  if (xaddr.empty())
    anunciados_.erase(servico);
  else
    anunciados_[servico] = std::move(xaddr);
}

void OnvifFalsa::perfis(std::vector<std::pair<std::string, bool>> perfis) {
  std::lock_guard g(m_);
  perfis_ = std::move(perfis);
}

void OnvifFalsa::posicoes(std::vector<std::pair<std::string, std::string>> posicoes) {
  std::lock_guard g(m_);
  posicoes_ = std::move(posicoes);
}

std::vector<ChamadaOnvif> OnvifFalsa::chamadas() const {
  std::lock_guard g(m_);
  return chamadas_;
}

std::vector<ChamadaOnvif> OnvifFalsa::chamadas(std::string_view operacao) const {
  std::lock_guard g(m_);
  std::vector<ChamadaOnvif> r;
  for (const auto& c : chamadas_)
    if (c.operacao == operacao) r.push_back(c);
  return r;
}

size_t OnvifFalsa::contar(std::string_view operacao) const { return chamadas(operacao).size(); }

// Calls made before the wait count too, back to the last limparChamadas(). It also returns true
// when the server is stopping, so that a test does not hang.
bool OnvifFalsa::esperarChamadas(std::string_view operacao, size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] {
    size_t k = 0;
    for (const auto& c : chamadas_)
      if (c.operacao == operacao) ++k;
    return k >= n || parando_;
  });
}

void OnvifFalsa::limparChamadas() {
  std::lock_guard g(m_);
  chamadas_.clear();
  pedidos_.clear();
}

void OnvifFalsa::atender(const PedidoRecebido& p, int& status, std::string& saida, Quebra& quebra) {
  ChamadaOnvif c;
  c.pedido = p;
  // The header and body nodes point into this document. Copies of the call share it, so they stay
  // readable after the record is cleared.
  c.doc = std::make_shared<pugi::xml_document>();
  std::optional<RespostaOnvif> resposta;

  // A body that does not parse gives an empty node and gets the same refusal as a wrong root
  // element.
  auto raiz = c.doc->load_buffer(p.corpo.data(), p.corpo.size()) ? c.doc->document_element() : pugi::xml_node();
  if (!raiz || local(raiz.name()) != "Envelope" || espacoDe(raiz) != "http://www.w3.org/2003/05/soap-envelope") {
    c.motivo = "não é um envelope SOAP 1.2";
    resposta = RespostaOnvif::falhaSoap(400, "env:VersionMismatch", "", "Not a SOAP 1.2 envelope");
  } else if (p.cabecalho("Content-Type") != "application/soap+xml; charset=utf-8") {
    // The comparison is exact, so another spelling or a missing charset is refused as well.
    c.motivo = "Content-Type " + p.cabecalho("Content-Type");
    resposta = RespostaOnvif::falhaSoap(400, "env:Sender", "ter:InvalidArgs", "Wrong content type");
  } else {
    c.cabecalho = filho(raiz, "Header");
    auto body = filho(raiz, "Body");
    // White space or a comment may come before the operation's element; the loop skips to the
    // first real element.
    c.corpo = body.first_child();
    while (c.corpo && c.corpo.type() != pugi::node_element) c.corpo = c.corpo.next_sibling();
    c.operacao = c.corpo ? std::string(local(c.corpo.name())) : std::string();
    if (c.operacao.empty()) {
      c.motivo = "sem corpo";
      resposta = RespostaOnvif::falhaSoap(400, "env:Sender", "ter:InvalidArgs", "Empty body");
    }
  }

  std::string usuario, senha;
  Parede::time_point relogio;
  TratadorOnvif tratador;
  std::chrono::milliseconds atraso{0};
  {
    // One lock copies all that this call needs, so a slow handler or a delay does not hold up
    // other calls, and user, password and clock belong to the same moment.
    std::lock_guard g(m_);
    usuario = usuario_;
    senha = senha_;
    relogio = agora() + std::chrono::duration_cast<Parede::duration>(adiantado_);
    if (auto i = tratadores_.find(c.operacao); i != tratadores_.end()) tratador = i->second;
    if (auto i = atrasos_.find(c.operacao); i != atrasos_.end()) atraso = i->second;
    if (auto i = quebras_.find(c.operacao); i != quebras_.end()) quebra = i->second;
  }

  // The token, whenever one came.
  if (auto token = primeiro(primeiro(c.cabecalho, "Security"), "UsernameToken")) {
    c.comToken = true;
    c.usuario = textoDe(primeiro(token, "Username"));
    auto senhaNo = primeiro(token, "Password");
    std::string nonce;
    const std::string criado = textoDe(primeiro(token, "Created"));
    auto quando = lerCriado(criado);
    // The first check that fails sets motivo and leaves autenticada false. Created is held against
    // the camera's clock: with the camera 60 s ahead, a stamp of the program's present time is 60
    // s old and refused. The digest uses the text of Created as it came.
    if (!de64(textoDe(primeiro(token, "Nonce")), nonce) || nonce.size() != 16)
      c.motivo = "nonce ilegível";
    else if (!terminaCom(senhaNo.attribute("Type").value(), "#PasswordDigest"))
      c.motivo = "senha sem digest";
    else if (!quando)
      c.motivo = "Created ilegível: " + criado;
    else if (*quando > relogio + folgaDoRelogio || *quando < relogio - folgaDoRelogio)
      c.motivo = "Created fora do relógio da câmera: " + criado;
    else if (c.usuario != usuario || textoDe(senhaNo) != digestDe(nonce, criado, senha))
      c.motivo = "usuário ou senha errados";
    else
      c.autenticada = true;
  }
  // The time needs no token, so that a client can learn the camera's clock before it signs
  // anything.
  const bool livre = c.operacao == "GetSystemDateAndTime" || usuario.empty();
  // A fault found earlier in the envelope wins over this one, and this one over an unknown
  // operation.
  if (!resposta && !livre && !c.autenticada) {
    if (c.motivo.empty()) c.motivo = "sem token";
    resposta = RespostaOnvif::falhaSoap(400, "env:Sender", "ter:NotAuthorized", "Sender not Authorized");
  }
  if (!resposta && !tratador)
    resposta = RespostaOnvif::falhaSoap(500, "env:Receiver", "ter:ActionNotSupported", "Action Not Implemented");

  {
    // Refused calls are recorded too, and before the handler and the delay: a test can see a call
    // here while its answer is still pending.
    std::lock_guard g(m_);
    chamadas_.push_back(c);
    pedidos_.push_back(p);
  }
  cv_.notify_all();

  // Called without m_, since capacidades() and others lock it themselves. Only a request with no
  // fault so far gets here.
  if (!resposta) resposta = tratador(c);
  // The delay comes after the handler, so its effects are in place before the client hears of
  // them. Faults are delayed as well.
  if (atraso.count() > 0) std::this_thread::sleep_for(atraso);
  status = resposta->status;
  saida = resposta->cru ? *resposta->cru : envelope(resposta->corpo);
}

RespostaOnvif OnvifFalsa::horaDoSistema(const ChamadaOnvif&) {
  using namespace std::chrono;
  // Splits the time into a day and the rest: 90061 s after the epoch is day 1 and 3661 s, that is
  // 1 h 1 min 1 s. The numbers go out without padding.
  const auto s = floor<seconds>(relogioDaCamera());
  const year_month_day d{floor<days>(s)};
  const hh_mm_ss h{s - floor<days>(s)};
  return RespostaOnvif::ok(fmt::format(
      "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
      "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
      "<tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time>"
      "<tt:Date><tt:Year>{}</tt:Year><tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime>"
      "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>",
      h.hours().count(), h.minutes().count(), h.seconds().count(), static_cast<int>(d.year()),
      static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())));
}

RespostaOnvif OnvifFalsa::capacidades(const ChamadaOnvif&) {
  std::string r = "<tds:GetCapabilitiesResponse><tds:Capabilities>";
  std::lock_guard g(m_);
  // The service's name becomes the element's name unescaped, so it must be a valid XML name; only
  // the address is escaped.
  for (const auto& [servico, xaddr] : anunciados_)
    r += fmt::format("<tt:{0}><tt:XAddr>{1}</tt:XAddr></tt:{0}>", servico, esc(xaddr));
  return RespostaOnvif::ok(r + "</tds:Capabilities></tds:GetCapabilitiesResponse>");
}

RespostaOnvif OnvifFalsa::listarPerfis(const ChamadaOnvif&) {
  std::string r = "<trt:GetProfilesResponse>";
  std::lock_guard g(m_);
  for (const auto& [token, ptz] : perfis_) {
    r += fmt::format(R"(<trt:Profiles token="{0}" fixed="true"><tt:Name>{0}</tt:Name>)", esc(token));
    r += R"(<tt:VideoSourceConfiguration token="fonte"><tt:Name>fonte</tt:Name></tt:VideoSourceConfiguration>)";
    // The flag beside the token decides whether the profile carries a PTZ configuration, which
    // perfilErrado() requires.
    if (ptz) r += R"(<tt:PTZConfiguration token="ptz"><tt:Name>ptz</tt:Name></tt:PTZConfiguration>)";
    r += "</trt:Profiles>";
  }
  return RespostaOnvif::ok(r + "</trt:GetProfilesResponse>");
}

// Gives the fault to send, or nothing when the profile exists and has PTZ; one without PTZ is
// refused like an unknown one. It locks m_, so callers use it before taking m_ themselves.
std::optional<RespostaOnvif> OnvifFalsa::perfilErrado(const ChamadaOnvif& c) {
  const std::string token = c.texto("ProfileToken");
  std::lock_guard g(m_);
  for (const auto& [t, ptz] : perfis_)
    if (t == token && ptz) return std::nullopt;
  return RespostaOnvif::falhaSoap(400, "env:Sender", "ter:InvalidArgVal", "The requested profile does not exist");
}

RespostaOnvif OnvifFalsa::listarPosicoes(const ChamadaOnvif& c) {
  if (auto e = perfilErrado(c)) return *e;
  std::string r = "<tptz:GetPresetsResponse>";
  std::lock_guard g(m_);
  for (const auto& [token, nome] : posicoes_)
    r += fmt::format(R"(<tptz:Preset token="{}"><tt:Name>{}</tt:Name></tptz:Preset>)", esc(token), esc(nome));
  return RespostaOnvif::ok(r + "</tptz:GetPresetsResponse>");
}

// Checks that the preset exists and keeps no position; a test finds the move in the recorded
// calls.
RespostaOnvif OnvifFalsa::irParaPosicao(const ChamadaOnvif& c) {
  if (auto e = perfilErrado(c)) return *e;
  const std::string token = c.texto("PresetToken");
  std::lock_guard g(m_);
  for (const auto& [t, nome] : posicoes_)
    if (t == token) return RespostaOnvif::ok("<tptz:GotoPresetResponse/>");
  return RespostaOnvif::falhaSoap(400, "env:Sender", "ter:InvalidArgVal", "The requested preset does not exist");
}

RespostaOnvif OnvifFalsa::mover(const ChamadaOnvif& c) {
  if (auto e = perfilErrado(c)) return *e;
  // A ContinuousMove call gets an empty "ContinuousMoveResponse" element.
  return RespostaOnvif::ok("<tptz:" + c.operacao + "Response/>");
}

// Puts fixed words in place of the digest, nonce and time, which differ in each message, so that
// an envelope can be compared with a stored one. The prefixes are matched literally, and only the
// first element of each name changes.
std::string envelopeSemVariaveis(std::string_view envelope) {
  std::string e(envelope);
  for (auto [tag, marca] : {std::pair{"wsse:Password", "DIGEST"}, {"wsse:Nonce", "NONCE"}, {"wsu:Created", "CRIADO"}}) {
    // Searched without the closing ">" because attributes may follow the name; the next search
    // finds where the opening tag ends.
    auto abre = e.find(std::string("<") + tag);
    if (abre == std::string::npos) continue;
    auto dentro = e.find('>', abre);
    auto fecha = e.find(std::string("</") + tag + ">", dentro);
    if (dentro == std::string::npos || fecha == std::string::npos) continue;
    e.replace(dentro + 1, fecha - dentro - 1, marca);
  }
  return e;
}

std::string fixturaOnvif(const std::string& nome) {
  // An unreadable file gives "". Line ends at the end of the file are cut off below, while those
  // inside the text stay.
  std::ifstream f(fontes() + "/testing/onvif/" + nome, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  std::string t = s.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

}  // namespace zarvelo::teste
