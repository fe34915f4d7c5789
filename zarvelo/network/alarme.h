#pragma once
// The alarm panels' framed TCP protocol: log in with the remote-access
// password, send the portal's commands one by one, return every reply as
// hexadecimal text, log out. Only six command codes pass; their data and the
// replies are the portal's business.
//
// A frame: 00 00 8F FF, a big-endian length L (2 + payload), a two-byte code,
// the payload, and the complement of the XOR of every byte before it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/network/seguranca.h"  // segPedido

namespace zarvelo {

extern const std::set<std::string> comandosDeAlarmePermitidos;
inline constexpr size_t maxComandosDeAlarme = 256;

// The six password bytes: digits 1-9 as themselves, 0 as 10; four digits are
// sent as the six-digit password 00 followed by them.
Resultado<std::array<uint8_t, 6>> segSenhaDoAlarme(std::string_view senha);

// One frame with that code and payload.
std::string quadroDoAlarme(uint8_t c1, uint8_t c2, std::string_view payload);
std::string quadroDeEntrada(const std::array<uint8_t, 6>& senha);
std::string quadroDeSaida();

// One whole reply frame within the reply limit. `chegou` tells how many of its
// bytes arrived, also when reading fails.
Resultado<std::string> segLerQuadro(Fluxo& conexao, size_t* chegou = nullptr);

struct ConversaDoAlarme {
  std::vector<std::string> respostas;  // one per command sent; "" when its reply was not read
  std::optional<Erro> erro;
};
// One exchange with the panel at `ip` and `porta`, with the stored login.
ConversaDoAlarme segAlarmeFazer(const segPedido& p);

// The panel's limits; tests shorten them.
struct LimitesDaCentral {
  std::chrono::milliseconds conectar{6000};
  std::chrono::milliseconds resposta{8000};
  std::chrono::milliseconds escritas{30000};  // every write of an exchange, from the connection on
};
void usarLimitesDaCentralParaTeste(const LimitesDaCentral& l);
LimitesDaCentral limitesDaCentral();

}  // namespace zarvelo
