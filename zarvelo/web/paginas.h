#pragma once
// The pages the program serves, built into the executable from zarvelo/web/*.html.

#include <string_view>

namespace zarvelo {

std::string_view paginaDaTela();  // pagina.html: the local screen

}  // namespace zarvelo
