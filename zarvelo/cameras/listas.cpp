#include "zarvelo/cameras/cameras.h"

namespace zarvelo {

Json camerasParaOPortal() { return Json::array(); }
Json camerasNaTela(bool) { return Json::array(); }

}  // namespace zarvelo
