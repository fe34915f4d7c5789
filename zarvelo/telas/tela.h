#pragma once
// The local screen: the page and its API on 127.0.0.1:47820 for the person at
// this computer, plus the guardian's /vivo, /pulso and /pilhas.
//
// What the screen uses of the scale, the portal link, pairing, self-update and
// the farm screen is one record of functions, ServicosDaTela: the program's own
// (servicosDoPrograma) unless a test puts fakes in. A slot left empty answers a
// clear error (or an empty value) instead of crashing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/httplib_fwd.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/servidor.h"

namespace zarvelo {

// The scale search's state, read as one copy under the search's lock.
struct ProcuraNaTela {
  bool procurando = false;
  std::string procurandoEm;
  std::string aviso;
};

struct PareandoNaTela {
  std::string codigo;
  std::string link;
  static constexpr auto camposJson() {
    return std::tuple{campo("codigo", &PareandoNaTela::codigo), campo("link", &PareandoNaTela::link)};
  }
};

struct ServicosDaTela {
  // The scale (its reading comes through balanca_lida.h).
  std::function<ProcuraNaTela()> procura;
  std::function<void()> procurarAgora;
  std::function<Feito(const std::string& porta, const Modo& modo, int casas, const std::string& quem)> escolherBalanca;
  std::function<Json()> escuta;  // the listening test's record
  std::function<Feito(const std::string& porta, int baud)> escutarPorta;
  std::function<Json()> usb;                                    // list of USB devices
  std::function<Json()> portas;                                 // list of {porta, nome, usb, bt}
  std::function<Json()> modos;                                  // the 15 modes, in search order
  std::function<std::vector<std::string>()> paginasDosDrivers;  // the driver pages of the known USB chips

  // The portal link and pairing.
  std::function<std::string()> enderecoDoPortal;
  std::function<std::string()> estadoDoPortal;
  std::function<PareandoNaTela()> pareandoAgora;
  std::function<Feito()> pedirCodigo;
  std::function<void(Config&)> esquecerEstacao;

  // Self-update.
  std::function<Json()> versoes;
  std::function<Feito(const std::function<void(std::string_view)>&)> atualizarPrograma;

  // The farm screen of this computer.
  std::function<int()> quantosAcessos;
  std::function<std::optional<Json>(const httplib::Request&)> sessaoDoPedido;  // the account, when logged in
  std::function<void(const httplib::Request&, httplib::Response&, const std::string& base, const std::string& alvo,
                     const std::string& lugar)>
      entrarNaTela;
  std::function<void(const httplib::Request&, httplib::Response&, const std::string& alvo)> sairDaTela;
  std::function<void(httplib::Response&, const std::string& base, const std::string& lugar)> paginaDaFarm;
  std::function<void(httplib::Response&, const std::string& erro, const std::string& base)> paginaDeEntrar;
  std::function<void(const httplib::Request&, httplib::Response&, const std::string& acao,
                     const std::optional<Json>& conta, bool pelaRede)>
      apiDaFarm;
};

// What the screens reach of the scale: ports and modes, the search, the manual
// setting, the listening test and the USB list.
void servicosDaBalancaNaTela(ServicosDaTela& s);

// The program's own services: the scale, the portal link and pairing,
// self-update and this computer's farm screen.
ServicosDaTela servicosDoPrograma();

// Replaces the services in force (tests, with fakes). Slots left empty keep
// answering their clear error.
void usarServicosDaTelaParaTeste(ServicosDaTela s);
ServicosDaTela servicosDaTela();

// The built-in address of the scale maker's site (the "driver" of /api/abrir).
inline constexpr std::string_view siteDaBalanca = "https://www.toledobrasil.com.br/";

// The whole handler of the local screen; callable without a socket.
void rotas(const httplib::Request& req, httplib::Response& res);
// The state record of the local screen: 29 keys.
Json estado();

// The listening socket of the local screen, taken before anything is served.
class ServidorDaTela {
 public:
  // Serves `rotas` (the guardian's /vivo and /pulso on the server's front).
  void servir();
  int porta() const { return porta_; }
  Servidor& servidor() { return srv_; }

 private:
  friend Resultado<std::unique_ptr<ServidorDaTela>> ouvirTela(int porta);
  ServidorDaTela();
  Servidor srv_;
  int porta_ = 0;
};

// Binds 127.0.0.1:porta (0 = any free port, for tests). A port held by anyone
// else is an error of the kind `ocupado`.
Resultado<std::unique_ptr<ServidorDaTela>> ouvirTela(int porta);

// The working instance's take of the local port. When the port is busy and no
// instance of ours answers on it (a connection that took it as its own source
// port, a program on its way out), it is tried again every second for `espera`,
// noted in erros.log at the first failure and at the last.
struct TomadaDaTela {
  std::unique_ptr<ServidorDaTela> tela;  // empty when the port was not taken
  bool outraInstancia = false;           // an instance of ours answers on the port
  Erro erro;                             // why the port was not taken
};
TomadaDaTela tomarATela(std::chrono::milliseconds espera);

// An address of the local screen without the secret, for a command line that
// any local user can read: the screen swaps it once, within `validade`, for a
// redirect to "/" + segredo + `destino` (which begins with "/").
std::string enderecoDeUmaVez(const Config& c, std::string_view destino,
                             std::chrono::seconds validade = std::chrono::seconds(60));
// The window on the screen of `c` or, without one, the default browser on a
// one-time address of it.
void abrirTela(const Config& c);
// What the page may ask the window to open: https:// anywhere, and the local
// screen (its secret paths through a one-time address).
void abrirNoNavegador(std::string_view url);

}  // namespace zarvelo
