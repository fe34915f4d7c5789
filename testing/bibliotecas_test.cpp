// What each process of the real executable maps. The guardian loads nothing of
// the window, the screen's server, the HTTP client or the camera video; the
// working instance loads the window's libraries only when it opens a window,
// never with --fundo.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/ambiente.h"
#include "testing/navegador.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/inicio.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ler(const std::string& caminho) {
  std::ifstream f(caminho);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The guardian's one child, from the children lists of all its threads.
pid_t filhoDe(pid_t pai) {
  for (const auto& t :
       fs::directory_iterator(fmt::format("/proc/{}/task", pai), fs::directory_options::skip_permission_denied)) {
    std::istringstream s(ler(t.path() / "children"));
    pid_t f = 0;
    if (s >> f) return f;
  }
  return -1;
}

class Bibliotecas : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(teste::executavel().empty()) << "ZARVELO_EXE";
    // Any free port, written down by the child; its processes inherit the setting.
    ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  }
  void TearDown() override {
    processo_.reset();
    ::unsetenv("ZARVELO_TELA_PORTA");
  }

  // Starts the real executable as a station; true once its screen answers.
  bool abrir(std::vector<std::string> args) {
    processo_ = std::make_unique<teste::Processo>(
        teste::executavel(), args,
        std::map<std::string, std::string>{{"ZARVELO_FILHO", ""},
                                           // A display the window would try: with --fundo nothing may even try it.
                                           {"DISPLAY", ":93"},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"BALANCA_PORTAL", portal_.url("")}},
        amb_.raiz() + "/saida");
    for (auto fim = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < fim;
         std::this_thread::sleep_for(50ms)) {
      const int porta = portaDaTela();
      if (porta <= 0) continue;
      httplib::Client c("127.0.0.1", porta);
      c.set_connection_timeout(1);
      c.set_read_timeout(2);
      if (auto r = c.Get("/vivo"); r && r->body.rfind("zarvelo", 0) == 0) return true;
    }
    return false;
  }
  std::string mapas(pid_t p) { return ler(fmt::format("/proc/{}/maps", p)); }
  std::string saida() { return teste::Ambiente::ler(amb_.raiz() + "/saida"); }
  static bool temModulo() { return fs::exists(fs::path(teste::executavel()).parent_path() / "zarvelo-janela.so"); }

  teste::Ambiente amb_;
  teste::NavegadorFalso navegador_{amb_.raiz() + "/navegador"};
  teste::Tomada portal_{teste::Tomada::recusa};
  std::unique_ptr<teste::Processo> processo_;
};

TEST_F(Bibliotecas, AoFundoNadaDaJanelaENoGuardiaoNadaQueNaoUse) {
  ASSERT_TRUE(abrir({"--fundo"})) << saida();
  const pid_t guardiao = processo_->pid(), filho = filhoDe(guardiao);
  ASSERT_GT(filho, 0);
  const std::string doGuardiao = mapas(guardiao), doFilho = mapas(filho);
  ASSERT_NE(doFilho.find("libcpp-httplib"), std::string::npos) << "the child's map was read";
  for (const char* lib : {"zarvelo-janela", "libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3"}) {
    EXPECT_EQ(doFilho.find(lib), std::string::npos) << lib;
    EXPECT_EQ(doGuardiao.find(lib), std::string::npos) << lib;
  }
  for (const char* lib : {"libcpp-httplib", "libgstreamer", "libsqlite3", "libre2", "libcurl"})
    EXPECT_EQ(doGuardiao.find(lib), std::string::npos) << lib;
  EXPECT_TRUE(navegador_.abertos().empty());
}

// Without --fundo the window is tried: only then do its libraries come in
// (here the display is missing, so the default browser stands in).
TEST_F(Bibliotecas, AJanelaCarregaQuandoAbre) {
  if (!temModulo()) GTEST_SKIP() << "sem WebKitGTK";
  ASSERT_TRUE(abrir({})) << saida();
  ASSERT_EQ(navegador_.esperar(1, 20s).size(), 1u) << saida();
  const std::string doFilho = mapas(filhoDe(processo_->pid()));
  EXPECT_NE(doFilho.find("zarvelo-janela.so"), std::string::npos);
  EXPECT_NE(doFilho.find("libwebkit2gtk"), std::string::npos);
  EXPECT_EQ(mapas(processo_->pid()).find("libwebkit2gtk"), std::string::npos);
}

}  // namespace
}  // namespace zarvelo
