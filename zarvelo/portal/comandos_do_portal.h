#pragma once
// The portal's work for the farm server: the poll of /farm-api/comandos, its
// pacing, the hand-out of every part of an answer to the handler that owns it,
// and the results of commands posted to /farm-api/comando-feito.
//
// Every handler is reached through one table (ManipuladoresDoPortal). Entries
// that no part of the program has filled answer a plain sentence saying the
// feature does not work on this computer yet; start-up and tests fill them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zarvelo/cameras/cameras.h"  // pedidoWebRTC
#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/network/omada.h"        // omadaDoPortal
#include "zarvelo/network/rede.h"         // monitorDoPortal
#include "zarvelo/network/seguranca.h"    // segDoPortal
#include "zarvelo/printers/conectores.h"  // ImagemTirada
#include "zarvelo/printers/imprimir.h"    // arquivoDoPortal

namespace zarvelo {

// --- the poll answer ---------------------------------------------------------

struct comandoDoPortal {
  int64_t id = 0;
  std::string chave;  // a configured printer or camera
  std::string cmd;
  std::string quem;  // the portal user who asked
  std::optional<arquivoDoPortal> arquivo;
  static constexpr auto camposJson() {
    return std::tuple{campo("id", &comandoDoPortal::id), campo("chave", &comandoDoPortal::chave),
                      campo("cmd", &comandoDoPortal::cmd), campo("quem", &comandoDoPortal::quem),
                      campo("arquivo", &comandoDoPortal::arquivo)};
  }
};

struct imagemPedida {
  std::string chave;
  std::string tipo;      // "camera", "peca" or "cam"
  bool ao_vivo = false;  // for "cam": live frames instead of one still
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &imagemPedida::chave), campo("tipo", &imagemPedida::tipo),
                      campo("ao_vivo", &imagemPedida::ao_vivo)};
  }
};

struct curvaPedida {
  std::string chave;  // printer key
  // Unix seconds. Kept as they came: a request whose ends are not whole
  // numbers is dropped, never read as 0.
  Json desde;
  Json ate;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &curvaPedida::chave), campo("desde", &curvaPedida::desde),
                      campo("ate", &curvaPedida::ate)};
  }
};

struct RespostaDosComandos {
  std::vector<comandoDoPortal> comandos;
  std::vector<pedidoWebRTC> webrtc;
  std::vector<imagemPedida> imagens;
  std::vector<curvaPedida> curvas;
  bool procurar_rede = false;
  std::optional<omadaDoPortal> omada;
  std::optional<monitorDoPortal> monitor_rede;  // absent or null: the monitor is to be off
  std::optional<segDoPortal> seguranca;
  static constexpr auto camposJson() {
    return std::tuple{campo("comandos", &RespostaDosComandos::comandos),
                      campo("webrtc", &RespostaDosComandos::webrtc),
                      campo("imagens", &RespostaDosComandos::imagens),
                      campo("curvas", &RespostaDosComandos::curvas),
                      campo("procurar_rede", &RespostaDosComandos::procurar_rede),
                      campo("omada", &RespostaDosComandos::omada),
                      campo("monitor_rede", &RespostaDosComandos::monitor_rede),
                      campo("seguranca", &RespostaDosComandos::seguranca)};
  }
};

// Posted to /farm-api/comando-feito.
struct ResultadoDoComando {
  int64_t id = 0;
  bool ok = false;
  std::string texto;
  static constexpr auto camposJson() {
    return std::tuple{campo("id", &ResultadoDoComando::id), campo("ok", &ResultadoDoComando::ok),
                      campo("texto", &ResultadoDoComando::texto)};
  }
};

// --- the handlers ------------------------------------------------------------

inline constexpr std::string_view aindaNaoFunciona = "isso ainda não funciona neste computador";

struct ManipuladoresDoPortal {
  // Cameras. Each returns at once but the two commands, which run on a command's task.
  std::function<void(const pedidoWebRTC&)> atenderWebRTC;
  std::function<bool(const std::string& chave)> pedirAoVivoAoPortal;  // false: no such camera
  std::function<Resultado<std::string>(const std::string& chave, const std::string& controle)> controlarTapo;
  std::function<Feito(const std::string& chave, const std::string& comando, const std::string& quem)> girarCamera;
  // Network and relays. desligarDNS works briefly on the poll's thread; the
  // rest return at once.
  std::function<void(const std::string& url, const std::string& omadac, const std::string& cliente,
                     const std::string& segredo, const std::vector<omadaPedido>& pedidos)>
      omadaAtender;
  std::function<void(const std::vector<segPedido>&)> segAtender;
  std::function<void(bool ligado, const std::vector<detalhePedido>&)> monitorAtender;
  std::function<void()> desligarDNS;
  std::function<bool()> dnsLigado;
  std::function<void(bool forcar)> comecarBusca;
  // Printers and the farm.
  std::function<Feito(const std::string& chave, const std::optional<arquivoDoPortal>&, const std::string& quem)>
      imprimirDoPortal;
  std::function<Feito(const std::string& chave, const std::string& cmd, const std::string& quem)> comandarImpressora;
  std::function<void(const std::string& chave, int64_t desde, int64_t ate)> mandarCurvaAoPortal;
  std::function<Resultado<ImagemTirada>(const std::string& chave, const std::string& tipo)> imagemDaImpressora;
  // This program's own image sender, here so that the hand-out is one table.
  std::function<void(const std::string& chave, const std::string& tipo, bool aoVivo)> mandarImagemAoPortal;
};

// The table in force. Never empty entries: what the installed table left empty
// is the default.
std::shared_ptr<const ManipuladoresDoPortal> manipuladoresDoPortal();
void usarManipuladoresDoPortalParaTeste(ManipuladoresDoPortal m);
// Changes some entries of the table in force, keeping the others: each
// subsystem puts in its own handlers without undoing another's.
void mudarManipuladoresDoPortal(const std::function<void(ManipuladoresDoPortal&)>& mudar);
void reiniciarManipuladoresDoPortal();  // every entry back to its default

// --- the poll ------------------------------------------------------------------

// Long-running: polls the portal's work on the paired farm server and records
// the guardian's pulse every cycle on every computer. Runs until stopped.
void comandosDoPortal(std::stop_token st);

// The fast period and the pause that one answer leads to; kept by the loop.
struct RitmoDosComandos {
  Monotono::time_point rapidoAte{};  // the poll runs every 0.5 s before this
};

// Reads a poll answer: false when the body is not a JSON object. A command
// without an id (or with id 0) is dropped.
bool lerRespostaDosComandos(std::string_view corpo, RespostaDosComandos& r);
// Hands out one answer in order and returns the pause before the next poll.
std::chrono::milliseconds repartirTrabalho(const RespostaDosComandos& r, RitmoDosComandos& ritmo);

// A JSON whole number (an integer, or a real with no fraction) that fits 64 bits.
std::optional<int64_t> inteiroDoPortal(const Json& j);

// A command's handler, on the caller's thread, and its result (not posted).
ResultadoDoComando executarComando(const comandoDoPortal& c);

// For tests: waits until no command task is queued or running.
void esperarOsComandos();

}  // namespace zarvelo
