/*
 * Probes the open ports of one device and turns the answers into labelled facts. coletarDetalhes
 * matches the open set against three port tables and launches one probe per match; the probes
 * write into one mutex-guarded collector, which is emptied, sorted by label, only after the whole
 * group has finished. A page probe fetches the root first and goes on to the known paths only if
 * the root answered, while a TLS or banner port gives at most one fact. JSON bodies are flattened
 * by resumoJSON, and each value passes through textoCurto before it is stored. The limits derive
 * from the caller's Prazo, so a late probe cannot outlive the scan.
 */
#include "zarvelo/network/detalhes.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/sondas.h"

namespace zarvelo {

namespace {

// A longer body is cut to this size and still counts as an answer; it does not fail the fetch.
constexpr size_t corpoDaSonda = 32768;
constexpr auto limiteDaBusca = std::chrono::seconds(3);
// One limit for the page probes together, not one per port: a single probe makes up to nine
// fetches (the root and eight paths), which at 3 s each could take 27 s.
constexpr auto limiteDasPaginas = std::chrono::seconds(12);
constexpr auto limiteDaConexao = std::chrono::seconds(3);
constexpr size_t bannerMaximo = 4096;  // what a banner read keeps
// Counted in bytes, not characters, and without the ellipsis: a cut value can reach 223 bytes,
// since "…" takes three.
constexpr size_t valorMaximo = 220;

// The three port tables share no number, so an open port gets at most one probe; a port in none of
// them is skipped.
const int portasDePagina[] = {80, 4408, 4409, 5000, 7125, 8000, 8080, 8081, 8888, 8898, 3000, 9999, 18910};
const int portasTLS[] = {443, 8883, 990, 9883};
struct PortaDeBanner {
  int porta;
  const char* nome;
};
const PortaDeBanner portasDeBanner[] = {{21, "FTP"}, {22, "SSH"}, {23, "Telnet"}};

struct CaminhoConhecido {
  const char* caminho;
  const char* descricao;
};
const CaminhoConhecido caminhosConhecidos[] = {
    {"/printer/info", "Klipper (Moonraker)"},
    {"/server/info", "Klipper (Moonraker)"},
    {"/machine/system_info", "Klipper (sistema)"},
    {"/api/version", "OctoPrint/PrusaLink"},
    {"/api/v1/status", "PrusaLink"},
    {"/api/printer", "OctoPrint/PrusaLink"},
    {"/info", "Creality/Anycubic"},
    {"/description.xml", "UPnP"},
};

// One code point of valid UTF-8 at `i` (the text was made valid before).
char32_t pontoEm(std::string_view s, size_t i, size_t& n) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    n = 1;
    return c;
  }
  // The lead byte gives the length of the sequence: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
  n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // A sequence that would run past the end counts as one byte, so the caller's index never jumps
  // over the end of the text.
  if (i + n > s.size()) {
    n = 1;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For "ç" (C3 A7), 0xC3 & 0x1F is 3, and 3 <<
  // 6 | 0x27 gives 0xE7.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Unicode's white space, as the usual text libraries count it.
bool ehBranco(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool ehContinuacao(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A double as a JSON writer writes it: the shortest text that reads back to
// the same value, plain from 1e-6 up to below 1e21, else with an exponent
// without leading zeros (1e+21, 1e-7).
std::string numeroJSON(double d) {
  // JSON has no text for NaN or infinity, so both become null.
  if (!std::isfinite(d)) return "null";
  // Also catches negative zero, which would otherwise come out with a sign.
  if (d == 0) return "0";
  // The shortest digits that read back, from the scientific form d.ddde±x.
  char buf[64];
  // The longest such text has 24 characters (sign, 17 digits, point, three-digit exponent), so it
  // fits in the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string sinal;
  if (s.front() == '-') {
    sinal = "-";
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string digitos;
  for (char c : s.substr(0, e))
    if (c != '.') digitos += c;
  int expoente = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over first.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), expoente);
  const double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    std::string m = digitos.substr(0, 1);
    if (digitos.size() > 1) m += "." + digitos.substr(1);
    return sinal + m + "e" + (expoente < 0 ? "-" : "+") + std::to_string(std::abs(expoente));
  }
  // The zeros between the point and the first digit: 0.5 has exponent -1 and needs none, 1e-6 has
  // exponent -6 and needs five, giving 0.000001.
  if (expoente < 0) return sinal + "0." + std::string(static_cast<size_t>(-expoente - 1), '0') + digitos;
  const size_t inteiros = static_cast<size_t>(expoente) + 1;
  // Zeros fill the places the shortest digits do not reach: 17 digits with exponent 19 need 20
  // places, so three zeros follow.
  if (digitos.size() <= inteiros) return sinal + digitos + std::string(inteiros - digitos.size(), '0');
  // 12.5 has digits 125 and exponent 1, so two digits stand before the point.
  return sinal + digitos.substr(0, inteiros) + "." + digitos.substr(inteiros);
}

// Walks the tree depth first and appends one path=value item per scalar leaf. A scalar at the top
// has an empty path, so the body 12 gives "=12".
void colher(const Json& v, const std::string& caminho, int profundidade, std::vector<std::string>& itens) {
  switch (v.type()) {
    case Json::value_t::object:
      // Bounds the recursion whatever the nesting. The root is depth 0, so a path holds at most
      // six keys and deeper objects are dropped without a mark.
      if (profundidade >= 6) return;
      for (auto it = v.begin(); it != v.end(); ++it)  // std::map: keys in byte order
        colher(*it, caminho.empty() ? it.key() : caminho + "." + it.key(), profundidade + 1, itens);
      return;
    case Json::value_t::boolean:
      itens.push_back(caminho + (v.get<bool>() ? "=true" : "=false"));
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers pass through double as well, so beyond 2^53 the last digits may be rounded.
      itens.push_back(caminho + "=" + numeroJSON(v.get<double>()));
      return;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // A text of 80 bytes or more is left out whole, not shortened, so one long value cannot
      // crowd out the other items.
      if (!s.empty() && s.size() < 80) itens.push_back(caminho + "=" + s);
      return;
    }
    default:
      return;  // arrays, null, binary
  }
}

// Every value a probe stores goes through here.
class Coletor {
 public:
  // Called from several probes at once. The shortening runs before the lock is taken, so only the
  // append is serialised. A value that ends up empty stores no fact, which is how a banner without
  // printable text disappears.
  void por(std::string rotulo, std::string_view valor) {
    std::string v = textoCurto(valor, valorMaximo);
    if (v.empty()) return;
    Trava g(m_);
    fatos_.push_back(Fato{std::move(rotulo), std::move(v)});
  }
  // Moves the list out, so it is called once, after the probes have ended. Sorting hides which
  // probe finished first, and the stable sort keeps facts with equal labels in the order they
  // arrived. Labels compare as text: "Porta 443 (TLS)" comes before "Porta 80 (página)".
  std::vector<Fato> tirar() {
    Trava g(m_);
    std::stable_sort(fatos_.begin(), fatos_.end(), [](const Fato& a, const Fato& b) { return a.rotulo < b.rotulo; });
    return std::move(fatos_);
  }

