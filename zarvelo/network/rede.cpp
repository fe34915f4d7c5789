// The network services are not in this build yet: calls that can fail say so
// plainly, the rest do nothing, so that callers can be built and tested today.
#include "zarvelo/network/rede.h"

namespace zarvelo {

namespace {
Erro semRede() { return Erro("a parte da rede ainda não funciona nesta versão do programa"); }
}  // namespace

void seguirPeloMAC(std::stop_token) {}
void comecarBusca(bool) {}
Andamento verAndamento() { return {}; }
void mapaDaRedeDoDia(Parede::time_point) {}
Json redeParaATela() {
  return Json{{"aparelhos", Json::array()}, {"gateway", ""}, {"eu", ""},
              {"redes", Json::array()},     {"quando", ""},  {"andamento", Json(paraJson(Andamento{}))}};
}
Json macsNaRede() { return Json::array(); }
Resultado<std::string> associarMAC(const std::string&, const std::string&, const std::string&, const std::string&) {
  return falha(semRede());
}
FichaDaFlashforge m115DaFlashforge(const std::string&) { return {}; }

}  // namespace zarvelo
