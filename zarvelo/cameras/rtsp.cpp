/*
 * Turns RTSP text into structures and back: URLs, messages, authentication challenges, SDP
 * descriptions and the headers that set up a track. LeitorRtsp takes a growing byte buffer and
 * yields frames, messages or junk; it keeps its place between calls, while lerMensagem starts
 * afresh at the buffer's first byte. A reply's WWW-Authenticate headers go through
 * Autenticador::aprender, whose state cabecalho later uses to build the credentials for a request.
 * The SDP reader passes over what it cannot use, whereas the URL and message readers report
 * failure. Numbers from the peer go through numero and are then range-checked or clamped.
 */
#include "zarvelo/cameras/rtsp.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

// The whole text must be a decimal int: "554x", an empty string and a value too large for int all
// give `padrao`. A minus sign is accepted, so callers still have to check the range.
int numero(std::string_view s, int padrao = -1) {
  s = aparar(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return padrao;
  return v;
}

int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hexadecimal digits stays as it is.
std::string decodificar(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = valorHex(s[i + 1]), b = valorHex(s[i + 2]);
      // Stepping past both digits means the text is decoded once: "%2540" becomes "%40", not "@".
      if (a >= 0 && b >= 0) {
        r += static_cast<char>(a * 16 + b);
        i += 2;
        continue;
      }
    }
    r += s[i];
  }
  return r;
}

// The digest comes back as hex text because Digest authentication feeds one hash's hex form into
// the next; raw bytes would give another answer.
std::string resumo(const EVP_MD* md, std::string_view texto) {
  unsigned char saida[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(texto.data(), texto.size(), saida, &n, md, nullptr);
  return hexMinusculo(std::span<const uint8_t>(saida, n));
}

// Makes a quoted header value, so `a"b` becomes `"a\"b"`. CR and LF are dropped because a user
// name decoded from "%0D%0A" would otherwise end the header line early.
std::string entreAspas(std::string_view s) {
  std::string r = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    if (c != '\r' && c != '\n') r += c;
  }
  return r + "\"";
}

}  // namespace

// The pieces are cut in a fixed order: scheme, fragment, path, credentials, then host and port.
// Taking the path off first keeps an "@" or ":" inside it from being read as part of the
// authority.
Resultado<UrlRtsp> lerUrlRtsp(std::string_view t) {
  Erro invalido("endereço RTSP inválido");
  // Blanks and control characters are refused before anything is decoded. The unsigned type
  // matters: with a signed char, bytes from 0x80 up would count as negative and fail the first
  // test.
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7F) return falha(invalido);
  UrlRtsp u;
  size_t p = t.find("://");
  if (p == std::string_view::npos) return falha(invalido);
  u.esquema = minusculas(t.substr(0, p));
  if (u.esquema != "rtsp" && u.esquema != "rtsps") return falha(invalido);
  std::string_view resto = t.substr(p + 3);
  if (size_t h = resto.find('#'); h != std::string_view::npos) resto = resto.substr(0, h);
  size_t fimAut = resto.find_first_of("/?");
  std::string_view aut = resto.substr(0, fimAut);
  u.caminho = fimAut == std::string_view::npos ? "/" : std::string(resto.substr(fimAut));
  if (u.caminho[0] == '?') u.caminho = "/" + u.caminho;
  // The last "@" ends the credentials and the first ":" within them ends the user name, so
  // "u:p@s:s@cam" gives user "u", password "p@s:s" and host "cam".
  if (size_t a = aut.rfind('@'); a != std::string_view::npos) {
    std::string_view info = aut.substr(0, a);
    aut = aut.substr(a + 1);
    size_t dp = info.find(':');
    u.temUsuario = true;
    u.usuario = decodificar(info.substr(0, dp));
    if (dp != std::string_view::npos) u.senha = decodificar(info.substr(dp + 1));
  }
  // Keeps the port and any IPv6 brackets but not the credentials, which were cut off above.
  u.autoridade = std::string(aut);
  std::string_view porta;
  // An IPv6 address has colons of its own, so the port is looked for after the "]": "[::1]:8554"
  // gives host "::1" and port 8554.
  if (!aut.empty() && aut[0] == '[') {
    size_t f = aut.find(']');
    if (f == std::string_view::npos) return falha(invalido);
    u.host = std::string(aut.substr(1, f - 1));
    std::string_view depois = aut.substr(f + 1);
    if (!depois.empty()) {
      if (depois[0] != ':') return falha(invalido);
      porta = depois.substr(1);
    }
  } else {
    size_t dp = aut.find(':');
    u.host = std::string(aut.substr(0, dp));
    if (dp != std::string_view::npos) porta = aut.substr(dp + 1);
  }
  if (u.host.empty()) return falha(invalido);
  u.porta = u.esquema == "rtsps" ? 322 : 554;
  // An empty port, as in "cam:", keeps the scheme's default; a port that is no number from 1 to
  // 65535 makes the whole URL invalid.
  if (!porta.empty()) {
    int n = numero(porta);
    if (n < 1 || n > 65535) return falha(invalido);
    u.porta = n;
  }
  return u;
}

