/*
 * Fills the program's process-wide state from one constructor, in order: portal address, command
 * executor, configuration, live printer readings, account. Configuration and readings meet only
 * through the key chave builds, so both loops must use it. The caller checks pronta before loading
 * the server.
 */
#pragma once
// The farm server the farm API's benchmarks load: a hermetic tree, the portal
// a loopback fake, the firewall's commands not run, `impressoras` Klipper
// printers all printing, 20 cameras and one account ("bancada", "certa").

#include <fmt/format.h>

#include <string>
#include <vector>

#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/store/banco.h"

namespace zarvelo::bancada {

struct FarmDeBancada {
  teste::Ambiente amb;
  teste::PortalFalso portal;
  bool pronta = false;  // the account is in the store

  explicit FarmDeBancada(int impressoras) {
    ::setenv("BALANCA_PORTAL", portal.url().c_str(), 1);
    // Must follow the setenv, which in turn needs portal already constructed to have its URL.
    lerEnderecoDoPortal();
    usarExecutorParaTeste(Executor{[](const std::vector<std::string>&) -> Resultado<SaidaDeComando> {
                                     return SaidaDeComando{1, ""};
                                   },
                                   [](const std::vector<std::string>&) -> Feito { return {}; }});
    lerConfig();
    (void)mudarConfig([&](Config& c) {
      c.papel = "servidor";
      for (int p = 0; p < impressoras; ++p)
        c.impressoras.push_back(ImpressoraCfg{chave(p), "klipper", fmt::format("Impressora {}", p),
                                              fmt::format("127.0.{}.{}", 2 + p / 250, 2 + p % 250), 0, "", "", "", ""});
      for (int k = 0; k < 20; ++k) {
        CameraCfg cam;
        cam.chave = fmt::format("cam{:02}", k);
        cam.nome = fmt::format("Câmera {}", k);
        cam.ip = fmt::format("127.0.9.{}", 2 + k);
        c.cameras.push_back(cam);
      }
    });
    agoraDasImpressoras().comTrava([&](AgoraDasImpressoras::Mapa& m) {
      for (int p = 0; p < impressoras; ++p) {
        auto& a = m[chave(p)];
        a.leitura.sinal = "imprimindo";
        // Spreads progress over 0 to 99, so printer 250 shows 50.
        a.leitura.progresso = p % 100;
        a.leitura.arquivo = "peca_grande_com_nome_comprido.gcode";
        a.quando = monotono();
        a.desde = monotono();
      }
    });
    // A failed write does not throw here; it leaves pronta false.
    pronta = static_cast<bool>(banco().guardarAcessos({teste::contaLocal("bancada", "certa", 10000, "Bancada")}));
  }
  static std::string chave(int p) { return fmt::format("imp{:03}", p); }
};

}  // namespace zarvelo::bancada
