// The fake portal as a person or an end-to-end test uses it: the standalone
// program on a port of its own, paired through the link of its code answer.
#include "testing/portal_falso.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "zarvelo/core/http.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

std::string pastaDesteTeste() {
  char buf[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::filesystem::path(std::string(buf, n)).parent_path().string() : ".";
}

// Runs `portal_falso 0` and reads the URL it prints.
class Programa {
 public:
  Programa() {
    int cano[2];
    if (::pipe(cano) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(cano[1], 1);
      ::close(cano[0]);
      ::close(cano[1]);
      std::string exe = pastaDesteTeste() + "/portal_falso";
      ::execl(exe.c_str(), exe.c_str(), "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(cano[1]);
    FILE* saida = ::fdopen(cano[0], "r");
    char linha[256] = {};
    if (saida && std::fgets(linha, sizeof linha, saida)) url_ = linha;
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    if (saida) std::fclose(saida);
  }
  ~Programa() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Stops it and gives its exit status.
  int parar() {
    int st = -1;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

Json corpoJson(const Resultado<RespostaHttp>& r) {
  if (!r) return Json();
  auto j = analisarJson(r->corpo);
  return j ? *j : Json();
}

TEST(PortalFalsoSozinho, PairsThroughTheLinkOfItsCode) {
  Programa p;
  ASSERT_TRUE(comecaCom(p.url(), "http://127.0.0.1:")) << p.url();
  ClienteHttp c(OpcoesHttp{.limite = 5s});
  auto pedir = [&](std::string metodo, std::string url, std::string corpo = "") {
    PedidoHttp x;
    x.metodo = std::move(metodo);
    x.url = std::move(url);
    x.corpo = std::move(corpo);
    x.cabecalhos = {{"Content-Type", "application/json"}};
    return c.fazer(x);
  };

  Json codigo = corpoJson(pedir("POST", p.url() + "/brontel/api/codigo", R"({"achados":null})"));
  ASSERT_TRUE(codigo.is_object());
  std::string segredo = codigo["segredo"];
  std::string link = codigo["link"];
  ASSERT_TRUE(comecaCom(link, p.url() + "/"));
  EXPECT_EQ(corpoJson(pedir("GET", p.url() + "/brontel/api/resgatar?segredo=" + segredo))["espera"], true);

  auto confirmado = pedir("GET", link);  // the user opens the link
  ASSERT_TRUE(confirmado);
  EXPECT_EQ(confirmado->status, 200);
  Json chave = corpoJson(pedir("GET", p.url() + "/brontel/api/resgatar?segredo=" + segredo));
  ASSERT_TRUE(chave["chave"].is_string());
  EXPECT_FALSE(chave["chave"].get<std::string>().empty());
  EXPECT_EQ(p.parar(), 0);
}

TEST(PortalFalso, ASecondFakeCannotTakeThePortOfTheFirst) {
  teste::PortalFalso primeiro;
  ASSERT_TRUE(primeiro.ok());
  teste::PortalFalso segundo(primeiro.porta());
  EXPECT_FALSE(segundo.ok());
}

}  // namespace
}  // namespace zarvelo
