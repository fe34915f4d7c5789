// libFuzzer driver of the server's request reader: the bytes are what a
// client sends on one connection, read request after request the way the
// front reads them (blank lines skipped, the head, then the body by its
// framing).
//
// Checked: a ready head never claims more bytes than it had nor a body over
// the cap; a refusal is one of the front's statuses with a text; the chunked
// decoder ends the same whether the bytes come at once or one by one.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/core/pedido_http.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

using zarvelo::LeituraDaCabeca;
using zarvelo::Pedacos;

const zarvelo::OpcoesDoServidor& opcoes() {
  static const zarvelo::OpcoesDoServidor o = [] {
    zarvelo::OpcoesDoServidor o;
    o.maxCorpo = 4096;  // small, so that the cap is reached
    o.maxCabecalhos = 20;
    o.maxCabeca = 2048;
    return o;
  }();
  return o;
}

// The chunked body at the start of `entrada`, consumed from it.
Pedacos::Fim comerPedacos(std::string& entrada, std::string& corpo, bool deUmEmUm) {
  Pedacos p(opcoes().maxCorpo);
  if (!deUmEmUm) return p.comer(entrada, corpo);
  std::string resto = std::move(entrada);
  entrada.clear();
  Pedacos::Fim r = Pedacos::Fim::falta;
  size_t i = 0;
  for (; i < resto.size() && r == Pedacos::Fim::falta; ++i) {
    std::string um(1, resto[i]);
    r = p.comer(um, corpo);
    EXIGIR(um.empty() || r != Pedacos::Fim::falta);
  }
  entrada = resto.substr(i);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string entrada(reinterpret_cast<const char*>(dados), n);
  const auto& op = opcoes();
  for (int pedidos = 0; pedidos < 16; ++pedidos) {
    size_t k = entrada.find_first_not_of("\r\n");
    entrada.erase(0, k == std::string::npos ? entrada.size() : k);
    if (entrada.empty()) return 0;
    LeituraDaCabeca l = zarvelo::lerCabecaDoPedido(entrada, op);
    if (l.estado == LeituraDaCabeca::Estado::falta) {
      EXIGIR(entrada.size() <= op.maxCabeca);
      return 0;
    }
    if (l.estado == LeituraDaCabeca::Estado::recusada) {
      EXIGIR(!l.motivo.empty() &&
             (l.status == 400 || l.status == 413 || l.status == 414 || l.status == 431 || l.status == 501));
      return 0;
    }
    EXIGIR(l.usados <= entrada.size() && l.usados <= op.maxCabeca + 4);
    EXIGIR(!l.cab.metodo.empty() && !l.cab.alvo.empty() && l.cab.cabecalhos.size() <= op.maxCabecalhos);
    EXIGIR(!(l.pedacos && l.tamanho));
    EXIGIR(l.cab.temCorpo == (l.pedacos || (l.tamanho && *l.tamanho > 0)));
    entrada.erase(0, l.usados);
    if (l.pedacos) {
      std::string copia = entrada, corpo, corpoUmAUm;
      auto r = comerPedacos(entrada, corpo, false);
      auto r1 = comerPedacos(copia, corpoUmAUm, true);
      EXIGIR(r == r1 && corpo == corpoUmAUm);
      if (r == Pedacos::Fim::pronto) EXIGIR(entrada == copia);
      EXIGIR(corpo.size() <= op.maxCorpo);
      if (r != Pedacos::Fim::pronto) return 0;
    } else {
      size_t tamanho = l.tamanho.value_or(0);
      EXIGIR(tamanho <= op.maxCorpo);
      if (tamanho > entrada.size()) return 0;
      entrada.erase(0, tamanho);
    }
  }
  return 0;
}
