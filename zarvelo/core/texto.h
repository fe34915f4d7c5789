#pragma once
// Small text helpers shared by every folder. ASCII-only case folding: the
// program's keys, paths and protocol words are ASCII.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelo {

std::string minusculas(std::string_view s);
std::string maiusculas(std::string_view s);
bool iguaisSemCaixa(std::string_view a, std::string_view b);
std::string_view aparar(std::string_view s);  // blanks, tabs and line ends at both ends
bool comecaCom(std::string_view s, std::string_view prefixo);
bool terminaCom(std::string_view s, std::string_view sufixo);
bool comecaComSemCaixa(std::string_view s, std::string_view prefixo);
std::vector<std::string> dividir(std::string_view s, char sep);
std::string hexMinusculo(std::span<const uint8_t> bytes);
// Hexadecimal of either case to bytes; false for an odd length or any other character.
bool deHex(std::string_view hex, std::vector<uint8_t>& saida);
bool deHex(std::string_view hex, std::string& saida);
std::string base64(std::span<const uint8_t> bytes);
bool deBase64(std::string_view texto, std::vector<uint8_t>& saida);
// A text's bytes as the byte codecs (DNS, base64, JPEG) take them.
inline std::span<const uint8_t> bytesDe(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string utf8Valido(std::string_view s);

// The longest text from a device, a camera or the scan that is kept, shown or
// sent: a file name or a state is a few hundred bytes; what is longer is cut.
inline constexpr size_t maiorTextoDeFora = 1024;
// A text from outside as the program keeps it: bytes that are not UTF-8
// become U+FFFD, control characters (C0 and C1, and DEL) other than tab are
// dropped, and the result is cut at a character's end within `maximo` bytes.
// Reads only as far as the cut, so a huge text costs no more than its cap.
std::string textoDeFora(std::string_view s, size_t maximo = maiorTextoDeFora);
// The same in place.
void limparTextoDeFora(std::string& s, size_t maximo = maiorTextoDeFora);

// "&", "<", ">" and the double quote as entities, in one pass; nothing else
// changes (the single quote included): for element text and double-quoted
// attributes only.
std::string htmlEscapar(std::string_view texto);
// Whether `s` is valid UTF-8 already (the common case, checked without a copy).
bool utf8EhValido(std::string_view s);
// How escaparUrl writes a blank: "%20" (a path segment, any part of a URL) or
// "+" (a query component, as a form encodes it).
enum class Branco { porcento, mais };
// Percent-encodes every byte but the unreserved characters (RFC 3986: letters,
// digits, "-", ".", "_", "~") as "%" and two upper-case hexadecimal digits.
std::string escaparUrl(std::string_view s, Branco branco = Branco::porcento);
// Control characters (below 0x20, and 0x7F) would break or split a header line.
bool temControle(std::string_view s);
// Hides the credentials of any rtsp:// or http(s):// address inside a text,
// whatever the case of the scheme: "rtsp://user:pw@host" becomes "rtsp://***@host".
std::string mascararCredenciais(std::string_view s);

}  // namespace zarvelo