 private:
  Mutex m_;
  std::vector<Fato> fatos_ GUARDED_BY(m_);
};

std::string baseDe(const std::string& ip, int porta) { return "http://" + juntarHostPorta(ip, porta); }

}  // namespace

std::string textoCurto(std::string_view texto, size_t n) {
  // Must come first: pontoEm and the cut below both rely on valid UTF-8.
  const std::string valido = utf8Valido(texto);
  std::string r;
  r.reserve(valido.size());
  bool branco = false;
  for (size_t i = 0; i < valido.size();) {
    size_t k = 1;
    char32_t c = pontoEm(valido, i, k);
    if (ehBranco(c)) {
      branco = true;
    } else {
      // A run of blanks is only remembered, and written as one space when a visible character
      // follows. Leading and trailing runs therefore never reach the result.
      if (branco && !r.empty()) r += ' ';
      branco = false;
      r.append(valido, i, k);
    }
    i += k;
  }
  if (r.size() <= n) return r;
  // r is longer than n here, so r[corte] exists. Stepping back over continuation bytes lands on
  // the start of a character, which is then dropped whole.
  size_t corte = n;
  while (corte > 0 && ehContinuacao(r[corte])) --corte;
  r.resize(corte);
  return r + "…";
}

std::string resumoJSON(std::string_view texto) {
  auto j = analisarJson(texto);
  // Only a body that does not parse falls back to its text. Valid JSON without a usable scalar,
  // such as a lone array, gives an empty summary.
  if (!j) return textoCurto(texto, 160);
  std::vector<std::string> itens;
  colher(*j, "", 0, itens);
  std::string r;
  for (size_t i = 0; i < itens.size() && i < 24; ++i) {
    if (i) r += " · ";
    r += itens[i];
  }
  return r;
}

