// libFuzzer driver of the image readers of a camera's HTTP answer: the first
// line of the input is its Content-Type, the rest its body. A multipart body
// goes to the first-part reader, any other to the search for a JPEG inside;
// both are fed once whole and once in pieces of 1 to 64 bytes (the first byte
// picks the size). The readers are file-local, so their source is compiled
// into this driver.
//
// Checked: what is found is the same however the body was cut into pieces,
// and never larger than the image cap.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/printers/http_das_impressoras.cpp"  // NOLINT: PrimeiraParte, JpegNoMeio, lerTipoDeMidia

namespace {

using zarvelo::ImagemTirada;
using zarvelo::Resultado;

template <class Leitor>
Resultado<ImagemTirada> ler(Leitor leitor, std::string_view corpo, size_t pedaco) {
  while (!corpo.empty()) {
    std::string_view p = corpo.substr(0, pedaco);
    corpo.remove_prefix(p.size());
    if (!leitor.receber(p)) break;
  }
  return leitor.resultado();
}

template <class Leitor>
void conferir(const Leitor& modelo, std::string_view corpo, size_t pedaco) {
  auto inteiro = ler(modelo, corpo, corpo.size() + 1);
  auto cortado = ler(modelo, corpo, pedaco);
  EXIGIR(inteiro.has_value() == cortado.has_value());
  if (inteiro) {
    EXIGIR(inteiro->bytes == cortado->bytes && inteiro->tipo == cortado->tipo);
    EXIGIR(inteiro->bytes.size() <= zarvelo::limiteDaImagem);
  } else {
    EXIGIR(inteiro.error().texto == cortado.error().texto);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  const size_t pedaco = 1 + dados[0] % 64;
  std::string_view resto(reinterpret_cast<const char*>(dados + 1), n - 1);
  size_t nl = resto.find('\n');
  if (nl == std::string_view::npos) return 0;
  const TipoDeMidia t = lerTipoDeMidia(resto.substr(0, nl));
  const std::string_view corpo = resto.substr(nl + 1);
  if (comecaCom(t.tipo, "multipart/")) {
    auto it = t.parametros.find("boundary");
    if (it == t.parametros.end() || it->second.empty()) return 0;
    conferir(PrimeiraParte(it->second), corpo, pedaco);
  } else {
    conferir(JpegNoMeio(), corpo, pedaco);
  }
  return 0;
}
