// The real executable and the Bambu ports it listens on by itself: UDP 2021
// for the printers' announcements and 13618 on both loopback addresses for the
// browser's return from the Bambu login. Ports that another program holds
// never stop the start; a free 13618 relays the ticket to the portal.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/cliente_cru.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/printers/bambu_anuncios.h"
#include "zarvelo/printers/bambu_retorno.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::Processo;

class BambuNoPrograma : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(teste::executavel().empty()) << "ZARVELO_EXE";
    ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  }
  void TearDown() override { ::unsetenv("ZARVELO_TELA_PORTA"); }
  std::unique_ptr<Processo> abrir() {
    return std::make_unique<Processo>(
        teste::executavel(), std::vector<std::string>{"--fundo"},
        std::map<std::string, std::string>{
            {"ZARVELO_FILHO", "1"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BALANCA_PORTAL", portal.url()}},
        amb.raiz() + "/saida");
  }
  bool vivo() {
    return teste::esperarQue(
        [] {
          auto r = pedirATela("/vivo", 1s, 200);
          return r && comecaCom(*r, "zarvelo");
        },
        15s);
  }
  std::string saida() { return teste::Ambiente::ler(amb.raiz() + "/saida"); }

  teste::Ambiente amb;
  teste::PortalFalso portal;
};

TEST_F(BambuNoPrograma, StartsWithTheBambuPortsTaken) {
  // Held here, or already held by someone else: taken either way.
  auto udp = abrirUdp("", portaDosAnunciosDaBambu);
  auto v4 = ouvirTcp("127.0.0.1", portaDoRetornoDaBambu);
  auto v6 = ouvirTcp("::1", portaDoRetornoDaBambu);
  auto programa = abrir();
  ASSERT_TRUE(vivo()) << saida();
  EXPECT_TRUE(programa->rodando());
}

TEST_F(BambuNoPrograma, TheLoginReturnRelaysTheTicket) {
  {
    auto livre = ouvirTcp("127.0.0.1", portaDoRetornoDaBambu);
    if (!livre) GTEST_SKIP() << "127.0.0.1:13618 is held by another program";
  }
  Config c;
  c.chave = "chave-da-farm";
  amb.escrever("comum/Zarvelo/balanca.json", textoDaConfig(c));
  portal.aceitarChave("chave-da-farm");
  portal.aceitarTicketDaBambu("tk-do-navegador");
  auto programa = abrir();
  ASSERT_TRUE(vivo()) << saida();

  std::string r;
  ASSERT_TRUE(teste::esperarQue([&] {
    teste::ClienteCru cliente(portaDoRetornoDaBambu);
    if (!cliente.conectado()) return false;
    cliente.mandar("GET /?ticket=tk-do-navegador HTTP/1.1\r\nHost: localhost:13618\r\nConnection: close\r\n\r\n");
    r = cliente.resposta();
    return !r.empty();
  })) << saida();
  EXPECT_NE(r.find("<b>Conta Bambu ligada!</b>"), std::string::npos) << r;
  auto pedidos = portal.pedidos("POST", "/farm-api/bambu-ticket");
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].json(), (Json{{"ticket", "tk-do-navegador"}}));
  EXPECT_EQ(pedidos[0].cabecalho("X-Estacao"), "chave-da-farm");
  // The ticket is a credential: it is in no log.
  EXPECT_EQ(teste::Ambiente::ler(amb.dados() + "/erros.log").find("tk-do-navegador"), std::string::npos);
  EXPECT_EQ(saida().find("tk-do-navegador"), std::string::npos);
}

// The result page in Debian's Chromium: the portal's hostile text stays text,
// and the script goes back to the portal's address with its "&" intact.
TEST(PaginaDoRetornoNoNavegador, HostileTextStaysTextAndTheWayBackIsWhole) {
  const std::string chromium = "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  teste::Ambiente amb;
  teste::PortalFalso portal;
  teste::NoPortalFalso no{portal};
  teste::parearNoFalso(portal, "chave-da-farm");
  const std::string invasao = portal.url() + "/invadiu";
  const std::string volta = portal.url() + "/voltou?a=1&b=<x>&c=\"y\"&d='z'";
  portal.responder(
      "POST", "/farm-api/bambu-ticket",
      teste::RespostaFalsa::json(
          200,
          {{"ok", true}, {"texto", "<img src=x onerror=\"new Image().src='" + invasao + "'\">"}, {"volta", volta}}));
  const int porta = teste::portaLivre();
  auto ouvintes = escutarRetornoDaBambu(porta);

  // The page goes back by itself 1.6 s after it loads. Its attempt to close
  // the window first is refused here because the window has a history: the
  // browser comes to it from another page, as from the portal's login.
  const std::string retorno = "http://127.0.0.1:" + std::to_string(porta) + "/?ticket=tk-1";
  teste::RespostaFalsa ir;
  ir.tipo = "text/html; charset=utf-8";
  ir.corpo = "<!doctype html><script>setTimeout(function(){location.href=\"" + retorno + "\"},50)</script>";
  portal.responder("GET", "/ir", ir);
  teste::Processo navegador(chromium,
                            {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                             "--disable-background-networking", "--disable-component-update", "--disable-sync",
                             "--user-data-dir=" + amb.raiz() + "/perfil", portal.url() + "/ir"},
                            {}, amb.raiz() + "/saida");
  ASSERT_TRUE(portal.esperarPedidos("GET", "/voltou", 1, 30s)) << [&] {
    std::string r;
    for (const auto& p : portal.pedidos()) r += p.metodo + " " + p.alvo + "\n";
    return r;
  }();
  navegador.matar();
  auto voltou = portal.pedidos("GET", "/voltou")[0];
  EXPECT_EQ(voltou.parametro("a"), "1");
  EXPECT_EQ(voltou.parametro("b"), "<x>");
  EXPECT_EQ(voltou.parametro("c"), "\"y\"");
  EXPECT_EQ(voltou.parametro("d"), "'z'");
  EXPECT_TRUE(portal.pedidos("GET", "/invadiu").empty());
  EXPECT_EQ(portal.pedidos("POST", "/farm-api/bambu-ticket").size(), 1u);
}

}  // namespace
}  // namespace zarvelo