std::string tituloDaPagina(std::string_view corpo) {
  // RE2 counts characters, not bytes, in {1,120}. The group is lazy so that the blanks before the
  // closing tag go to \s* and stay out of the title. A longer title cannot reach that tag and does
  // not match at all.
  static const RE2 titulo(R"((?is)<title>\s*([^<]{1,120}?)\s*</title>)");
  // The body may have been cut in the middle of a character, and the pattern works on UTF-8.
  const std::string valido = utf8Valido(corpo);
  std::string t;
  if (!RE2::PartialMatch(valido, titulo, &t)) return {};
  return t;
}

std::string textoDoBanner(std::string_view recebido) {
  auto fim = recebido.find('\n');
  if (fim != std::string_view::npos) recebido = recebido.substr(0, fim + 1);
  std::string r;
  // The filter works byte by byte, so an accented letter vanishes entirely: each of its UTF-8
  // bytes is above 126.
  for (char c : recebido)
    if (c >= 32 && c <= 126) r += c;
  return r;
}

std::string valorDoCertificado(const CertificadoTls& c) {
  std::string v = "certificado de \"" + c.nomeComum + "\"";
  if (!c.organizacoes.empty()) {
    v += " · ";
    for (size_t i = 0; i < c.organizacoes.size(); ++i) v += (i ? ", " : "") + c.organizacoes[i];
  }
  if (!c.emissor.empty() && c.emissor != c.nomeComum) v += " · emitido por " + c.emissor;
  return v;
}

std::optional<Fato> sondarTLS(const Prazo& prazo, const std::string& ip, int porta) {
  // 3 s, never past the scan's limit: a probe that starts late ends with the scan.
  if (prazo.passou()) return std::nullopt;
  const Prazo p = prazo.noMaximo(limiteDaConexao);
  auto c = comFolego(p, [&] { return lerCertificadoTls(ip, porta, p); });
  // A failed connection and a certificate without a public key end the same way, with no fact.
  if (!c || c->chavePublica.empty()) return std::nullopt;  // no certificate shown
  return Fato{fmt::format("Porta {} (TLS)", porta), valorDoCertificado(*c)};
}

std::optional<Fato> sondarBanner(const Prazo& prazo, const std::string& ip, int porta) {
  // A port outside the table leaves this null, and the probe ends before it connects.
  const char* nome = nullptr;
  for (const auto& b : portasDeBanner)
    if (b.porta == porta) nome = b.nome;
  if (!nome || prazo.passou()) return std::nullopt;
  const Prazo conexao = prazo.noMaximo(limiteDaConexao);
  auto s = comFolego(conexao, [&] { return discar(ip, porta, conexao); });
  if (!s) return std::nullopt;
  // Taken after the connection is made, so a slow connection does not use up the reading time.
  const Prazo leitura = prazo.noMaximo(limiteDaConexao);
  std::string recebido;
  char buf[512];
  // A banner may arrive in pieces, so reading goes on until a newline or the cap. A prompt without
  // a newline holds the probe until its time ends, and what came is still used.
  while (recebido.find('\n') == std::string::npos && recebido.size() < bannerMaximo) {
    auto n = s->lerAlgum(buf, std::min(sizeof buf, bannerMaximo - recebido.size()), leitura);
    if (!n || *n == 0) break;  // the time ran out or the device closed: what came counts
    recebido.append(buf, *n);
  }
  return Fato{fmt::format("Porta {} ({})", porta, nome), textoDoBanner(recebido)};
}

