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

}  // namespace zarvelo::teste
