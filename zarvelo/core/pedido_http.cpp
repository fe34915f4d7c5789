#include "zarvelo/core/pedido_http.h"

#include <httplib.h>

#include <charconv>
#include <cstdint>

#include "zarvelo/core/servidor.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

std::string CabecaDoPedido::valor(const std::string& nome) const {
  auto i = cabecalhos.find(nome);
  return i == cabecalhos.end() ? std::string() : i->second;
}

namespace {

// The path as the routes see it: without the query, %-escapes decoded.
std::string caminhoDe(std::string_view alvo) {
  std::string_view c = alvo.substr(0, alvo.find_first_of("?#"));
  return httplib::detail::decode_url(std::string(c), false);
}

}  // namespace

LeituraDaCabeca lerCabecaDoPedido(std::string_view entrada, const OpcoesDoServidor& op) {
  LeituraDaCabeca r;
  auto recusar = [&r](int status, std::string_view motivo) {
    r.estado = LeituraDaCabeca::Estado::recusada;
    r.status = status;
    r.motivo = motivo;
    return std::move(r);
  };
  size_t fim = entrada.find("\r\n\r\n");
  size_t pula = 4;
  if (size_t lf = entrada.find("\n\n"); lf != std::string_view::npos && (fim == std::string_view::npos || lf < fim)) {
    fim = lf;
    pula = 2;
  }
  if (fim == std::string_view::npos) {
    if (entrada.size() > op.maxCabeca) return recusar(431, "cabeçalhos grandes demais");
    return r;
  }
  if (fim > op.maxCabeca) return recusar(431, "cabeçalhos grandes demais");
  std::string_view cabeca = entrada.substr(0, fim);
  CabecaDoPedido& cab = r.cab;
  size_t linhas = 0;
  bool primeira = true;
  bool invalido = false;
  while (!cabeca.empty() && !invalido) {
    size_t nl = cabeca.find('\n');
    std::string_view l = cabeca.substr(0, nl);
    cabeca = nl == std::string_view::npos ? std::string_view() : cabeca.substr(nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (primeira) {
      primeira = false;
      size_t a = l.find(' '), b = l.rfind(' ');
      if (a == std::string_view::npos || a == 0 || b == a) {
        invalido = true;
        break;
      }
      cab.metodo = l.substr(0, a);
      cab.alvo = l.substr(a + 1, b - a - 1);
      cab.versao = l.substr(b + 1);
      if (cab.alvo.empty() || cab.alvo.find(' ') != std::string::npos ||
          (cab.versao != "HTTP/1.1" && cab.versao != "HTTP/1.0"))
        invalido = true;
      if (cab.alvo.size() > 8192) return recusar(414, "endereço grande demais");
      continue;
    }
    if (++linhas > op.maxCabecalhos) return recusar(431, "cabeçalhos demais");
    size_t dp = l.find(':');
    // A folded line or a name with blanks could be read two ways: refused.
    if (dp == std::string_view::npos || dp == 0 || l.front() == ' ' || l.front() == '\t' ||
        l.substr(0, dp).find_first_of(" \t") != std::string_view::npos) {
      invalido = true;
      break;
    }
    cab.cabecalhos.emplace(std::string(l.substr(0, dp)), std::string(aparar(l.substr(dp + 1))));
  }
  if (invalido || primeira) return recusar(400, "pedido inválido");
  r.usados = fim + pula;
  cab.caminho = caminhoDe(cab.alvo);

  // The body's framing, decided before a byte of it is read. Without
  // Content-Length or Transfer-Encoding a request has no body, whatever its method.
  if (cab.cabecalhos.count("Transfer-Encoding")) {
    if (cab.cabecalhos.count("Transfer-Encoding") > 1 || !iguaisSemCaixa(cab.valor("Transfer-Encoding"), "chunked"))
      return recusar(501, "codificação do corpo não suportada");
    r.pedacos = true;
  }
  auto [ini, fimCl] = cab.cabecalhos.equal_range("Content-Length");
  for (auto it = ini; it != fimCl; ++it) {
    const std::string& v = it->second;
    size_t n = 0;
    auto [f, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || f != v.data() + v.size() || ec == std::errc::invalid_argument || (r.tamanho && *r.tamanho != n))
      return recusar(400, "pedido inválido");
    if (ec == std::errc::result_out_of_range) n = SIZE_MAX;
    r.tamanho = n;
  }
  if (r.pedacos && r.tamanho) return recusar(400, "pedido inválido");
  if (r.tamanho && *r.tamanho > op.maxCorpo) return recusar(413, "o corpo do pedido é grande demais");
  cab.temCorpo = r.pedacos || (r.tamanho && *r.tamanho > 0);
  r.fechar = iguaisSemCaixa(cab.valor("Connection"), "close") ||
             (cab.versao == "HTTP/1.0" && !iguaisSemCaixa(cab.valor("Connection"), "keep-alive"));
  r.estado = LeituraDaCabeca::Estado::pronta;
  return r;
}

}  // namespace zarvelo