Resultado<RespostaHttp> olharHTTP(const Prazo& prazo, const std::string& url) {
  if (prazo.passou()) return falha(prazo.erro("GET " + urlParaTexto(url)));
  // A client of its own: nothing of one device's fetch is kept for another.
  const ClienteHttp cliente(OpcoesHttp{.limite = limiteDaBusca,
                                       .conferirCertificado = false,
                                       .redirecionar = Redirecionar::nunca,
                                       .corpoMaximo = corpoDaSonda,
                                       .cortarCorpo = true,
                                       .semProxy = true,
                                       .soHttp11 = true});
  PedidoHttp pedido;
  pedido.url = url;
  pedido.cabecalhos = {{"User-Agent", "Zarvelo"}};
  // The smaller of the time left and 3 s, rounded up so that a remainder of 0.4 ms becomes 1 ms
  // and not 0.
  pedido.limite = std::chrono::ceil<std::chrono::milliseconds>(std::min<std::chrono::nanoseconds>(
      prazo.restante(), std::chrono::duration_cast<std::chrono::nanoseconds>(limiteDaBusca)));
  pedido.parar = prazo.parada();
  return cliente.fazer(pedido);
}

std::vector<Fato> sondarPagina(const Prazo& prazo, const std::string& ip, int porta) {
  std::vector<Fato> fatos;
  if (prazo.passou()) return fatos;
  const std::string base = baseDe(ip, porta);
  auto raiz = olharHTTP(prazo, base + "/");
  // A fetch that fails at the root spares the eight path requests. Any status counts as an answer,
  // so a root that gives 401 or 404 still leads on to the paths.
  if (!raiz) return fatos;
  std::string v = fmt::format("responde {}", raiz->status);
  if (auto t = tituloDaPagina(raiz->corpo); !t.empty()) v += " · título \"" + t + "\"";
  if (auto s = raiz->cabecalho("Server"); !s.empty()) v += " · servidor " + s;
  if (auto l = raiz->cabecalho("Location"); !l.empty()) v += " · leva para " + l;
  if (auto a = raiz->cabecalho("WWW-Authenticate"); !a.empty()) v += " · pede senha (" + a + ")";
  fatos.push_back(Fato{fmt::format("Porta {} (página)", porta), std::move(v)});

  for (const auto& c : caminhosConhecidos) {
    auto r = olharHTTP(prazo, base + c.caminho);
    // Goes on to the next path instead of stopping. Once the time is over the remaining calls
    // return at once, without a request.
    if (!r) continue;
    const int st = r->status;
    // These statuses say nothing about the path. A 401 or a redirect is kept, since it hints that
    // something is there.
    if (st == 404 || st == 0 || st >= 500) continue;
    const std::string_view corpo = aparar(r->corpo);
    // Some web interfaces answer unknown paths with their HTML start page and a 200. Such an
    // answer is kept only when it begins like a JSON object or the expected XML; other statuses
    // are kept with any body.
    if (st == 200 && !comecaCom(corpo, "{") && !comecaCom(corpo, "<?xml") && !comecaCom(corpo, "<root")) continue;
    fatos.push_back(Fato{fmt::format("Porta {} {}", porta, c.caminho),
                         fmt::format("{} · {} · {}", st, c.descricao, resumoJSON(corpo))});
  }
  return fatos;
}

std::vector<Fato> coletarDetalhes(const Prazo& prazo, const std::string& ip, const std::set<int>& portasAbertas) {
  Coletor coletor;
  // Taken once, before the launches, so that the page probes share it. The TLS and banner probes
  // use `prazo` itself.
  const Prazo paginas = prazo.noMaximo(limiteDasPaginas);
  {
    GrupoDeSondas grupo;
    // The port is captured by value because the loop variable changes before the probe runs; the
    // rest is captured by reference.
    for (int p : portasDePagina)
      if (portasAbertas.count(p))
        grupo.lancar([&, p] {
          for (auto& f : sondarPagina(paginas, ip, p)) coletor.por(std::move(f.rotulo), f.valor);
        });
    for (int p : portasTLS)
      if (portasAbertas.count(p))
        grupo.lancar([&, p] {
          if (auto f = sondarTLS(prazo, ip, p)) coletor.por(std::move(f->rotulo), f->valor);
        });
    for (const auto& b : portasDeBanner)
      if (portasAbertas.count(b.porta))
        grupo.lancar([&, p = b.porta] {
          if (auto f = sondarBanner(prazo, ip, p)) coletor.por(std::move(f->rotulo), f->valor);
        });
    // The probes hold references to coletor, paginas and the arguments, so they must have ended
    // before tirar reads the facts and those variables go away.
    grupo.esperar();
  }
  return coletor.tirar();
}

}  // namespace zarvelo
