// libFuzzer driver of the JSON the screens read from outside: the first byte
// picks the reader (even: a POST body of the farm API, as the LAN screen
// receives it; odd: the saved-sessions text a self-update hands over), the
// rest is the text. Nothing is sent and no store is opened.
//
// Checked: a text past the shape limits, or not a JSON object, is refused
// whole and takes back no session; every text read is valid UTF-8.

#include <cstdint>
#include <string_view>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/store/banco.h"
#include "zarvelo/telas/api_da_farm.h"
#include "zarvelo/telas/sessoes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  const std::string_view texto(reinterpret_cast<const char*>(dados + 1), n - 1);
  const bool dentroDaForma = formaDoJson(texto).has_value();
  if (dados[0] % 2 == 0) {
    auto p = lerPedidoDaFarm(texto);
    if (!dentroDaForma) EXIGIR(!p);
    if (p) EXIGIR(utf8EhValido(paraTextoOrdenado(*p)));
  } else {
    static bancoLocal banco("/nenhum/farm.db");  // never opened: the sessions only hold it
    SessoesDaRede s(banco);
    const bool lida = s.daTroca(texto);
    if (!dentroDaForma) EXIGIR(!lida);
    if (!lida) EXIGIR(s.quantas() == 0);
    EXIGIR(utf8EhValido(s.paraATroca()));
  }
  return 0;
}
