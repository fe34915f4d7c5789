// The network services not in this build yet: calls that can fail say so
// plainly, the rest do nothing, so that callers can be built and tested today.
#include "zarvelo/network/rede.h"

namespace zarvelo {

namespace {
Erro semRede() { return Erro("a parte da rede ainda não funciona nesta versão do programa"); }
}  // namespace

void seguirPeloMAC(std::stop_token) {}
void envioDoUsoDaRede(std::stop_token) {}
void monitorAtender(bool, const std::vector<detalhePedido>&) {}
void desligarDNS() {}
bool dnsLigado() { return false; }
Json macsNaRede() { return Json::array(); }
Resultado<std::string> associarMAC(const std::string&, const std::string&, const std::string&, const std::string&) {
  return falha(semRede());
}

}  // namespace zarvelo
