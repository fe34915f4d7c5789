/*
 * Finds out what devices say about themselves by asking over UDP (mDNS, NetBIOS) or fetching a
 * UPnP description over HTTP, and reduces the replies to short texts. Building a request and
 * reading a reply are plain functions without I/O, and the functions that take a `Prazo` do the
 * traffic and call them. Each UDP exchange cuts the caller's deadline to its own shorter window,
 * and a failure midway returns what has been gathered so far, possibly nothing. No state survives
 * a call.
 */
#include "zarvelo/network/descoberta.h"

#include <fmt/format.h>

#include <algorithm>
#include <pugixml.hpp>
#include <span>

#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/network/detalhes.h"
#include "zarvelo/network/sondas.h"

namespace zarvelo {

namespace {

constexpr auto janelaDosServicos = std::chrono::milliseconds(2500);
constexpr size_t datagramaMDNS = 9000;
constexpr size_t textosPorAparelho = 20;
constexpr size_t aparelhosPorJanela = 1024;  // senders one window keeps
constexpr size_t textoDeServico = 200;

// The first name asks which service types exist, the others ask for the instances of one type. The
// test pins the count, the first two names and the last.
const char* const tiposProcurados[] = {
    "_services._dns-sd._udp.local.",
    "_moonraker._tcp.local.",
    "_octoprint._tcp.local.",
    "_http._tcp.local.",
    "_printer._tcp.local.",
    "_ipp._tcp.local.",
    "_prusa-link._tcp.local.",
    "_bambulab._tcp.local.",
    "_ssh._tcp.local.",
    "_workstation._tcp.local.",
    "_device-info._tcp.local.",
    "_ftp._tcp.local.",
    "_rtsp._tcp.local.",
    "_mqtt._tcp.local.",
};

std::string_view semUmPontoFinal(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The element's name without its namespace prefix.
std::string_view nomeLocal(const pugi::xml_node& n) {
  std::string_view s = n.name();
  auto p = s.rfind(':');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Looks at direct children only and returns the first match. Without one it gives a null node, on
// which pugixml calls are harmless, so lerFichaUPnP can chain `.text().get()` and read "".
pugi::xml_node filho(const pugi::xml_node& pai, std::string_view nome) {
  for (auto f : pai.children())
    if (f.type() == pugi::node_element && nomeLocal(f) == nome) return f;
  return {};
}

}  // namespace

std::vector<uint8_t> perguntaDosServicos() {
  MensagemDNS m;
  // The unicast bit asks responders to reply straight to the asking socket instead of to the
  // multicast group.
  for (const char* t : tiposProcurados) m.perguntas.push_back(PerguntaDNS{t, tipoDNS::PTR, classeINUnicast});
  return codificarDNS(m).value_or(std::vector<uint8_t>{});
}

std::vector<std::string> textosDoMDNS(const MensagemDNS& m) {
  std::vector<std::string> r;
  for (const auto* secao : {&m.respostas, &m.adicionais}) {
    for (const auto& reg : *secao) {
      switch (reg.tipo) {
        case tipoDNS::PTR: {
          std::string_view alvo = reg.alvo;
          if (alvo.size() >= 7 && terminaCom(alvo, ".local.")) alvo.remove_suffix(7);
          r.push_back("serviço " + std::string(alvo));
          break;
        }
        case tipoDNS::TXT: {
          std::string t = "texto ";
          // A TXT without strings leaves "texto " here; its final blank goes when the text is
          // shortened.
          for (size_t i = 0; i < reg.textos.size(); ++i) t += (i ? " · " : "") + reg.textos[i];
          r.push_back(std::move(t));
          break;
        }
        case tipoDNS::SRV:
          r.push_back(fmt::format("em {}:{}", semUmPontoFinal(reg.alvo), reg.porta));
          break;
        default:
          break;
      }
    }
  }
  return r;
}

void juntarTextosDoMDNS(std::vector<std::string>& lista, std::vector<std::string>& vistos,
                        const std::vector<std::string>& novos) {
  for (const auto& t : novos) {
    if (lista.size() >= textosPorAparelho) return;
    // Compared in full length: a shortened text in `lista` would not match its long original, and
    // a repeat would be listed again.
    if (std::find(vistos.begin(), vistos.end(), t) != vistos.end()) continue;
    vistos.push_back(t);
    lista.push_back(textoCurto(t, textoDeServico));
  }
}

std::map<std::string, std::vector<std::string>> servicosMDNS(const Prazo& prazo) {
  std::map<std::string, std::vector<std::string>> r;
  if (prazo.passou()) return r;
  auto s = abrirUdp("", 0);
  if (!s) return r;
  const auto pergunta = perguntaDosServicos();
  const Prazo janela = prazo.noMaximo(janelaDosServicos);
  if (!s->mandar(std::string_view(reinterpret_cast<const char*>(pergunta.data()), pergunta.size()), "224.0.0.251", 5353,
                 janela))
    return r;
  std::map<std::string, std::vector<std::string>> vistos;  // before shortening
  while (!janela.passou()) {
    auto d = s->receber(janela, datagramaMDNS);
    // A failed receive ends the browse but keeps the devices already found, while an undecodable
    // datagram is only skipped.
    if (!d) break;
    auto m = decodificarDNS(bytesDe(d->dados));
    if (!m) continue;
    // With the map full, new senders are dropped but known ones can still add texts.
    if (r.size() >= aparelhosPorJanela && !r.contains(d->de)) continue;
    auto& lista = r[d->de];
    juntarTextosDoMDNS(lista, vistos[d->de], textosDoMDNS(*m));
    // The lookup above created the entry, so a sender without usable records is removed again and
    // takes none of the places.
    if (lista.empty()) r.erase(d->de);
  }
  return r;
}

std::vector<uint8_t> pedidoNetBIOS() {
  std::vector<uint8_t> p = {0x13, 0x37, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x20};
  // "*" padded with zeros to 16 bytes, each byte as two letters from 'A'.
  uint8_t nome[16] = {'*'};
  // '*' is 0x2A, giving 'C' (2) and 'K' (10); each zero gives "AA". The 16 bytes become 32
  // letters, the length that 0x20 announces.
  for (uint8_t b : nome) {
    p.push_back(static_cast<uint8_t>('A' + (b >> 4)));
    p.push_back(static_cast<uint8_t>('A' + (b & 0x0F)));
  }
  p.insert(p.end(), {0x00, 0x00, 0x21, 0x00, 0x01});
  return p;
}

std::string nomeDaRespostaNetBIOS(std::string_view resposta) {
  // 57 bytes come before the first name when the answer repeats no question; 15 name bytes, a
  // suffix byte and two flag bytes make 75.
  if (resposta.size() < 75) return {};
  return utf8Valido(aparar(resposta.substr(57, 15)));
}

std::string nomeNetBIOS(const std::string& ip, const Prazo& prazo) {
  if (prazo.passou()) return {};
  const Prazo abertura = prazo.noMaximo(std::chrono::seconds(1));
  auto s = comFolego(abertura, [] { return abrirUdp("", 0); });
  if (!s) return {};
  const auto pedido = pedidoNetBIOS();
  if (!s->mandar(std::string_view(reinterpret_cast<const char*>(pedido.data()), pedido.size()), ip, 137, abertura))
    return {};
  // Set once, so datagrams from other senders cannot prolong the wait. The first one from `ip`
  // decides, even if it yields no name.
  const Prazo espera = prazo.noMaximo(std::chrono::milliseconds(1200));
  while (!espera.passou()) {
    auto d = s->receber(espera, 1024);
    if (!d) return {};
    if (d->de == ip) return nomeDaRespostaNetBIOS(d->dados);  // an answer from anyone else is not ours
  }
  return {};
}

std::string lerFichaUPnP(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
  pugi::xml_node raiz = doc.document_element();
  pugi::xml_node aparelho = filho(raiz, "device");
  if (!aparelho) return {};
  // The order here is the order of the output; absent or empty fields leave no label behind.
  static const std::pair<const char*, const char*> campos[] = {
      {"friendlyName", "nome"},  {"manufacturer", "fabricante"},    {"modelName", "modelo"},
      {"modelNumber", "número"}, {"modelDescription", "descrição"}, {"serialNumber", "série"},
  };
  std::string r;
  for (const auto& [elemento, rotulo] : campos) {
    std::string texto = filho(aparelho, elemento).text().get();
    if (texto.empty()) continue;
    if (!r.empty()) r += " · ";
    r += std::string(rotulo) + " " + texto;
  }
  return utf8Valido(r);
}

std::string fichaUPnP(const Prazo& prazo, const std::string& url) {
  // The HTTP status is not looked at, so an error page with a device description still counts.
  auto r = olharHTTP(prazo, url);
  if (!r) return {};
  return lerFichaUPnP(r->corpo);
}

}  // namespace zarvelo
