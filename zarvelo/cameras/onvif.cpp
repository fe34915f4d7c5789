#include "zarvelo/cameras/onvif.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <pugixml.hpp>
#include <set>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr size_t respostaMaxima = 1u << 20;
constexpr auto limitePadrao = std::chrono::seconds(6);

// Shared by every call that sets no limit of its own; a call with a limit
// replaces it for that exchange only.
const ClienteHttp& clienteOnvif() {
  static auto* c = new ClienteHttp(OpcoesHttp{
      .limite = limitePadrao,
      .soLeiturasRedirecionam = true,  // every call is a POST: a turn is never sent on by a redirect
      .corpoMaximo = respostaMaxima,
      .semProxy = true,  // cameras sit on the LAN
  });
  return *c;
}

// The ip as a URL's host: IPv6 in brackets.
std::string hostDaUrl(std::string_view ip) {
  if (ip.find(':') != std::string_view::npos && !(ip.size() >= 2 && ip.front() == '[')) return fmt::format("[{}]", ip);
  return std::string(ip);
}

std::string_view localDe(std::string_view nome) {
  auto dois = nome.find(':');
  if (dois != std::string_view::npos && dois > 0 && dois + 1 < nome.size()) return nome.substr(dois + 1);
  return nome;
}

// No real answer nests this deep; a hostile one would otherwise run the
// copy, the look-ups and the tree's destruction off the end of the stack.
constexpr int fundoMaximo = 64;

// Elements and attributes taken from the parsed document, in document order;
// `restam` counts down from xmlPartesMaximas.
void copiar(const pugi::xml_node& de, noXML& para, int fundo, size_t& restam) {
  for (const auto& a : de.attributes()) {
    if (restam == 0) break;
    --restam;
    para.attrs[std::string(localDe(a.name()))] = a.value();
  }
  for (const auto& c : de.children()) {
    switch (c.type()) {
      case pugi::node_element: {
        if (fundo >= fundoMaximo || restam == 0) break;
        --restam;
        noXML filho;
        filho.nome = localDe(c.name());
        copiar(c, filho, fundo + 1, restam);
        para.filhos.push_back(std::move(filho));
        break;
      }
      case pugi::node_pcdata:
      case pugi::node_cdata:
        para.texto += c.value();
        break;
      default:
        break;  // comments, processing instructions, the doctype
    }
  }
}

void juntarTodos(const noXML& n, std::string_view nome, std::vector<const noXML*>& saida) {
  for (const auto& f : n.filhos) {
    if (f.nome == nome) saida.push_back(&f);
    juntarTodos(f, nome, saida);
  }
}

