// libFuzzer driver of the portal's answers to the farm server: the first byte
// picks the answer (even: the farm sync, odd: the local accounts), the rest is
// its body, read as the sync reads it before acting on it; nothing is sent.
//
// Checked: a body past the shape limits, or not a JSON object, gives nothing
// to act on; every text read is valid UTF-8.

#include <cstdint>
#include <string_view>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/farm/ponte_da_farm.h"
#include "zarvelo/fuzz/exigir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  const std::string_view corpo(reinterpret_cast<const char*>(dados + 1), n - 1);
  const bool dentroDaForma = formaDoJson(corpo).has_value();
  if (dados[0] % 2 == 0) {
    auto r = lerRespostaDaFarm(corpo);
    if (!dentroDaForma) EXIGIR(!r);
    if (!r) return 0;
    for (const auto* m : {&r->localizacoes, &r->nomes, &r->frentes})
      if (*m)
        for (const auto& [k, v] : **m) EXIGIR(utf8EhValido(k) && utf8EhValido(v));
    for (const auto& n : r->nuvem)
      for (const auto* t : {&n.chave, &n.nome, &n.codigo, &n.marca, &n.localizacao, &n.leitura.arquivo})
        EXIGIR(utf8EhValido(*t));
  } else {
    auto a = lerAcessos(corpo);
    if (!dentroDaForma) EXIGIR(!a);
    if (a) EXIGIR(utf8EhValido(paraTextoOrdenado(*a)));
  }
  return 0;
}