// Gives a port even for text that lerUrlRtsp refuses, judging by the prefix alone.
int portaDoRtsp(std::string_view texto) {
  auto u = lerUrlRtsp(texto);
  if (u) return u->porta;
  return comecaComSemCaixa(texto, "rtsps:") ? 322 : 554;
}

std::string MensagemRtsp::cabecalho(std::string_view nome) const {
  for (const auto& [n, v] : cabecalhos)
    if (iguaisSemCaixa(n, nome)) return v;
  return "";
}

std::vector<std::string> MensagemRtsp::todos(std::string_view nome) const {
  std::vector<std::string> r;
  for (const auto& [n, v] : cabecalhos)
    if (iguaisSemCaixa(n, nome)) r.push_back(v);
  return r;
}

namespace {

// Where the head ends: the "\n" of its blank line, looked for from `desde`
// within the cap. `sep` is 1 ("\n\n") or 2 ("\n\r\n"); npos when not there
// (yet), and `olhado` says how far the search went.
size_t fimDaCabeca(std::string_view buf, size_t desde, size_t& sep, size_t& olhado) {
  // The three bytes past the cap let a head of exactly the cap be seen with its blank line. A
  // result above the cap is still possible, so callers compare it themselves. In "A\n\r\nB" the
  // "\n" at 1 gives 2 with `sep` 2: the head is "A\n" and the body starts at 4.
  const size_t ate = std::min(buf.size(), cabecaMaximaRtsp + 3);
  for (size_t i = desde; i < ate; ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < ate && buf[i + 1] == '\n') {
      sep = 1;
      return i + 1;
    }
    if (i + 2 < ate && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
      sep = 2;
      return i + 1;
    }
  }
  // The last two bytes may start a blank line that is still coming.
  olhado = ate > 2 ? ate - 2 : 0;
  return std::string_view::npos;
}

