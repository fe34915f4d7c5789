// libFuzzer driver of what the scan reads of a device it found: the parts
// (see partes.h) are a discovery datagram on UDP 3000, an M115 answer, a web
// page's body (its title, its JSON summary, its text shortened), a banner's
// first bytes and a certificate's DER.
//
// Checked: every text a finding keeps is valid UTF-8; a title is at most 120
// characters; a banner is printable ASCII on one line; a shortened text keeps
// its cap; the certificate's fact is valid UTF-8.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/partes.h"
#include "zarvelo/network/detalhes.h"
#include "zarvelo/network/digitais.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  auto p = fuzz::partes(dados, n, 5);
  const std::vector<std::string> redes = {"192.168.0.0"};
  if (auto a = elegooDoDatagrama(p[0], "192.168.0.7", redes)) {
    for (const auto* t : {&a->nome, &a->modelo, &a->serie}) EXIGIR(utf8EhValido(*t));
    EXIGIR(a->ip == "192.168.0.7" || redeDoIP(a->ip) == "192.168.0.0");
  }
  auto f = lerM115(p[1]);
  for (const auto* t : {&f.modelo, &f.nome, &f.serie}) EXIGIR(utf8EhValido(*t) && t->find('\n') == std::string::npos);

  const std::string titulo = tituloDaPagina(p[2]);
  EXIGIR(titulo.size() <= 120 * 4);
  EXIGIR(utf8EhValido(resumoJSON(p[2])));
  const std::string curto = textoCurto(p[2], 160);
  EXIGIR(utf8EhValido(curto) && curto.size() <= 160 + std::string_view("…").size());

  for (unsigned char c : textoDoBanner(p[3])) EXIGIR(c >= 0x20 && c < 0x7F);

  if (auto c = lerCertificadoDer(p[4])) EXIGIR(utf8EhValido(valorDoCertificado(*c)));
  return 0;
}
