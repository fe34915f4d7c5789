/*
 * Tells what kind of device stands at an address from its open ports and its answers to a few
 * questions. reconhecer runs the brand tests in a fixed order and returns the first match, while
 * desconhecida builds the record of a device by guessing from its page title and ports. The web
 * requests go through pedirSimples, which uses one shared client and returns body and error
 * together. procurarElegoo works the other way round: it broadcasts one question and collects the
 * printers that reply in a short window. Failures on the network end as an empty field or no
 * match.
 */
#include "zarvelo/network/digitais.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "zarvelo/core/http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/printers/bambu.h"
#include "zarvelo/printers/bambu_local.h"
#include "zarvelo/printers/creality.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr auto limiteDoPedido = 3s;
constexpr size_t corpoMaximoSimples = 65536;
// One budget for the Moonraker, OctoPrint and Creality tests together, not for each request.
constexpr auto limiteDoReconhecer = 5s;
constexpr auto limiteDoCertificado = 3s;
constexpr auto ligarAFlashforge = 3s;
constexpr auto conversaDaFlashforge = 4s;
constexpr auto janelaDaDescoberta = 2500ms;
constexpr size_t datagramaMaximo = 4096;
// What one 8899 answer may hold: a real M115 answer is a few hundred bytes.
constexpr size_t respostaMaximaDaFlashforge = 64 * 1024;
// Printers one discovery window keeps: a flood of answers ends the window.
constexpr size_t elegoosPorJanela = 256;

// Built on first use and shared from then on; C++ guarantees that only one thread initialises a
// local static. These options hold for each caller, and pedirSimples sets the tighter limit per
// request.
const ClienteHttp& clienteSimples() {
  static const ClienteHttp c([] {
    OpcoesHttp o;
    o.limite = std::chrono::duration_cast<std::chrono::milliseconds>(limiteDoPedido);
    o.redirecionar = Redirecionar::mesmaOrigemOuHttps;
    o.maxRedirecionamentos = 10;
    o.corpoMaximo = corpoMaximoSimples;
    o.cortarCorpo = true;
    o.semProxy = true;  // LAN devices, straight
    o.transferenciasGuardadas = 0;
    return o;
  }());
  return c;
}

std::string url(const std::string& ip, int porta, std::string_view caminho) {
  return fmt::format("http://{}{}", juntarHostPorta(ip, porta), caminho);
}

