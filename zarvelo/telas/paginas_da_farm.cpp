#include "zarvelo/telas/paginas_da_farm.h"

#include "zarvelo/core/config.h"
#include "zarvelo/versao.h"
#include "zarvelo/web/paginas.h"

namespace zarvelo {

namespace {

void trocarTodos(std::string& texto, std::string_view marca, std::string_view valor) {
  for (size_t i = 0; (i = texto.find(marca, i)) != std::string::npos; i += valor.size())
    texto.replace(i, marca.size(), valor);
}

void escreverPagina(httplib::Response& res, const std::string& pagina) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(pagina, "text/html; charset=utf-8");
}

}  // namespace

void paginaDeEntrar(httplib::Response& res, const std::string& erro, const std::string& base) {
  std::string pagina(paginaDeEntrarHtml());
  trocarTodos(pagina, "__VERSAO__", ZARVELO_VERSAO);
  trocarTodos(pagina, "__BASE__", base);
  trocarTodos(pagina, "__ERRO__", erro.empty() ? std::string() : "<p class=\"erro\">" + htmlEscapar(erro) + "</p>");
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
