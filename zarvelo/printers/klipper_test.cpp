#include "zarvelo/printers/klipper.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "testing/impressora_falsa.h"
#include "testing/moonraker_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ImpressoraFalsa;
using teste::MoonrakerFalso;
using teste::PedidoRecebido;
using teste::RespostaDaImpressora;
using Cronometro = std::chrono::steady_clock;

// Through the brands table, as the farm reaches it.
const Conector& conectorKlipper() { return *acharMarca("klipper")->conector; }
const klipper& oKlipper() { return dynamic_cast<const klipper&>(conectorKlipper()); }

ImpressoraCfg daFalsa(const MoonrakerFalso& f, std::string senha = "") {
  ImpressoraCfg i;
  i.chave = "00112233aabbccdd";
  i.marca = "klipper";
  i.nome = "Voron";
  i.ip = f.ip();
  i.porta = f.porta();
  i.senha = std::move(senha);
  return i;
}

Prazo quatro() { return Prazo::em(4s); }

const std::string caminhoDosObjetos =
    "/printer/objects/query?print_stats&display_status&virtual_sdcard&extruder&extruder1&extruder2&extruder3&"
    "toolhead&print_task_config&heater_bed&webhooks";
const std::string semMiniatura = "o arquivo não tem miniatura (ative no fatiador)";

// Every test starts with nothing remembered, the real camera ports and the real clock.
class Klipper : public ::testing::Test {
 protected:
  void SetUp() override { klipper::esquecerTudo(); }
  void TearDown() override {
    klipper::trocarPortasDaCamera(std::nullopt);
    klipper::esquecerTudo();
    usarRelogioParaTeste(nullptr);
  }
};

std::vector<std::string> alvos(const std::vector<PedidoRecebido>& ps) {
  std::vector<std::string> r;
  for (const auto& p : ps) r.push_back(p.alvo);
  return r;
}

// --- reading -----------------------------------------------------------------

TEST_F(Klipper, TheObjectsQueryBecomesTheReading) {
  struct Caso {
    std::string nome;
    Json objetos;  // merged over a printing base
    std::string sinal, etapa, erro;
    double progresso = 0;
    double bico = 0;
    bool comMetadados = false;
  };
  const Json basico = {{"print_stats",
                        {{"state", "printing"},
                         {"filename", "pecas/caixa azul+1.gcode"},
                         {"message", ""},
                         {"print_duration", 600.7},
                         {"info", {{"current_layer", 12}, {"total_layer", 80}}}}},
                       {"virtual_sdcard", {{"progress", 0.5}}},
                       {"display_status", {{"progress", 0.25}}},
                       {"extruder", {{"temperature", 210.5}, {"target", 215}}},
                       {"extruder1", {{"temperature", 180.25}, {"target", 190}}},
                       {"heater_bed", {{"temperature", 59.5}, {"target", 60}}},
                       {"toolhead", {{"extruder", "extruder"}}},
                       {"webhooks", {{"state", "ready"}, {"state_message", "Printer is ready"}}}};
  auto com = [&](Json mais) {
    Json j = basico;
    j.merge_patch(mais);
    return j;
  };
  for (const Caso& k : {
           Caso{"printing", basico, "imprimindo", "Imprimindo", "", 50, 210.5, true},
           Caso{"progress fallback", com({{"virtual_sdcard", {{"progress", 0}}}}), "imprimindo", "Imprimindo", "", 25,
                210.5, true},
           Caso{"extruder1 active", com({{"toolhead", {{"extruder", "extruder1"}}}}), "imprimindo", "Imprimindo", "",
                50, 180.25, true},
           Caso{"unknown extruder", com({{"toolhead", {{"extruder", "extruder7"}}}}), "imprimindo", "Imprimindo", "",
                50, 210.5, true},
           Caso{"paused", com({{"print_stats", {{"state", "paused"}}}}), "pausada", "Pausada", "", 50, 210.5, true},
           Caso{"error", com({{"print_stats", {{"state", "error"}, {"message", "Heater extruder not heating"}}}}),
                "erro", "Com erro", "Heater extruder not heating", 50, 210.5, false},
           Caso{"complete", com({{"print_stats", {{"state", "complete"}}}}), "terminada", "Impressão terminada", "", 50,
                210.5, false},
           Caso{"standby", com({{"print_stats", {{"state", "standby"}}}}), "pronta", "Pronta", "", 50, 210.5, false},
           Caso{"cancelled", com({{"print_stats", {{"state", "cancelled"}}}}), "pronta", "Pronta", "", 50, 210.5,
                false},
           Caso{"Printing in capitals", com({{"print_stats", {{"state", "Printing"}}}}), "pronta", "Pronta", "", 50,
                210.5, false},
           Caso{"shutdown over printing", com({{"webhooks", {{"state", "shutdown"}, {"state_message", "MCU lost"}}}}),
                "erro", "Klipper shutdown", "MCU lost", 50, 210.5, false},
           Caso{"webhooks without a state", com({{"webhooks", {{"state", ""}}}}), "imprimindo", "Imprimindo", "", 50,
                210.5, true},
       }) {
    MoonrakerFalso f;
    for (const auto& [nome, v] : k.objetos.items()) f.objeto(nome, v);
    f.metadados("pecas/caixa azul+1.gcode", {{"estimated_time", 3600.9}});
    auto l = conectorKlipper().Ler(quatro(), daFalsa(f));
    ASSERT_TRUE(l) << k.nome << ": " << l.error().texto;
    EXPECT_EQ(l->sinal, k.sinal) << k.nome;
    EXPECT_EQ(l->etapa, k.etapa) << k.nome;
    EXPECT_EQ(l->erro, k.erro) << k.nome;
    EXPECT_DOUBLE_EQ(l->progresso, k.progresso) << k.nome;
    EXPECT_DOUBLE_EQ(l->bico, k.bico) << k.nome;
    EXPECT_DOUBLE_EQ(l->mesa, 59.5);
    EXPECT_DOUBLE_EQ(l->mesa_alvo, 60);
    EXPECT_EQ(l->decorrido_s, 600);
    EXPECT_EQ(l->camada, 12);
    EXPECT_EQ(l->camadas, 80);
    EXPECT_EQ(l->arquivo, "pecas/caixa azul+1.gcode");
    EXPECT_EQ(l->tem_peca, k.comMetadados) << k.nome;
    EXPECT_EQ(l->restante_s, k.comMetadados ? 3000 : 0) << k.nome;  // 3600 - 600
    EXPECT_FALSE(l->tem_camera);
    EXPECT_EQ(l->modelo, "");
    EXPECT_EQ(l->camara, 0);
    EXPECT_FALSE(l->luz.has_value());  // no light among the objects
    EXPECT_FALSE(l->rolos.has_value());

    auto consultas = f.http().pedidos("GET", "/printer/objects/query");
    ASSERT_EQ(consultas.size(), 1u) << k.nome;
    EXPECT_EQ(consultas[0].alvo, caminhoDosObjetos);
    auto meta = f.http().pedidos("GET", "/server/files/metadata");
    ASSERT_EQ(meta.size(), k.comMetadados ? 1u : 0u) << k.nome;
    if (k.comMetadados) {
      EXPECT_EQ(meta[0].consulta, "filename=pecas%2Fcaixa+azul%2B1.gcode");
    }
  }
}

