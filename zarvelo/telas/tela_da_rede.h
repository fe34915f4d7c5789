#pragma once
// The farm screen on the local network: port 47821 of every interface, open
// while this computer is the farm server, behind the local logins. The keeper
// checks the role every 5 s and opens or closes the listener.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/httplib_fwd.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/telas/sessoes.h"
#include "zarvelo/telas/tela.h"

namespace zarvelo {

inline constexpr int portaFixaDaRede = 47821;

// 47821, or what ZARVELO_REDE_PORTA names (0: any free port, which the keeper
// writes to `rede.porta` in the data folder once it listens).
int portaDaRede();
std::string arquivoDaPortaDaRede();

// The farm API as both screens call it: the action after "/api/farm/", the
// session's account (none on the local screen without accounts) and whether
// the request came over the network.
using ApiDaFarm = std::function<void(const httplib::Request&, httplib::Response&, const std::string& acao,
                                     const std::optional<Json>& conta, bool pelaRede)>;
// The farm API both screens call (apiDaFarm unless a test put its own; empty puts it back).
void usarApiDaFarmParaTeste(ApiDaFarm api);

// Fills the local screen's farm slots: the store's account count, the
// process's sessions, the two pages and the farm API.
void servicosDaFarmNaTela(ServicosDaTela& s);

// The LAN screen's routes, on the given sessions, for the screen listening on `porta`.
Rota rotasDaRede(SessoesDaRede& sessoes, const std::atomic<int>& porta);
// Whether a Host header names this computer (one of its addresses, its host
// name, that name under ".local" or a search domain, or "localhost") with `porta`.
bool hostDestaMaquina(std::string_view host, int porta);

class TelaDaRede {
 public:
  // `porta` 0: any free port at the first opening, the same one afterwards.
  TelaDaRede(SessoesDaRede& sessoes, int porta);
  ~TelaDaRede();
  TelaDaRede(const TelaDaRede&) = delete;
  TelaDaRede& operator=(const TelaDaRede&) = delete;

  // One check of the role: opens or closes the listener. Sweeps the sessions once a minute.
  void checar();
  // Forever until stopped: a check at once, then one every 5 s.
  void rodar(std::stop_token st);
  bool aberta();
  int porta();  // the port in use (0 before the first opening with port 0)

 private:
  std::unique_ptr<Servidor> abrir() REQUIRES(m_);

  SessoesDaRede& sessoes_;
  Mutex m_;  // the listener's lock
  int porta_ GUARDED_BY(m_);
  std::atomic<int> portaAberta_{-1};  // what the Host guard accepts
  std::unique_ptr<Servidor> servidor_ GUARDED_BY(m_);
  std::optional<Monotono::time_point> ultimaVarredura_ GUARDED_BY(m_);
};

void vigiarATelaDaRede(std::stop_token st);

}  // namespace zarvelo