std::string sha1(std::string_view dados) {
  unsigned char h[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(dados.data(), dados.size(), h, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(h), n);
}

std::string b64(std::string_view b) { return base64({reinterpret_cast<const uint8_t*>(b.data()), b.size()}); }

// "2026-03-05T14:07:09Z": seconds kept, fractions dropped.
std::string criadoEm(Parede::time_point t) {
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  const auto dia = floor<days>(s);
  const year_month_day ymd{dia};
  const hh_mm_ss hms{s - dia};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

int inteiroDe(const std::string& t) {
  int v = 0;
  std::string_view s = t;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [fim, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || fim != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

// --- the SOAP client -----------------------------------------------------------

std::string baseOnvif(const CameraCfg& camera) { return "http://" + hostDaUrl(camera.ip) + ":2020"; }

std::vector<const noXML*> noXML::todos(std::string_view nome) const {
  std::vector<const noXML*> r;
  juntarTodos(*this, nome, r);
  return r;
}

std::string noXML::textoDe(std::string_view nome) const {
  auto t = todos(nome);
  if (t.empty()) return {};
  return std::string(aparar(t.front()->texto));
}

std::string noXML::attr(std::string_view nome) const {
  auto i = attrs.find(std::string(nome));
  return i == attrs.end() ? std::string() : i->second;
}

noXML lerXML(std::string_view bytes) {
  noXML raiz;
  pugi::xml_document doc;
  // Whatever parsed before an error stays in the document: a cut answer
  // still gives its first elements.
  (void)doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  size_t restam = xmlPartesMaximas;
  for (const auto& c : doc.children())
    if (c.type() == pugi::node_element && restam > 0) {
      --restam;
      noXML filho;
      filho.nome = localDe(c.name());
      copiar(c, filho, 1, restam);
      raiz.filhos.push_back(std::move(filho));
    }
  return raiz;
}

std::string escXML(std::string_view texto) {
  // Broken UTF-8 is mended first; what is left outside XML's characters are
  // the control bytes and U+FFFE, U+FFFF.
  const std::string valido = utf8Valido(texto);
  std::string r;
  r.reserve(valido.size() + valido.size() / 8);
  for (size_t i = 0; i < valido.size(); ++i) {
    const char c = valido[i];
    switch (c) {
      case '&':
        r += "&amp;";
        break;
      case '<':
        r += "&lt;";
        break;
      case '>':
        r += "&gt;";
        break;
      case '"':
        r += "&#34;";
        break;
      case '\'':
        r += "&#39;";
        break;
      case '\t':
        r += "&#x9;";
        break;
      case '\n':
        r += "&#xA;";
        break;
      case '\r':
        r += "&#xD;";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          r += "\xEF\xBF\xBD";
        } else if (c == '\xEF' && valido.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < valido.size() &&
                   (valido[i + 2] == '\xBE' || valido[i + 2] == '\xBF')) {
          r += "\xEF\xBF\xBD";
          i += 2;
        } else {
          r += c;
        }
    }
  }
  return r;
}

std::string envelopeOnvifComNonce(std::chrono::nanoseconds diferenca, std::span<const uint8_t> nonce,
                                  std::string_view corpo, std::string_view cabecalhos, const CameraCfg& camera) {
  std::string e;
  e.reserve(1500 + corpo.size() + cabecalhos.size());
  e += R"(<?xml version="1.0" encoding="UTF-8"?>)";
  e += R"(<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope")"
       R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl")"
       R"( xmlns:trt="http://www.onvif.org/ver10/media/wsdl")"
       R"( xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl")"
       R"( xmlns:tt="http://www.onvif.org/ver10/schema">)";
  e += "<s:Header>";
  if (!camera.usuario.empty()) {
    const std::string criado = criadoEm(agora() + std::chrono::duration_cast<Parede::duration>(diferenca));
    const std::string n(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    const std::string digest = b64(sha1(n + criado + camera.senha));
    e += R"(<wsse:Security s:mustUnderstand="1")"
         R"( xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd")"
         R"( xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">)";
    e += "<wsse:UsernameToken><wsse:Username>";
    e += escXML(camera.usuario);
    e += "</wsse:Username>";
    e += R"(<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/)"
         R"(oasis-200401-wss-username-token-profile-1.0#PasswordDigest">)";
    e += digest;
    e += "</wsse:Password>";
    e += R"(<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/)"
         R"(oasis-200401-wss-soap-message-security-1.0#Base64Binary">)";
    e += b64(n);
    e += "</wsse:Nonce><wsu:Created>";
    e += criado;
    e += "</wsu:Created></wsse:UsernameToken></wsse:Security>";
  }
  e += cabecalhos;
  e += "</s:Header><s:Body>";
  e += corpo;
  e += "</s:Body></s:Envelope>";
  return e;
}

std::string envelopeOnvifCom(std::chrono::nanoseconds diferenca, std::string_view corpo, std::string_view cabecalhos,
                             const CameraCfg& camera) {
  // No token, no nonce: only draw one when it is used.
  std::vector<uint8_t> nonce;
  if (!camera.usuario.empty()) nonce = bytesAleatorios(16);
  return envelopeOnvifComNonce(diferenca, nonce, corpo, cabecalhos, camera);
}