// The member's text, or empty when it is missing or not a text.
std::string texto(const Json& obj, std::string_view chave) {
  if (!obj.is_object()) return {};
  const Json* v = json_detalhe::acharChave(obj, chave);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A std::set iterates in ascending order, so the text is stable: {8080, 80} gives "80, 8080".
std::string portasEmTexto(const std::set<int>& portas) {
  std::string r;
  for (int p : portas) r += (r.empty() ? "" : ", ") + std::to_string(p);
  return r;
}

// Fills what each match has in common. Name, model and serial stay for the caller to add.
Achada registro(const std::string& ip, const char* marca, const char* nomeDaMarca, int porta, std::string nota = {}) {
  Achada a;
  a.ip = ip;
  a.marca = marca;
  a.marca_nome = nomeDaMarca;
  a.porta = porta;
  a.nota = std::move(nota);
  return a;
}

std::optional<Achada> testeBambu(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  if (!portas.count(8883)) return std::nullopt;
  std::string serie = serieDaBambu(ip, prazo);
  // An open 8883 is not enough: the certificate must carry a name shaped like a serial, otherwise
  // the other tests get their turn.
  if (serie.empty()) return std::nullopt;
  anotarIPDaBambu(serie, ip);
  Achada a = registro(ip, "bambu", "Bambu Lab", 8883,
                      "Com a conta Bambu ligada no portal, entra sozinha na farm local; senão, cadastre com o "
                      "código de acesso da tela dela.");
  a.modelo = modeloDaBambu(serie);
  // Moved last, because modeloDaBambu above still needs the serial.
  a.serie = std::move(serie);
  return a;
}

// Tries each open port from the most to the least specific question: /printer/info, then
// /server/info, then the start page. The first port that convinces ends the search and becomes the
// record's port.
std::optional<Achada> testeMoonraker(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  for (int porta : {7125, 80, 4408, 4409, 8080, 8888}) {
    if (!portas.count(porta)) continue;
    Achada a = registro(ip, "klipper", "Klipper (Moonraker)", porta);
    auto info = pedirSimples(prazo, url(ip, porta, "/printer/info"));
    if (!info.erro) {
      auto j = analisarJson(info.corpo);
      // A 200 with another shape belongs to some other web service, so the search moves to the
      // next port without the two further questions.
      if (!j || !j->is_object()) continue;
      const Json* r = json_detalhe::acharChave(*j, "result");
      if (!r || !r->is_object()) continue;
      std::string estado = texto(*r, "state"), host = texto(*r, "hostname");
      // One of the two fields is enough; a result with neither is not taken as a match.
      if (estado.empty() && host.empty()) continue;
      a.nome = std::move(host);
      a.modelo = texto(*r, "software_version");
      return a;
    }
    // A refusal for lack of a key still counts as a match, though name and model stay empty.
    if (info.erro->tipo == TipoDeErro::status && info.erro->status == 401) {
      a.nota = "Pede a chave da API do Moonraker.";
      return a;
    }
    auto servidor = pedirSimples(prazo, url(ip, porta, "/server/info"));
    // A plain search in the text, so the answer need not parse as JSON.
    if (!servidor.erro && servidor.corpo.find("klippy") != std::string::npos) return a;
    // 7125 is Moonraker's own API port; the start page of a web interface is looked for only on
    // the other ports.
    if (porta == 7125) continue;
    if (paginaDeKlipper(prazo, ip, porta)) return a;
  }
  return std::nullopt;
}

std::optional<Achada> testeFlashforge(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  // Either port is enough for a match. The M115 dialogue only adds details, and if it fails they
  // stay empty while the record is still returned.
  if (!portas.count(8899) && !portas.count(8898)) return std::nullopt;
  Achada a = registro(ip, "flashforge", "Flashforge", 8898,
                      "Falta o código de verificação: na tela da impressora, Configurações › Rede › Modo só LAN.");
  if (portas.count(8899)) {
    auto f = m115DaFlashforge(prazo, ip);
    a.modelo = std::move(f.modelo);
    a.nome = std::move(f.nome);
    a.serie = std::move(f.serie);
  }
  return a;
}

std::optional<Achada> testeOctoprint(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  static const RE2 titulo("<title>([^<]{1,80})</title>");
  for (int porta : {80, 5000}) {
    if (!portas.count(porta)) continue;
    auto r = pedirSimples(prazo, url(ip, porta, "/"));
    // A non-200 answer sets the error, so only a successful page that mentions OctoPrint counts.
    if (r.erro || r.corpo.find("OctoPrint") == std::string::npos) continue;
    Achada a = registro(ip, "octoprint", "OctoPrint", porta == 80 ? 0 : porta,
                        "Falta a chave da API (OctoPrint › Configurações › API).");
    std::string t;
    if (RE2::PartialMatch(r.corpo, titulo, &t)) {
      std::string_view n = aparar(t);
      // 11 is the length of "[OctoPrint]". From "Oficina [OctoPrint]" the first 8 bytes remain,
      // and trimming leaves "Oficina".
      if (terminaCom(n, "[OctoPrint]")) n = aparar(n.substr(0, n.size() - 11));
      a.nome = utf8Valido(n);
    }
    return a;
  }
  return std::nullopt;
}

std::optional<Achada> testeCreality(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  // The open port alone decides; the details fetched below may stay empty.
  if (!portas.count(9999)) return std::nullopt;
  Achada a = registro(ip, "creality", "Creality (sistema de fábrica)", 0);
  auto f = fichaDaCreality(prazo, ip);
  a.modelo = utf8Valido(f.modelo);
  a.nome = utf8Valido(f.nome);
  return a;
}

std::optional<Achada> testeCamera(const std::string& ip, const std::set<int>& portas) {
  // Needs 554, and then either 2020 open or 80 closed: {554} and {554, 80, 2020} match, {554, 80}
  // does not.
  if (!portas.count(554) || (!portas.count(2020) && portas.count(80))) return std::nullopt;
  return registro(ip, "camera", "Câmera (vídeo RTSP)", 554,
                  "Cadastre em Câmeras com a Conta da câmera (app Tapo › Configurações avançadas › Conta da câmera).");
}

// inet_pton needs a terminated string, which a string_view does not promise, hence the copy. It
// accepts only the full dotted form with four numbers.
bool ipv4(std::string_view ip, in_addr& a) { return ::inet_pton(AF_INET, std::string(ip).c_str(), &a) == 1; }

}  // namespace

