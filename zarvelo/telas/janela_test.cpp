#include "zarvelo/core/janela.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/ambiente.h"
#include "testing/navegador.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/telas/tela.h"

namespace zarvelo {
namespace {

// The page's requests go through the local screen's own filter, as in the program.
void pedirAbrir(const char* url) { abrirNoNavegador(url); }

bool temTela() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }

TEST(Janela, SemTelaNaoAbreEDizQueNao) {
  if (temTela()) GTEST_SKIP() << "há uma tela";
  teste::Ambiente amb;
  EXPECT_FALSE(abrirJanela("http://127.0.0.1:9/", pedirAbrir));
}

// Runs under xvfb-run (see CMakeLists): the window loads the page, the page
// sees abrirNoNavegador, and a call of it reaches the default browser.
TEST(Janela, MostraAPaginaComAbrirNoNavegador) {
#ifndef ZARVELO_COM_JANELA
  GTEST_SKIP() << "sem WebKitGTK";
#endif
  if (!temTela()) GTEST_SKIP() << "sem tela";
  teste::Ambiente amb;
  teste::NavegadorFalso navegador(amb.raiz() + "/navegador");
  ::setenv("ZARVELO_TELA_PORTA", "47820", 1);

  std::string visto;
  httplib::Server srv;
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>t</title><script>"
        "window.abrirNoNavegador('http://127.0.0.1:47820/segredo/farm');"
        "window.abrirNoNavegador('file:///etc/passwd');"
        "fetch('/viu?tipo=' + typeof window.abrirNoNavegador);"
        "</script>",
        "text/html");
  });
  srv.Get("/viu", [&](const httplib::Request& req, httplib::Response& res) {
    visto = req.get_param_value("tipo");
    res.set_content("ok", "text/plain");
    // The page's calls reach the program through the window's message loop:
    // close it only once the first has gone through (a loaded machine is slow).
    navegador.esperar(1, std::chrono::seconds(20));
    fecharJanela();
  });
  int porta = srv.bind_to_any_port("127.0.0.1");
  std::jthread fio([&] { srv.listen_after_bind(); });
  // Never hang the suite on a page that does not load.
  std::jthread vigia([](std::stop_token st) {
    for (int i = 0; i < 450 && !st.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!st.stop_requested()) fecharJanela();
  });

  EXPECT_TRUE(abrirJanela("http://127.0.0.1:" + std::to_string(porta) + "/", pedirAbrir));
  vigia.request_stop();
  srv.stop();
  EXPECT_EQ(visto, "function");
  EXPECT_TRUE(std::filesystem::is_directory(pastaDoUsuario() + "/janela"));

  EXPECT_EQ(navegador.abertos(), std::vector<std::string>{"http://127.0.0.1:47820/segredo/farm"});
  ::unsetenv("ZARVELO_TELA_PORTA");
}

}  // namespace
}  // namespace zarvelo