Resultado<std::string> chamarOnvifCom(std::chrono::nanoseconds diferenca, const std::string& endereco,
                                      std::string_view corpo, std::chrono::milliseconds limite,
                                      std::string_view cabecalhos, const CameraCfg& camera, std::stop_token parar) {
  // Addresses come from the camera's answers: one that is not http(s) would
  // have the HTTP client guess where to send the token.
  if (!comecaComSemCaixa(endereco, "http://") && !comecaComSemCaixa(endereco, "https://"))
    return falha(
        Erro(TipoDeErro::formato, "endereço ONVIF que não é http: " + urlParaTexto(endereco), CURLE_URL_MALFORMAT));
  PedidoHttp p;
  p.metodo = "POST";
  p.url = endereco;
  p.cabecalhos = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
  p.corpo = envelopeOnvifCom(diferenca, corpo, cabecalhos, camera);
  if (limite.count() > 0) p.limite = limite;
  p.parar = std::move(parar);
  // Past 1 MiB the answer is cut there, not refused; one that stalls or
  // breaks before its end is the exchange's failure, never a shorter body.
  std::string recebido;
  p.aoReceber = [&recebido](std::string_view pedaco) {
    recebido.append(pedaco.substr(0, respostaMaxima - recebido.size()));
    return recebido.size() < respostaMaxima;
  };

  auto r = clienteOnvif().fazer(p);
  if (!r) {
    const Erro& e = r.error();
    if (e.codigo == CURLE_URL_MALFORMAT) return falha(e);
    if (e.tipo == TipoDeErro::prazo) return falha(Erro(TipoDeErro::prazo, onvifSemResposta, e.codigo));
    if (e.tipo == TipoDeErro::recusado) return falha(Erro(TipoDeErro::recusado, onvifRecusado, e.codigo));
    return falha(Erro(e.tipo, onvifOutraFalha + e.texto, e.codigo));
  }
  if (r->status == 200) return recebido;

  const int st = r->status;
  const std::string& b = recebido;
  if (st == 401 || b.find("NotAuthorized") != std::string::npos ||
      minusculas(b).find("not authorized") != std::string::npos)
    return falha(Erro::deStatus(st, onvifSenhaRecusada));
  // A SOAP fault's reason, unescaped and cut short: it is shown and sent on.
  if (std::string razao = lerXML(b).textoDe("Text"); !razao.empty())
    return falha(Erro::deStatus(st, onvifComandoRecusado + textoDeFora(razao, 200)));
  return falha(Erro::deStatus(st, fmt::format("a câmera respondeu {} no ONVIF", st)));
}

std::chrono::nanoseconds diferencaDoRelogio(const CameraCfg& camera) {
  using namespace std::chrono;
  // Asked without a token: the clock is what the token's time depends on.
  CameraCfg soIp;
  soIp.ip = camera.ip;
  auto r = chamarOnvifCom(nanoseconds(0), baseOnvif(camera) + "/onvif/device_service", "<tds:GetSystemDateAndTime/>",
                          milliseconds(0), "", soIp);
  if (!r) return nanoseconds(0);
  noXML raiz = lerXML(*r);
  auto utc = raiz.todos("UTCDateTime");
  if (utc.empty()) return nanoseconds(0);
  const noXML& u = *utc.front();
  // Out-of-range fields roll over as a calendar does (month 13 is next January).
  const year_month ym = year{inteiroDe(u.textoDe("Year"))} / January + months{inteiroDe(u.textoDe("Month")) - 1};
  const sys_seconds momento = sys_days{ym / day{1}} + days{inteiroDe(u.textoDe("Day")) - 1} +
                              hours{inteiroDe(u.textoDe("Hour"))} + minutes{inteiroDe(u.textoDe("Minute"))} +
                              seconds{inteiroDe(u.textoDe("Second"))};
  if (year_month_day{floor<days>(momento)}.year() < year{2020}) return nanoseconds(0);
  return duration_cast<nanoseconds>(momento - agora());
}

// --- pan, tilt and presets -------------------------------------------------------

