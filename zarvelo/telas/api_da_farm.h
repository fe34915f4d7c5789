#pragma once
// The farm API: the one handler behind the farm page, on the LAN screen and on
// the local screen's farm pages. It checks the caller's rights, keeps the
// printers' and cameras' registry in the configuration and hands the rest to
// the subsystems that own it (printers, store, cameras, scale, network).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/httplib_fwd.h"

namespace zarvelo {

// The JSON body of a POST; keys matched without regard to case.
struct pedidoDaFarm {
  std::string Papel;
  std::string Chave;
  std::string Cmd;
  ImpressoraCfg Imp;
  CameraCfg Cam;
  std::optional<int> Dias;
  std::string Tipo;
  std::string MAC;
  std::string IP;
  std::optional<int64_t> Equipamento;
  std::string Oferta;
  std::optional<bool> Ligar;
  static constexpr auto camposJson() {
    using P = pedidoDaFarm;
    return std::tuple{campo("Papel", &P::Papel),   campo("Chave", &P::Chave),
                      campo("Cmd", &P::Cmd),       campo("Imp", &P::Imp),
                      campo("Cam", &P::Cam),       campo("Dias", &P::Dias),
                      campo("Tipo", &P::Tipo),     campo("MAC", &P::MAC),
                      campo("IP", &P::IP),         campo("Equipamento", &P::Equipamento),
                      campo("Oferta", &P::Oferta), campo("Ligar", &P::Ligar)};
  }
};

// A POST's body as the actions read it: nothing when it is not a JSON object.
std::optional<pedidoDaFarm> lerPedidoDaFarm(std::string_view corpo);

// `acao` is the path after "/api/farm/"; `conta` the session's account as
// contaParaATela gives it (none: the local screen while the store holds no
// account); `pelaRede` true on the LAN screen.
void apiDaFarm(const httplib::Request& req, httplib::Response& res, const std::string& acao,
               const std::optional<Json>& conta, bool pelaRede);

// What a printer's `ip` may be: IPv4, a bracketed IPv6 or a host name, with an optional ":port".
bool ipDeImpressoraValido(std::string_view ip);
// A printer's camera address: empty, or an http(s) or rtsp(s) URL without blanks or control characters.
bool enderecoDeCameraValido(std::string_view url);
// A camera's video path: printable URL-path characters only.
bool caminhoDeCameraValido(std::string_view caminho);

}  // namespace zarvelo
