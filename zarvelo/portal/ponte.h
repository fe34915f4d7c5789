#pragma once
// The scale as a device of the portal: the presenter that gets it a portal id,
// the long poll that learns when someone watches it, and the sender that posts
// its weight while they do. A shared watch deadline links the three: while it
// lies ahead the long poll pauses, the sender posts and the reader reads fast.
//
// The scale comes in through the reader record of balanca_lida.h; start-up
// runs `ponte` on a thread of its own (it starts the sender and the presenter):
//
//   std::jthread ponteDoPortal(ponte);

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/portal/parear.h"

namespace zarvelo {

// The portal's answers to the long poll and to a weight sent.
struct RespostaDaEspera {
  std::vector<int64_t> olhando;
  std::string nome;
  std::vector<Aparelho> aparelhos;
  static constexpr auto camposJson() {
    return std::tuple{campo("Olhando", &RespostaDaEspera::olhando), campo("Nome", &RespostaDaEspera::nome),
                      campo("Aparelhos", &RespostaDaEspera::aparelhos)};
  }
};

struct RespostaDoSinal {
  std::vector<int64_t> olhando;
  static constexpr auto camposJson() { return std::tuple{campo("Olhando", &RespostaDoSinal::olhando)}; }
};

// Someone watches the scale for at least `d` from now; the deadline never moves
// earlier. The reader is then asked to read fast for `d`.
void olhando(std::chrono::nanoseconds d);
bool alguemOlhando();
// One of these portal ids (0 never counts) is this computer's scale.
bool olhandoMinha(const std::vector<int64_t>& ids);

// The three loops; each runs until its stop is requested. `ponte` starts the
// other two and stops them when it ends.
void ponte(std::stop_token st);
void apresentar(std::stop_token st);
void enviar(std::stop_token st);

// For tests: no watch, no presentation counted.
void reiniciarPonte();

}  // namespace zarvelo