// Reads the head (up to its blank line) into `m`; false when it is not one.
bool lerCabeca(std::string_view cabeca, MensagemRtsp& m, size_t& corpo) {
  // `m` is cleared first, so nothing of an earlier message stays, but a false return can leave it
  // partly filled.
  m = MensagemRtsp{};
  std::vector<std::string_view> linhas;
  size_t ini = 0;
  while (ini < cabeca.size()) {
    size_t f = cabeca.find('\n', ini);
    if (f == std::string_view::npos) f = cabeca.size();
    std::string_view l = cabeca.substr(ini, f - ini);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    linhas.push_back(l);
    ini = f + 1;
  }
  if (linhas.empty()) return false;
  std::string_view primeira = linhas[0];
  if (comecaCom(primeira, "RTSP/")) {
    m.resposta = true;
    size_t a = primeira.find(' ');
    if (a == std::string_view::npos) return false;
    size_t b = primeira.find(' ', a + 1);
    // The reason phrase is optional: "RTSP/1.0 200" has no second blank, and the status then runs
    // to the end of the line.
    m.status = numero(primeira.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
    if (m.status < 100 || m.status > 999) return false;
    if (b != std::string_view::npos) m.motivo = std::string(aparar(primeira.substr(b + 1)));
  } else {
    // Cutting at the first and the last blank lets a URI that holds blanks through whole. With a
    // single blank both positions are equal and the line is refused, as it lacks a method, a URI
    // or a version.
    size_t a = primeira.find(' ');
    size_t b = primeira.rfind(' ');
    if (a == std::string_view::npos || b == a || !comecaCom(primeira.substr(b + 1), "RTSP/")) return false;
    m.metodo = std::string(primeira.substr(0, a));
    m.uri = std::string(primeira.substr(a + 1, b - a - 1));
  }
  for (size_t i = 1; i < linhas.size(); ++i) {
    std::string_view l = linhas[i];
    if (l.empty()) continue;
    // A line that starts with a blank continues the header before it and is joined on with one
    // space. With no header before it, it is read as a header of its own and needs a colon.
    if ((l[0] == ' ' || l[0] == '\t') && !m.cabecalhos.empty()) {  // folded line
      m.cabecalhos.back().second += " " + std::string(aparar(l));
      continue;
    }
    size_t dp = l.find(':');
    if (dp == std::string_view::npos) return false;
    m.cabecalhos.emplace_back(std::string(aparar(l.substr(0, dp))), std::string(aparar(l.substr(dp + 1))));
  }
  corpo = 0;
  // Without this header, or with an empty one, the body is zero bytes long. A value that is
  // negative, not a number or above the cap fails the head, so the length is bounded before anyone
  // waits for that many bytes.
  if (std::string cl = m.cabecalho("Content-Length"); !cl.empty()) {
    int n = numero(cl);
    if (n < 0 || static_cast<size_t>(n) > corpoMaximoRtsp) return false;
    corpo = static_cast<size_t>(n);
  }
  return true;
}

bool ehDoToken(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// `talvez` means the bytes so far fit a beginning but are too few to decide.
enum class Comeco { sim, nao, talvez };

// Whether a message can start here, from its first few bytes only: "RTSP/"
// for an answer, a method name and a blank for a request.
Comeco pareceComeco(std::string_view v) {
  constexpr std::string_view versao = "RTSP/";
  // "RT" may still become "RTSP/", so it waits for more. "RE" differs from it already and goes on
  // to the method test, where it may become a request such as REDIRECT.
  if (!v.empty() && v[0] == 'R') {
    size_t n = std::min(v.size(), versao.size());
    if (v.substr(0, n) == versao.substr(0, n)) return n == versao.size() ? Comeco::sim : Comeco::talvez;
  }
  constexpr size_t metodoMaximo = 32;
  // The blank must come after 1 to 32 token characters. Position 32 is looked at too, so that a
  // method of full length can show its blank; 33 bytes without one settle the matter as no
  // message.
  for (size_t i = 0; i < v.size() && i <= metodoMaximo; ++i) {
    if (v[i] == ' ') return i > 0 ? Comeco::sim : Comeco::nao;
    if (!ehDoToken(v[i])) return Comeco::nao;
  }
  return v.size() > metodoMaximo ? Comeco::nao : Comeco::talvez;
}

}  // namespace

// Keeps no state: after `falta` the caller passes the same bytes again with more behind them, and
// the head is read anew. `usados` is set only for `completa`, while `m` may already hold the head
// when the body is still short.
Leitura lerMensagem(std::string_view buf, MensagemRtsp& m, size_t& usados) {
  size_t sep = 0, olhado = 0;
  const size_t fim = fimDaCabeca(buf, 0, sep, olhado);
  if (fim == std::string_view::npos) return buf.size() > cabecaMaximaRtsp ? Leitura::invalida : Leitura::falta;
  if (fim > cabecaMaximaRtsp) return Leitura::invalida;
  size_t corpo = 0;
  if (!lerCabeca(buf.substr(0, fim), m, corpo)) return Leitura::invalida;
  size_t inicioCorpo = fim + sep;
  if (buf.size() - inicioCorpo < corpo) return Leitura::falta;
  m.corpo = std::string(buf.substr(inicioCorpo, corpo));
  usados = inicioCorpo + corpo;
  return Leitura::completa;
}

// The caller removes `usados` bytes from the front of the buffer before the next call and
// otherwise keeps the bytes as they were, since `olhado_` and the body's offsets count from the
// buffer's start. Bytes consumed here therefore come off `olhado_` too, down to zero.
LeitorRtsp::Passo LeitorRtsp::proximo(std::string_view buf) {
  Passo r = passo(buf);
  olhado_ = olhado_ > r.usados ? olhado_ - r.usados : 0;
  if (r.tipo == Passo::lixo) {
    // Whatever the reads' boundaries, only a long run of bytes that are
    // neither a frame nor a message says the peer does not speak RTSP.
    lixoSeguido_ += r.usados;
    if (lixoSeguido_ > lixoMaximoRtsp) r.tipo = Passo::invalido;
  } else if (r.tipo != Passo::falta) {
    // A frame or a message ends the run of junk. Waiting for more bytes does not, or junk
    // trickling in between waits would never reach the cap.
    lixoSeguido_ = 0;
  }
  return r;
}

LeitorRtsp::Passo LeitorRtsp::passo(std::string_view buf) {
  Passo r;
  if (buf.empty()) return r;
  // Junk: on to the next byte that may start a frame or an answer.
  auto pular = [&] {
    // The search starts at 1, so at least one byte is consumed and the caller's loop moves on even
    // when the first byte is itself "$" or "R".
    size_t prox = buf.find_first_of("$R", 1);
    r.tipo = Passo::lixo;
    r.usados = prox == std::string_view::npos ? buf.size() : prox;
    lixoAteOFim_ = prox == std::string_view::npos;
    return r;
  };
  // Junk that ran to the end of the bytes goes on up to the next "$" or "R",
  // as it would have had they come in one read.
  if (std::exchange(lixoAteOFim_, false) && buf[0] != '$' && buf[0] != 'R') return pular();
  if (buf[0] == '$' && !pendente_) {
    if (buf.size() < 4) return r;
    // The length is two bytes, high byte first: 0x01 0x02 means 258, and the frame takes 262 bytes
    // with its four-byte header.
    size_t n = size_t(uint8_t(buf[2])) << 8 | uint8_t(buf[3]);
    if (buf.size() < 4 + n) return r;
    r.tipo = Passo::quadro;
    r.canal = uint8_t(buf[1]);
    // A view into `buf`, not a copy: it must be used before the caller drops or moves those bytes.
    r.dados = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()) + 4, n);
    r.usados = 4 + n;
    return r;
  }
  // Nothing was consumed when the head was read, so `buf` still begins with that head and the body
  // is found at its stored offset.
  if (pendente_) {
    // The head was read already; only its body is awaited.
    if (buf.size() < inicioCorpo_ + corpo_) return r;
    r.tipo = Passo::mensagem;
    r.m = std::move(*pendente_);
    pendente_.reset();
    r.m.corpo = std::string(buf.substr(inicioCorpo_, corpo_));
    r.usados = inicioCorpo_ + corpo_;
    return r;
  }
  switch (pareceComeco(buf)) {
    case Comeco::talvez:
      return r;
    case Comeco::nao:
      return pular();
    case Comeco::sim:
      break;
  }
  size_t sep = 0;
  // `olhado_` goes in by value as the starting point and by reference as the result, so a head
  // that arrives in small reads is not searched from its start each time. After 100 bytes without
  // a blank line the next search starts at 98.
  const size_t fim = fimDaCabeca(buf, olhado_, sep, olhado_);
  // Up to two bytes past the cap, the blank line of a head of exactly the cap may still be
  // arriving; beyond that no acceptable end can come, and the bytes are junk.
  if (fim == std::string_view::npos) return buf.size() > cabecaMaximaRtsp + 2 ? pular() : r;
  MensagemRtsp m;
  size_t corpo = 0;
  if (fim > cabecaMaximaRtsp || !lerCabeca(buf.substr(0, fim), m, corpo)) {
    // A head that is not one is dropped whole, up to its blank line.
    r.tipo = Passo::lixo;
    r.usados = fim + sep;
    return r;
  }
  pendente_ = std::move(m);
  inicioCorpo_ = fim + sep;
  corpo_ = corpo;
  // With `pendente_` set, this second call goes straight to the body branch: it returns the
  // message if the body is all here and otherwise waits. It cannot recurse again.
  return passo(buf);
}

