// libFuzzer driver of the portal's answers as the program reads them: the
// first byte picks the answer, the rest is its body. Each is read the way its
// loop reads it (the command poll through lerRespostaDosComandos, the others
// through the record layer, as `chamar` decodes them); nothing is sent.
//
//   0 command poll     1 long poll        2 weight sent      3 scale presented
//   4 pairing code     5 pairing key      6 saved lists      7 update manifest
//   8 cloud printers
//
// Checked: a body past the shape limits changes nothing; every text read is
// valid UTF-8; no command without an id survives the poll's reading.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/portal/comandos_do_portal.h"
#include "zarvelo/portal/parear.h"
#include "zarvelo/portal/ponte.h"
#include "zarvelo/portal/restaurar.h"
#include "zarvelo/printers/nuvem.h"

namespace {

using namespace zarvelo;

// As `chamar` reads an answer into its record.
template <class T>
void comoOPortalLe(std::string_view corpo) {
  T r;
  const std::string antes = paraTextoOrdenado(r);
  (void)lerDeTexto(corpo, r);
  const std::string depois = paraTextoOrdenado(r);
  EXIGIR(utf8EhValido(depois));
  if (!formaDoJson(corpo)) EXIGIR(depois == antes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  if (n == 0) return 0;
  const std::string_view corpo(reinterpret_cast<const char*>(dados + 1), n - 1);
  switch (dados[0] % 9) {
    case 0: {
      RespostaDosComandos r;
      const bool lida = lerRespostaDosComandos(corpo, r);
      if (!formaDoJson(corpo)) EXIGIR(!lida);
      for (const auto& c : r.comandos) {
        EXIGIR(c.id != 0);
        EXIGIR(utf8EhValido(c.cmd) && utf8EhValido(c.chave) && utf8EhValido(c.quem));
      }
      break;
    }
    case 1:
      comoOPortalLe<RespostaDaEspera>(corpo);
      break;
    case 2:
      comoOPortalLe<RespostaDoSinal>(corpo);
      break;
    case 3:
      comoOPortalLe<Aparelho>(corpo);
      break;
    case 4:
      comoOPortalLe<RespostaDoCodigo>(corpo);
      break;
    case 5:
      comoOPortalLe<RespostaDoResgate>(corpo);
      break;
    case 6:
      comoOPortalLe<ListaGuardada>(corpo);
      break;
    case 7:
      comoOPortalLe<versaoPublicada>(corpo);
      break;
    default:
      comoOPortalLe<RespostaDaNuvem>(corpo);
      break;
  }
  return 0;
}