TEST_F(Klipper, RemainingTimeAndAMissingEstimate) {
  MoonrakerFalso f;
  f.objeto("print_stats", {{"state", "printing"},
                           {"filename", "a.gcode"},
                           {"print_duration", 4000.2},
                           {"info", {{"current_layer", nullptr}, {"total_layer", nullptr}}}});
  struct Caso {
    Json meta;  // null: the file has no metadata (404)
    int64_t restante;
  };
  for (const Caso& k : {Caso{nullptr, 0}, Caso{{{"estimated_time", 3600.9}}, 0},  // below the time printed
                        Caso{{{"estimated_time", 4000.9}}, 0},                    // 4000 - 4000
                        Caso{{{"estimated_time", 4001.0}}, 1}, Caso{{{"estimated_time", 0}}, 0}}) {
    if (!k.meta.is_null()) f.metadados("a.gcode", k.meta);
    auto l = conectorKlipper().Ler(quatro(), daFalsa(f));
    ASSERT_TRUE(l) << l.error().texto;
    EXPECT_EQ(l->restante_s, k.restante) << k.meta;
    EXPECT_EQ(l->decorrido_s, 4000);
    EXPECT_EQ(l->camada, 0);
    EXPECT_EQ(l->camadas, 0);
    EXPECT_TRUE(l->tem_peca);
  }
}

TEST_F(Klipper, AnUnreadablePrinterIsAnError) {
  MoonrakerFalso f("certa");
  f.objeto("print_stats", {{"state", "standby"}});
  for (std::string senha : {"", "errada"}) {
    auto l = conectorKlipper().Ler(quatro(), daFalsa(f, senha));
    ASSERT_FALSE(l);
    EXPECT_EQ(textoDoErro(l.error()), "a impressora recusou a chave (confira a chave da API ou o código)");
  }
  ASSERT_TRUE(conectorKlipper().Ler(quatro(), daFalsa(f, "certa")));

  f.http().responder("GET", "/printer/objects/query", RespostaDaImpressora::texto(200, "<html>", "text/html"));
  EXPECT_FALSE(conectorKlipper().Ler(quatro(), daFalsa(f, "certa")));
}

// The farm's way: many readings at once on one loop, under the same rules as
// one alone. A silent Moonraker reads as not answering within its limit; an
// endless or junk status answer fails with its sentence at its cap; a file
// name of megabytes arrives already cut; the good one beside them reads whole.
TEST_F(Klipper, ManyReadingsAtOnceKeepTheirCapsAndSentences) {
  MoonrakerFalso boa, semFim, lixo, enorme;
  boa.objeto("print_stats", {{"state", "printing"}, {"filename", "boa.gcode"}});
  semFim.http().responder("GET", "/printer/objects/query", RespostaDaImpressora::colchetesSemFim());
  lixo.http().responder("GET", "/printer/objects/query",
                        RespostaDaImpressora::texto(200, std::string("\0\xff{\"result\":", 12), "application/json"));
  // A file name of 3 MB: no status answer of a printer is that long.
  enorme.objeto("print_stats", {{"state", "printing"}, {"filename", std::string(3'000'000, 'n') + ".gcode"}});
  auto calada = ouvirTcp("127.0.0.1", 0, 4);
  ASSERT_TRUE(calada);
  ImpressoraCfg muda = daFalsa(boa);
  muda.porta = calada->porta();
  const std::map<std::string, ImpressoraCfg> impressoras = {{"boa", daFalsa(boa)},
                                                            {"semFim", daFalsa(semFim)},
                                                            {"lixo", daFalsa(lixo)},
                                                            {"enorme", daFalsa(enorme)},
                                                            {"muda", muda}};
  PedidosHttp varios(clienteDasImpressoras());
  std::map<std::string, Resultado<LeituraDaImpressora>> lidas;
  const auto inicio = Cronometro::now();
  for (const auto& [nome, i] : impressoras) {
    std::shared_ptr<PassosDeLeitura> passos = conectorKlipper().LerEmPassos(Prazo::em(1500ms), i);
    ASSERT_TRUE(passos) << nome;
    lerEntreMuitas(varios, passos, [&lidas, nome, passos] { lidas.emplace(nome, passos->resultado()); });
  }
  varios.rodar();
  EXPECT_LT(Cronometro::now() - inicio, 10s);
  ASSERT_EQ(lidas.size(), impressoras.size());
  ASSERT_TRUE(lidas.at("boa")) << lidas.at("boa").error().texto;
  EXPECT_EQ(lidas.at("boa")->arquivo, "boa.gcode");
  EXPECT_EQ(lidas.at("boa")->sinal, "imprimindo");
  ASSERT_FALSE(lidas.at("muda"));
  EXPECT_EQ(textoDoErro(lidas.at("muda").error()), "não respondeu em 4 segundos (desligada ou IP errado)");
  ASSERT_FALSE(lidas.at("semFim"));
  EXPECT_EQ(lidas.at("semFim").error().texto, fmt::format("JSON inválido perto do byte {}", limiteDoJson));
  ASSERT_TRUE(lidas.at("enorme")) << lidas.at("enorme").error().texto;
  EXPECT_EQ(lidas.at("enorme")->arquivo, std::string(maiorTextoDoEstadoDoKlipper, 'n'));
  EXPECT_EQ(lidas.at("enorme")->sinal, "imprimindo");
  EXPECT_FALSE(enorme.http().esperarPedidos("GET", "/server/files/metadata", 1, 0ms)) << "no such file to ask for";
  ASSERT_FALSE(lidas.at("lixo"));
  EXPECT_EQ(lidas.at("lixo").error().tipo, TipoDeErro::formato);
  EXPECT_TRUE(semFim.http().esperarSemFimFechados());
}

