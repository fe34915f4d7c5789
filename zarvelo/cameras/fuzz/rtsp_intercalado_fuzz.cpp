// libFuzzer driver of the reader of what a camera sends on its RTSP
// connection: interleaved "$" frames, answers and requests, and junk between
// them. The first byte picks how the rest is cut into reads (1 to 256 bytes
// each); the bytes are read once whole and once cut, the way the client keeps
// them: appended behind what is still unread, the front dropped as steps take
// it, stopped where the client stops (junk past its cap).
//
// Checked: each step takes bytes it was given and a frame lies inside them;
// the frames and messages, and whether the run ends as not RTSP, do not depend
// on how the bytes were cut.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

using namespace zarvelo;

struct Visto {
  std::vector<std::string> passos;  // frames and messages in order
  bool invalido = false;
};

// Reads `bytes` in pieces of `pedaco` (all at once when 0).
Visto ler(std::string_view bytes, size_t pedaco) {
  Visto v;
  LeitorRtsp leitor;
  std::string buf;
  size_t ini = 0, dados = 0;
  while (dados < bytes.size()) {
    const size_t n = pedaco ? std::min(pedaco, bytes.size() - dados) : bytes.size();
    buf.append(bytes.substr(dados, n));
    dados += n;
    for (;;) {
      const std::string_view frente = std::string_view(buf).substr(ini);
      auto p = leitor.proximo(frente);
      EXIGIR(p.usados <= frente.size());
      if (p.tipo == LeitorRtsp::Passo::falta) {
        EXIGIR(p.usados == 0);
        break;
      }
      EXIGIR(p.usados > 0);
      ini += p.usados;
      if (p.tipo == LeitorRtsp::Passo::invalido) {
        v.invalido = true;
        return v;
      }
      if (p.tipo == LeitorRtsp::Passo::quadro) {
        const auto* inicio = reinterpret_cast<const uint8_t*>(frente.data());
        EXIGIR(p.dados.data() >= inicio && p.dados.data() + p.dados.size() <= inicio + p.usados);
        v.passos.push_back("$" + std::to_string(p.canal) + ":" +
                           std::string(reinterpret_cast<const char*>(p.dados.data()), p.dados.size()));
      } else if (p.tipo == LeitorRtsp::Passo::mensagem) {
        EXIGIR(p.m.corpo.size() <= corpoMaximoRtsp);
        v.passos.push_back("m" + std::to_string(p.m.status) + " " + p.m.metodo + " " + p.m.uri + ":" + p.m.corpo);
      }
    }
    // The client drops the front once it is half of what it keeps.
    if (ini > 0 && ini * 2 >= buf.size()) {
      buf.erase(0, ini);
      ini = 0;
    }
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  if (n == 0) return 0;
  const size_t pedaco = size_t{dados[0]} + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(dados + 1), n - 1);
  const Visto inteiro = ler(bytes, 0), cortado = ler(bytes, pedaco);
  EXIGIR(inteiro.invalido == cortado.invalido);
  // A run that ended as not RTSP may end at another step of the junk; what came before is the same.
  const size_t comum = std::min(inteiro.passos.size(), cortado.passos.size());
  for (size_t i = 0; i < comum; ++i) EXIGIR(inteiro.passos[i] == cortado.passos[i]);
  if (!inteiro.invalido) EXIGIR(inteiro.passos.size() == cortado.passos.size());
  return 0;
}
