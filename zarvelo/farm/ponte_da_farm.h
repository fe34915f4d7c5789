#pragma once
// The farm server's sync with the portal: once a minute every configured
// printer with its live reading, the unsent hour totals, the camera list and a
// few facts of the server go up; the answer brings the printers' locations and
// portal names, their front cameras, the portal's cloud printers and the order
// to stop being the farm server. The same loop fetches the farm screen's local
// accounts, prunes the store once a day and asks for the daily network map.
// A small health record says whether the portal has been unreachable.

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/nuvem_do_portal.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {

// One printer as the screens and the portal see it: the configured printer's
// fields first (`senha` always empty: the secret never leaves through this
// list), then what the farm knows of it.
struct ImpressoraNaTela : ImpressoraCfg {
  bool tem_senha = false;
  std::string marca_nome;
  LeituraDaImpressora leitura;
  int64_t desde_s = 0;
  bool lida = false;
  std::optional<std::map<std::string, int64_t>> hoje;  // null without hour rows today
  std::string localizacao;
  std::string nome_no_portal;
  bool nuvem = false;

  static constexpr auto camposJson() {
    using I = ImpressoraNaTela;
    return std::tuple_cat(
        ImpressoraCfg::camposJson(),
        std::tuple{campo("tem_senha", &I::tem_senha), campo("marca_nome", &I::marca_nome),
                   campo("leitura", &I::leitura), campo("desde_s", &I::desde_s), campo("lida", &I::lida),
                   campo("hoje", &I::hoje), campo("localizacao", &I::localizacao),
                   campo("nome_no_portal", &I::nome_no_portal), campo("nuvem", &I::nuvem)});
  }
};

// The configuration's `localizacoes` entry when not empty; else the code in a
// name like "Bambu-A3-01" ("A3"); else empty.
std::string localizacaoDaImpressora(const Config& c, const ImpressoraCfg& impressora);

// The configured printers followed by the portal's cloud printers, sorted:
// those with a location first, by location, then by lower-cased name.
std::vector<ImpressoraNaTela> impressorasNaTela(bancoLocal& b = banco());

// What the portal's answer to a farm sync carries, read before anything is done with it.
struct RespostaDaFarm {
  std::optional<std::map<std::string, std::string>> localizacoes, nomes, frentes;  // each only when an object
  std::vector<DaNuvem> nuvem;  // past what a reading may make of it, its first entries
  bool desligar = false;       // stop being the farm server
  bool ok = false;             // the hour totals were taken
  static constexpr auto camposJson() {
    using R = RespostaDaFarm;
    return std::tuple{campo("localizacoes", &R::localizacoes), campo("nomes", &R::nomes),
                      campo("frentes", &R::frentes),           campo("nuvem", &R::nuvem),
                      campo("desligar", &R::desligar),         campo("ok", &R::ok)};
  }
};
// Nothing when the text is not a JSON object (a captive page, a proxy). Read
// straight from the text: a tree of the answer would cost more than its records.
std::optional<RespostaDaFarm> lerRespostaDaFarm(std::string_view texto);
// The accounts of an answer to the accounts request; an error when it is not an
// object carrying `acessos` as a list (or null).
Resultado<std::vector<AcessoLocal>> lerAcessos(std::string_view texto);

// One farm sync. Several may run at once.
void enviarFarm(bancoLocal& b = banco());
// The local accounts from the portal, stored whole. An answer that is not a
// JSON object carrying `acessos` keeps the accounts and is an error.
Feito buscarAcessos(bancoLocal& b = banco());

// The portal health that only the farm sync records.
void anotarPortal(bool ok);
// The sync's requests have been failing for more than 120 s.
bool semInternet();
void reiniciarSaudeDoPortal();  // for tests

// The loop: one cycle at once, then one every 60 s.
class PonteDaFarm {
 public:
  explicit PonteDaFarm(bancoLocal& b = banco());
  void rodar(std::stop_token st);
  // Nothing unless this computer is the paired farm server.
  void ciclo();

 private:
  bancoLocal& banco_;
  Parede::time_point inicio_;
  std::optional<Monotono::time_point> ultimosAcessos_;
  std::optional<Monotono::time_point> ultimaLimpeza_;
};

void ponteDaFarm(std::stop_token st);

}  // namespace zarvelo
