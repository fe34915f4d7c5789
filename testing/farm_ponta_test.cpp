// A paired farm server end to end: the real executable syncs with the fake
// portal, stores the accounts it issues, and a phone-like client logs in on
// the LAN screen (any free port: ZARVELO_REDE_PORTA=0) and sees the farm.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/processo.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// The wait order matters: the sync request proves the agent is up, the port file tells where its
// screen listens, and the login retry covers the gap until the account is stored.
TEST(FarmDeVerdade, SincronizaEUmCelularEntraNaTelaDaRede) {
  ASSERT_FALSE(teste::executavel().empty()) << "ZARVELO_EXE";
  teste::Ambiente amb;
  teste::PortalFalso portal;
  // Must equal the "chave" written to balanca.json below, which is how the agent starts out
  // already paired.
  portal.aceitarChave("chave-da-farm");
  portal.nomeDoComputador("Oficina");  // the long poll renames the computer
  portal.acessos(Json::array({Json(paraJson(teste::contaLocal("ana", "certa")))}));
  portal.respostaDaFarm({{"ok", true}, {"nomes", {{"p1", "Bambu do canto"}}}});
  // Written before the process starts, so its first sync already carries printer p1.
  amb.escrever("comum/Zarvelo/balanca.json",
               R"({"chave":"chave-da-farm","papel":"servidor","nome":"Oficina",)"
               R"("impressoras":[{"chave":"p1","marca":"klipper","nome":"Bambu-a3-01","ip":"127.0.0.1","porta":1}]})");

  // Port 0 lets both screens take any free port, so parallel runs don't collide. The agent's
  // output goes to the file that the next assertion prints on failure.
  teste::Processo agente(teste::executavel(), {"--fundo"},
                         {{"ZARVELO_FILHO", "1"},
                          {"ZARVELO_TELA_PORTA", "0"},
                          {"ZARVELO_REDE_PORTA", "0"},
                          {"DISPLAY", ""},
                          {"WAYLAND_DISPLAY", ""},
                          {"BALANCA_PORTAL", portal.url()}},
                         amb.raiz() + "/agente");
  ASSERT_TRUE(portal.esperarPedidos("POST", "/farm-api/impressoras", 1, 20s))
      << teste::Ambiente::ler(amb.raiz() + "/agente");
  ASSERT_TRUE(portal.esperarPedidos("GET", "/farm-api/acessos", 1, 10s));
  // Indexing [0] relies on the wait above having seen at least one such request.
  Json corpo = portal.pedidos("POST", "/farm-api/impressoras")[0].json();
  EXPECT_EQ(corpo["impressoras"][0]["chave"], "p1");
  // This literal has to change together with the program's version.
  EXPECT_EQ(corpo["servidor"]["versao"], "1.12.28");

  // With port 0 the number is known only once the agent has written it here.
  const std::string arquivo = amb.dados() + "/rede.porta";
  ASSERT_TRUE(teste::esperarQue([&] { return std::filesystem::exists(arquivo); }, 10s));
  const int porta = std::stoi(teste::Ambiente::ler(arquivo));
  httplib::Client celular("127.0.0.1", porta);
  celular.set_read_timeout(5, 0);

  auto pagina = celular.Get("/");
  ASSERT_TRUE(pagina);
  EXPECT_NE(pagina->body.find("Oficina"), std::string::npos);
  EXPECT_NE(pagina->body.find("action=\"/entrar\""), std::string::npos);

  // The accounts land in the store a moment after the fetch was asked for.
  std::string cookie;
  ASSERT_TRUE(teste::esperarQue(
      [&] {
        // The account was made as "ana", so this also checks that login ignores the case of the
        // user name.
        auto r = celular.Post("/entrar", httplib::Params{{"usuario", "Ana"}, {"senha", "certa"}});
        if (r && r->status == 303) {
          cookie = r->get_header_value("Set-Cookie");
          return true;
        }
        // With esperarQue's own 2 ms pause, refused tries are at least 202 ms apart, so about 24
        // fit in the 5 s.
        std::this_thread::sleep_for(200ms);
        return false;
      },
      5s));
  // Keeps only the name=value pair, since a Cookie header carries no attributes such as Path.
  cookie = cookie.substr(0, cookie.find(';'));

  auto farm = celular.Get("/", {{"Cookie", cookie}});
  ASSERT_TRUE(farm);
  EXPECT_NE(farm->body.find("data-onde=\"rede\""), std::string::npos);
  auto estado = celular.Get("/api/farm/estado", {{"Cookie", cookie}});
  ASSERT_TRUE(estado);
  ASSERT_EQ(estado->status, 200);
  // Malformed text gives a discarded value here instead of a parse exception.
  Json e = Json::parse(estado->body, nullptr, false);
  EXPECT_EQ(e["quem"], "Ana");
  ASSERT_EQ(e["impressoras"].size(), 1u);
  // The configuration sets no location: "A3" comes from the local name "Bambu-a3-01", while the
  // portal's name for p1 arrives in its own field.
  EXPECT_EQ(e["impressoras"][0]["localizacao"], "A3");
  EXPECT_EQ(e["impressoras"][0]["nome_no_portal"], "Bambu do canto");
  EXPECT_TRUE(agente.rodando());
}

}  // namespace
}  // namespace zarvelo