namespace {

constexpr char pedirCapacidades[] = "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>";
constexpr size_t maximoDePosicoes = 30;

// girosDasCameras and provandoGiro under one lock, never held across a request.
struct CacheDosGiros {
  Mutex mu;
  std::condition_variable acabou;  // a probe stored its record
  std::map<std::string, giroDaCamera> giros GUARDED_BY(mu);
  std::set<std::string> provando GUARDED_BY(mu);
};
CacheDosGiros& cacheDosGiros() {
  static auto* c = new CacheDosGiros;
  return *c;
}

// Background probes and the farm syncs that a turned picture starts. Never
// destroyed: a probe still running at exit must not hold the exit up.
Tarefas& provasEmFundo() {
  static auto* t = new Tarefas("provas de giro das câmeras", 8, 256);
  return *t;
}
Tarefas& enviosDoGiro() {
  static auto* t = new Tarefas("envio da farm após girar a imagem", 2, 8);
  return *t;
}

Mutex mEnvio;
std::function<void()>& envioDaFarm() REQUIRES(mEnvio) {
  static std::function<void()> f;
  return f;
}

giroDaCamera provarEGuardar(const CameraCfg& camera) {
  giroDaCamera g = provarGiro(camera);
  auto& c = cacheDosGiros();
  {
    Trava lk(c.mu);
    c.giros[camera.chave] = g;
    c.provando.erase(camera.chave);
  }
  c.acabou.notify_all();
  return g;
}

bool tokenDePosicaoValido(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '.' ||
          c == '-'))
      return false;
  return true;
}

std::string panTilt(double x, double y) { return fmt::format(R"(<tt:PanTilt x="{:.2f}" y="{:.2f}"/>)", x, y); }

}  // namespace

std::string mesmoEndereco(std::string_view endereco, const CameraCfg& camera) {
  endereco = aparar(endereco);
  // Only an http(s) address counts: anything else would have the HTTP client
  // guess a scheme and post the camera's token to whatever host it names.
  std::string_view resto;
  if (comecaComSemCaixa(endereco, "http://"))
    resto = endereco.substr(7);
  else if (comecaComSemCaixa(endereco, "https://"))
    resto = endereco.substr(8);
  else
    return {};
  auto fimDoHost = resto.find_first_of("/?#");
  std::string_view host = resto.substr(0, fimDoHost);
  std::string_view caminho = fimDoHost == std::string_view::npos ? std::string_view() : resto.substr(fimDoHost);
  if (caminho.empty() || caminho.front() != '/') caminho = std::string_view();
  // User information never reaches the request; only the host's port is kept.
  if (auto arroba = host.rfind('@'); arroba != std::string_view::npos) host = host.substr(arroba + 1);
  // host:port, a bracketed IPv6 host allowed; a bare IPv6 host has no port.
  std::string_view porta;
  if (!host.empty() && host.front() == '[') {
    auto fecha = host.find(']');
    if (fecha != std::string_view::npos && fecha + 1 < host.size() && host[fecha + 1] == ':')
      porta = host.substr(fecha + 2);
  } else if (auto dois = host.find(':'); dois != std::string_view::npos && host.find(':', dois + 1) == host.npos) {
    porta = host.substr(dois + 1);
  }
  if (porta.empty()) porta = "2020";
  int n = 0;
  auto [fim, ec] = std::from_chars(porta.data(), porta.data() + porta.size(), n);
  if (ec != std::errc() || fim != porta.data() + porta.size() || n < 1 || n > 65535) return {};
  return fmt::format("http://{}:{}{}", hostDaUrl(camera.ip), n, caminho);
}

std::vector<posicaoDaCamera> lerPosicoes(const giroDaCamera& giro, const CameraCfg& camera) {
  auto r = chamarOnvifCom(
      giro.diferenca, giro.ptzURL,
      "<tptz:GetPresets><tptz:ProfileToken>" + escXML(giro.perfil) + "</tptz:ProfileToken></tptz:GetPresets>",
      std::chrono::milliseconds(0), "", camera);
  if (!r) return {};
  return posicoesDaResposta(lerXML(*r));
}

std::vector<posicaoDaCamera> posicoesDaResposta(const noXML& raiz) {
  std::vector<posicaoDaCamera> posicoes;
  for (const noXML* p : raiz.todos("Preset")) {
    if (posicoes.size() >= maximoDePosicoes) break;
    // Both go to the screens; a token cut short is one the camera will refuse.
    std::string token = textoDeFora(p->attr("token"));
    if (token.empty()) continue;
    std::string nome = textoDeFora(p->textoDe("Name"));
    if (nome.empty()) nome = "Posição " + token;
    posicoes.push_back({std::move(token), std::move(nome)});
  }
  return posicoes;
}

