// The program itself, as a paired farm server, carrying out the portal's
// "ptz_tapo:" commands on a fake Tapo camera at its own loopback address on
// the camera's real port, and posting each result back to the portal.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/processo.h"
#include "testing/tapo_falsa.h"
#include "testing/tls_falso.h"
#include "zarvelo/core/config.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

TEST(TapoPeloPortal, CadaControleDaTabela) {
  ASSERT_FALSE(teste::executavel().empty()) << "ZARVELO_EXE";
  teste::Ambiente amb;
  teste::PortalFalso portal;
  teste::Certificado cert("tapo-camera");
  // An address of loopback that no other fake uses, on the camera's own port.
  const std::string ip = "127.0.0.229";
  teste::TapoFalsa camera(ip, cert, "senha da conta", teste::LoginDaTapo::seguroSha256, 443);
  if (!camera.ok()) GTEST_SKIP() << ip << ":443 is taken or not ours to bind";

  reiniciarConfig();
  EXPECT_TRUE(mudarConfig([&](Config& c) {
    c.chave = "farm-1";
    c.papel = "servidor";
    CameraCfg k;
    k.chave = "tapo1";
    k.nome = "Tapo da porta";
    k.ip = ip;
    k.senha_tapo = "senha da conta";
    c.cameras = {k};
  }));
  portal.aceitarChave("farm-1");
  const std::vector<std::string> cmds = {
      "ptz_tapo:led:off",    "ptz_tapo:privacidade:on", "ptz_tapo:privacidade:off", "ptz_tapo:noturna:on",
      "ptz_tapo:seguir:on",  "ptz_tapo:alarme:start",   "ptz_tapo:alarme:stop",     "ptz_tapo:ler",
      "ptz_tapo:led:talvez", "ptz_tapo:zoom:in",        "ptz_tapo:reiniciar",
  };
  // One command an answer, so that they reach the camera in this order.
  for (size_t i = 0; i < cmds.size(); ++i)
    portal.trabalho({{"comandos", {{{"id", i + 1}, {"chave", "tapo1"}, {"cmd", cmds[i]}, {"quem", "Ana"}}}}});

  ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  teste::Processo agente(
      teste::executavel(), {"--fundo"},
      {{"ZARVELO_FILHO", "1"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BALANCA_PORTAL", portal.url()}},
      amb.raiz() + "/agente.log");
  const bool chegaram = portal.esperarPedidos("POST", "/farm-api/comando-feito", cmds.size(), 30s);
  agente.matar();
  ::unsetenv("ZARVELO_TELA_PORTA");
  ASSERT_TRUE(chegaram) << teste::Ambiente::ler(amb.raiz() + "/agente.log");

  std::map<int64_t, std::string> feitos;
  for (const auto& p : portal.pedidos("POST", "/farm-api/comando-feito")) feitos[p.json()["id"]] = p.corpo;
  const std::string feito = R"("ok":true,"texto":"feito"})";
  for (int id : {1, 2, 3, 4, 5, 6, 7}) EXPECT_EQ(feitos[id], fmt::format(R"({{"id":{},{})", id, feito));
  EXPECT_EQ(
      feitos[8],
      R"({"id":8,"ok":true,"texto":"{\"alarme\":\"sim\",\"led\":\"off\",\"noturna\":\"on\",\"privacidade\":\"off\",\"seguir\":\"on\"}"})");
  EXPECT_EQ(feitos[9], R"({"id":9,"ok":false,"texto":"valor que a câmera não conhece"})");
  EXPECT_EQ(feitos[10], R"({"id":10,"ok":false,"texto":"controle da Tapo que o programa não conhece"})");
  EXPECT_EQ(feitos[11], R"({"id":11,"ok":true,"texto":"a câmera está reiniciando: volta em cerca de 1 minuto"})");
  // Each command runs on a task of its own: the order the camera saw is not fixed.
  auto metodos = camera.metodos();
  std::sort(metodos.begin(), metodos.end());
  EXPECT_EQ(metodos,
            (std::vector<std::string>{"do", "do", "getLedStatus", "getLensMaskConfig", "getLightFrequencyInfo",
                                      "getTargetTrackConfig", "rebootDevice", "setLedStatus", "setLensMaskConfig",
                                      "setLensMaskConfig", "setLightFrequencyInfo", "setTargetTrackConfig"}));
  EXPECT_EQ(camera.sessoes(), 1);
  reiniciarConfig();
}

}  // namespace
}  // namespace zarvelo
