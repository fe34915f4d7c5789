// The working program (zarvelo-instancia), which the entry (entrada_main.cpp)
// hands the process to once the role is not the guardian's: the guardian's
// child is the working instance; a start while an instance answers only opens
// its screen (or, finding the port free after all, carries on as a working
// instance).
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/onvif.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/encerrar.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/farm/ponte_da_farm.h"
#include "zarvelo/farm/telemetria.h"
#include "zarvelo/farm/vigia.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/network/uso_da_rede.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/portal/comandos_do_portal.h"
#include "zarvelo/portal/parear.h"
#include "zarvelo/portal/ponte.h"
#include "zarvelo/portal/restaurar.h"
#include "zarvelo/printers/bambu_anuncios.h"
#include "zarvelo/printers/bambu_conta.h"
#include "zarvelo/printers/bambu_retorno.h"
#include "zarvelo/printers/flashforge.h"
#include "zarvelo/printers/imprimir.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/balanca_lida.h"
#include "zarvelo/scale/busca.h"
#include "zarvelo/scale/escuta.h"
#include "zarvelo/scale/portas_nomes.h"
#include "zarvelo/scale/usb.h"
#include "zarvelo/store/banco.h"
#include "zarvelo/telas/tela.h"
#include "zarvelo/telas/tela_da_rede.h"

using namespace zarvelo;

namespace {

// Someone at a terminal started us: tell them where the screen is. The secret
// goes only to that terminal, never onto a command line.
void mostrarEndereco(const Config& c) {
  if (!::isatty(1)) return;
  std::printf("A tela local do Zarvelo está em %s\n", enderecoDaTela(c).c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  lerEnderecoDoPortal();

  // The guardian never comes here: the entry kept that role for itself.
  if (ehFilho()) {
    (void)chaveDasPilhas();  // taken out of the environment before any child of ours starts
    prepararFilho();
    anotarErro(fmt::format("programa aberto (processo {})", ::getpid()));
  }

  // The probes and the DNS forwarder hold many sockets at once.
  subirLimiteDeDescritores();

  // Only the first argument counts.
  const bool fundo = !argumentos.empty() && argumentos[0] == "--fundo";

  prepararPastaComum();
  lerConfig();

  auto [tela, outraInstancia, erro] = tomarATela(esperaPelaPortaDaTela());
  if (!tela) {
    // Another instance answers: a normal exit, which the guardian takes as its own end.
    if (outraInstancia) {
      mostrarEndereco(copiaDaConfig());
      if (!fundo) abrirTela(copiaDaConfig());
      return 0;
    }
    // Busy, and nothing of ours answers: an error exit (erros.log says why), so
    // that a guardian tries again later instead of ending with it.
    if (!fundo) {
      std::printf("a porta 127.0.0.1:%d está ocupada por outro programa: %s\n", portaDaTela(), erro.texto.c_str());
      std::fflush(stdout);
      abrirNavegador(fmt::format("http://127.0.0.1:{}/", portaDaTela()));
    }
    return 1;
  }

  anotarPortaDaTela(tela->porta());
  // An orderly stop (the guardian's SIGTERM, a self-update) keeps the farm's open blocks.
  aoEncerrar(guardarBlocosAbertos);
  // In the background the main thread, idle once everything started, waits for
  // the end itself; a window may keep it busy, so then a thread of its own does.
  encerrarNosSinais(!fundo);
  // Stores the defaults that reading filled in (the secret above all).
  (void)gravarConfig();  // a failure is logged; the next change writes again
  Config copia = copiaDaConfig();

  std::jthread leitor([](std::stop_token st) { leitorDaBalanca().rodar(st); });
  if (!copia.porta.empty()) {
    diz(fmt::format("Usando a balança de {} ({}).", copia.porta, textoDoModo(copia.modo)));
    leitorDaBalanca().usar(copia.porta, copia.modo, copia.casas);
  } else {
    procurarAgora();
  }

  // The long-running tasks, in their start order. Those of the printer, farm,
  // camera and network subsystems join this list
  // as they come into the program.
  // The portal's work reaches the camera and network subsystems through the
  // poll's table; core itself does not depend on them.
  mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) {
    m.atenderWebRTC = atenderWebRTC;
    m.pedirAoVivoAoPortal = pedirAoVivoAoPortal;
    m.controlarTapo = controlarTapo;
    m.girarCamera = girarCamera;
    m.omadaAtender = omadaAtender;
    m.segAtender = segAtender;
    m.monitorAtender = monitorAtender;
    m.desligarDNS = desligarDNS;
    m.dnsLigado = dnsLigado;
    m.comecarBusca = comecarBusca;
    m.comandarImpressora = comandarImpressora;  // the poll already adds " pelo portal" to quem
    m.imprimirDoPortal = imprimirDoPortal;
    m.imagemDaImpressora = imagemDaImpressora;
    m.mandarCurvaAoPortal = mandarCurvaAoPortal;
  });
  limparParaImprimir();  // downloads left behind by a run that ended mid-way
  // The printers ask the network for a Flashforge's model through this hook.
  usarM115DaFlashforge(m115DaFlashforge);
  // A camera's turned picture goes to the portal with a farm sync of its own.
  usarEnvioDaFarm([] { enviarFarm(); });
  std::jthread tarefaPonte([](std::stop_token st) { ponte(st); });
  std::jthread tarefaSeguirPeloMAC([](std::stop_token st) { seguirPeloMAC(st); });
  std::jthread tarefaRestaurar([](std::stop_token st) { restaurarConfig(st); });
  // Starts its two listeners and returns; a taken port is tried again quietly.
  auto ouvintesDoRetorno = escutarRetornoDaBambu();
  std::jthread tarefaFarm([](std::stop_token st) { farmLocal(st); });
  std::jthread tarefaPonteDaFarm([](std::stop_token st) { ponteDaFarm(st); });
  // The farm screen's logins outlive a self-update through this file.
  usarSessoesParaATroca({[] { return sessoesDaRede().paraATroca(); },
                         [](std::string_view json) { return sessoesDaRede().daTroca(json); }});
  std::jthread tarefaTelaDaRede([](std::stop_token st) { vigiarATelaDaRede(st); });
  std::jthread tarefaAnuncios([](std::stop_token st) { ouvirAnunciosDaBambu(st); });
  std::jthread tarefaContaBambu([](std::stop_token st) { bambusDaContaNaFarm(st); });
  std::jthread tarefaTelemetria([](std::stop_token st) { envioDaTelemetria(st); });
  std::jthread tarefaComandos([](std::stop_token st) { comandosDoPortal(st); });
  // Opens the store (whose every user opens it too when it is not yet), makes
  // the DNS table and starts its writer on every computer.
  std::jthread tarefaUsoDaRede([](std::stop_token st) { envioDoUsoDaRede(st); });
  std::jthread tarefaErros([](std::stop_token st) { mandarErrosAoPortal(st); });
  // Watches the cameras for people on every computer, paired or not.
  std::jthread tarefaGente([](std::stop_token st) { vigiarGente(st); });

  tela->servir();
  mostrarEndereco(copia);

  if (!fundo) abrirTela(copia);
  // Closing the window does not end the working instance.
  esperarOFim();
}
