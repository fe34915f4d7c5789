#pragma once
// The scale presenter's wake-up: whoever learns that the scale's port changed
// (pairing, the scale search, the manual setting, the listening test) wakes the
// presenter here, so that the portal hears of the scale at once instead of at
// its next 20 s pass. The presenter waits on it; senders never block, and a
// wake-up given while one is pending is merged with it.

#include "zarvelo/core/canal.h"

namespace zarvelo {

Despertador& acordarApresentar();

}  // namespace zarvelo
