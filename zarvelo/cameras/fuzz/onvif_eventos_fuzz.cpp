// libFuzzer driver of what the people watcher and the turning cameras read of
// an ONVIF answer: the bytes are a PullMessages or a GetPresets answer, read
// into the element tree and through the readers of events and saved
// positions, as a camera's answer is.
//
// Checked: the tree keeps to its caps of depth and parts; the events give no
// more on/off items than their notifications hold; the positions are at most 30,
// each with a token and a name.

#include <cstdint>
#include <string_view>

#include "zarvelo/cameras/gente.h"
#include "zarvelo/cameras/onvif.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

size_t partes(const zarvelo::noXML& n, int fundo) {
  EXIGIR(fundo <= 65);
  size_t r = n.attrs.size() + n.filhos.size();
  for (const auto& f : n.filhos) r += partes(f, fundo + 1);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  const noXML raiz = lerXML(std::string_view(reinterpret_cast<const char*>(dados), n));
  EXIGIR(partes(raiz, 0) <= xmlPartesMaximas);
  const AvisosDaPuxada avisos = lerPuxada(raiz);
  size_t itens = 0;  // a notification inside another counts the items of both
  for (const noXML* m : raiz.todos("NotificationMessage")) itens += m->todos("SimpleItem").size();
  EXIGIR(avisos.itens.size() <= itens);
  const auto posicoes = posicoesDaResposta(raiz);
  EXIGIR(posicoes.size() <= 30);
  for (const auto& p : posicoes) EXIGIR(!p.Token.empty() && !p.Nome.empty());
  return 0;
}
