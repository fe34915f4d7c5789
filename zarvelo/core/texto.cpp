/*
 * Normalises, splits, encodes and checks byte strings for the rest of the program, holding no
 * state between calls. The functions that judge or repair UTF-8 share one decoder,
 * sequenciaValida, and walk the text by the length it returns, so they agree on what counts as
 * valid. Both hexadecimal readers share one template, and the credential masking builds on the
 * ASCII lower-casing. Failures are reported by a false result, not by exceptions of their own, and
 * the decoders fill an output argument that means something only when the result is true.
 */
#include "zarvelo/core/texto.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace zarvelo {

// Bytes outside A to Z pass unchanged, accented UTF-8 letters included, and the length stays the
// same. mascararCredenciais depends on that equal length.
std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string maiusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

bool iguaisSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result is a view into the caller's characters, so it is valid only while they are. A text of
// nothing but blanks gives an empty view.
std::string_view aparar(std::string_view s) {
  auto branco = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && branco(s.front())) s.remove_prefix(1);
  while (!s.empty() && branco(s.back())) s.remove_suffix(1);
  return s;
}

// substr clamps the count, so a text shorter than the prefix compares unequal instead of reading
// past its end.
bool comecaCom(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool terminaCom(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool comecaComSemCaixa(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && iguaisSemCaixa(s.substr(0, p.size()), p);
}

// Empty pieces are kept: "a,,b" at ',' gives "a", "" and "b", and an empty text gives one empty
// piece. There is thus at least one element in the result.
std::vector<std::string> dividir(std::string_view s, char sep) {
  std::vector<std::string> r;
  size_t ini = 0;
  for (;;) {
    size_t p = s.find(sep, ini);
    if (p == std::string_view::npos) {
      r.emplace_back(s.substr(ini));
      return r;
    }
    r.emplace_back(s.substr(ini, p - ini));
    ini = p + 1;
  }
}

std::string hexMinusculo(std::span<const uint8_t> bytes) {
  static const char d[] = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    r += d[b >> 4];
    r += d[b & 15];
  }
  return r;
}

namespace {
int valorHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
template <class Bytes>
bool deHexPara(std::string_view hex, Bytes& saida) {
  // An odd length is refused before the output is touched; a bad digit further on leaves the bytes
  // decoded up to there.
  if (hex.size() % 2) return false;
  saida.clear();
  saida.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int a = valorHex(hex[i]), b = valorHex(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    // The first digit is the high half: "4F" gives 4 << 4 | 15, which is 79.
    saida.push_back(static_cast<typename Bytes::value_type>(a << 4 | b));
  }
  return true;
}
}  // namespace

bool deHex(std::string_view hex, std::vector<uint8_t>& saida) { return deHexPara(hex, saida); }
bool deHex(std::string_view hex, std::string& saida) { return deHexPara(hex, saida); }

std::string base64(std::span<const uint8_t> bytes) {
  // Each group of up to three bytes takes four characters, so 4 bytes need 8. EVP_EncodeBlock also
  // writes a closing NUL that it does not count; it lands on the string's own terminator.
  std::string r(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()), bytes.data(), static_cast<int>(bytes.size()));
  r.resize(static_cast<size_t>(n));
  return r;
}

bool deBase64(std::string_view t, std::vector<uint8_t>& saida) {
  saida.clear();
  if (t.size() % 4 != 0) return false;
  if (t.empty()) return true;
  saida.resize(t.size() / 4 * 3);
  int n = EVP_DecodeBlock(saida.data(), reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as zero bytes, so they are taken off here: "TQ==" decodes to n
  // = 3, pad is 2, and one byte, 'M', remains.
  size_t pad = 0;
  if (t.back() == '=') ++pad;
  if (t.size() > 1 && t[t.size() - 2] == '=') ++pad;
  saida.resize(static_cast<size_t>(n) - pad);
  return true;
}

namespace {

// The length of the valid UTF-8 sequence that starts at p[i], or 0 when the
// bytes there are no valid sequence.
size_t sequenciaValida(const unsigned char* p, size_t i, size_t n) {
  unsigned char c = p[i];
  size_t len = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // neither is accepted as a lead byte.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is invalid, not an overrun.
  if (i + len > n) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms, surrogates and values past
  // the Unicode range. ED A0 80, for instance, adds up to 0xD800 and is rejected.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

}  // namespace

std::string utf8Valido(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (size_t len = sequenciaValida(p, i, n)) {
      r.append(s.substr(i, len));
      i += len;
    } else {
      r += "\xEF\xBF\xBD";
      // Advances one byte only, so a valid character right after a bad byte is not swallowed. A
      // three-byte character that lost its last byte gives two replacement characters.
      ++i;
    }
  }
  return r;
}

std::string textoDeFora(std::string_view s, size_t maximo) {
  std::string r;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    size_t len = sequenciaValida(p, i, n);
    std::string_view pedaco;
    if (len == 0) {
      pedaco = "\xEF\xBF\xBD";
      len = 1;
    } else if (len == 1 ? (p[i] < 0x20 && p[i] != '\t') || p[i] == 0x7F : (p[i] == 0xC2 && p[i + 1] < 0xA0)) {
      i += len;  // a control character, C1 (U+0080 to U+009F) included
      continue;
    } else {
      pedaco = s.substr(i, len);
    }
    // The cap counts output bytes, and a replacement character costs three for the one byte it
    // stands for. Stopping at the first piece that does not fit, rather than trying shorter ones
    // after it, keeps the result a cleaned prefix of the input.
    if (r.size() + pedaco.size() > maximo) break;
    r.append(pedaco);
    i += len;
  }
  return r;
}