// CR and LF are removed from the method, the URI and the headers, so none of them can add a line
// or end the head early. No body is written; a caller that needs one appends it and passes its
// Content-Length.
std::string montarPedido(std::string_view metodo, std::string_view uri, int cseq,
                         const std::vector<std::pair<std::string, std::string>>& cabecalhos) {
  auto limpo = [](std::string_view s) {
    std::string r;
    for (char c : s)
      if (c != '\r' && c != '\n') r += c;
    return r;
  };
  std::string r = limpo(metodo) + " " + limpo(uri) + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n";
  for (const auto& [n, v] : cabecalhos) r += limpo(n) + ": " + limpo(v) + "\r\n";
  return r + "\r\n";
}

// Scheme and parameter names come back in lower case, the values as sent. `Digest realm="a, b",
// nonce=xyz` gives "digest" with realm "a, b" and nonce "xyz": a comma ends a bare value but not a
// quoted one. A repeated name keeps its last value.
std::pair<std::string, std::map<std::string, std::string>> lerDesafio(std::string_view v) {
  v = aparar(v);
  size_t esp = v.find_first_of(" \t");
  std::string esquema = minusculas(v.substr(0, esp));
  std::map<std::string, std::string> params;
  size_t i = esp == std::string_view::npos ? v.size() : esp;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
    size_t ig = v.find('=', i);
    if (ig == std::string_view::npos) break;
    std::string nome = minusculas(aparar(v.substr(i, ig - i)));
    i = ig + 1;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    std::string valor;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // An escaped character is taken literally, so `\"` does not close the value.
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        valor += v[i];
      }
      ++i;
    } else {
      size_t f = v.find(',', i);
      valor = std::string(aparar(v.substr(i, f == std::string_view::npos ? std::string_view::npos : f - i)));
      i = f == std::string_view::npos ? v.size() : f;
    }
    params[nome] = valor;
  }
  return {esquema, params};
}