// Long texts are cut as the status arrives, where no escape is open, so what
// is left still parses and begins as the printer's text began.
TEST_F(Klipper, LongTextsOfTheStatusAreCutWhereTheyStillParse) {
  MoonrakerFalso f;
  std::string nome;
  while (nome.size() < 3 * maiorTextoDoEstadoDoKlipper) nome += "ab\"c\\d\x01\n";
  for (size_t deslocado = 0; deslocado < 8; ++deslocado) {
    const std::string esse = std::string(deslocado, 'x') + nome;
    f.objeto("print_stats", {{"state", "error"}, {"filename", esse}, {"message", "curta"}});
    auto l = conectorKlipper().Ler(quatro(), daFalsa(f));
    ASSERT_TRUE(l) << deslocado << ": " << l.error().texto;
    EXPECT_EQ(l->erro, "curta");
    EXPECT_TRUE(comecaCom(esse, l->arquivo)) << deslocado;
    EXPECT_GE(l->arquivo.size(), maiorTextoDoEstadoDoKlipper / 3) << deslocado;
    EXPECT_LE(l->arquivo.size(), maiorTextoDoEstadoDoKlipper) << deslocado;
  }
}

TEST_F(Klipper, WithoutAKeyNoKeyHeaderGoesOutAtAll) {
  const std::string corpo = R"({"result":{"status":{"print_stats":{"state":"standby"}}}})";
  for (std::string senha : {"", "s3nha"}) {
    teste::EscutaCrua crua("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(corpo.size()) + "\r\nConnection: close\r\n\r\n" + corpo);
    ImpressoraCfg i;
    i.marca = "klipper";
    i.ip = "127.0.0.1";
    i.porta = crua.porta();
    i.senha = senha;
    (void)conectorKlipper().Ler(quatro(), i);
    std::string cabeca = crua.cabeca();
    EXPECT_TRUE(comecaCom(cabeca, "GET " + caminhoDosObjetos + " HTTP/1.1\r\n")) << cabeca;
    if (senha.empty()) {
      EXPECT_EQ(minusculas(cabeca).find("x-api-key"), std::string::npos) << cabeca;
    } else {
      EXPECT_NE(cabeca.find("\r\nX-Api-Key: s3nha\r\n"), std::string::npos) << cabeca;
    }
  }
}

// --- slots -------------------------------------------------------------------------

TEST(RolosDaSnapmaker, TheSlotsTable) {
  using V = std::vector<std::string>;
  struct Caso {
    std::string nome;
    V cores, tipos, fabricantes;
    std::vector<bool> presentes;
    std::string extrusora;
    std::optional<std::vector<Rolo>> esperado;
  };
  for (const Caso& k : {
           Caso{"NONE and empty types",
                {},
                {"PLA", "NONE", ""},
                {},
                {false, true, false},
                "extruder1",
                std::vector<Rolo>{{"", "PLA", "", false}, {"", "Cabeça 2", "", true}}},
           Caso{"trims, colours and makers",
                {"ffffffff", "FFFFFFFF", "abcde", "1a2b3cff"},
                {" PETG\n", "", "ABS", "pla"},
                {" Bambu ", "none", "NONE ", ""},
                {false, true, false, true},
                "extruder",
                std::vector<Rolo>{{"#FFFFFF", "PETG", "Bambu", true},
                                  {"", "Cabeça 2", "", false},
                                  {"", "ABS", "NONE", false},
                                  {"#1A2B3C", "pla", "", false}}},
           Caso{"missing lists and extruder3",
                {},
                {"", "", "", "TPU"},
                {},
                {},
                "extruder3",
                std::vector<Rolo>{{"", "TPU", "", true}}},
           Caso{"nothing present", {"ff0000ff"}, {"none", " "}, {"x"}, {false, false}, "extruder", std::nullopt},
           Caso{"no types at all", {"ff0000ff"}, {}, {}, {true}, "extruder", std::nullopt},
       }) {
    EXPECT_EQ(rolosDaSnapmaker(k.cores, k.tipos, k.fabricantes, k.presentes, k.extrusora), k.esperado) << k.nome;
  }
  V doze(12, "PLA");
  auto oito = rolosDaSnapmaker({}, doze, {}, {}, "extruder");
  ASSERT_TRUE(oito);
  EXPECT_EQ(oito->size(), 8u);
}

TEST_F(Klipper, TheReadingCarriesTheSlots) {
  MoonrakerFalso f;
  f.objeto("print_stats", {{"state", "standby"}});
  f.objeto("toolhead", {{"extruder", "extruder1"}});
  f.objeto("print_task_config", {{"filament_color_rgba", {"FF0000FF", "00FF00FF"}},
                                 {"filament_type", {"PLA", "PETG"}},
                                 {"filament_vendor", {"Snapmaker", "NONE"}},
                                 {"filament_exist", {true, nullptr}}});
  auto l = conectorKlipper().Ler(quatro(), daFalsa(f));
  ASSERT_TRUE(l) << l.error().texto;
  ASSERT_TRUE(l->rolos);
  EXPECT_EQ(*l->rolos, (std::vector<Rolo>{{"#FF0000", "PLA", "Snapmaker", false}, {"#00FF00", "PETG", "", true}}));
  EXPECT_EQ(paraJson(*l)["rolos"][1]["ativa"], true);
}

// --- commands ----------------------------------------------------------------------

TEST_F(Klipper, PauseResumeAndCancel) {
  MoonrakerFalso f("k");
  for (const auto& [palavra, acao] : std::vector<std::pair<std::string, std::string>>{
           {"pausar", "pause"}, {"continuar", "resume"}, {"parar", "cancel"}}) {
    ASSERT_TRUE(conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), palavra)) << palavra;
    auto posts = f.http().pedidos("POST", "/printer/print/" + acao);
    ASSERT_EQ(posts.size(), 1u) << palavra;
    EXPECT_EQ(posts[0].corpo, "{}");
    EXPECT_EQ(posts[0].cabecalho("Content-Type"), "application/json");
    EXPECT_EQ(posts[0].cabecalho("X-Api-Key"), "k");
  }
  auto r = conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "outra"), "pausar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "a impressora recusou a chave (confira a chave da API ou o código)");

  f.http().responder("POST", "/printer/print/resume",
                     RespostaDaImpressora::json(400, {{"error", {{"message", "Print is not paused"}}}}));
  r = conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), "continuar");
  ASSERT_FALSE(r);
  EXPECT_TRUE(comecaCom(r.error().texto, "a impressora respondeu 400: ")) << r.error().texto;

  f.http().limparPedidos();
  EXPECT_FALSE(conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), "aquecer"));
  EXPECT_TRUE(f.http().pedidos().empty());
}

