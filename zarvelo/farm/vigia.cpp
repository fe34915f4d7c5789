#include "zarvelo/farm/vigia.h"

namespace zarvelo {

// Blocks, alerts and heat-up timing come with the watch itself; until then a
// reading has nothing more to feed.
void vigiar(const std::string&, Parede::time_point, const std::string&, const LeituraDaImpressora&,
            std::optional<int64_t>) {}

}  // namespace zarvelo
