/*
 * Fills the HTML templates of the login and farm pages and sends them with a content policy read
 * from the page itself. Each page function copies its template, swaps the placeholders for values,
 * then hands the result to escreverPagina. The cabecalhosDaTela overloads run later, on answers
 * already written, and add just the headers still absent, so a page's own policy survives.
 */
#include "zarvelo/telas/paginas_da_farm.h"

#include <httplib.h>

#include <algorithm>

#include "zarvelo/core/config.h"
#include "zarvelo/versao.h"
#include "zarvelo/web/paginas.h"

namespace zarvelo {

namespace {

void trocarTodos(std::string& texto, std::string_view marca, std::string_view valor) {
  // Stepping past the inserted value keeps a value that contains the marker from being replaced
  // again without end.
  for (size_t i = 0; (i = texto.find(marca, i)) != std::string::npos; i += valor.size())
    texto.replace(i, marca.size(), valor);
}

void escreverPagina(httplib::Response& res, const std::string& pagina) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Security-Policy", politicaDaPagina(pagina));
  res.set_content(pagina, "text/html; charset=utf-8");
}

// Header names ignore case, and this list is a plain vector, so the comparison has to do so
// itself.
bool temCabecalho(const std::vector<std::pair<std::string, std::string>>& h, std::string_view nome) {
  return std::any_of(h.begin(), h.end(), [&](const auto& k) { return iguaisSemCaixa(k.first, nome); });
}

}  // namespace

void cabecalhosDaTela(httplib::Response& res) {
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("Content-Security-Policy"))
    res.set_header("Content-Security-Policy", std::string(politicaSemNada));
}

void cabecalhosDaTela(RespostaCurta& r) {
  if (!temCabecalho(r.cabecalhos, "X-Content-Type-Options"))
    r.cabecalhos.emplace_back("X-Content-Type-Options", "nosniff");
  if (!temCabecalho(r.cabecalhos, "Content-Security-Policy"))
    r.cabecalhos.emplace_back("Content-Security-Policy", std::string(politicaSemNada));
}

void cabecalhosEmTodas(httplib::Server& rotas) {
  // The server holds one post-routing handler: setting another on the same routes replaces this
  // one.
  rotas.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { cabecalhosDaTela(res); });
}

std::string politicaDaPagina(std::string_view html) {
  static constexpr std::string_view marca = "http-equiv=\"Content-Security-Policy\" content=\"";
  size_t i = html.find(marca);
  // A page without a readable policy falls back to the strictest one, so its scripts and styles
  // stop working.
  if (i == std::string_view::npos) return std::string(politicaSemNada);
  i += marca.size();
  size_t fim = html.find('"', i);
  if (fim == std::string_view::npos) return std::string(politicaSemNada);
  // Trailing semicolons go before the join: "default-src 'self';" becomes "default-src 'self';
  // frame-ancestors 'none'".
  std::string p(aparar(html.substr(i, fim - i)));
  while (!p.empty() && p.back() == ';') p.pop_back();
  return p + "; frame-ancestors 'none'";
}

void paginaDeEntrar(httplib::Response& res, const std::string& erro, const std::string& base) {
  std::string pagina(paginaDeEntrarHtml());
  trocarTodos(pagina, "__VERSAO__", ZARVELO_VERSAO);
  trocarTodos(pagina, "__BASE__", base);
  trocarTodos(pagina, "__ERRO__", erro.empty() ? std::string() : "<p class=\"erro\">" + htmlEscapar(erro) + "</p>");
  // The name goes in last, so a placeholder spelled inside it stays plain text.
  trocarTodos(pagina, "__NOME__", htmlEscapar(copiaDaConfig().nome));
  escreverPagina(res, pagina);
}

void paginaDaFarm(httplib::Response& res, const std::string& base, const std::string& onde) {
  std::string pagina(paginaDaFarmHtml());
  trocarTodos(pagina, "__VERSAO__", ZARVELO_VERSAO);
  trocarTodos(pagina, "__BASE__", base);
  trocarTodos(pagina, "__ONDE__", onde);
  escreverPagina(res, pagina);
}

}  // namespace zarvelo