TEST_F(Klipper, RedirectsElsewhereAreRefusedNeverDone) {
  MoonrakerFalso f("k");
  f.websocket(MoonrakerFalso::Ws::recusa);  // readings over HTTP
  ImpressoraFalsa outra(4, "127.0.0.2");    // another host
  outra.responder("POST", "/printer/print/pause", RespostaDaImpressora::json(200, {{"result", "ok"}}));
  f.http().responder("POST", "/printer/print/pause",
                     RespostaDaImpressora::redirecionar(307, outra.url() + "/printer/print/pause"));
  auto r = conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), "pausar");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().texto.find("que não sigo"), std::string::npos) << r.error().texto;
  // Not even to its own host: a command is never sent again by a redirect.
  f.http().responder("POST", "/printer/print/resume", RespostaDaImpressora::redirecionar(307, "/printer/print/pause2"));
  EXPECT_FALSE(conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), "continuar"));
  EXPECT_TRUE(f.http().pedidos("POST", "/printer/print/pause2").empty());
  // Reads go nowhere else either, the agent's own screen port included.
  f.http().responder("GET", "/printer/objects/query",
                     RespostaDaImpressora::redirecionar(302, outra.url() + "/printer/objects/query"));
  EXPECT_FALSE(conectorKlipper().Ler(Prazo::em(30s), daFalsa(f, "k")));
  f.http().responder("GET", "/printer/objects/query",
                     RespostaDaImpressora::redirecionar(302, "http://127.0.0.1:47820/estado"));
  EXPECT_FALSE(conectorKlipper().Ler(Prazo::em(30s), daFalsa(f, "k")));
  EXPECT_TRUE(outra.pedidos().empty());
}

// --- the light ---------------------------------------------------------------------

TEST_F(Klipper, TheLightRankingTable) {
  using V = std::vector<std::string>;
  struct Caso {
    V objetos;
    std::string escolhido;  // empty: no light
  };
  for (const Caso& k : {
           Caso{{"led status_led", "output_pin case_lamp", "neopixel chamber_lights"}, "neopixel chamber_lights"},
           Caso{{"output_pin caselight", "neopixel chamber_lights"}, "output_pin caselight"},
           Caso{{"output_pin Luz_Camara", "led chamber"}, "output_pin Luz_Camara"},
           Caso{{"heater_fan light_fan", "led", "gcode_macro LIGHT_ON"}, ""},
           Caso{{"dotstar cavity", "pca9632 LAMP", "pca9533 x"}, "pca9632 LAMP"},
           Caso{{"led Status"}, ""},
           // The name goes into a G-code line: nothing that could extend it counts.
           Caso{{"output_pin light VALUE=1", "output_pin light;M112", "led luz\nM112", "led lâmpada_light",
                 "neopixel case.led-2"},
                "neopixel case.led-2"},
           Caso{{"output_pin light x", "output_pin"}, ""},
       }) {
    MoonrakerFalso f;
    f.lista(k.objetos);
    auto [luz, achou] = oKlipper().acharLuz(quatro(), daFalsa(f));
    EXPECT_EQ(achou, !k.escolhido.empty()) << k.escolhido;
    EXPECT_EQ(luz.objeto, k.escolhido);
    if (achou) {
      auto branco = k.escolhido.find(' ');
      EXPECT_EQ(luz.tipo, k.escolhido.substr(0, branco));
      EXPECT_EQ(luz.nome, k.escolhido.substr(branco + 1));
    }
  }
}

TEST_F(Klipper, TheTwoGcodeFormsAndNoLight) {
  struct Caso {
    std::string objeto;
    std::string acende, apaga;
  };
  for (const Caso& k :
       {Caso{"output_pin Luz_Camara", "SET_PIN PIN=Luz_Camara VALUE=1", "SET_PIN PIN=Luz_Camara VALUE=0"},
        Caso{"led chamber", "SET_LED LED=chamber RED=1 GREEN=1 BLUE=1 WHITE=1",
             "SET_LED LED=chamber RED=0 GREEN=0 BLUE=0 WHITE=0"},
        Caso{"neopixel case.led-2", "SET_LED LED=case.led-2 RED=1 GREEN=1 BLUE=1 WHITE=1",
             "SET_LED LED=case.led-2 RED=0 GREEN=0 BLUE=0 WHITE=0"}}) {
    MoonrakerFalso f("k");
    f.lista(std::vector<std::string>{"toolhead", k.objeto});
    ASSERT_TRUE(conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), "luz_acende"));
    ASSERT_TRUE(conectorKlipper().Comandar(Prazo::em(30s), daFalsa(f, "k"), "luz_apaga"));
    EXPECT_EQ(f.scripts(), (std::vector<std::string>{k.acende, k.apaga}));
    for (const auto& p : f.http().pedidos("POST", "/printer/gcode/script")) {
      EXPECT_EQ(p.cabecalho("Content-Type"), "application/json");
      EXPECT_EQ(p.json(), (Json{{"script", p.json()["script"]}}));  // nothing but the script
    }
    EXPECT_EQ(f.http().pedidos("GET", "/printer/objects/list").size(), 1u);  // remembered
    klipper::esquecerTudo();
  }

  MoonrakerFalso semLuz;
  semLuz.lista(std::vector<std::string>{"toolhead", "led", "output_pin light;FIRMWARE_RESTART"});
  auto r = conectorKlipper().Comandar(Prazo::em(30s), daFalsa(semLuz), "luz_acende");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "não achei a luz desta impressora no Klipper");
  EXPECT_TRUE(semLuz.scripts().empty());

  semLuz.lista(std::vector<std::string>{"output_pin light"});
  semLuz.http().responder("POST", "/printer/gcode/script", RespostaDaImpressora::texto(500, " Internal Error \n"));
  klipper::esquecerTudo();
  r = conectorKlipper().Comandar(Prazo::em(30s), daFalsa(semLuz), "luz_apaga");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "a impressora respondeu 500: Internal Error");
}