Erro erroHTTP(int status) { return Erro::deStatus(status, fmt::format("o servidor respondeu {}", status)); }

// Body and error are not exclusive: with a status other than 200 both are filled, so a caller may
// still read the page. Without an answer the body is empty and the error says why.
RespostaSimples pedirSimples(const Prazo& prazo, const std::string& u) {
  RespostaSimples r;
  if (prazo.passou()) {
    r.erro = prazo.erro();
    return r;
  }
  PedidoHttp p;
  p.url = u;
  p.parar = prazo.parada();
  // The time can run out between the check above and this line, so the remainder is raised to at
  // least 1 ms.
  p.limite =
      std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(
                                                 std::min<std::chrono::nanoseconds>(limiteDoPedido, prazo.restante())));
  auto resp = clienteSimples().fazer(p);
  if (!resp) {
    r.erro = resp.error();
    return r;
  }
  r.corpo = std::move(resp->corpo);
  if (r.corpo.size() > corpoMaximoSimples) r.corpo.resize(corpoMaximoSimples);
  if (resp->status != 200) r.erro = erroHTTP(resp->status);
  return r;
}

// Looks at the body whatever the status was, so an error page that names the interface counts too.
// A failed request leaves the body empty and gives false.
bool paginaDeKlipper(const Prazo& prazo, const std::string& ip, int porta) {
  auto r = pedirSimples(prazo, url(ip, porta, "/"));
  std::string corpo = minusculas(r.corpo);
  return corpo.find("fluidd") != std::string::npos || corpo.find("mainsail") != std::string::npos;
}

std::string serieDaBambuNaPorta(const std::string& ip, int porta, const Prazo& prazo) {
  static const RE2 serie("[0-9A-Z]{10,20}");
  if (prazo.passou()) return {};
  auto c = lerCertificadoTls(ip, porta, prazo.noMaximo(limiteDoCertificado));
  if (!c) return {};
  std::string cn(aparar(c->nomeComum));
  // The whole trimmed name must fit, 10 to 20 capitals or digits. A name such as "camera" fails
  // and gives an empty serial.
  return RE2::FullMatch(cn, serie) ? cn : std::string();
}

std::string serieDaBambu(const std::string& ip, const Prazo& prazo) { return serieDaBambuNaPorta(ip, 8883, prazo); }

// Reads "key: value" lines and ignores the rest, such as the closing "ok". Only the first colon
// separates, so a value may contain others. If a key repeats, the last line wins.
FichaDaFlashforge lerM115(std::string_view resposta) {
  FichaDaFlashforge f;
  for (const auto& linha : dividir(resposta, '\n')) {
    std::string_view l = aparar(linha);
    auto dois = l.find(':');
    if (dois == std::string_view::npos) continue;
    std::string_view chave = aparar(l.substr(0, dois));
    std::string valor = utf8Valido(aparar(l.substr(dois + 1)));
    if (chave == "SN")
      f.serie = std::move(valor);
    else if (chave == "Machine Name")
      f.nome = std::move(valor);
    else if (chave == "Machine Type")
      f.modelo = std::move(valor);
  }
  return f;
}

FichaDaFlashforge m115DaFlashforge(const std::string& ip) { return m115DaFlashforge(Prazo(), ip); }

