#include "zarvelo/cameras/onvif.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <charconv>
#include <mutex>
#include <pugixml.hpp>
#include <set>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

constexpr size_t respostaMaxima = 1u << 20;
constexpr auto limitePadrao = std::chrono::seconds(6);

// Shared by every call that sets no limit of its own; a call with a limit
// replaces it for that exchange only.
const ClienteHttp& clienteOnvif() {
  static auto* c = new ClienteHttp(OpcoesHttp{
      .limite = limitePadrao,
      .corpoMaximo = respostaMaxima,
      .cortarCorpo = true,  // past 1 MiB the answer is cut, not refused
      .semProxy = true,     // cameras sit on the LAN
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

void copiar(const pugi::xml_node& de, noXML& para) {
  for (const auto& a : de.attributes()) para.attrs[std::string(localDe(a.name()))] = a.value();
  for (const auto& c : de.children()) {
    switch (c.type()) {
      case pugi::node_element: {
        noXML filho;
        filho.nome = localDe(c.name());
        copiar(c, filho);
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
  for (const auto& c : doc.children())
    if (c.type() == pugi::node_element) {
      noXML filho;
      filho.nome = localDe(c.name());
      copiar(c, filho);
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
  PedidoHttp p;
  p.metodo = "POST";
  p.url = endereco;
  p.cabecalhos = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
  p.corpo = envelopeOnvifCom(diferenca, corpo, cabecalhos, camera);
  if (limite.count() > 0) p.limite = limite;
  p.parar = std::move(parar);

  auto r = clienteOnvif().fazer(p);
  if (!r) {
    const Erro& e = r.error();
    if (e.codigo == CURLE_URL_MALFORMAT) return falha(e);
    if (e.tipo == TipoDeErro::prazo) return falha(Erro(TipoDeErro::prazo, onvifSemResposta, e.codigo));
    if (e.tipo == TipoDeErro::recusado) return falha(Erro(TipoDeErro::recusado, onvifRecusado, e.codigo));
    return falha(Erro(e.tipo, onvifOutraFalha + e.texto, e.codigo));
  }
  if (r->status == 200) return std::move(r->corpo);

  const int st = r->status;
  const std::string& b = r->corpo;
  if (st == 401 || b.find("NotAuthorized") != std::string::npos ||
      minusculas(b).find("not authorized") != std::string::npos)
    return falha(Erro::deStatus(st, onvifSenhaRecusada));
  // The first element whose tag holds "Text": a SOAP fault's reason.
  static const RE2 textoDaFalha(R"((?s)<[^>]*Text[^>]*>(.*?)</)");
  std::string razao;
  if (RE2::PartialMatch(b, textoDaFalha, &razao))
    return falha(Erro::deStatus(st, onvifComandoRecusado + std::string(aparar(razao))));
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

}  // namespace zarvelo

namespace zarvelo {

Feito girarCamera(const std::string&, const std::string&, const std::string&) {
  return falha(Erro("girar a câmera ainda não funciona nesta versão do programa"));
}

}  // namespace zarvelo