TEST_F(Klipper, TheLightsStateInTheReading) {
  struct Caso {
    Json estado;  // null: the query's answer lacks the object
    std::optional<bool> luz;
  };
  for (const Caso& k : {Caso{{{"color_data", {{0, 0, 0.2, 0}}}}, true}, Caso{{{"value", 0}}, false},
                        Caso{{{"value", 0.5}}, true}, Caso{{{"color_data", {{0, 0, 0, 0}, {0, 0, 0, 0}}}}, false},
                        Caso{{{"value", nullptr}, {"color_data", {{0, 1}}}}, true}, Caso{Json::object(), false},
                        Caso{nullptr, std::nullopt}}) {
    MoonrakerFalso f;
    f.objeto("print_stats", {{"state", "standby"}});
    f.lista(std::vector<std::string>{"print_stats", "output_pin caselight"});
    if (!k.estado.is_null()) f.objeto("output_pin caselight", k.estado);
    auto l = conectorKlipper().Ler(quatro(), daFalsa(f));
    ASSERT_TRUE(l) << l.error().texto;
    EXPECT_EQ(l->luz, k.luz) << k.estado;
    auto consultas = alvos(f.http().pedidos("GET", "/printer/objects/query"));
    EXPECT_EQ(consultas, (std::vector<std::string>{caminhoDosObjetos, "/printer/objects/query?output_pin+caselight"}));
    klipper::esquecerTudo();
  }

  // A light query that fails leaves `luz` null and the reading standing.
  MoonrakerFalso f;
  f.lista(std::vector<std::string>{"led luz"});
  f.http().responder("GET", "/printer/objects/query", [](const PedidoRecebido& p) {
    if (p.consulta == "led+luz") return RespostaDaImpressora::texto(503, "ocupado");
    return RespostaDaImpressora::json(200, {{"result", {{"status", {{"print_stats", {{"state", "printing"}}}}}}}});
  });
  auto l = conectorKlipper().Ler(quatro(), daFalsa(f));
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->sinal, "imprimindo");
  EXPECT_FALSE(l->luz.has_value());
}

TEST_F(Klipper, TheObjectListIsReadOncePerHalfHourPerPrinter) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  // Two printers on one host, each with its own light.
  MoonrakerFalso a, b;
  a.lista(std::vector<std::string>{"output_pin luz_a"});
  b.lista(std::vector<std::string>{"led light_b"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(oKlipper().acharLuz(quatro(), daFalsa(a)).first.objeto, "output_pin luz_a");
    EXPECT_EQ(oKlipper().acharLuz(quatro(), daFalsa(b)).first.objeto, "led light_b");
  }
  EXPECT_EQ(a.http().pedidos("GET", "/printer/objects/list").size(), 1u);
  EXPECT_EQ(b.http().pedidos("GET", "/printer/objects/list").size(), 1u);

  a.lista(std::vector<std::string>{"neopixel lamp"});
  relogio.avancar(29min + 59s);
  EXPECT_EQ(oKlipper().acharLuz(quatro(), daFalsa(a)).first.objeto, "output_pin luz_a");
  relogio.avancar(1s);
  EXPECT_EQ(oKlipper().acharLuz(quatro(), daFalsa(a)).first.objeto, "neopixel lamp");
  EXPECT_EQ(a.http().pedidos("GET", "/printer/objects/list").size(), 2u);

  // A printer without a light is asked again only after 30 minutes too.
  MoonrakerFalso nenhuma;
  nenhuma.lista(std::vector<std::string>{"toolhead"});
  EXPECT_FALSE(oKlipper().acharLuz(quatro(), daFalsa(nenhuma)).second);
  EXPECT_FALSE(oKlipper().acharLuz(quatro(), daFalsa(nenhuma)).second);
  EXPECT_EQ(nenhuma.http().pedidos("GET", "/printer/objects/list").size(), 1u);

  // A failed list stores nothing: the next use asks again, and an old entry
  // stays unused meanwhile.
  relogio.avancar(30min);
  a.http().responder("GET", "/printer/objects/list", RespostaDaImpressora::texto(500, "falhou"));
  EXPECT_FALSE(oKlipper().acharLuz(quatro(), daFalsa(a)).second);
  EXPECT_FALSE(oKlipper().acharLuz(quatro(), daFalsa(a)).second);
  EXPECT_EQ(a.http().pedidos("GET", "/printer/objects/list").size(), 4u);
}

// --- the part picture --------------------------------------------------------------

TEST(Pedacos, EachSegmentEscaped) {
  EXPECT_EQ(pedacos("pecas/caixa/.thumbs/a b.png"), "pecas/caixa/.thumbs/a%20b.png");
  EXPECT_EQ(pedacos("a:b@c&d=e+f$g/h,i;j?k#l%m~n_o-p.q"), "a:b@c&d=e+f$g/h%2Ci%3Bj%3Fk%23l%25m~n_o-p.q");
  EXPECT_EQ(pedacos("peça/ü"), "pe%C3%A7a/%C3%BC");
  EXPECT_EQ(valorDeConsulta("pecas/a b+c&d=é"), "pecas%2Fa+b%2Bc%26d%3D%C3%A9");
}

TEST_F(Klipper, TheWidestThumbnailFromItsEscapedPath) {
  MoonrakerFalso f("k");
  f.objeto("print_stats", {{"state", "printing"}, {"filename", "pecas/caixa/tampa.gcode"}});
  f.metadados("pecas/caixa/tampa.gcode", {{"thumbnails",
                                           {{{"width", 32}, {"relative_path", ".thumbs/p.png"}},
                                            {{"width", 300}, {"relative_path", ".thumbs/a b.png"}},
                                            {{"width", 300}, {"relative_path", ".thumbs/segunda.png"}},
                                            {{"width", 48}, {"relative_path", ".thumbs/m.png"}}}}});
  f.arquivo("pecas/caixa/.thumbs/a b.png", std::string("\x89PNG\r\n\x1a\n300", 11));
  auto img = conectorKlipper().Peca(Prazo::em(8s), daFalsa(f, "k"));
  ASSERT_TRUE(img) << img.error().texto;
  EXPECT_EQ(img->bytes, std::string("\x89PNG\r\n\x1a\n300", 11));
  EXPECT_EQ(img->tipo, "image/png");
  auto todos = f.http().pedidos();
  ASSERT_EQ(todos.size(), 3u);
  EXPECT_EQ(todos[0].alvo, "/printer/objects/query?print_stats");
  EXPECT_EQ(todos[1].alvo, "/server/files/metadata?filename=pecas%2Fcaixa%2Ftampa.gcode");
  EXPECT_EQ(todos[2].alvo, "/server/files/gcodes/pecas/caixa/.thumbs/a%20b.png");
  for (const auto& p : todos) EXPECT_EQ(p.cabecalho("X-Api-Key"), "k");
}

