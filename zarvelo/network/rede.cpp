// The network services not in this build yet: calls that can fail say so
// plainly, the rest do nothing, so that callers can be built and tested today.
#include "zarvelo/network/rede.h"

namespace zarvelo {

void envioDoUsoDaRede(std::stop_token) {}
void monitorAtender(bool, const std::vector<detalhePedido>&) {}
void desligarDNS() {}
bool dnsLigado() { return false; }

}  // namespace zarvelo
