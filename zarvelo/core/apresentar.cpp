/*
 * Hands every caller the same process-wide wake-up slot.
 */
#include "zarvelo/core/apresentar.h"

namespace zarvelo {

Despertador& acordarApresentar() {
  // Built on first call; concurrent first calls are safe.
  static Despertador d;
  return d;
}

}  // namespace zarvelo