TEST_F(Klipper, ThumbnailPathsAreCleanedAndKeptInsideTheGcodesFolder) {
  struct Caso {
    std::string arquivo, relativo;
    std::string alvo;  // empty: no thumbnail
  };
  for (const Caso& k : {
           Caso{"tampa.gcode", ".thumbs/t.png", "/server/files/gcodes/.thumbs/t.png"},
           Caso{"pecas/caixa/tampa.gcode", "../t.png", "/server/files/gcodes/pecas/t.png"},
           Caso{"pecas/tampa.gcode", "./a//b/../c ç.png", "/server/files/gcodes/pecas/a/c%20%C3%A7.png"},
           Caso{"pecas/tampa.gcode", "/raiz.png", "/server/files/gcodes/pecas/raiz.png"},
           Caso{"pecas/tampa.gcode", "../../config/printer.cfg", ""},
           Caso{"tampa.gcode", "../moonraker.conf", ""},
           Caso{"pecas/tampa.gcode", "a/../..", ""},
       }) {
    MoonrakerFalso f;
    f.objeto("print_stats", {{"state", "printing"}, {"filename", k.arquivo}});
    f.metadados(k.arquivo, {{"thumbnails", {{{"width", 300}, {"relative_path", k.relativo}}}}});
    for (const char* c : {".thumbs/t.png", "pecas/t.png", "pecas/a/c ç.png", "pecas/raiz.png"})
      f.arquivo(c, std::string("\x89PNG\r\n\x1a\n", 8));
    auto img = conectorKlipper().Peca(Prazo::em(8s), daFalsa(f));
    auto todos = f.http().pedidos();
    if (k.alvo.empty()) {
      ASSERT_FALSE(img) << k.relativo;
      EXPECT_EQ(img.error().texto, semMiniatura) << k.relativo;
      EXPECT_EQ(todos.size(), 2u) << k.relativo;  // nothing asked of the files
    } else {
      ASSERT_TRUE(img) << k.relativo << ": " << img.error().texto;
      ASSERT_EQ(todos.size(), 3u);
      EXPECT_EQ(todos[2].alvo, k.alvo);
    }
  }
}

TEST_F(Klipper, PartPictureErrors) {
  struct Caso {
    Json stats, meta;  // meta null: 404
    std::string erro;
  };
  for (const Caso& k : {
           Caso{{{"state", "standby"}, {"filename", ""}}, nullptr, "não está imprimindo nada"},
           Caso{{{"state", "printing"}, {"filename", "a.gcode"}}, {{"estimated_time", 10}}, semMiniatura},
           Caso{{{"state", "printing"}, {"filename", "a.gcode"}},
                {{"thumbnails",
                  {{{"width", 0}, {"relative_path", "z.png"}}, {{"width", -5}, {"relative_path", "n.png"}}}}},
                semMiniatura},
           Caso{{{"state", "printing"}, {"filename", "a.gcode"}},
                {{"thumbnails", {{{"width", 32}, {"relative_path", "p.png"}}, {{"width", 64}, {"relative_path", ""}}}}},
                semMiniatura},
           Caso{{{"state", "printing"}, {"filename", "a.gcode"}}, nullptr, "a impressora respondeu 404: "},
       }) {
    MoonrakerFalso f;
    f.objeto("print_stats", k.stats);
    if (!k.meta.is_null()) f.metadados("a.gcode", k.meta);
    auto img = conectorKlipper().Peca(Prazo::em(8s), daFalsa(f));
    ASSERT_FALSE(img);
    EXPECT_TRUE(comecaCom(img.error().texto, k.erro)) << img.error().texto;
  }
}

// --- the camera --------------------------------------------------------------------

// Camera stills on ports of their own, standing in for 80, 4408, 4409 and 8080.
struct Cameras {
  ImpressoraFalsa a, b;
  Cameras() { klipper::trocarPortasDaCamera(std::vector<int>{a.porta(), b.porta()}); }
};

TEST_F(Klipper, AWebcamOnAnotherHostIsNeverFetched) {
  Cameras cams;
  ImpressoraFalsa longe(4, "127.0.0.2");
  longe.responder("GET", "/foto.jpg", RespostaDaImpressora::texto(200, teste::jpegFalso("longe"), "image/jpeg"));
  MoonrakerFalso f("k");
  f.websocket(MoonrakerFalso::Ws::recusa);
  f.webcams(Json::array({{{"name", "Longe"}, {"snapshot_url", longe.url() + "/foto.jpg"}},
                         {{"name", "Tela"}, {"snapshot_url", "http://localhost:47820/estado"}}}));
  auto img = conectorKlipper().Camera(Prazo::em(8s), daFalsa(f, "k"));
  ASSERT_FALSE(img);
  EXPECT_TRUE(longe.pedidos().empty());
  EXPECT_EQ(img.error().texto.find("tentei " + longe.url()), std::string::npos) << img.error().texto;
}

TEST_F(Klipper, TheDefaultCameraPorts) {
  EXPECT_EQ(klipper::portasDaCamera(), (std::vector<int>{80, 4408, 4409, 8080}));
}

