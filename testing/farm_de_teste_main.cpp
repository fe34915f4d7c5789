// A farm server for the farm page's browser test: the real LAN screen, farm
// API, polling loop and sessions in a hermetic data tree, with three fake
// OctoPrint printers (printing, paused, ready), a camera, a scanned device, the
// fake portal (paired, with equipment, a Bambu cloud list and the people
// recognition of the camera) and two local accounts ("ana"/"certa" configures,
// "bia"/"dela" only follows). A scan finds a recorded set of devices instead of
// sweeping the network, and the MAC window sees a recorded ARP table. A fake
// scale (9600 8N1, 1,250 kg) sits on a pty whose port name is markup, with
// the real reader, search and manual setting behind the farm API.
// Prints the screen's address on its first line; then, for each line read:
//   comandos    one JSON line: the job commands the printing printer received
//   publicar    the fake portal publishes a newer version and an unsigned installer; answers "ok"
//   reconhecer  one JSON line: the bodies of the recognition switches the portal received
//   recusar     from now on the portal refuses the recognition switch; answers "ok"
//   config      one JSON line: the configured printers and cameras
//   ao-vivo     starts the real RTSP test camera and registers it as cam3; answers
//               "ok", or "null" when it did not come up
//   tapo        one JSON line: the inner requests the Tapo camera received, or null
//               when its address could not be had (then it is not configured)
// It ends when its standard input closes.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "testing/ambiente.h"
#include "testing/balanca_falsa.h"
#include "testing/camera_gst.h"
#include "testing/conta_local.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "testing/tapo_falsa.h"
#include "testing/tls_falso.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/network/busca_na_rede.h"
#include "zarvelo/network/mapa_da_rede.h"
#include "zarvelo/network/seguir_mac.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/balanca_lida.h"
#include "zarvelo/scale/escuta.h"
#include "zarvelo/telas/sessoes.h"
#include "zarvelo/telas/tela.h"
#include "zarvelo/telas/tela_da_rede.h"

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

Achada achada(std::string ip, std::string marca, std::string marcaNome, std::string nome) {
  Achada a;
  a.ip = std::move(ip);
  a.marca = std::move(marca);
  a.marca_nome = std::move(marcaNome);
  a.nome = std::move(nome);
  return a;
}

// What the scan finds: a new printer whose name is markup, a registered one
// at a new address, a Bambu printer of the linked cloud account, a camera, a
// brand without a connector and a device of no known kind.
Varredura varreduraGravada() {
  Varredura v;
  v.redes = {"127.0.0.0"};
  Achada nova = achada("127.0.0.60", "octoprint", "OctoPrint", "<img src=x onerror=window.__x=3>");
  nova.porta = 5000;
  nova.portas = {80, 5000};
  Achada mudou = achada("127.0.0.61", "octoprint", "OctoPrint", "Pronta");
  mudou.mac = "AA:BB:CC:00:00:03";
  Achada bambu = achada("127.0.0.62", "bambu", "Bambu Lab", "");
  bambu.serie = "01S00C000001";
  bambu.modelo = "X1 Carbon";
  bambu.porta = 8883;
  Achada camera = achada("127.0.0.63", "camera", "Câmera", "Tapo C200");
  camera.portas = {554};
  Achada elegoo = achada("127.0.0.64", "elegoo_sdcp", "Elegoo", "Centauri");
  Achada outro = achada("127.0.0.50", "desconhecida", "Não reconhecida", "<img src=x onerror=window.__x=2>");
  outro.fabricante = "Acme";
  outro.portas = {80};
  v.achadas = {nova, mudou, bambu, camera, elegoo, outro};
  return v;
}

// The portal's recognition of the camera: off until the page turns it on.
std::atomic<bool> reconhecendo{false};
std::atomic<bool> recusarReconhecer{false};

}  // namespace

