#pragma once
// The scan task and its result: one task at a time in the whole program,
// started by the farm screen, the portal or the daily map; a sweep reused for
// 120 s unless forced; the devices matched with the configured printers and
// cameras; the Bambu printers of the portal's linked accounts, each with the
// address where the scan saw it (never with its access code).

#include <functional>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/network/achada.h"
#include "zarvelo/network/varredura.h"
#include "zarvelo/printers/nuvem.h"

namespace zarvelo {

// comecarBusca (rede.h) starts it; the farm screen reads its end through verAndamento.

// The result map: achadas, nuvem, redes, quando, erro_nuvem.
Json buscaParaATela(const Prazo& prazo, bool forcar);

// The matching of a scan's devices with the configuration and the cloud list,
// in place: `cadastrada`, the notes of moved devices, the cloud marks and the
// cloud entries' addresses.
void casarAchadas(std::vector<Achada>& achadas, const Config& config, std::vector<NaNuvem>& nuvem);

// RFC 3339 in the computer's own zone, with its offset.
std::string horaRFC3339(Parede::time_point t);

// What a scan sweeps: by default redesLocais() around ipDaRede(). Tests give
// their own networks (only ever loopback or the test bed's).
using ProcuraDaRede = std::function<Varredura(const Prazo&)>;
void usarProcuraDaRedeParaTeste(ProcuraDaRede f);

// For tests: waits for a running scan task; forgets the cached scan and the
// progress record.
void esperarABusca();
void reiniciarABusca();

}  // namespace zarvelo