bool Autenticador::aprender(const MensagemRtsp& r) {
  bool basicoOferecido = false;
  for (const auto& valor : r.todos("WWW-Authenticate")) {
    auto [esquema, params] = lerDesafio(valor);
    if (esquema == "digest" && !params["nonce"].empty()) {
      std::string alg = minusculas(params["algorithm"]);
      if (!alg.empty() && alg != "md5" && alg != "md5-sess" && alg != "sha-256" && alg != "sha-256-sess") continue;
      // A second Digest offer replaces the first only when it is a stronger algorithm.
      if (esquema_ == digest && minusculas(param_["algorithm"]).starts_with("sha-256")) continue;
      velho_ = iguaisSemCaixa(params["stale"], "true");
      param_ = std::move(params);
      qop_ = false;
      for (auto q : dividir(param_["qop"], ','))
        if (aparar(q) == "auth") qop_ = true;
      esquema_ = digest;
      // The count belongs to a nonce, so a newly taken challenge starts it over and the next
      // header carries 00000001.
      nc_ = 0;
    } else if (esquema == "basic") {
      basicoOferecido = true;
    }
  }
  // Basic is chosen after all the offers were read, and only without Digest, so the order of the
  // headers does not matter.
  if (esquema_ != digest && basicoOferecido) esquema_ = basico;
  return esquema_ != nada;
}

