// The fake portal as a person or an end-to-end test uses it: the standalone
// program on a port of its own, paired through the link of its code answer.
#include "testing/portal_falso.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>

#include "zarvelo/core/http.h"
#include "zarvelo/core/processo.h"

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
    OpcoesDoProcesso o;
    o.argv = {pastaDesteTeste() + "/portal_falso", "0"};
    o.saida = Ponta::cano();
    o.erros = Ponta::nosso(2);
    auto p = Processo::abrir(o);
    if (!p) return;
    p_ = std::move(*p);
    char c;
    while (url_.empty() || url_.back() != '\n') {
      auto n = p_.ler({&c, 1}, Prazo::em(10s));
      if (!n || *n == 0) break;
      url_ += c;
    }
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
  }
  // Stops it and gives its exit status.
  int parar() {
    p_.sinalizar(SIGTERM);
    FimDoProcesso f = p_.esperarOuMatar(Prazo::em(10s));
    return f.sinal ? 128 + f.sinal : f.status;
  }
  const std::string& url() const { return url_; }

 private:
  Processo p_;  // killed and reaped when the test ends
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