int main() {
  teste::Ambiente amb;
  teste::PortalFalso portal;
  ::setenv("BALANCA_PORTAL", portal.url().c_str(), 1);
  lerEnderecoDoPortal();
  // The firewall rules the screen asks for when it opens are never run here.
  usarExecutorParaTeste(Executor{[](const std::vector<std::string>&) -> Resultado<SaidaDeComando> {
                                   return SaidaDeComando{1, ""};
                                 },
                                 [](const std::vector<std::string>&) -> Feito { return {}; }});

  // An update never replaces this program nor ends it.
  usarSaidaDaAtualizacaoParaTeste(
      {[](const std::string&) -> Feito { return falha("a troca do programa não roda aqui"); },
       [](std::chrono::milliseconds) {}});

  teste::OctoPrintFalso imprimindo, pausada, pronta;
  imprimindo.trabalho({{"state", "Printing"}, {"progress", {{"completion", 42.5}, {"printTimeLeft", 4000}}}});
  pausada.trabalho({{"state", "Paused"}, {"progress", {{"completion", 10}}}});
  pronta.trabalho({{"state", "Operational"}, {"progress", {{"completion", 0}}}});
  // The printing printer's webcam gives a grey 64×36 still; the others have none.
  if (auto foto = codificarJPEG(Pixels{64, 36, std::vector<std::uint8_t>(64 * 36 * 3, 128)}, 80))
    imprimindo.foto(*foto);
  for (auto* f : {&imprimindo, &pausada, &pronta})
    f->impressora({{"temperature", {{"tool0", {{"actual", 210.0}, {"target", 210.0}}}}}});

  lerConfig();
  (void)mudarConfig([&](Config& c) {
    c.papel = "servidor";
    c.nome = "Oficina <b>de teste</b>";
    c.impressoras = {octo(imprimindo, "imp1", "<img src=x onerror=window.__x=1>"), octo(pausada, "imp2", "Pausada"),
                     octo(pronta, "imp3", "Pronta")};
    c.impressoras[2].mac = "AA:BB:CC:00:00:03";
    CameraCfg cam;
    cam.chave = "cam1";
    cam.nome = "Porta da oficina";
    cam.ip = "127.0.0.70";
    cam.caminho = "stream1";
    CameraCfg frente;
    frente.chave = "cam2";
    frente.nome = "Frente da Pronta";
    frente.ip = "127.0.0.72";
    c.cameras = {cam, frente};
  });
  // As the farm sync's answer would: cam2 watches the ready printer.
  guardarFrentes({{"imp3", "cam2"}});
  // A Tapo camera on the control port its kind always uses, on a loopback address of its own.
  teste::Certificado certificado("tapo-camera");
  teste::TapoFalsa tapo("127.0.0.187", certificado, "senha da tapo", teste::LoginDaTapo::seguroSha256, 443);
  if (tapo.ok())
    (void)mudarConfig([](Config& c) {
      CameraCfg cam;
      cam.chave = "tapo1";
      cam.nome = "Tapo do fundo";
      cam.ip = "127.0.0.187";
      cam.senha_tapo = "senha da tapo";
      c.cameras.push_back(cam);
    });
  teste::parearNoFalso(portal, "chave-da-farm");
  portal.equipamentos(Json::array(
      {{{"id", 7}, {"nome", "Impressora 7 <b>da bancada</b>"}, {"codigo", "EQ-7"}, {"local", "Bancada Sul"}},
       {{"id", 8}, {"nome", "Máquina de corte"}, {"codigo", "EQ-8"}, {"local", "Galpão"}}}));
  portal.nuvem(Json::array({{{"serie", "01S00C000001"},
                             {"codigo", "12345678"},
                             {"nome", "X1 da bancada"},
                             {"nome_na_bambu", "X1C"},
                             {"modelo", "X1 Carbon"},
                             {"online", true},
                             {"conta", "ana@oficina"}},
                            {{"serie", "01P00A000002"},
                             {"codigo", "87654321"},
                             {"nome", "P1S do fundo"},
                             {"modelo", "P1S"},
                             {"online", false},
                             {"conta", "ana@oficina"}}}));
  portal.responder("GET", "/farm-api/camera-caixas", teste::Roteiro([](const teste::PedidoRecebido&) {
                     Json c = Json::array({{{"t", "c"}, {"n", ""}, {"x", 0.1}, {"y", 0.1}, {"w", 0.3}, {"h", 0.6}}});
                     return teste::RespostaFalsa::json(200,
                                                       {{"diz", "<img src=x onerror=window.__x=4> e Ana na frente"},
                                                        {"reconhecer", reconhecendo.load()},
                                                        {"caixas", {{"w", 640}, {"h", 360}, {"em", 1}, {"c", c}}}});
                   }));
  portal.responder("POST", "/farm-api/camera-reconhecer", teste::Roteiro([](const teste::PedidoRecebido& p) {
                     Json j = p.json();
                     if (recusarReconhecer) return teste::RespostaFalsa::json(200, {{"ok", false}});
                     if (j.is_object() && j["ligar"].is_boolean()) reconhecendo = j["ligar"].get<bool>();
                     return teste::RespostaFalsa::json(200, {{"ok", true}});
                   }));
  // Scans and the MAC window never reach past loopback.
  usarProcuraDaRedeParaTeste([](const Prazo&) { return varreduraGravada(); });
  usarFontesDoMACParaTeste({[] {
                              return VistaARP{{"127.0.0.63", "AA:BB:CC:00:00:63"}, {"127.0.0.70", "AA:BB:CC:00:00:70"}};
                            },
                            [] { return std::vector<std::string>{"127.0.0.0"}; },
                            [] { return std::string("127.0.0.1"); }, [](const std::string&) {}});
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

  // The scale: the real reader and search, on the only port this computer has.
  teste::BalancaFalsa balanca(Modo{9600, 8, "N", false});
  balanca.peso("01250");
  const std::string portaDaBalanca = amb.raiz() + "/<img src=x onerror=window.__x=5>";
  std::filesystem::create_symlink(balanca.porta(), portaDaBalanca);
  ::setenv("BALANCA_PORTA_TESTE", portaDaBalanca.c_str(), 1);
  std::jthread leitor([](std::stop_token st) { leitorDaBalanca().rodar(st); });
  ServicosDaTela servicos;
  servicosDaBalancaNaTela(servicos);
  usarServicosDaTelaParaTeste(servicos);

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
  std::unique_ptr<teste::CameraGst> gst;
  std::string linha;
  while (std::getline(std::cin, linha)) {
    if (linha == "comandos") {
      Json l = Json::array();
      for (const auto& c : imprimindo.comandos()) l.push_back(c);
      std::printf("%s\n", escreverJson(l).c_str());
      std::fflush(stdout);
    } else if (linha == "reconhecer") {
      Json l = Json::array();
      for (const auto& p : portal.pedidos("POST", "/farm-api/camera-reconhecer")) l.push_back(p.json());
      std::printf("%s\n", escreverJson(l).c_str());
      std::fflush(stdout);
    } else if (linha == "recusar") {
      recusarReconhecer = true;
      std::printf("ok\n");
      std::fflush(stdout);
    } else if (linha == "config") {
      const Config c = copiaDaConfig();
      Json l = {{"impressoras", Json::array()}, {"cameras", Json::array()}};
      for (const auto& i : c.impressoras)
        l["impressoras"].push_back({{"chave", i.chave},
                                    {"marca", i.marca},
                                    {"nome", i.nome},
                                    {"ip", i.ip},
                                    {"porta", i.porta},
                                    {"serie", i.serie}});
      for (const auto& k : c.cameras)
        l["cameras"].push_back(
            {{"chave", k.chave}, {"nome", k.nome}, {"ip", k.ip}, {"mac", k.mac}, {"girar", k.girar}});
      l["nomes"] = c.nomes;
      std::printf("%s\n", escreverJson(l).c_str());
      std::fflush(stdout);
    } else if (linha == "ao-vivo") {
      // Started on demand: only the live view's test waits for it.
      if (!gst) gst = std::make_unique<teste::CameraGst>(teste::CameraGst::Opcoes{});
      if (gst->pronta())
        (void)mudarConfig([&](Config& c) {
          CameraCfg cam;
          cam.chave = "cam3";
          cam.nome = "Bancada ao vivo";
          cam.ip = gst->endereco();
          cam.porta = gst->porta();
          cam.caminho = "stream1";
          c.cameras.push_back(cam);
        });
      std::printf("%s\n", gst->pronta() ? "ok" : "null");
      std::fflush(stdout);
    } else if (linha == "tapo") {
      Json l = nullptr;
      if (tapo.ok()) l = tapo.internos();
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
  leitor.request_stop();
  return 0;
}