giroDaCamera provarGiro(const CameraCfg& camera) {
  giroDaCamera g;
  g.provadoEm = monotono();
  g.ip = camera.ip;
  g.diferenca = diferencaDoRelogio(camera);
  auto caps = chamarOnvifCom(g.diferenca, baseOnvif(camera) + "/onvif/device_service", pedirCapacidades,
                             std::chrono::milliseconds(0), "", camera);
  if (!caps) {
    g.erro = caps.error().texto;
    return g;
  }
  noXML raiz = lerXML(*caps);
  auto xaddrDe = [&](std::string_view servico) {
    auto nos = raiz.todos(servico);
    return nos.empty() ? std::string() : nos.front()->textoDe("XAddr");
  };
  std::string media = xaddrDe("Media");
  if (media.empty()) media = baseOnvif(camera) + "/onvif/service";
  g.ptzURL = mesmoEndereco(xaddrDe("PTZ"), camera);
  if (g.ptzURL.empty()) return g;  // it does not turn
  media = mesmoEndereco(media, camera);
  if (media.empty()) media = baseOnvif(camera) + "/onvif/service";

  auto perfis = chamarOnvifCom(g.diferenca, media, "<trt:GetProfiles/>", std::chrono::milliseconds(0), "", camera);
  if (!perfis) {
    g.erro = perfis.error().texto;
    return g;
  }
  noXML pr = lerXML(*perfis);
  for (const noXML* p : pr.todos("Profiles")) {
    if (p->attr("token").empty() || p->todos("PTZConfiguration").empty()) continue;
    g.perfil = p->attr("token");
    break;
  }
  if (g.perfil.empty()) return g;
  g.gira = true;
  g.posicoes = lerPosicoes(g, camera);
  return g;
}

std::optional<giroDaCamera> giroDe(bool esperar, const CameraCfg& camera) {
  auto& c = cacheDosGiros();
  std::optional<giroDaCamera> guardado;
  {
    Trava lk(c.mu);
    if (auto i = c.giros.find(camera.chave); i != c.giros.end()) guardado = i->second;
    const auto idade = monotono() - (guardado ? guardado->provadoEm : Monotono::time_point());
    const bool devido =
        !guardado || guardado->ip != camera.ip || (!guardado->erro.empty() && idade > 300s) || idade > 1800s;
    if (!devido || c.provando.contains(camera.chave)) return guardado;
    c.provando.insert(camera.chave);
  }
  if (esperar) return provarEGuardar(camera);
  if (!provasEmFundo().lancar([camera] { provarEGuardar(camera); })) {
    Trava lk(c.mu);
    c.provando.erase(camera.chave);
  }
  return guardado;
}

std::optional<Json> giroParaATela(bool provar, const CameraCfg& camera) {
  std::optional<giroDaCamera> g = provar ? giroDe(false, camera) : giroGuardado(camera.chave);
  if (!g) return std::nullopt;
  Json posicoes = Json::array();
  for (const auto& p : g->posicoes) posicoes.push_back(Json{{"t", p.Token}, {"n", p.Nome}});
  return Json{{"gira", g->gira}, {"posicoes", std::move(posicoes)}};
}

std::optional<giroDaCamera> giroGuardado(const std::string& chave) {
  auto& c = cacheDosGiros();
  Trava lk(c.mu);
  if (auto i = c.giros.find(chave); i != c.giros.end()) return i->second;
  return std::nullopt;
}

void esquecerGiros() {
  auto& c = cacheDosGiros();
  TravaMovel lk(c.mu);
  c.acabou.wait_for(lk, std::chrono::seconds(30), [&]() REQUIRES(c.mu) { return c.provando.empty(); });
  c.giros.clear();
  c.provando.clear();
}

void usarEnvioDaFarm(std::function<void()> enviar) {
  Trava g(mEnvio);
  envioDaFarm() = std::move(enviar);
}

