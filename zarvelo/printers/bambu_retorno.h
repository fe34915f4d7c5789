#pragma once
// Where the browser lands after the Bambu account login that the portal
// starts: 127.0.0.1 and [::1], port 13618. The ticket it brings is relayed to
// the portal and a small page shows how it went. The ticket is a credential:
// it goes to the portal only and never into a log line.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/travas.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace zarvelo {

inline constexpr int portaDoRetornoDaBambu = 13618;

// The portal's answer to POST /farm-api/bambu-ticket.
struct RespostaDoTicket {
  bool ok = false;
  std::string texto;
  std::string volta;
  static constexpr auto camposJson() {
    return std::tuple{campo("ok", &RespostaDoTicket::ok), campo("texto", &RespostaDoTicket::texto),
                      campo("volta", &RespostaDoTicket::volta)};
  }
};

// What the result page says.
struct ResultadoDoRetorno {
  std::string titulo;
  std::string texto;
  std::string volta;  // always an http or https address
  bool ok = false;    // the page closes itself and goes back
  bool operator==(const ResultadoDoRetorno&) const = default;
};

// The relay of one ticket (empty: none came) and its result.
ResultadoDoRetorno resultadoDoRetorno(const std::string& ticket);
// The one-screen page of a result.
std::string paginaDoRetorno(const ResultadoDoRetorno& r);
// The handler: GET only, and only for this computer's own Host names at `porta`.
void retornoDaBambu(const httplib::Request& req, httplib::Response& res, int porta = portaDoRetornoDaBambu);

// The listeners on both addresses, each tried again every 30 s while it cannot
// be had; all stop when this goes away.
class OuvintesDoRetorno {
 public:
  explicit OuvintesDoRetorno(int porta);
  ~OuvintesDoRetorno();
  OuvintesDoRetorno(const OuvintesDoRetorno&) = delete;
  OuvintesDoRetorno& operator=(const OuvintesDoRetorno&) = delete;

 private:
  Mutex mu_;
  std::vector<std::unique_ptr<Servidor>> servidores_ GUARDED_BY(mu_);
  std::jthread tarefa_;
};

// Starts the listeners on 127.0.0.1 and [::1] and returns at once.
std::unique_ptr<OuvintesDoRetorno> escutarRetornoDaBambu(int porta = portaDoRetornoDaBambu);

}  // namespace zarvelo
