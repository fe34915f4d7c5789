/*
 * Gathers what the local network tells about devices a scan already found and merges it into their
 * records. identificar runs the ARP, mDNS, SSDP, router and NetBIOS look-ups side by side, waits
 * for them, and then fetches UPnP descriptions, which need the addresses the SSDP answers brought.
 * Results meet in maps keyed by IP address; completarAchada reads them once no task is writing,
 * turns them into labelled facts and, for a device of unknown brand, looks for a brand hint in
 * them. A look-up that fails or runs out of time leaves its entry empty and does not stop the
 * others.
 */
#include "zarvelo/network/identificar.h"

#include <arpa/inet.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <span>

#include "zarvelo/core/http.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/data/fabricantes.h"
#include "zarvelo/network/descoberta.h"
#include "zarvelo/network/mensagem_dns.h"
#include "zarvelo/network/sondas.h"

namespace zarvelo {

namespace {

constexpr auto janelaDosNomes = std::chrono::seconds(2);
// Outlasts by half a second the "MX: 2" of buscaSSDP, which lets devices delay their answer by up
// to 2 seconds; change the two together.
constexpr auto janelaDoSSDP = std::chrono::milliseconds(2500);
constexpr auto limiteDoReverso = std::chrono::seconds(2);
constexpr auto limiteDaFicha = std::chrono::seconds(3);
constexpr size_t linhaMaxima = 64 * 1024;
// Answers one listening window keeps, by sender or by the address they name:
// the LAN has fewer devices, and a flood must not grow them without end.
constexpr size_t respostasPorJanela = 1024;
constexpr size_t nomeMaximo = 255;  // a DNS name is no longer
constexpr size_t datagramaDoSSDP = 4096;
constexpr size_t datagramaDosNomes = 9000;

// palavra must be lower case: marcaSugerida compares it byte by byte with text already put in
// lower case.
struct Pista {
  const char* palavra;
  const char* marca;
};
// Order decides between hints: the first entry found anywhere in the text wins, not the one that
// appears first in the text. "mainsail ender" gives Creality, as "ender" is listed before
// "mainsail".
const Pista pistas[] = {
    {"snapmaker", "Snapmaker"},   {"u1", "Snapmaker"},    {"creality", "Creality"},       {"k1", "Creality"},
    {"k2", "Creality"},           {"ender", "Creality"},  {"anycubic", "Anycubic"},       {"kobra", "Anycubic"},
    {"flashforge", "Flashforge"}, {"ad5x", "Flashforge"}, {"adventurer", "Flashforge"},   {"elegoo", "Elegoo"},
    {"centauri", "Elegoo"},       {"bambu", "Bambu Lab"}, {"wondermaker", "Wondermaker"}, {"prusa", "Prusa"},
    {"octopi", "OctoPrint"},      {"klipper", "Klipper"}, {"mainsail", "Klipper"},        {"fluidd", "Klipper"},
};

// Only a view of the bytes: the vector must outlive it and stay unchanged meanwhile.
std::string_view textoDe(const std::vector<uint8_t>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A stored name: one final "." off, then a final ".local" off, valid UTF-8.
std::string nomeLimpo(std::string_view s) {
  // The dot goes first, or ".local" would not be at the end: "k1.local." becomes "k1.local", then
  // "k1". UTF-8 is repaired last, as a caller may have cut the name in the middle of a character.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (terminaCom(s, ".local")) s.remove_suffix(6);
  return utf8Valido(s);
}

// True only when the compressed stream reached its end. On failure saida may already hold part of
// the output, so the caller must discard it.
bool gunzip(std::string_view gz, std::string& saida) {
  z_stream z{};
  // 15 is the largest window; adding 32 makes zlib detect a gzip or zlib header by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_STREAM_END must not leave here, as that last round may still have produced bytes to
    // append. Truncated input ends the loop too: with nothing left to read or write, inflate
    // returns Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    saida.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

const std::unordered_map<std::string, std::string>& tabelaDeFabricantes() {
  // Loaded once, read-only afterwards; a table that cannot be unpacked stays empty.
  static const std::unordered_map<std::string, std::string> t =
      lerFabricantes(std::string_view(reinterpret_cast<const char*>(fabricantesGz), fabricantesGzTamanho));
  return t;
}

// ASCII only, whatever the locale. A byte of an accented letter does not count, so a hint right
// after one is taken as the start of a word.
bool ehLetraDePalavra(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Empty for whatever is not a full dotted IPv4 address: host names, IPv6 and short forms such as
// "10.1". Callers use it both to validate and to compare addresses.
std::string ipv4Normal(std::string_view s) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(s).c_str(), &a) != 1) return {};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Each draw changes the generator, and identificar runs nomeNoRoteador in many tasks, hence the
// lock. The cast keeps the low 16 bits, the size of a DNS id.
uint16_t novoId() {
  static Mutex m;
  static std::mt19937 g GUARDED_BY(m){std::random_device{}()};
  Trava l(m);
  return static_cast<uint16_t>(g());
}

}  // namespace

// Each line is a key, a tab and a name; later tabs stay in the name. Lines without a tab or over
// linhaMaxima are skipped, a repeated key keeps its last name, and a failed unpacking gives an
// empty map, never a partial one.
std::unordered_map<std::string, std::string> lerFabricantes(std::string_view gz) {
  std::unordered_map<std::string, std::string> t;
  std::string tsv;
  if (!gunzip(gz, tsv)) return t;
  t.reserve(50000);
  std::string_view resto = tsv;
  while (!resto.empty()) {
    size_t fim = resto.find('\n');
    std::string_view linha = resto.substr(0, fim);
    // Without a final line break find gives npos: the last line is still read whole and the rest
    // becomes empty, which ends the loop.
    resto = fim == std::string_view::npos ? std::string_view() : resto.substr(fim + 1);
    if (linha.size() > linhaMaxima) continue;
    size_t tab = linha.find('\t');
    if (tab == std::string_view::npos) continue;
    t[std::string(linha.substr(0, tab))] = std::string(linha.substr(tab + 1));
  }
  return t;
}

// The key is the first six digits in upper case: "a4:cf:12:34:56:78" gives "A4CF12". Octets need
// both digits, since the separators are dropped before counting. An empty or short MAC gives an
// empty name.
std::string fabricanteDoMAC(std::string_view mac) {
  std::string chave;
  for (char c : mac)
    if (c != ':' && c != '-') chave += c;
  if (chave.size() < 6) return {};
  chave = maiusculas(chave.substr(0, 6));
  const auto& t = tabelaDeFabricantes();
  auto it = t.find(chave);
  return it == t.end() ? std::string() : it->second;
}

std::string ipDoArpa(std::string_view nome) {
  if (!nome.empty() && nome.back() == '.') nome.remove_suffix(1);
  if (nome.size() > 12 && terminaCom(nome, ".in-addr.arpa")) nome.remove_suffix(13);
  auto partes = dividir(nome, '.');
  if (partes.size() != 4) return {};
  return partes[3] + "." + partes[2] + "." + partes[1] + "." + partes[0];
}

std::string nomeArpa(std::string_view ip) {
  std::string n = ipv4Normal(ip);
  if (n.empty()) return {};
  auto p = dividir(n, '.');
  return p[3] + "." + p[2] + "." + p[1] + "." + p[0] + ".in-addr.arpa.";
}

// Asks for the reverse name of each address, by multicast and directly to the device, then
// collects answers until the window closes. Ids are not matched: the record's own name says which
// address it is about.
std::map<std::string, std::string> nomesPorMDNS(const std::vector<std::string>& ips, const Prazo& prazo) {
  std::map<std::string, std::string> r;
  if (prazo.passou()) return r;
  auto s = abrirUdp("", 0);
  if (!s) return r;
  // One deadline shared by all the sends, so a long list cannot take more than a second before
  // listening starts.
  const Prazo envio = prazo.noMaximo(std::chrono::seconds(1));
  for (size_t i = 0; i < ips.size(); ++i) {
    std::string nome = nomeArpa(ips[i]);
    if (nome.empty()) continue;
    MensagemDNS m;
    m.id = static_cast<uint16_t>(i % 65536);
    m.perguntas.push_back(PerguntaDNS{nome, tipoDNS::PTR, classeINUnicast});
    auto bytes = codificarDNS(m);
    if (!bytes) continue;
    (void)s->mandar(textoDe(*bytes), "224.0.0.251", 5353, envio);
    (void)s->mandar(textoDe(*bytes), ips[i], 5353, envio);
  }
  const Prazo janela = prazo.noMaximo(janelaDosNomes);
  while (!janela.passou()) {
    auto d = s->receber(janela, datagramaDosNomes);
    if (!d) break;
    auto m = decodificarDNS(bytesDe(d->dados));
    if (!m) continue;
    for (const auto& reg : m->respostas) {
      if (reg.tipo != tipoDNS::PTR) continue;
      std::string chave = ipDoArpa(reg.nome);
      // A record whose name does not have the reverse form is credited to the sender instead.
      if (chave.empty()) chave = d->de;
      chave = utf8Valido(chave);
      // At the cap new keys are dropped, but a known one may still be updated; the last answer for
      // an address wins.
      if (r.size() >= respostasPorJanela && !r.contains(chave)) continue;
      r[chave] = nomeLimpo(std::string_view(reg.alvo).substr(0, nomeMaximo));
    }
  }
  return r;
}

std::string buscaSSDP() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: 2\r\n"
         "ST: ssdp:all\r\n"
         "\r\n";
}

// Adds one datagram to a, keyed by sender. Lines split at the first colon, so a URL keeps its own
// colons, and the status line, having none, is skipped. The first non-empty value of a sender
// stays; later ones do not replace it.
void lerRespostaSSDP(std::string_view datagrama, const std::string& de, AnunciosSSDP& a) {
  while (!datagrama.empty()) {
    size_t fim = datagrama.find("\r\n");
    std::string_view linha = datagrama.substr(0, fim);
    datagrama = fim == std::string_view::npos ? std::string_view() : datagrama.substr(fim + 2);
    size_t dois = linha.find(':');
    if (dois == std::string_view::npos) continue;
    std::string_view nome = aparar(linha.substr(0, dois));
    std::string_view valor = aparar(linha.substr(dois + 1));
    std::map<std::string, std::string>* destino = nullptr;
    if (iguaisSemCaixa(nome, "SERVER")) destino = &a.servidor;
    if (iguaisSemCaixa(nome, "LOCATION")) destino = &a.local;
    if (!destino || valor.empty()) continue;
    if (destino->size() >= respostasPorJanela && !destino->contains(de)) continue;
    auto& atual = (*destino)[de];
    if (atual.empty()) atual = std::string(valor);
  }
}

AnunciosSSDP anunciosSSDP(const Prazo& prazo) {
  AnunciosSSDP a;
  if (prazo.passou()) return a;
  auto s = abrirUdp("", 0);
  if (!s) return a;
  const Prazo janela = prazo.noMaximo(janelaDoSSDP);
  if (!s->mandar(buscaSSDP(), "239.255.255.250", 1900, janela)) return a;
  while (!janela.passou()) {
    auto d = s->receber(janela, datagramaDoSSDP);
    if (!d) break;
    lerRespostaSSDP(d->dados, d->de, a);
  }
  // SERVER is stored; LOCATION is only fetched, and checked before that.
  for (auto& [ip, v] : a.servidor) v = utf8Valido(v);
  return a;
}

// True only for an http or https URL whose host is the sender's own IPv4 address, so an
// announcement cannot direct the fetch to another machine. Host names are refused.
bool localDeConfianca(std::string_view url, std::string_view remetente) {
  if (!comecaComSemCaixa(url, "http://") && !comecaComSemCaixa(url, "https://")) return false;
  // Read the host as the HTTP client will read it.
  std::string origem = origemDaUrl(url);
  auto ini = origem.find("://");
  auto fim = origem.rfind(':');
  if (ini == std::string::npos || fim == std::string::npos || fim <= ini + 3) return false;
  std::string host = origem.substr(ini + 3, fim - ini - 3);
  std::string eu = ipv4Normal(host);
  // Comparing with host also refuses an address not written in its normal form; the empty check
  // keeps two unreadable addresses from counting as equal.
  return !eu.empty() && eu == host && eu == ipv4Normal(remetente);
}

// Servers come from dados or, when it is empty, from servidoresDeNomes; those not given as IPv4
// are left out. Empty means no name, no usable server or no time left.
std::string nomeNoRoteador(const Prazo& prazo, const std::string& ip, const std::vector<std::string>& dados) {
  const std::string pergunta = nomeArpa(ip);
  if (pergunta.empty()) return {};
  std::vector<std::string> servidores;
  for (const auto& s : dados.empty() ? servidoresDeNomes() : dados)
    if (!ipv4Normal(s).empty()) servidores.push_back(s);
  if (servidores.empty()) return {};
  MensagemDNS m;
  m.id = novoId();
  m.flags = 0x0100;  // recursion desired
  m.perguntas.push_back(PerguntaDNS{pergunta, tipoDNS::PTR, 1});
  auto bytes = codificarDNS(m);
  auto s = comFolego(prazo, [] { return abrirUdp("", 0); });
  if (!bytes || !s) return {};
  // Every server at once: the first that answers with a name counts.
  for (const auto& srv : servidores) (void)s->mandar(textoDe(*bytes), srv, 53, prazo);
  std::set<std::string> responderam;
  while (!prazo.passou() && responderam.size() < servidores.size()) {
    auto d = s->receber(prazo, 4096);
    if (!d) return {};
    // Only a reply from a server that was asked, from port 53, with this query's id and the
    // response bit (0x8000) counts; anything else is ignored and the wait goes on.
    if (std::find(servidores.begin(), servidores.end(), d->de) == servidores.end() || d->porta != 53) continue;
    auto r = decodificarDNS(bytesDe(d->dados));
    if (!r || r->id != m.id || !(r->flags & 0x8000)) continue;
    for (const auto& reg : r->respostas)
      if (reg.tipo == tipoDNS::PTR && !reg.alvo.empty() && reg.alvo != ".") return nomeLimpo(reg.alvo);
    // A set, so a server that repeats its reply counts once and the others are still waited for.
    responderam.insert(d->de);  // no name there: once every server said so, there is none
  }
  return {};
}

// A hint must start a word but need not end it: "k1" is found in "k1max" and not in "mk1". After a
// refused place the search goes on one byte later, so "mk1 k1" still gives Creality.
std::string marcaSugerida(std::string_view texto) {
  for (const auto& p : pistas) {
    const std::string_view palavra = p.palavra;
    for (size_t pos = texto.find(palavra); pos != std::string_view::npos; pos = texto.find(palavra, pos + 1))
      if (pos == 0 || !ehLetraDePalavra(texto[pos - 1])) return p.marca;
  }
  return {};
}

// Call it once per device: it puts the new facts before the existing details, so a second call
// would list them twice. The network name is the mDNS one, then the router's, then NetBIOS.
void completarAchada(Achada& a, const Descoberta& d) {
  auto de = [&](const std::map<std::string, std::string>& m) {
    auto it = m.find(a.ip);
    return it == m.end() ? std::string() : it->second;
  };
  a.mac = de(d.arp);
  a.fabricante = fabricanteDoMAC(a.mac);
  const std::string mdns = de(d.mdns), roteador = de(d.roteador), netbios = de(d.netbios);
  a.nome_na_rede = !mdns.empty() ? mdns : roteador;
  a.anuncia = de(d.servidor);

  std::vector<Fato> fatos;
  auto por = [&](const char* rotulo, const std::string& valor) {
    if (!valor.empty()) fatos.push_back(Fato{rotulo, valor});
  };
  por("MAC", a.mac);
  por("Fabricante da placa de rede", a.fabricante);
  por("Nome por mDNS (.local)", mdns);
  por("Nome no roteador (DNS)", roteador);
  por("Nome NetBIOS", netbios);
  por("UPnP (anúncio)", a.anuncia);
  por("UPnP (ficha)", de(d.upnp));
  if (auto it = d.servicos.find(a.ip); it != d.servicos.end())
    for (const auto& t : it->second) por("mDNS", t);
  fatos.insert(fatos.end(), a.detalhes.begin(), a.detalhes.end());
  a.detalhes = std::move(fatos);

  if (a.nome_na_rede.empty()) a.nome_na_rede = netbios;

  // A brand already recognised or named is left alone. The hint changes only marca_nome, as in
  // "Parece Creality"; marca stays unknown.
  if (a.marca != marcaDesconhecida || a.marca_nome != nomeDeMarcaDesconhecida) return;
  std::string busca = minusculas(a.nome_na_rede + " " + a.fabricante + " " + a.anuncia + " " + a.nome);
  // The space keeps each value at the start of a word, as marcaSugerida requires.
  for (const auto& f : a.detalhes) busca += " " + minusculas(f.valor);
  if (auto marca = marcaSugerida(busca); !marca.empty()) a.marca_nome = "Parece " + marca;
}

void identificar(const Prazo& prazo, std::vector<Achada>& achadas) {
  std::vector<std::string> ips;
  for (const auto& a : achadas) ips.push_back(a.ip);
  Descoberta d;
  AnunciosSSDP ssdp;
  Mutex m;  // the per-address maps, written by many tasks
  GrupoDeSondas grupo;
  // These four tasks need no lock, as each writes an object no other task touches until esperar
  // returns.
  grupo.lancar([&] { d.arp = tabelaARP(); });
  grupo.lancar([&] { d.mdns = nomesPorMDNS(ips, prazo); });
  grupo.lancar([&] { ssdp = anunciosSSDP(prazo); });
  grupo.lancar([&] { d.servicos = servicosMDNS(prazo); });
  // As a set, an address listed twice is asked only once.
  const std::set<std::string> naLista(ips.begin(), ips.end());
  for (const auto& ip : naLista) {
    grupo.lancar([&, ip] {
      // Capped on its own because the NetBIOS query follows in the same task and needs part of the
      // time.
      std::string roteador = nomeNoRoteador(prazo.noMaximo(limiteDoReverso), ip);
      if (!roteador.empty()) {
        Trava g(m);
        d.roteador[ip] = std::move(roteador);
      }
      std::string nb = nomeNetBIOS(ip, prazo);
      if (!nb.empty()) {
        Trava g(m);
        d.netbios[ip] = std::move(nb);
      }
    });
  }
  // ssdp is written by a task, so it may be read only after this wait.
  grupo.esperar();
  d.servidor = ssdp.servidor;
  d.local = ssdp.local;

  // A description is fetched only from a device of the list, at its own address.
  for (const auto& [ip, url] : ssdp.local) {
    if (!naLista.count(ip) || !localDeConfianca(url, ip)) continue;
    grupo.lancar([&, ip = ip, url = url] {
      std::string ficha = fichaUPnP(prazo.noMaximo(limiteDaFicha), url);
      if (ficha.empty()) return;
      Trava g(m);
      d.upnp[ip] = std::move(ficha);
    });
  }
  // The description tasks write d.upnp and refer to locals of this function, so they must end
  // before the merge below.
  grupo.esperar();

  for (auto& a : achadas) completarAchada(a, d);
}

}  // namespace zarvelo
