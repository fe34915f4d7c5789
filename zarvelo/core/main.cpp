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
#include "zarvelo/core/balanca_lida.h"
#include "zarvelo/core/comandos_do_portal.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/parear.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/ponte.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/restaurar.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/tela.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/busca.h"
#include "zarvelo/scale/escuta.h"
#include "zarvelo/scale/portas_nomes.h"
#include "zarvelo/scale/usb.h"

using namespace zarvelo;

namespace {

// What the local screen uses of the other folders. Slots of subsystems that
// are not in this program yet stay empty and answer their clear error.
ServicosDaTela servicosDoPrograma() {
  ServicosDaTela s;
  s.portas = [] { return Json(paraJson(listarPortas())); };
  s.modos = [] { return Json(paraJson(std::vector<Modo>(modos.begin(), modos.end()))); };
  s.procura = [] {
    EstadoDaProcura e = estadoDaProcura();
    return ProcuraNaTela{e.procurando, e.procurandoEm, e.aviso};
  };
  s.procurarAgora = procurarAgora;
  s.escolherBalanca = escolherBalanca;
  s.escuta = [] { return Json(paraJson(estadoDaEscuta())); };
  s.escutarPorta = escutarPorta;
  s.usb = [] { return Json(paraJson(dispositivosUSB())); };
  s.paginasDosDrivers = paginasDosDrivers;

  s.enderecoDoPortal = enderecoDoPortal;
  s.estadoDoPortal = estadoDoPortal;
  s.pareandoAgora = [] {
    Pareando p = pareandoAgora();
    return PareandoNaTela{p.codigo, p.link};
  };
  s.pedirCodigo = pedirCodigo;
  s.esquecerEstacao = esquecerEstacao;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  lerEnderecoDoPortal();

  // The guardian never comes here: the entry kept that role for itself.
  if (ehFilho()) {
    prepararFilho();
    anotarErro(fmt::format("programa aberto (processo {})", ::getpid()));
  }

  // Only the first argument counts.
  const bool fundo = !argumentos.empty() && argumentos[0] == "--fundo";

  prepararPastaComum();
  lerConfig();

  auto tela = ouvirTela(portaDaTela());
  if (!tela) {
    // Every way out here is a normal exit, which the guardian takes as its own end.
    if (fundo) return 0;
    if (vivo()) {
      abrirTela(copiaDaConfig());
      return 0;
    }
    std::printf("a porta 127.0.0.1:%d está ocupada por outro programa: %s\n", portaDaTela(),
                tela.error().texto.c_str());
    std::fflush(stdout);
    abrirNavegador(fmt::format("http://127.0.0.1:{}/", portaDaTela()));
    return 0;
  }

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
  // Core reads the scale (relay, pairing, the local screen) through this one record.
  usarLeitorNoCore(leitorParaOCore(leitorDaBalanca()));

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
  });
  std::jthread tarefaPonte([](std::stop_token st) { ponte(st); });
  std::jthread tarefaRestaurar([](std::stop_token st) { restaurarConfig(st); });
  std::jthread tarefaComandos([](std::stop_token st) { comandosDoPortal(st); });
  std::jthread tarefaErros([](std::stop_token st) { mandarErrosAoPortal(st); });

  usarServicosDaTela(servicosDoPrograma());
  (*tela)->servir();

  if (!fundo) abrirTela(copia);
  // Closing the window does not end the working instance.
  for (;;) ::pause();
}
