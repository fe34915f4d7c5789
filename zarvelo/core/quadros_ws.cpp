#include "zarvelo/core/quadros_ws.h"

#include <algorithm>

namespace zarvelo {

namespace {

constexpr uint8_t opContinuacao = 0, opTexto = 1, opBinaria = 2, opFim = 8, opPing = 9, opPong = 10;

}  // namespace

bool LeitorDeQuadrosWs::parar(Evento& ev, Tipo t, std::string_view porque) {
  parado_ = true;
  ev.tipo = t;
  ev.dados.assign(porque);
  mensagem_ = std::string();  // its memory goes back at once, not with the link
  controle_ = std::string();
  return true;
}

// The first two bytes say everything but the length's extension: what is
// wrong with the frame is known here, before any of its payload is read.
bool LeitorDeQuadrosWs::cabecaDeDois(Evento& ev) {
  const uint8_t b0 = cabeca_[0], b1 = cabeca_[1];
  final_ = (b0 & 0x80) != 0;
  opcode_ = b0 & 0x0f;
  const size_t curto = b1 & 0x7f;
  if (b0 & 0x70) return parar(ev, Tipo::quebrado, "bit reservado num quadro");
  if (opcode_ >= opFim) {
    if (opcode_ > opPong) return parar(ev, Tipo::quebrado, "opcode reservado");
    if (!final_) return parar(ev, Tipo::quebrado, "quadro de controle fragmentado");
    if (curto > controleMaximoWs) return parar(ev, Tipo::quebrado, "quadro de controle com mais de 125 bytes");
  } else {
    if (opcode_ > opBinaria) return parar(ev, Tipo::quebrado, "opcode reservado");
    if (opcode_ == opContinuacao && !emMensagem_) return parar(ev, Tipo::quebrado, "continuação sem mensagem");
    if (opcode_ != opContinuacao && emMensagem_) return parar(ev, Tipo::quebrado, "mensagem nova no meio de outra");
    if (opcode_ == opBinaria) return parar(ev, Tipo::binaria);
  }
  if (b1 & 0x80) return parar(ev, Tipo::quebrado, "quadro mascarado vindo do servidor");
  cabecaPrecisa_ = 2 + (curto == 126 ? 2 : curto == 127 ? 8 : 0);
  return false;
}

bool LeitorDeQuadrosWs::cabecaInteira(Evento& ev) {
  uint64_t n = cabeca_[1] & 0x7f;
  if (cabecaPrecisa_ > 2) {
    n = 0;
    for (size_t i = 2; i < cabecaPrecisa_; ++i) n = (n << 8) | cabeca_[i];
    if (n >> 63) return parar(ev, Tipo::quebrado, "tamanho de quadro impossível");
  }
  restante_ = n;
  naCarga_ = true;
  if (opcode_ >= opFim) {
    controle_.clear();
    return false;
  }
  // The cap is checked against the length the header declares, so a message
  // above it is refused before a byte of it is kept.
  const size_t cobrado = emMensagem_ ? custoDoQuadroWs : 0;
  if (n > maximo_ || cobrado > maximo_ - custo_ || n > maximo_ - custo_ - cobrado) return parar(ev, Tipo::grande);
  custo_ += cobrado + static_cast<size_t>(n);
  emMensagem_ = true;
  // Room for this frame at once, and for many fragments in few moves; never
  // more than the cap. A length that is only declared costs no resident
  // memory until its bytes come.
  const size_t precisa = mensagem_.size() + static_cast<size_t>(n);
  if (precisa > mensagem_.capacity()) mensagem_.reserve(std::max(precisa, std::min(maximo_, 2 * mensagem_.capacity())));
  return false;
}

bool LeitorDeQuadrosWs::fimDoQuadro(Evento& ev) {
  naCarga_ = false;
  cabecaLida_ = 0;
  cabecaPrecisa_ = 2;
  if (opcode_ >= opFim) {
    ev.tipo = opcode_ == opPing ? Tipo::ping : opcode_ == opPong ? Tipo::pong : Tipo::fim;
    ev.dados = std::move(controle_);
    controle_.clear();
    return true;
  }
  if (!final_) return false;
  ev.tipo = Tipo::texto;
  ev.dados = std::move(mensagem_);
  mensagem_ = std::string();
  emMensagem_ = false;
  custo_ = 0;
  return true;
}

size_t LeitorDeQuadrosWs::ler(std::string_view b, Evento& ev) {
  ev.tipo = Tipo::nada;
  ev.dados.clear();
  size_t i = 0;
  while (!parado_) {
    if (!naCarga_) {
      while (cabecaLida_ < cabecaPrecisa_ && i < b.size()) {
        cabeca_[cabecaLida_++] = static_cast<uint8_t>(b[i++]);
        if (cabecaLida_ == 2 && cabecaDeDois(ev)) return i;
      }
      if (cabecaLida_ < cabecaPrecisa_) return i;
      if (cabecaInteira(ev)) return i;
      if (restante_ == 0) {
        if (fimDoQuadro(ev)) return i;
        continue;
      }
    }
    const size_t k = static_cast<size_t>(std::min<uint64_t>(restante_, b.size() - i));
    if (k == 0) return i;
    (opcode_ >= opFim ? controle_ : mensagem_).append(b.data() + i, k);
    i += k;
    restante_ -= k;
    if (restante_ == 0 && fimDoQuadro(ev)) return i;
  }
  return i;
}

std::string quadroDoCliente(uint8_t opcode, std::string_view carga, const uint8_t (&mascara)[4]) {
  std::string q;
  q.reserve(14 + carga.size());
  q += static_cast<char>(0x80 | (opcode & 0x0f));
  const uint64_t n = carga.size();
  if (n < 126) {
    q += static_cast<char>(0x80 | n);
  } else if (n <= 0xffff) {
    q += static_cast<char>(0x80 | 126);
    for (int s = 8; s >= 0; s -= 8) q += static_cast<char>((n >> s) & 0xff);
  } else {
    q += static_cast<char>(0x80 | 127);
    for (int s = 56; s >= 0; s -= 8) q += static_cast<char>((n >> s) & 0xff);
  }
  for (uint8_t m : mascara) q += static_cast<char>(m);
  const size_t comeco = q.size();
  q.resize(comeco + carga.size());
  for (size_t i = 0; i < carga.size(); ++i) q[comeco + i] = static_cast<char>(carga[i] ^ mascara[i & 3]);
  return q;
}

}  // namespace zarvelo
