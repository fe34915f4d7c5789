// A farm server for the farm page's browser test: the real LAN screen, farm
// API, polling loop and sessions in a hermetic data tree, with three fake
// OctoPrint printers (printing, paused, ready), a scanned device, the fake portal and two local
// accounts ("ana"/"certa" configures, "bia"/"dela" only follows). Prints the
// screen's address on its first line; then, for each line read:
//   comandos   one JSON line: the job commands the printing printer received
//   publicar   the fake portal publishes a newer version and an unsigned installer; answers "ok"
// It ends when its standard input closes.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/atualizar.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/farm/sessoes.h"
#include "zarvelo/farm/tela_da_rede.h"
#include "zarvelo/network/mapa_da_rede.h"

using namespace zarvelo;

namespace {

AcessoLocal conta(std::string usuario, std::string_view senha, std::string nome, bool configura) {
  return teste::contaLocal(std::move(usuario), senha, 10000, std::move(nome), configura);
}

ImpressoraCfg octo(const teste::OctoPrintFalso& f, std::string chave, std::string nome) {
  ImpressoraCfg i;
  i.chave = std::move(chave);
  i.marca = "octoprint";
  i.nome = std::move(nome);
  i.ip = f.ip() + ":" + std::to_string(f.porta());
  return i;
}

}  // namespace

int main() {
  teste::Ambiente amb;
  teste::PortalFalso portal;
  ::setenv("BALANCA_PORTAL", portal.url().c_str(), 1);
  lerEnderecoDoPortal();
  // The firewall rules the screen asks for when it opens are never run here.
  usarExecutor(Executor{[](const std::vector<std::string>&) -> Resultado<SaidaDeComando> {
                          return SaidaDeComando{1, ""};
                        },
                        [](const std::vector<std::string>&) -> Feito { return {}; }});

  // An update never replaces this program nor ends it.
  usarSaidaDaAtualizacao({[](const std::string&) -> Feito { return falha("a troca do programa não roda aqui"); },
                          [](std::chrono::milliseconds) {}});

  teste::OctoPrintFalso imprimindo, pausada, pronta;
  imprimindo.trabalho({{"state", "Printing"}, {"progress", {{"completion", 42.5}, {"printTimeLeft", 4000}}}});
  pausada.trabalho({{"state", "Paused"}, {"progress", {{"completion", 10}}}});
  pronta.trabalho({{"state", "Operational"}, {"progress", {{"completion", 0}}}});
  for (auto* f : {&imprimindo, &pausada, &pronta})
    f->impressora({{"temperature", {{"tool0", {{"actual", 210.0}, {"target", 210.0}}}}}});

  lerConfig();
  (void)mudarConfig([&](Config& c) {
    c.papel = "servidor";
    c.nome = "Oficina <b>de teste</b>";
    c.impressoras = {octo(imprimindo, "imp1", "<img src=x onerror=window.__x=1>"), octo(pausada, "imp2", "Pausada"),
                     octo(pronta, "imp3", "Pronta")};
  });
  // A device of the last scan whose name is markup, with a web port.
  Achada hostil;
  hostil.ip = "127.0.0.50";
  hostil.marca = "desconhecida";
  hostil.nome = "<img src=x onerror=window.__x=2>";
  hostil.fabricante = "Acme";
  hostil.portas = {80};
  guardarRedeVista({hostil}, {"127.0.0.0/24"}, agora());
  if (!banco().guardarAcessos({conta("ana", "certa", "Ana Lima", true), conta("bia", "dela", "Bia", false)})) {
    std::fprintf(stderr, "farm de teste: o banco não abriu\n");
    return 1;
  }

  LacoDaFarm laco(banco(), agoraDasImpressoras(), {}, std::chrono::milliseconds(3000));
  std::jthread leitura([&](std::stop_token st) {
    while (!st.stop_requested()) {
      laco.ciclo();
      for (int i = 0; i < 10 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  TelaDaRede tela(sessoesDaRede(), 0);
  tela.checar();
  if (!tela.aberta()) {
    std::fprintf(stderr, "farm de teste: a tela da rede não abriu\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", tela.porta());
  std::fflush(stdout);
  std::string linha;
  while (std::getline(std::cin, linha)) {
    if (linha == "comandos") {
      Json l = Json::array();
      for (const auto& c : imprimindo.comandos()) l.push_back(c);
      std::printf("%s\n", escreverJson(l).c_str());
      std::fflush(stdout);
    } else if (linha == "publicar") {
      portal.versaoPublicada({{"versao", "1.13.0"}, {"numero", numeroMaisNovo + 10}});
      portal.instalador(std::string("MZ") + std::string(4096, '\0'));
      std::printf("ok\n");
      std::fflush(stdout);
    }
  }
  leitura.request_stop();
  return 0;
}
