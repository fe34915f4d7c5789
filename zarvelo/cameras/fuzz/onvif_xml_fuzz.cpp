// libFuzzer driver of the ONVIF answers' XML reader: the bytes are a camera's
// answer, walked the way the presets, capabilities and event readers walk it.
// The same bytes, escaped, go back in as an element's text.
//
// Checked: the tree's texts are reachable without reading outside it; an
// escaped text never becomes markup (one element, no children, read back).

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/cameras/onvif.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

size_t andar(const zarvelo::noXML& n, int fundo) {
  EXIGIR(fundo <= 65);
  size_t r = n.nome.size() + n.texto.size();
  for (const auto& [k, v] : n.attrs) r += k.size() + v.size();
  for (const auto& f : n.filhos) r += andar(f, fundo + 1);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  std::string_view bytes(reinterpret_cast<const char*>(dados), n);
  const noXML raiz = lerXML(bytes);
  (void)andar(raiz, 0);
  for (const noXML* p : raiz.todos("Preset")) (void)(p->attr("token").size() + p->textoDe("Name").size());
  for (const noXML* m : raiz.todos("NotificationMessage")) {
    for (const noXML* i : m->todos("SimpleItem")) (void)(i->attr("Name").size() + i->attr("Value").size());
    (void)m->textoDe("Topic");
  }
  (void)raiz.textoDe("XAddr");

  const noXML volta = lerXML("<a>" + escXML(bytes) + "</a>");
  EXIGIR(volta.filhos.size() == 1 && volta.filhos[0].nome == "a" && volta.filhos[0].filhos.empty());
  return 0;
}