// Gives "" until aprender has found a usable scheme. A Digest answer covers this method and URI,
// so both must match the request line it is sent with. Each Digest call uses up one count, so call
// it once per request.
std::string Autenticador::cabecalho(std::string_view metodo, std::string_view uri) {
  if (esquema_ == nada) return "";
  if (esquema_ == basico) {
    std::string par = usuario_ + ":" + senha_;
    return "Basic " + base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(par.data()), par.size()));
  }
  std::string alg = minusculas(param_["algorithm"]);
  const EVP_MD* md = alg.starts_with("sha-256") ? EVP_sha256() : EVP_md5();
  bool sessao = alg.ends_with("-sess");
  // These references stay valid although later `param_[...]` lookups may insert missing names:
  // inserting into a std::map does not move its elements.
  const std::string& realm = param_["realm"];
  const std::string& nonce = param_["nonce"];
  std::string cnonce = cnonceFixo_.empty() ? hexMinusculo(bytesAleatorios(8)) : cnonceFixo_;
  char nc[9];
  std::snprintf(nc, sizeof nc, "%08x", ++nc_);
  std::string ha1 = resumo(md, usuario_ + ":" + realm + ":" + senha_);
  if (sessao) ha1 = resumo(md, ha1 + ":" + nonce + ":" + cnonce);
  std::string ha2 = resumo(md, std::string(metodo) + ":" + std::string(uri));
  // With qop the count and cnonce are part of the hash, so the very same texts must appear in the
  // header below, or the peer computes another response.
  std::string resp = qop_ ? resumo(md, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                          : resumo(md, ha1 + ":" + nonce + ":" + ha2);
  std::string r = "Digest username=" + entreAspas(usuario_) + ", realm=" + entreAspas(realm) +
                  ", nonce=" + entreAspas(nonce) + ", uri=" + entreAspas(uri) + ", response=" + entreAspas(resp);
  // Sent back as the peer spelled it and without quotes; the lower-case copy serves only for
  // comparing.
  if (!param_["algorithm"].empty()) r += ", algorithm=" + param_["algorithm"];
  if (!param_["opaque"].empty()) r += ", opaque=" + entreAspas(param_["opaque"]);
  if (qop_) r += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + entreAspas(cnonce);
  return r;
}

namespace {

// The next piece of `resto` up to `sep` (taken off `resto` with its separator).
std::string_view cortar(std::string_view& resto, char sep) {
  // Without a separator the whole text is returned and `resto` becomes empty, which is what ends
  // the loops that call this.
  size_t i = resto.find(sep);
  std::string_view r = resto.substr(0, i);
  resto.remove_prefix(i == std::string_view::npos ? resto.size() : i + 1);
  return r;
}

}  // namespace

// Lines are read in order and an attribute belongs to the last "m=" line before it, so rtpmap and
// fmtp count only for payload types that line listed.
Sdp lerSdp(std::string_view texto) {
  Sdp s;
  MidiaSdp* midia = nullptr;
  bool midiaDeixada = false;  // past the media cap: its lines are passed over
  // Where each payload type of the current media sits among its formats; -1 when it is none.
  std::array<int16_t, 128> indice;
  auto formato = [&](int pt) -> FormatoSdp* {
    // `midia` is tested first because `indice` holds no values until the first "m=" line fills it.
    if (!midia || pt < 0 || pt > 127 || indice[pt] < 0) return nullptr;
    return &midia->formatos[indice[pt]];
  };
  while (!texto.empty()) {
    std::string_view l = aparar(cortar(texto, '\n'));
    if (l.size() < 2 || l[1] != '=') continue;
    std::string_view v = l.substr(2);
    if (l[0] == 'm') {
      midia = nullptr;
      // A media section past the cap is remembered as left out. Otherwise, with `midia` null, its
      // control line would be taken for the session's and overwrite `s.controle`.
      midiaDeixada = s.midias.size() >= midiasMaximasSdp;
      if (midiaDeixada) continue;
      // The pointer stays good until the next "m=" line: the vector grows nowhere else, and there
      // the pointer is set anew.
      midia = &s.midias.emplace_back();
      indice.fill(-1);
      midia->tipo = minusculas(cortar(v, ' '));
      (void)cortar(v, ' ');  // port
      (void)cortar(v, ' ');  // protocol
      while (!v.empty() && midia->formatos.size() < formatosMaximosPorMidiaSdp) {
        std::string_view t = cortar(v, ' ');
        if (t.empty()) continue;
        int pt = numero(t);
        // A payload type listed twice keeps its first entry, so `indice` points at one format per
        // type.
        if (pt < 0 || pt > 127 || indice[pt] >= 0) continue;
        FormatoSdp f;
        f.tipo = pt;
        // The static G.711 types need no rtpmap.
        if (pt == 0) f = {0, "PCMU", 8000, 1, {}};
        if (pt == 8) f = {8, "PCMA", 8000, 1, {}};
        indice[pt] = static_cast<int16_t>(midia->formatos.size());
        midia->formatos.push_back(std::move(f));
      }
    } else if (l[0] == 'a' && !midiaDeixada) {
      size_t dp = v.find(':');
      std::string nome = minusculas(v.substr(0, dp));
      std::string_view valor = dp == std::string_view::npos ? std::string_view{} : aparar(v.substr(dp + 1));
      if (nome == "control") {
        (midia ? midia->controle : s.controle) = std::string(valor);
      } else if (nome == "rtpmap" || nome == "fmtp") {
        size_t esp = valor.find_first_of(" \t");
        if (esp == std::string_view::npos) continue;
        FormatoSdp* f = formato(numero(valor.substr(0, esp)));
        if (!f) continue;
        std::string_view resto = aparar(valor.substr(esp + 1));
        if (nome == "rtpmap") {
          // "96 H264/90000" gives type 96, name "H264", rate 90000 and `canais` 0, since the third
          // part is missing. Negative or unreadable numbers also become 0.
          auto partes = dividir(resto, '/');
          f->nome = maiusculas(aparar(partes[0]));
          f->taxa = partes.size() > 1 ? std::max(0, numero(partes[1], 0)) : 0;
          f->canais = partes.size() > 2 ? std::max(0, numero(partes[2], 0)) : 0;
        } else {
          while (!resto.empty()) {
            std::string_view p = aparar(cortar(resto, ';'));
            // Only the first "=" separates name and value, so the "=" padding of base64 parameter
            // sets stays in the value.
            size_t ig = p.find('=');
            if (ig == std::string_view::npos) continue;
            std::string chave = minusculas(aparar(p.substr(0, ig)));
            // At the cap new names are passed over, but a name already held may still take a later
            // value.
            if (f->fmtp.size() >= parametrosMaximosPorFormatoSdp && !f->fmtp.contains(chave)) continue;
            f->fmtp[std::move(chave)] = std::string(aparar(p.substr(ig + 1)));
          }
        }
      }
    }
  }
  return s;
}