Feito girarCamera(const std::string& chave, const std::string& comando, const std::string& quem) {
  const Config cfg = copiaDaConfig();
  auto achada =
      std::find_if(cfg.cameras.begin(), cfg.cameras.end(), [&](const CameraCfg& c) { return c.chave == chave; });
  if (achada == cfg.cameras.end()) return falha("câmera não encontrada neste servidor");
  const CameraCfg cam = *achada;

  // The picture's quarter turn: the configuration only, no ONVIF.
  if (comando == "img") {
    // From the live record, so two quick presses make two quarter turns.
    int angulo = (cam.girar + 90) % 360;
    (void)mudarConfig([&](Config& c) {
      for (auto& k : c.cameras)
        if (k.chave == chave) angulo = k.girar = (k.girar + 90) % 360;
    });  // a failed write is logged by the configuration itself
    diz(fmt::format("Imagem da câmera {} girada para {} graus ({}).", cam.nome, angulo, quem));
    std::function<void()> enviar;
    {
      Trava g(mEnvio);
      enviar = envioDaFarm();
    }
    if (enviar) (void)enviosDoGiro().lancar(std::move(enviar));  // the next sync carries it when this one is dropped
    return {};
  }

  // A failed probe is tried again at once on every command.
  std::optional<giroDaCamera> g = giroDe(false, cam);
  if (!g || (!g->erro.empty() && !g->gira)) {
    {
      auto& c = cacheDosGiros();
      Trava lk(c.mu);
      c.giros.erase(chave);
    }
    g = giroDe(true, cam);
  }
  if (!g) return falha("a câmera ainda está sendo conferida: tente de novo em alguns segundos");
  if (!g->gira) return falha(g->erro.empty() ? std::string("essa câmera não gira") : g->erro);

  const std::string perfil = "<tptz:ProfileToken>" + escXML(g->perfil) + "</tptz:ProfileToken>";
  auto pedir = [&](const std::string& corpo) -> Feito {
    auto r = chamarOnvifCom(g->diferenca, g->ptzURL, corpo, std::chrono::milliseconds(0), "", cam);
    if (!r) return falha(r.error());
    return {};
  };

  if (comecaCom(comando, "pos:")) {
    const std::string token = comando.substr(4);
    if (!tokenDePosicaoValido(token)) return falha("posição inválida");
    if (auto r = pedir("<tptz:GotoPreset>" + perfil + "<tptz:PresetToken>" + escXML(token) +
                       "</tptz:PresetToken></tptz:GotoPreset>");
        !r)
      return r;
    diz("Câmera " + cam.nome + " foi para uma posição salva (" + quem + ").");
    return {};
  }

  std::string_view direcao = comando;
  const bool longo = terminaCom(direcao, "+");
  if (longo) direcao.remove_suffix(1);
  double h = 0, v = 0;
  if (direcao == "dir")
    h = 1;
  else if (direcao == "esq")
    h = -1;
  else if (direcao == "cima")
    v = 1;
  else if (direcao == "baixo")
    v = -1;
  else
    return falha("comando de câmera que o programa não conhece");

  // Directions as the user sees the turned picture; a flipped zero keeps its sign (-0.00).
  double x = h, y = v;
  switch (cam.girar) {
    case 90:
      x = -v, y = h;
      break;
    case 180:
      x = -h, y = -v;
      break;
    case 270:
      x = v, y = -h;
      break;
    default:
      break;
  }
  const double velocidade = longo ? 1.0 : 0.5;
  auto continuo = pedir("<tptz:ContinuousMove>" + perfil + "<tptz:Velocity>" + panTilt(x * velocidade, y * velocidade) +
                        "</tptz:Velocity></tptz:ContinuousMove>");
  if (!continuo) {
    // Cameras without continuous moves often take one relative step.
    const double passo = longo ? 0.15 : 0.05;
    if (pedir("<tptz:RelativeMove>" + perfil + "<tptz:Translation>" + panTilt(x * passo, y * passo) +
              "</tptz:Translation></tptz:RelativeMove>"))
      return {};
    return continuo;
  }
  dormir(longo ? 1200ms : 400ms);
  const std::string parar =
      "<tptz:Stop>" + perfil + "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>false</tptz:Zoom></tptz:Stop>";
  if (pedir(parar)) return {};
  dormir(300ms);
  return pedir(parar);
}

}  // namespace zarvelo
