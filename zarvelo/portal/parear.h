#pragma once
// Pairing: the short code a user confirms in the portal, the wait for that
// confirmation, the scale as this computer offers it, and the reconciliation
// of the scale with the portal's list of this computer's devices.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/campos.h"
#include "zarvelo/core/canal.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {

// The pairing under way; empty `codigo` when none.
struct Pareando {
  std::string codigo;
  std::string link;
  std::string segredo;           // never written out
  Monotono::time_point vence{};  // when the code stops being offered
  static constexpr auto camposJson() {
    return std::tuple{campo("codigo", &Pareando::codigo), campo("link", &Pareando::link)};
  }
};

// One device of the portal's list of this computer's devices.
struct Aparelho {
  std::string tipo;  // "balanca" for a scale
  int64_t id = 0;
  std::string nome;
  std::string porta;
  std::string ficha;
  static constexpr auto camposJson() {
    return std::tuple{campo("tipo", &Aparelho::tipo), campo("id", &Aparelho::id), campo("nome", &Aparelho::nome),
                      campo("porta", &Aparelho::porta), campo("ficha", &Aparelho::ficha)};
  }
  bool operator==(const Aparelho&) const = default;
};

// The portal's answers to the code request and to the wait for the key.
struct RespostaDoCodigo {
  std::string codigo, segredo, link, erro;
  int64_t vale_min = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("codigo", &RespostaDoCodigo::codigo), campo("segredo", &RespostaDoCodigo::segredo),
                      campo("link", &RespostaDoCodigo::link), campo("erro", &RespostaDoCodigo::erro),
                      campo("vale_min", &RespostaDoCodigo::vale_min)};
  }
};

struct RespostaDoResgate {
  std::string chave, nome, conta, erro;
  bool espera = false;
  std::vector<Aparelho> aparelhos;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &RespostaDoResgate::chave),   campo("nome", &RespostaDoResgate::nome),
                      campo("conta", &RespostaDoResgate::conta),   campo("erro", &RespostaDoResgate::erro),
                      campo("espera", &RespostaDoResgate::espera), campo("aparelhos", &RespostaDoResgate::aparelhos)};
  }
};

// The scale as this computer offers it to the portal.
struct BalancaAchada {
  std::string tipo = "balanca";
  int64_t id = 0;
  std::string porta;
  std::string ajuste;  // the serial mode's text form, e.g. 9600 8N1 Toledo
  std::string modelo;
  static constexpr auto camposJson() {
    return std::tuple{campo("tipo", &BalancaAchada::tipo), campo("id", &BalancaAchada::id),
                      campo("porta", &BalancaAchada::porta), campo("ajuste", &BalancaAchada::ajuste),
                      campo("modelo", &BalancaAchada::modelo)};
  }
  bool operator==(const BalancaAchada&) const = default;
};

// The scale presenter's wake-up (acordarApresentar) is sent once the computer is paired.

// Asks the portal for a code and starts waiting for its confirmation.
Feito pedirCodigo();
// The pairing under way, or the empty one once its code expired.
Pareando pareandoAgora();
// The scale record, or none without a port or while the portal took the scale away.
std::optional<BalancaAchada> balancaAchada();
// Takes the scale's portal identity from the portal's list of this computer's
// devices. `aindaVale`, when given, is asked under the configuration lock, as
// part of the change: a list it turns down changes nothing.
void acertarAparelhos(const std::vector<Aparelho>& lista, const std::function<bool()>& aindaVale = {});

// A key the portal issues must be printable ASCII without blanks, 1 to 256 bytes.
bool chaveAceitavel(std::string_view chave);

// For tests: stops the waits and forgets the pairing under way.
void reiniciarPareamento();

}  // namespace zarvelo