FichaDaFlashforge m115DaFlashforge(const Prazo& prazo, const std::string& ip) {
  if (prazo.passou()) return {};
  auto s = discar(ip, 8899, prazo.noMaximo(ligarAFlashforge));
  if (!s) return {};
  const Prazo conversa = prazo.noMaximo(conversaDaFlashforge);
  // Lines up to the one that begins with "ok", or whatever came before a read
  // failed or the answer reached its cap (past it the dialogue is out of step).
  bool cheia = false;
  auto resposta = [&] {
    std::string r;
    while (!cheia) {
      if (r.size() >= respostaMaximaDaFlashforge) {
        cheia = true;
        break;
      }
      // A line may take 16 KiB or what is left of the total cap, whichever is less, so a long line
      // near the end cannot pass the cap.
      auto l = s->lerLinha(conversa, std::min<size_t>(16 * 1024, respostaMaximaDaFlashforge - r.size()));
      if (!l) {
        // Once cheia is set, later calls of resposta return an empty text without reading, since
        // the next bytes would belong to the old answer.
        cheia = l.error().tipo == TipoDeErro::formato;  // a line past the cap
        break;
      }
      r += *l;
      r += '\n';
      if (comecaCom(aparar(*l), "ok")) break;
    }
    return r;
  };
  std::string m115;
  // The answer to this command must be read before M115 is sent. Otherwise its "ok" would end the
  // reading of the M115 answer before the data came.
  if (s->escrever("~M601 S1\r\n", conversa)) {
    (void)resposta();
    if (s->escrever("~M115\r\n", conversa)) {
      m115 = resposta();
      (void)s->escrever("~M602\r\n", conversa);
    }
  }
  s->fechar();
  // A partial answer is parsed too, so the fields that came before a failure are kept.
  return lerM115(m115);
}

// The order decides when a device fits several tests: Moonraker and OctoPrint both look at port
// 80, and the camera test, which judges by ports alone, comes last. That test makes no request, so
// it can match even when the time is over.
std::optional<Achada> reconhecer(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  // Taken before the first test, so the time spent on the certificate and on M115 counts against
  // the web tests too. Those two reads keep their own limits under `prazo`.
  const Prazo http = prazo.noMaximo(limiteDoReconhecer);
  if (auto a = testeBambu(prazo, ip, portas)) return a;
  if (auto a = testeMoonraker(http, ip, portas)) return a;
  if (auto a = testeFlashforge(prazo, ip, portas)) return a;
  if (auto a = testeOctoprint(http, ip, portas)) return a;
  if (auto a = testeCreality(http, ip, portas)) return a;
  if (auto a = testeCamera(ip, portas)) return a;
  return std::nullopt;
}

Achada desconhecida(const Prazo& prazo, const std::string& ip, const std::set<int>& portas) {
  static const RE2 padrao(R"((?is)<title>\s*([^<]{1,80}?)\s*</title>)");
  std::string titulo;
  // Ports come in ascending order, so 80 is asked before 4408 and 8080, and the first title found
  // ends the search.
  for (int porta : portas) {
    if (!titulo.empty()) break;
    if (porta != 80 && porta != 4408 && porta != 8080) continue;
    auto r = pedirSimples(prazo, url(ip, porta, "/"));
    if (!r.veio()) continue;
    std::string t;
    if (RE2::PartialMatch(r.corpo, padrao, &t)) titulo = utf8Valido(t);
  }
  const std::string textoDasPortas = "Portas abertas: " + portasEmTexto(portas);
  Achada a = registro(ip, marcaDesconhecida, nomeDeMarcaDesconhecida, 0, textoDasPortas);
  a.nome = titulo;
  const std::string t = minusculas(titulo);
  // The title's brand comes before the ports: a page that names Creality stays Creality even with
  // 9883 open.
  auto tem = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (tem("snapmaker")) {
    a.marca_nome = "Snapmaker";
  } else if (tem("creality")) {
    a.marca_nome = "Creality";
  } else if (tem("anycubic") || portas.count(2883) || portas.count(18910) || portas.count(9883)) {
    a.marca_nome = "Anycubic";
    if (portas.count(18910)) {
      auto r = pedirSimples(prazo, url(ip, 18910, "/info"));
      // Without an answer j becomes an error, so both lookups below give null and the record keeps
      // the page title as its name.
      auto j = r.veio() ? analisarJson(r.corpo) : Resultado<Json>(falha("nada"));
      const Json* modelo = j && j->is_object() ? json_detalhe::acharChave(*j, "modelName") : nullptr;
      const Json* sn = j && j->is_object() ? json_detalhe::acharChave(*j, "sn") : nullptr;
      // Model, serial and name are set together or not at all; the serial may be empty, the model
      // may not.
      if (modelo && modelo->is_string() && sn && sn->is_string() && !modelo->get<std::string>().empty()) {
        std::string m = utf8Valido(modelo->get<std::string>());
        a.modelo = m;
        a.serie = utf8Valido(sn->get<std::string>());
        std::string_view curto = m;
        // 9 is the length of "Anycubic " with its blank. The models "Anycubic ABC" and "ABC" both
        // give the name "Anycubic ABC", never the brand twice. curto is a view into m, so m must
        // stay unchanged until the name is built.
        if (comecaCom(curto, "Anycubic ")) curto.remove_prefix(9);
        a.nome = "Anycubic " + std::string(curto);
      }
    }
    // Replaces the note set by registro, so the port list is appended again.
    a.nota = "Anycubic em modo LAN. A Farm ainda não comanda esta marca: o conector vem na próxima versão. " +
             textoDasPortas;
  } else if (tem("esp3d") || tem("mks") || (portas.count(8080) && !portas.count(80) && titulo.empty())) {
    a.marca_nome = "Marlin com Wi-Fi";
  }
  return a;
}