void limparTextoDeFora(std::string& s, size_t maximo) {
  // Most texts are short, printable ASCII already: nothing to copy.
  bool limpo = s.size() <= maximo;
  for (size_t i = 0; limpo && i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    limpo = c >= 0x20 && c < 0x7F;
  }
  // A tab or an accented letter also takes this path, though it may come back unchanged; the loop
  // above only has to be right when it says clean.
  if (!limpo) s = textoDeFora(s, maximo);
}

bool utf8EhValido(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time: most of what the program reads.
    if (i + 8 <= n) {
      uint64_t bloco;
      // memcpy reads the block at any alignment. A set top bit in one of the eight bytes means
      // non-ASCII, and the sequence check below then moves on by a single character before blocks
      // are tried again.
      std::memcpy(&bloco, p + i, 8);
      if ((bloco & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    size_t len = sequenciaValida(p, i, n);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string escaparUrl(std::string_view s, Branco branco) {
  static const char d[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size());
  // Unsigned, because bytes from 0x80 up would be negative where char is signed and c >> 4 would
  // index outside the digit table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      r += static_cast<char>(c);
    } else if (c == ' ' && branco == Branco::mais) {
      // A literal '+' in the text becomes "%2B", so it stays distinct from a blank in this form.
      r += '+';
    } else {
      r += '%';
      r += d[c >> 4];
      r += d[c & 15];
    }
  }
  return r;
}

bool temControle(std::string_view s) {
  // Tab counts as a control character here, although textoDeFora keeps it.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string mascararCredenciais(std::string_view s) {
  std::string r;
  std::string baixo = minusculas(s);
  size_t i = 0;
  while (i < s.size()) {
    size_t melhor = std::string::npos, tam = 0;
    for (std::string_view esquema : {"rtsp://", "rtsps://", "http://", "https://"}) {
      size_t p = baixo.find(esquema, i);
      // Picks the address that starts earliest, whichever scheme it has. npos is the largest
      // value, so a scheme that is not found never wins.
      if (p < melhor) {
        melhor = p;
        tam = esquema.size();
      }
    }
    if (melhor == std::string::npos) {
      r.append(s.substr(i));
      break;
    }
    size_t ini = melhor + tam;
    r.append(s.substr(i, ini - i));
    // The authority ends at the first '/', '?', '#' or blank; credentials end at its last '@'.
    size_t fim = ini;
    while (fim < s.size() && s[fim] != '/' && s[fim] != '?' && s[fim] != '#' && s[fim] != ' ' && s[fim] != '"' &&
           s[fim] != '\'' && s[fim] != '\n')
      ++fim;
    std::string_view autoridade = s.substr(ini, fim - ini);
    size_t arroba = autoridade.rfind('@');
    if (arroba != std::string_view::npos) {
      r += "***@";
      r.append(autoridade.substr(arroba + 1));
    } else {
      r.append(autoridade);
    }
    // Resumes at the character that ended the authority, so path and query are copied as they are,
    // and any further address in them is masked in turn.
    i = fim;
  }
  return r;
}

// Not idempotent: "&lt;" becomes "&amp;lt;", so a text must be escaped just once, on its way into
// the page.
std::string htmlEscapar(std::string_view texto) {
  std::string r;
  r.reserve(texto.size());
  for (char c : texto) {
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
        r += "&quot;";
        break;
      default:
        r += c;
    }
  }
  return r;
}

}  // namespace zarvelo