TEST_F(Klipper, TheCameraCandidatesWithoutRepeatsAndTheFinalSentence) {
  Cameras cams;
  ImpressoraFalsa outra;  // a camera elsewhere, listed by full address
  MoonrakerFalso f("k");
  f.websocket(MoonrakerFalso::Ws::recusa);
  const std::string cima = "http://eu:s'nha@127.0.0.1:" + std::to_string(outra.porta()) + "/foto.jpg";
  f.webcams(Json::array({
      {{"name", "Frente"}, {"snapshot_url", "/webcam/?action=snapshot"}, {"stream_url", "/webcam/?action=stream"}},
      {{"name", "Desligada"}, {"enabled", false}, {"snapshot_url", "/nunca.jpg"}, {"stream_url", ""}},
      {{"name", "Cima"},
       {"enabled", true},
       {"snapshot_url", cima},
       {"stream_url", "http://127.0.0.1:" + std::to_string(outra.porta()) + "/mjpg?action=stream&x=1"}},
      {{"name", "Lado"}, {"snapshot_url", "webcam3/snap.jpg"}, {"stream_url", nullptr}},
  }));
  ImpressoraCfg i = daFalsa(f, "k");
  auto img = conectorKlipper().Camera(Prazo::em(8s), i);
  ASSERT_FALSE(img);
  const std::string pa = std::to_string(cams.a.porta()), pb = std::to_string(cams.b.porta()),
                    po = std::to_string(outra.porta());
  EXPECT_EQ(img.error().texto,
            "a câmera não respondeu (o Moonraker conta: Frente (foto \"/webcam/?action=snapshot\", vídeo "
            "\"/webcam/?action=stream\"); Cima (foto \"http://***@127.0.0.1:" +
                po + "/foto.jpg\", vídeo \"http://127.0.0.1:" + po +
                "/mjpg?action=stream&x=1\"); Lado (foto \"webcam3/snap.jpg\", vídeo \"\"); tentei "
                "/webcam/?action=snapshot, http://***@127.0.0.1:" +
                po + "/foto.jpg, http://127.0.0.1:" + po +
                "/mjpg?action=snapshot&x=1, /webcam3/snap.jpg, /webcam/snapshot.jpg, /webcam/snapshot, /snapshot, "
                "/webcam2/?action=snapshot, /webcam/stream.mjpg, /webcam/?action=stream nas portas " +
                pa + " e " + pb + "). Se ela tiver outro endereço, cadastre como câmera IP na impressora");
  EXPECT_EQ(img.error().texto.find("s'nha"), std::string::npos);

  const std::vector<std::string> caminhos = {
      "/webcam/?action=snapshot",  "/webcam3/snap.jpg",   "/webcam/snapshot.jpg",  "/webcam/snapshot", "/snapshot",
      "/webcam2/?action=snapshot", "/webcam/stream.mjpg", "/webcam/?action=stream"};
  for (auto* c : {&cams.a, &cams.b}) {
    EXPECT_EQ(alvos(c->pedidos()), caminhos);
    for (const auto& p : c->pedidos()) EXPECT_FALSE(p.temCabecalho("X-Api-Key")) << p.alvo;
  }
  EXPECT_EQ(alvos(outra.pedidos()), (std::vector<std::string>{"/foto.jpg", "/mjpg?action=snapshot&x=1"}));
  for (const auto& p : outra.pedidos()) EXPECT_FALSE(p.temCabecalho("X-Api-Key"));
  auto lista = f.http().pedidos("GET", "/server/webcams/list");
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].cabecalho("X-Api-Key"), "k");

  // The summary when the list fails, and when it has no camera.
  f.http().responder("GET", "/server/webcams/list", RespostaDaImpressora::texto(500, ""));
  img = conectorKlipper().Camera(Prazo::em(8s), i);
  ASSERT_FALSE(img);
  EXPECT_TRUE(comecaCom(img.error().texto,
                        "a câmera não respondeu (a lista de câmeras do Moonraker não respondeu; tentei "
                        "/webcam/snapshot.jpg, /webcam/?action=snapshot, /webcam/snapshot, /snapshot, "))
      << img.error().texto;
  MoonrakerFalso vazia;
  vazia.websocket(MoonrakerFalso::Ws::recusa);
  vazia.webcams(Json::array({{{"name", "x"}, {"enabled", false}}}));
  img = conectorKlipper().Camera(Prazo::em(8s), daFalsa(vazia));
  ASSERT_FALSE(img);
  EXPECT_TRUE(comecaCom(img.error().texto, "a câmera não respondeu (o Moonraker não tem câmera cadastrada; tentei "))
      << img.error().texto;
}

TEST_F(Klipper, TheCameraThatAnsweredIsRememberedPerHostAndPort) {
  Cameras cams;
  const std::string jpegB = teste::jpegFalso("b");
  cams.b.responder("GET", "/snapshot", RespostaDaImpressora::texto(200, jpegB, "image/jpeg"));
  // Two printers on one host; the second lists a camera by full address.
  MoonrakerFalso um, dois;
  for (auto* f : {&um, &dois}) f->websocket(MoonrakerFalso::Ws::recusa);
  ImpressoraFalsa deDois;
  const std::string jpegDois = teste::jpegFalso("dois");
  deDois.responder("GET", "/d.jpg", RespostaDaImpressora::texto(200, jpegDois, "image/jpeg"));
  dois.webcams(Json::array({{{"name", "d"}, {"snapshot_url", deDois.url() + "/d.jpg"}}}));

  auto img = conectorKlipper().Camera(Prazo::em(8s), daFalsa(um));
  ASSERT_TRUE(img) << img.error().texto;
  EXPECT_EQ(img->bytes, jpegB);
  EXPECT_EQ(alvos(cams.b.pedidos()), (std::vector<std::string>{"/webcam/snapshot.jpg", "/webcam/?action=snapshot",
                                                               "/webcam/snapshot", "/snapshot"}));
  img = conectorKlipper().Camera(Prazo::em(8s), daFalsa(dois));
  ASSERT_TRUE(img) << img.error().texto;
  EXPECT_EQ(img->bytes, jpegDois);

  // Remembered: one request each, no list, no wake-up.
  for (auto* c : {&cams.a, &cams.b, &deDois}) c->limparPedidos();
  for (auto* f : {&um, &dois}) f->http().limparPedidos();
  ASSERT_TRUE(conectorKlipper().Camera(Prazo::em(8s), daFalsa(um)));
  ASSERT_TRUE(conectorKlipper().Camera(Prazo::em(8s), daFalsa(dois)));
  EXPECT_EQ(alvos(cams.b.pedidos()), (std::vector<std::string>{"/snapshot"}));
  EXPECT_TRUE(cams.a.pedidos().empty());
  EXPECT_EQ(alvos(deDois.pedidos()), (std::vector<std::string>{"/d.jpg"}));
  EXPECT_TRUE(um.http().pedidos().empty());
  EXPECT_TRUE(dois.http().pedidos().empty());

  // The remembered one fails: the search runs again and what answers now is remembered.
  cams.b.responder("GET", "/snapshot", RespostaDaImpressora::texto(404, ""));
  cams.a.responder("GET", "/webcam/stream.mjpg", teste::Mjpeg{{teste::jpegFalso("a")}}.resposta());
  img = conectorKlipper().Camera(Prazo::em(8s), daFalsa(um));
  ASSERT_TRUE(img) << img.error().texto;
  EXPECT_EQ(img->bytes, teste::jpegFalso("a"));
  cams.a.limparPedidos();
  ASSERT_TRUE(conectorKlipper().Camera(Prazo::em(8s), daFalsa(um)));
  EXPECT_EQ(alvos(cams.a.pedidos()), (std::vector<std::string>{"/webcam/stream.mjpg"}));

  // A failure that found nothing leaves the old entry in place.
  cams.a.responder("GET", "/webcam/stream.mjpg", RespostaDaImpressora::texto(404, ""));
  EXPECT_FALSE(conectorKlipper().Camera(Prazo::em(8s), daFalsa(um)));
  cams.a.responder("GET", "/webcam/stream.mjpg", teste::Mjpeg{{teste::jpegFalso("a2")}}.resposta());
  cams.a.limparPedidos();
  img = conectorKlipper().Camera(Prazo::em(8s), daFalsa(um));
  ASSERT_TRUE(img);
  EXPECT_EQ(alvos(cams.a.pedidos()), (std::vector<std::string>{"/webcam/stream.mjpg"}));
}

