#pragma once
// Driving a fake clock while real threads (a pty, a fake device) do their part:
// the clock moves in small steps with a short real pause between them.

#include <chrono>
#include <functional>

#include "testing/relogio_falso.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo::teste {

// Moves `r` by `passo` every 2 ms of real time until `cond` holds; false when
// it still does not after `limite` of real time.
bool andarAte(RelogioFalso& r, const std::function<bool()>& cond, std::chrono::milliseconds limite = 20s,
              std::chrono::milliseconds passo = 20ms);

// The same, but the clock stands still while `emTransito` holds (a fake device
// owes bytes that are on their way), up to `espera` of real time each time: a
// busy machine must not push a device's answer past a window that the answer
// met in the program's time.
bool andarAte(RelogioFalso& r, const std::function<bool()>& cond, const std::function<bool()>& emTransito,
              std::chrono::milliseconds limite = 20s, std::chrono::milliseconds passo = 20ms,
              std::chrono::milliseconds espera = 2s);

}  // namespace zarvelo::teste
