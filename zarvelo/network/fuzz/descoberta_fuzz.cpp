// libFuzzer driver of the discovery answers: the same bytes read as an mDNS
// answer, a NetBIOS node-status answer, an SSDP answer and a UPnP description.
//
// Checked: the texts that go on to identification are valid UTF-8, at most
// 20 per sender and 200 bytes each (and the "…" of a cut one); the NetBIOS
// name is its 15 bytes at most (each byte that is not UTF-8 becoming U+FFFD).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/texto.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/network/descoberta.h"
#include "zarvelo/network/identificar.h"
#include "zarvelo/network/mensagem_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  std::string_view texto(reinterpret_cast<const char*>(dados), n);
  if (auto m = decodificarDNS(std::span<const uint8_t>(dados, n))) {
    std::vector<std::string> lista, vistos;
    juntarTextosDoMDNS(lista, vistos, textosDoMDNS(*m));
    juntarTextosDoMDNS(lista, vistos, textosDoMDNS(*m));
    EXIGIR(lista.size() <= 20);
    for (const auto& t : lista) EXIGIR(t.size() <= 200 + std::string_view("…").size() && utf8EhValido(t));
  }
  EXIGIR(utf8EhValido(nomeDaRespostaNetBIOS(texto)) && nomeDaRespostaNetBIOS(texto).size() <= 15 * 3);
  AnunciosSSDP a;
  lerRespostaSSDP(texto, "192.0.2.7", a);
  EXIGIR(a.servidor.size() <= 1 && a.local.size() <= 1);
  const std::string ficha = lerFichaUPnP(texto);
  EXIGIR(utf8EhValido(ficha));
  return 0;
}