TEST_F(Klipper, CameraPathsGoToTheHostAloneWhenTheAddressCarriesItsPort) {
  Cameras cams;
  cams.a.responder("GET", "/snapshot", RespostaDaImpressora::texto(200, teste::jpegFalso("a"), "image/jpeg"));
  MoonrakerFalso f;
  f.websocket(MoonrakerFalso::Ws::recusa);
  ImpressoraCfg i = daFalsa(f);
  i.ip = "127.0.0.1:" + std::to_string(f.porta());
  i.porta = 1;
  auto img = conectorKlipper().Camera(Prazo::em(8s), i);
  ASSERT_TRUE(img) << img.error().texto;
  EXPECT_EQ(f.http().pedidos("GET", "/server/webcams/list").size(), 1u);
  EXPECT_EQ(cams.a.pedidos("GET", "/snapshot").size(), 1u);
}

TEST_F(Klipper, TheCameraSearchStopsWhenTheLimitPasses) {
  Cameras cams;
  MoonrakerFalso f;
  f.websocket(MoonrakerFalso::Ws::recusa);
  RespostaDaImpressora lenta = RespostaDaImpressora::texto(404, "");
  // The limit leaves a slow machine time to reach the first camera; the
  // camera's answer comes well after it.
  lenta.atraso = 3s;
  cams.a.responder("GET", "/webcam/snapshot.jpg", lenta);
  auto t0 = Cronometro::now();
  auto img = conectorKlipper().Camera(Prazo::em(1s), daFalsa(f));
  ASSERT_FALSE(img);
  EXPECT_LT(Cronometro::now() - t0, 2500ms);
  // Once the time is up nothing more is tried (the next port may still see
  // the one request that began as the clock ran out).
  EXPECT_EQ(cams.a.pedidos().size(), 1u);
  EXPECT_LE(cams.b.pedidos().size(), 1u);
  EXPECT_NE(img.error().texto.find("tentei /webcam/snapshot.jpg, /webcam/?action=snapshot"), std::string::npos);
}

// --- the wake-up -------------------------------------------------------------------

TEST_F(Klipper, OneWakeUpPerTenSecondsPerPrinter) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  MoonrakerFalso f("k"), vizinha;  // one host, two ports
  vizinha.websocket(MoonrakerFalso::Ws::recusa);
  ImpressoraCfg i = daFalsa(f, "k");
  acordarCameraDaSnapmaker(i);
  // Only the first one takes the camera's 300 ms: the openings after it are refused.
  f.websocket(MoonrakerFalso::Ws::recusa);
  acordarCameraDaSnapmaker(i);
  relogio.avancar(9s);
  acordarCameraDaSnapmaker(i);
  acordarCameraDaSnapmaker(daFalsa(vizinha));
  EXPECT_EQ(f.aberturasDoWs().size(), 1u);
  EXPECT_EQ(vizinha.aberturasDoWs().size(), 1u);
  relogio.avancar(1s);
  acordarCameraDaSnapmaker(i);
  ASSERT_EQ(f.aberturasDoWs().size(), 2u);

  auto abertura = f.aberturasDoWs()[0];
  EXPECT_EQ(abertura.alvo, "/websocket");
  EXPECT_EQ(abertura.cabecalho("X-Api-Key"), "k");
  EXPECT_EQ(abertura.cabecalho("Origin"), f.http().url());
  EXPECT_FALSE(vizinha.aberturasDoWs()[0].temCabecalho("X-Api-Key"));
  const Json pedido = {{"id", 1},
                       {"jsonrpc", "2.0"},
                       {"method", "camera.start_monitor"},
                       {"params", {{"domain", "lan"}, {"interval", 0}}}};
  EXPECT_EQ(f.mensagensDoWs(), (std::vector<Json>{pedido}));

  // Many camera requests at once still open one link.
  relogio.avancar(10s);
  std::vector<std::future<void>> juntos;
  for (int n = 0; n < 8; ++n) juntos.push_back(std::async(std::launch::async, [&] { acordarCameraDaSnapmaker(i); }));
  for (auto& j : juntos) j.get();
  EXPECT_EQ(f.aberturasDoWs().size(), 3u);

  // The camera search wakes the camera first.
  relogio.avancar(10s);
  klipper::trocarPortasDaCamera(std::vector<int>{});
  (void)conectorKlipper().Camera(Prazo::em(8s), i);
  EXPECT_EQ(f.aberturasDoWs().size(), 4u);
  (void)conectorKlipper().Camera(Prazo::em(8s), i);
  EXPECT_EQ(f.aberturasDoWs().size(), 4u);
}

TEST_F(Klipper, TheWakeUpOpensWithoutAKeyWhenThePrinterHasNone) {
  teste::EscutaCrua crua;
  ImpressoraCfg i;
  i.marca = "klipper";
  i.ip = "127.0.0.1";
  i.porta = crua.porta();
  acordarCameraDaSnapmaker(i);
  std::string cabeca = crua.cabeca();
  EXPECT_TRUE(comecaCom(cabeca, "GET /websocket HTTP/1.1\r\n")) << cabeca;
  EXPECT_EQ(minusculas(cabeca).find("x-api-key"), std::string::npos) << cabeca;
  EXPECT_NE(cabeca.find("\r\nOrigin: http://127.0.0.1:" + std::to_string(crua.porta()) + "\r\n"), std::string::npos)
      << cabeca;
}

TEST_F(Klipper, TheWakeUpsTwoSecondLimitsAgainstASilentWebSocket) {
  // One never answers the opening, the other never answers the request: both
  // give up after their 2 s, whatever the caller's limit.
  MoonrakerFalso semAbrir, mudo;
  semAbrir.websocket(MoonrakerFalso::Ws::semAbrir);
  mudo.websocket(MoonrakerFalso::Ws::mudo);
  auto medir = [](ImpressoraCfg i) {
    auto t0 = Cronometro::now();
    acordarCameraDaSnapmaker(i);
    return Cronometro::now() - t0;
  };
  auto a = std::async(std::launch::async, medir, daFalsa(semAbrir));
  auto b = std::async(std::launch::async, medir, daFalsa(mudo));
  auto ta = a.get(), tb = b.get();
  EXPECT_GE(ta, 1900ms);
  EXPECT_LT(ta, 2800ms);
  EXPECT_GE(tb, 2200ms);  // 2 s for the answer, then the camera's 300 ms
  EXPECT_LT(tb, 3100ms);
  EXPECT_EQ(semAbrir.aberturasDoWs().size(), 1u);
  EXPECT_TRUE(semAbrir.mensagensDoWs().empty());
  EXPECT_EQ(mudo.mensagensDoWs().size(), 1u);
}

}  // namespace
}  // namespace zarvelo
