#pragma once
// The scale as a device of the portal: the presenter that gets it a portal id,
// the long poll that learns when someone watches it, and the sender that posts
// its weight while they do. A shared watch deadline links the three: while it
// lies ahead the long poll pauses, the sender posts and the reader reads fast.
//
// Start-up points the relay at the scale reader, then runs `ponte` on a thread
// of its own (it starts the sender and the presenter itself):
//
//   usarLeitorNaPonte({.agora = [] { ... leitorDaBalanca().agora() ... },
//                      .rapido = [](auto d) { leitorDaBalanca().rapido(d); }});
//   std::jthread ponteDoPortal(ponte);

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/core/relogio.h"

namespace zarvelo {

// What the sender needs of the scale reader: its latest reading, its port and
// the text form of its serial mode.
struct PesoNaPonte {
  double peso = 0;
  bool estavel = false;
  std::string situacao;
  std::string bruto;
  Parede::time_point quando{};  // the epoch: the reader has produced no reading yet
  std::string porta;
  std::string ajuste;
};

struct LeitorNaPonte {
  std::function<PesoNaPonte()> agora;
  std::function<void(std::chrono::nanoseconds)> rapido;  // read fast for that long
};
// Until this is called there is no reading to send and nothing to read fast.
void usarLeitorNaPonte(LeitorNaPonte leitor);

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

// For tests: no watch, no reader, no presentation counted.
void reiniciarPonte();

}  // namespace zarvelo
