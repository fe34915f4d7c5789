// Stand-in until the guardian's unit lands.
#include "zarvelo/core/inicio.h"

#include <httplib.h>

#include <cstdlib>
#include <string>

namespace zarvelo {

bool ehFilho() {
  const char* v = std::getenv("ZARVELO_FILHO");
  return v && std::string(v) == "1";
}

bool vivo() {
  httplib::Client cli("127.0.0.1", portaDaTela());
  cli.set_connection_timeout(2);
  cli.set_read_timeout(2);
  auto r = cli.Get("/vivo");
  return r && r->body.rfind("zarvelo", 0) == 0;
}

}  // namespace zarvelo
