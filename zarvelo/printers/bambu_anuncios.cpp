/*
 * Turns UDP datagrams into a serial and an address and hands each pair to the address map, which
 * alone decides whether to keep it. The listener blocks on its socket until a datagram or the stop
 * arrives, and opens a fresh socket when a receive gives nothing.
 */
#include "zarvelo/printers/bambu_anuncios.h"

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/printers/bambu.h"

namespace zarvelo {

namespace {

constexpr auto esperaPelaPorta = std::chrono::seconds(60);
constexpr size_t tamanhoDoDatagrama = 4096;

}  // namespace

AnuncioDaBambu lerAnuncioDaBambu(std::string_view datagrama, std::string_view remetente) {
  AnuncioDaBambu a;
  std::string local;
  for (const auto& linha : dividir(datagrama, '\n')) {
    auto dp = linha.find(':');
    if (dp == std::string::npos) continue;
    const std::string chave = minusculas(aparar(std::string_view(linha).substr(0, dp)));
    // Cut at the first colon, so "Location: fe80::1:2" keeps fe80::1:2 whole.
    const std::string_view valor = aparar(std::string_view(linha).substr(dp + 1));
    if (chave == "usn")
      a.serie = std::string(valor);
    else if (chave == "location")
      local = std::string(valor);
  }
  // A Location of blanks was trimmed to empty and counts as none.
  a.endereco = local.empty() ? std::string(remetente) : std::move(local);
  return a;
}

void ouvirAnunciosDaBambu(std::stop_token parar, int porta) {
  while (!parar.stop_requested()) {
    auto s = abrirUdp("", porta, OpcoesUdp{.reusarEndereco = true});
    if (!s) {
      // Usually a program without SO_REUSEADDR holds the port; nothing to log.
      if (!dormir(esperaPelaPorta, parar)) return;
      continue;
    }
    // No time limit: on a quiet network the stop token is what ends the wait.
    const Prazo semFim(Prazo::Relogio::time_point::max(), parar);
    for (;;) {
      auto d = s->receber(semFim, tamanhoDoDatagrama);
      if (!d) break;  // closed, or the stop: open again at once (or leave)
      auto a = lerAnuncioDaBambu(d->dados, d->de);
      anotarIPDaBambu(a.serie, a.endereco);
    }
  }
}

}  // namespace zarvelo
