#pragma once
// The pages the program serves, built into the executable from zarvelo/web/*.html.

#include <string_view>

namespace zarvelo {

std::string_view paginaDaTela();        // pagina.html: the local screen
std::string_view paginaDeEntrarHtml();  // pagina_entrar.html: the farm screen's login
std::string_view paginaDaFarmHtml();    // pagina_farm.html: the farm screen

}  // namespace zarvelo
