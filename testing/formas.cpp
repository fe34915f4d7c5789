/*
 * Walks a JSON value and its form side by side and gathers the departures with their paths,
 * instead of stopping at the first. The public function follows the dotted name down the parsed
 * file to one form, and the recursive check does the rest.
 */
#include "testing/formas.h"

#include <fstream>
#include <sstream>

#include "testing/ambiente.h"
#include "zarvelo/core/json.h"

namespace zarvelo::teste {

namespace {

// Parsed once, on first use. A file that cannot be read or parsed throws nothing here: it leaves a
// discarded value, which the caller notices with is_object().
const Json& formas() {
  static const Json f = [] {
    std::ifstream arquivo(fontes() + "/zarvelo/web/formas.json");
    std::stringstream s;
    s << arquivo.rdbuf();
    return Json::parse(s.str(), nullptr, false);
  }();
  return f;
}

void conferir(const Json& v, const Json& forma, const std::string& onde, std::vector<std::string>& erros) {
  if (v.is_null()) return;
  if (forma.is_string()) {
    const std::string k = forma;
    const bool ok = k == "qualquer" || (k == "texto" && v.is_string()) || (k == "numero" && v.is_number()) ||
                    (k == "bool" && v.is_boolean());
    if (!ok) erros.push_back(onde + ": não é " + k + ": " + v.dump());
    return;
  }
  if (forma.is_array()) {
    if (!v.is_array()) return erros.push_back(onde + ": não é lista");
    // The first element of the form's list is the form of every item.
    for (const auto& x : v) conferir(x, forma[0], onde + "[]", erros);
    return;
  }
  if (!v.is_object()) return erros.push_back(onde + ": não é objeto");
  if (forma.contains("*")) {
    for (const auto& [k, x] : v.items()) conferir(x, forma["*"], onde + "." + k, erros);
    return;
  }
  for (const auto& [k, x] : v.items()) {
    if (forma.contains(k))
      conferir(x, forma[k], onde + "." + k, erros);
    else if (forma.contains(k + "?"))
      conferir(x, forma[k + "?"], onde + "." + k, erros);
    else
      erros.push_back(onde + "." + k + ": a forma não tem");
  }
  // The loop above judges the keys the value has; this one finds required keys it lacks. A key
  // holding null counts as present.
  for (const auto& [k, x] : forma.items())
    if (k.back() != '?' && !v.contains(k)) erros.push_back(onde + "." + k + ": falta");
}

}  // namespace

std::vector<std::string> foraDaForma(const Json& valor, std::string_view nome) {
  const Json* f = &formas();
  if (!f->is_object()) return {"zarvelo/web/formas.json não foi lido"};
  size_t i = 0;
  bool primeiro = true;
  // "tela/estado.escuta" takes "tela/estado" (0 to 11), then "escuta" (12 to 18); i becomes 19 and
  // the loop ends.
  while (i <= nome.size()) {
    size_t fim = primeiro ? nome.find('.') : nome.find('.', i);
    if (fim == std::string_view::npos) fim = nome.size();
    const std::string k(nome.substr(i, fim - i));
    if (!f->is_object() || !f->contains(k)) return {std::string(nome) + ": não há essa forma"};
    f = &(*f)[k];
    // A top-level form written "@x" stands for form x; only one such step is followed.
    if (primeiro && f->is_string() && f->get<std::string>().starts_with("@"))
      f = &formas()[f->get<std::string>().substr(1)];
    primeiro = false;
    i = fim + 1;
  }
  std::vector<std::string> erros;
  conferir(valor, *f, std::string(nome), erros);
  return erros;
}

}  // namespace zarvelo::teste