// Gives the network with the last number set to zero: a.b.c.d becomes a.b.c.0. A text that is not
// an IPv4 address gives an empty string, which callers use as the sign of a bad address.
std::string redeDoIP(std::string_view ip) {
  in_addr a{};
  if (!ipv4(ip, a)) return {};
  // s_addr is in network byte order, so its bytes come in written order on any machine.
  const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
  return fmt::format("{}.{}.{}.0", b[0], b[1], b[2]);
}

std::optional<Achada> elegooDoDatagrama(std::string_view dados, const std::string& de,
                                        const std::vector<std::string>& redes) {
  auto j = analisarJson(dados);
  if (!j || !j->is_object()) return std::nullopt;
  const Json* d = json_detalhe::acharChave(*j, "Data");
  if (!d || !d->is_object()) return std::nullopt;
  Achada a = registro(de, "elegoo_sdcp", "Elegoo (SDCP)", 0, "Elegoo Centauri Carbon: ainda não temos o conector.");
  const std::string dito = texto(*d, "MainboardIP");
  const std::string rede = redeDoIP(dito);
  // The address a device states about itself replaces the sender's only if the two are equal or it
  // lies in one of the given networks. Otherwise the record keeps the address the datagram came
  // from.
  if (!rede.empty() && (dito == de || std::find(redes.begin(), redes.end(), rede) != redes.end())) {
    in_addr x{};
    (void)ipv4(dito, x);
    char buf[INET_ADDRSTRLEN];
    // redeDoIP has already parsed this text, so x is filled, and the buffer has room for the
    // longest IPv4 text.
    a.ip = ::inet_ntop(AF_INET, &x, buf, sizeof buf);  // the one written form
  }
  a.nome = utf8Valido(texto(*d, "Name"));
  a.modelo = utf8Valido(texto(*d, "MachineName"));
  a.serie = utf8Valido(texto(*d, "MainboardID"));
  return a;
}

std::vector<Achada> procurarElegoo(const std::vector<std::string>& redes, const Prazo& prazo) {
  std::vector<Achada> r;
  if (prazo.passou()) return r;
  OpcoesUdp o;
  // A socket may send to the broadcast address only with this option set.
  o.broadcast = true;
  auto s = abrirUdp("", 0, o);
  if (!s) return r;
  const Prazo janela = prazo.noMaximo(janelaDaDescoberta);
  if (!s->mandar("M99999", "255.255.255.255", 3000, janela)) return r;
  // Ends at the cap or at the first receive that gives nothing, such as when the window closes.
  // Datagrams that are not recognised do not count towards the cap.
  while (r.size() < elegoosPorJanela) {
    auto d = s->receber(janela, datagramaMaximo);
    if (!d) break;
    // One entry per accepted answer; repeats from the same printer are not merged here.
    if (auto a = elegooDoDatagrama(d->dados, d->de, redes)) r.push_back(std::move(*a));
  }
  s->fechar();
  return r;
}

}  // namespace zarvelo