std::string urlDaFaixa(std::string_view base, std::string_view controle) {
  if (controle.empty() || controle == "*") return std::string(base);
  if (comecaComSemCaixa(controle, "rtsp://") || comecaComSemCaixa(controle, "rtsps://")) {
    // An absolute control address may still carry user information: it never goes into a request line.
    if (auto u = lerUrlRtsp(controle)) return u->semCredenciais();
    return std::string(controle);
  }
  std::string r(base);
  if (!r.empty() && r.back() != '/' && controle.front() != '/') r += '/';
  return r + std::string(controle);
}

// "RTP/AVP/TCP;unicast;interleaved=0-1" gives {0, 1}. A single channel takes the next one as its
// pair, so "interleaved=4" gives {4, 5}, while "interleaved=255" gives nothing, because 256 does
// not fit the frame's one-byte channel.
std::optional<std::pair<int, int>> canaisIntercalados(std::string_view t) {
  for (auto& parte : dividir(t, ';')) {
    std::string_view p = aparar(parte);
    if (!comecaComSemCaixa(p, "interleaved=")) continue;
    p.remove_prefix(12);
    size_t h = p.find('-');
    int a = numero(p.substr(0, h));
    int b = h == std::string_view::npos ? a + 1 : numero(p.substr(h + 1));
    if (a < 0 || a > 255 || b < 0 || b > 255) return std::nullopt;
    return std::pair{a, b};
  }
  return std::nullopt;
}

// "1234;timeout=60" gives id "1234" and `expira` 60. A timeout that is zero, negative or
// unreadable leaves the default of `expira` in place.
SessaoRtsp lerSessao(std::string_view valor) {
  SessaoRtsp s;
  auto partes = dividir(valor, ';');
  s.id = std::string(aparar(partes[0]));
  for (size_t i = 1; i < partes.size(); ++i) {
    std::string_view p = aparar(partes[i]);
    if (comecaComSemCaixa(p, "timeout=")) {
      int n = numero(p.substr(8));
      if (n > 0) s.expira = n;
    }
  }
  return s;
}

}  // namespace zarvelo
