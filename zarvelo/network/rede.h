#pragma once
// What the rest of the program uses of the network subsystem: the scan and its
// progress, the network map, following devices by MAC, the DNS monitor and the
// relays to the network controller and to security devices.

#include <cstdint>
#include <map>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/network/omada.h"
#include "zarvelo/network/seguranca.h"
#include "zarvelo/printers/flashforge.h"  // FichaDaFlashforge
#include "zarvelo/printers/nuvem.h"

namespace zarvelo {

struct detalhePedido {
  int64_t id = 0;
  std::string mac;
  std::string ip;
  std::string dia;
  static constexpr auto camposJson() {
    return std::tuple{campo("id", &detalhePedido::id), campo("mac", &detalhePedido::mac),
                      campo("ip", &detalhePedido::ip), campo("dia", &detalhePedido::dia)};
  }
};

struct monitorDoPortal {
  bool ligado = false;
  std::vector<detalhePedido> detalhes;
  static constexpr auto camposJson() {
    return std::tuple{campo("ligado", &monitorDoPortal::ligado), campo("detalhes", &monitorDoPortal::detalhes)};
  }
};

// --- the scan --------------------------------------------------------------------

struct Andamento {
  bool rodando = false;
  std::string etapa;
  int feitos = 0;
  int total = 0;
  int aparelhos = 0;
  double pct = 0;
  int64_t segundos = 0;
  Json resultado;  // left out when empty
  static constexpr auto camposJson() {
    return std::tuple{campo("rodando", &Andamento::rodando),     campo("etapa", &Andamento::etapa),
                      campo("feitos", &Andamento::feitos),       campo("total", &Andamento::total),
                      campo("aparelhos", &Andamento::aparelhos), campo("pct", &Andamento::pct),
                      campo("segundos", &Andamento::segundos),   campoOmitido("resultado", &Andamento::resultado)};
  }
};

// Long-running loops.
void seguirPeloMAC(std::stop_token st);
void envioDoUsoDaRede(std::stop_token st);

// Relays of the portal poll; each returns at once unless told otherwise.
// omadaAtender and segAtender: omada.h and seguranca.h.
void monitorAtender(bool ligado, const std::vector<detalhePedido>& detalhes);
void desligarDNS();  // on the caller's thread
bool dnsLigado();

void comecarBusca(bool forcar);
Andamento verAndamento();
// Starts the daily scan of the paired farm server when it is due.
void mapaDaRedeDoDia(Parede::time_point inicioDaFarm);
Json redeParaATela();
Json macsNaRede();
// The IP now used for the device; errors are finished sentences.
Resultado<std::string> associarMAC(const std::string& tipo, const std::string& chave, const std::string& mac,
                                   const std::string& ip);
// The portal's cloud list (NaNuvem, impressorasNaNuvem) is the printers': zarvelo/printers/nuvem.h.
FichaDaFlashforge m115DaFlashforge(const std::string& ip);

}  // namespace zarvelo
