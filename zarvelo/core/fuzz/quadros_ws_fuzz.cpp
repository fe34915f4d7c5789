// libFuzzer driver of the WebSocket frame reader alone: the input is a
// server's bytes, read once whole and once in pieces whose sizes the first
// byte picks, as segments of any size would bring them.
//
// Checked: both readings give the same events; a text message is within the
// cap (here 4 KiB, so that it is reached) and a control payload within 125
// bytes; the reader never takes more than it was given, and after it stops
// it takes nothing.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/quadros_ws.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

constexpr size_t cap = 4096;

using zarvelo::LeitorDeQuadrosWs;
using Evento = LeitorDeQuadrosWs::Evento;
using Tipo = LeitorDeQuadrosWs::Tipo;

std::vector<Evento> eventos(std::string_view bytes, size_t pedaco) {
  LeitorDeQuadrosWs leitor(cap);
  std::vector<Evento> r;
  while (!bytes.empty()) {
    std::string_view parte = bytes.substr(0, pedaco);
    while (!parte.empty()) {
      Evento ev;
      const bool parado = leitor.parado();
      const size_t k = leitor.ler(parte, ev);
      EXIGIR(k <= parte.size());
      if (parado) EXIGIR(k == 0 && ev.tipo == Tipo::nada);
      if (ev.tipo == Tipo::texto) EXIGIR(ev.dados.size() <= cap);
      if (ev.tipo == Tipo::ping || ev.tipo == Tipo::pong || ev.tipo == Tipo::fim)
        EXIGIR(ev.dados.size() <= zarvelo::controleMaximoWs);
      const Tipo tipo = ev.tipo;
      if (tipo != Tipo::nada) r.push_back(std::move(ev));
      if (leitor.parado()) return r;
      EXIGIR(k > 0 || tipo != Tipo::nada);
      parte.remove_prefix(k);
    }
    bytes.remove_prefix(std::min(pedaco, bytes.size()));
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  if (n == 0) return 0;
  const size_t pedaco = 1 + dados[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(dados) + 1, n - 1);
  const auto inteiro = eventos(bytes, bytes.size() + 1);
  const auto picado = eventos(bytes, pedaco);
  EXIGIR(inteiro.size() == picado.size());
  for (size_t i = 0; i < inteiro.size(); ++i)
    EXIGIR(inteiro[i].tipo == picado[i].tipo && inteiro[i].dados == picado[i].dados);
  return 0;
}
