#include "zarvelo/printers/agora.h"

namespace zarvelo {

AgoraDasImpressoras& agoraDasImpressoras() {
  // Never destroyed: readers on other threads may outlive main's statics.
  static AgoraDasImpressoras* a = new AgoraDasImpressoras;
  return *a;
}

}  // namespace zarvelo
