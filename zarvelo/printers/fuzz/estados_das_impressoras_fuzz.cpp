// libFuzzer driver of what the program reads from a printer's status answers
// and messages: the first byte picks the reader, the rest is the printer's
// text. Each goes through the same reader as a live printer's, up to the
// reading the farm stores; nothing is sent.
//
//   0 Moonraker objects query     1 OctoPrint /api/job, NUL, /api/printer
//   2 Creality WebSocket message  3 Bambu report
//   4 Flashforge /detail          5 Flashforge upload reply
//
// Checked: every reading has a signal and valid UTF-8 texts; a text past the
// shape limits is no JSON and gives no reading.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/partes.h"
#include "zarvelo/printers/bambu_local.h"
#include "zarvelo/printers/creality.h"
#include "zarvelo/printers/flashforge.h"
#include "zarvelo/printers/klipper.h"
#include "zarvelo/printers/octoprint.h"
#include "zarvelo/printers/valores_do_estado.h"

namespace {

using namespace zarvelo;

void conferir(const LeituraDaImpressora& l) {
  EXIGIR(!l.sinal.empty());
  for (const std::string* t : {&l.arquivo, &l.etapa, &l.erro, &l.modelo}) EXIGIR(utf8EhValido(*t));
}

// As a session merges a message: each member of the object replaces its key.
void juntar(EstadoDoAparelho& estado, const Json& objeto) {
  for (auto& [k, v] : estadoDe(objeto)) estado[k] = v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  if (n == 0) return 0;
  const std::string_view texto(reinterpret_cast<const char*>(dados + 1), n - 1);
  const bool dentroDaForma = formaDoJson(texto).has_value();
  switch (dados[0] % 6) {
    case 0: {
      auto l = leituraDoKlipper(texto);
      if (!dentroDaForma) EXIGIR(!l);
      if (l) conferir(*l);
      break;
    }
    case 1: {
      auto p = fuzz::partes(dados + 1, n - 1, 2);
      auto l = lerJobDoOctoPrint(p[0]);
      if (!formaDoJson(p[0])) EXIGIR(!l);
      if (!l) break;
      (void)lerTemperaturasDoOctoPrint(p[1], *l);  // a bonus: a failure keeps the reading
      conferir(*l);
      break;
    }
    case 2: {
      auto j = analisarJson(texto);
      if (!dentroDaForma) EXIGIR(!j);
      if (!j || !j->is_object()) break;
      EstadoDoAparelho estado;
      juntar(estado, *j);
      conferir(leituraDaCreality(estado));
      break;
    }
    case 3: {
      auto j = analisarJson(texto);
      if (!dentroDaForma) EXIGIR(!j);
      if (!j || !j->is_object()) break;
      auto print = j->find("print");
      if (print == j->end() || !print->is_object()) break;
      EstadoDoAparelho estado;
      juntar(estado, *print);
      conferir(leituraDaBambu(estado, "01P00A000000001"));
      break;
    }
    case 4: {
      auto d = lerDetalheDaFlashforge(texto);
      if (!dentroDaForma) EXIGIR(!d);
      if (d) conferir(leituraDaFlashforge(*d));
      break;
    }
    default: {
      auto r = lerRespostaDoEnvioDaFlashforge(texto);
      if (!r) EXIGIR(utf8EhValido(r.error().texto));
      break;
    }
  }
  return 0;
}
