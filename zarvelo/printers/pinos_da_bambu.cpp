#include "zarvelo/printers/pinos_da_bambu.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {
// Reads, changes and writes the file as one step.
Mutex mDosPinos;

std::string chaveDoPino(const std::string& chave, const std::string& serie) { return chave + "|" + serie; }
}  // namespace

std::string arquivoDosPinosDaBambu() { return pastaDados() + "/bambu-pinos.json"; }

bool chaveDaBambuConfere(const std::string& chave, const std::string& serie, const std::string& chavePublica) {
  if (chavePublica.empty()) return false;
  const std::string k = chaveDoPino(chave, serie);
  Trava g(mDosPinos);
  const std::string arquivo = arquivoDosPinosDaBambu();
  std::map<std::string, std::string> pinos;
  if (auto t = lerArquivo(arquivo)) (void)lerDeTexto(*t, pinos);
  if (auto i = pinos.find(k); i != pinos.end()) return i->second == chavePublica;
  // Within this run the first key holds even when the file cannot keep it.
  if (!pinosTls().conferir("bambu:" + k, chavePublica)) return false;
  if (chave.empty()) return true;  // a printer being tried out before it is saved: nothing to keep
  const Config c = copiaDaConfig();
  std::erase_if(pinos, [&](const auto& p) {
    return std::none_of(c.impressoras.begin(), c.impressoras.end(),
                        [&](const ImpressoraCfg& i) { return chaveDoPino(i.chave, i.serie) == p.first; });
  });
  pinos[k] = chavePublica;
  criarPastas(pastaDados(), 0700);
  if (auto f = gravarArquivo(arquivo, paraTexto(pinos)); !f)
    anotarErro("não consegui guardar a chave do certificado da Bambu: " + f.error().texto);
  return true;
}

}  // namespace zarvelo
