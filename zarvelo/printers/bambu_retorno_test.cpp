#include "zarvelo/printers/bambu_retorno.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/ambiente.h"
#include "testing/cliente_cru.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::RespostaFalsa;

const std::string hostil = "<img src=x onerror=alert(1)>";

class RetornoBambu : public ::testing::Test {
 protected:
  std::string padrao() const { return f.url() + "/zarvelo/bambulab"; }
  void parear() { teste::parearNoFalso(f, "chave-da-farm"); }
  size_t relayados() const { return f.pedidos("POST", "/farm-api/bambu-ticket").size(); }

  teste::Ambiente amb;
  teste::PortalFalso f;
  teste::NoPortalFalso no{f};
};

TEST_F(RetornoBambu, WithoutATicketOrAPairing) {
  EXPECT_EQ(resultadoDoRetorno(""),
            (ResultadoDoRetorno{"Nada para ligar",
                                "Este endereço é o retorno do login da Bambu, e ele chegou sem a entrada.", padrao()}));
  EXPECT_EQ(resultadoDoRetorno("tk-1"),
            (ResultadoDoRetorno{"Este computador ainda não está ligado ao portal",
                                "Abra o Zarvelo e clique em Ligar ao portal. Depois, ligue a conta Bambu de novo.",
                                padrao()}));
  EXPECT_EQ(relayados(), 0u);
}

TEST_F(RetornoBambu, EachAnswerOfThePortal) {
  parear();
  f.aceitarTicketDaBambu("tk-bom");
  auto r = resultadoDoRetorno("tk-bom");
  EXPECT_EQ(r, (ResultadoDoRetorno{"Conta Bambu ligada!", "A conta Bambu foi ligada a esta farm.", padrao(), true}));
  ASSERT_EQ(relayados(), 1u);
  EXPECT_EQ(f.pedidos("POST", "/farm-api/bambu-ticket")[0].json(), (Json{{"ticket", "tk-bom"}}));
  auto linhas = linhasDoDiario();
  ASSERT_EQ(linhas.size(), 1u);
  EXPECT_TRUE(terminaCom(linhas[0], "Conta Bambu ligada pelo login da Bambu.")) << linhas[0];

  // The ticket was spent: the portal says no.
  r = resultadoDoRetorno("tk-bom");
  EXPECT_EQ(r, (ResultadoDoRetorno{"Não deu certo", "Essa entrada do login da Bambu venceu: ligue a conta de novo.",
                                   padrao(), false}));

  RespostaFalsa naoJson;
  naoJson.status = 502;
  naoJson.corpo = "<html>bad gateway</html>";
  naoJson.tipo = "text/html";
  struct Caso {
    const char* nome;
    RespostaFalsa resposta;
    ResultadoDoRetorno esperado;
  };
  const std::string volta = "https://portal.exemplo/zarvelo/bambulab?ok=1&conta=2";
  const Caso casos[] = {
      {"ok with its own way back",
       RespostaFalsa::json(200, {{"ok", true}, {"texto", "Ligada."}, {"volta", volta}}),
       {"Conta Bambu ligada!", "Ligada.", volta, true}},
      {"a way back that is not a web address",
       RespostaFalsa::json(200, {{"ok", true}, {"texto", "Ligada."}, {"volta", "javascript:alert(1)"}}),
       {"Conta Bambu ligada!", "Ligada.", padrao(), true}},
      {"HTTP in any case",
       RespostaFalsa::json(200, {{"ok", false}, {"texto", "Não."}, {"volta", "HTTP://x.exemplo/"}}),
       {"Não deu certo", "Não.", "HTTP://x.exemplo/", false}},
      {"another status reads the answer",
       RespostaFalsa::json(500, {{"ok", false}, {"texto", "O portal está em manutenção."}}),
       {"Não deu certo", "O portal está em manutenção.", padrao(), false}},
      {"an answer that is not JSON", naoJson, {"Não deu certo", "", padrao(), false}},
      {"hostile text",
       RespostaFalsa::json(200, {{"ok", false}, {"texto", hostil}}),
       {"Não deu certo", hostil, padrao(), false}},
      {"401",
       RespostaFalsa::json(401, {{"ok", true}, {"texto", "ignorado"}}),
       {"O portal não reconhece este computador", "Abra o Zarvelo e ligue este computador ao portal de novo.", padrao(),
        false}},
  };
  for (const auto& k : casos) {
    f.responder("POST", "/farm-api/bambu-ticket", k.resposta);
    EXPECT_EQ(resultadoDoRetorno("tk-2"), k.esperado) << k.nome;
  }
}

TEST_F(RetornoBambu, NoInternet) {
  parear();
  auto fechada = ouvirTcp("127.0.0.1", 0);
  ASSERT_TRUE(fechada);
  const int porta = fechada->porta();
  fechada->fechar();
  ::setenv("BALANCA_PORTAL", ("http://127.0.0.1:" + std::to_string(porta)).c_str(), 1);
  lerEnderecoDoPortal();
  auto r = resultadoDoRetorno("tk-segredo");
  EXPECT_EQ(r.titulo, "Sem internet para falar com o portal");
  EXPECT_FALSE(r.texto.empty());
  EXPECT_EQ(r.texto.find("tk-segredo"), std::string::npos);
  EXPECT_EQ(r.volta, "http://127.0.0.1:" + std::to_string(porta) + "/zarvelo/bambulab");
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST(PaginaDoRetorno, EscapedEverywhere) {
  ResultadoDoRetorno r{"<b>\"título\" & 'x'</b>", hostil,
                       "https://p.exemplo/a?x=1&y=\"2\"</script><!--\xE2\x80\xA8\xE2\x80\xA9\\'", true};
  const std::string p = paginaDoRetorno(r);
  EXPECT_NE(p.find("<html lang=\"pt-BR\">"), std::string::npos);
  EXPECT_NE(p.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(p.find("<title>Zarvelo</title>"), std::string::npos);
  EXPECT_NE(p.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(p.find("<b>&lt;b&gt;&quot;título&quot; &amp; 'x'&lt;/b&gt;</b>"), std::string::npos);
  EXPECT_NE(p.find("<p>&lt;img src=x onerror=alert(1)&gt;</p>"), std::string::npos);
  EXPECT_EQ(p.find("<img"), std::string::npos);
  EXPECT_NE(p.find("<a href=\"https://p.exemplo/a?x=1&amp;y=&quot;2&quot;&lt;/script&gt;&lt;!--\xE2\x80\xA8\xE2\x80\xA9"
                   "\\'\">Voltar ao portal</a>"),
            std::string::npos)
      << p;
  // In the script, a JavaScript string that nothing can close early.
  EXPECT_NE(p.find("setTimeout(function(){window.close()},900);"), std::string::npos);
  EXPECT_NE(p.find("location.href=\"https://p.exemplo/a?x=1\\u0026y=\\u00222\\u0022\\u003C/script\\u003E\\u003C!--"
                   "\\u2028\\u2029\\u005C\\u0027\"},1600);"),
            std::string::npos)
      << p;
  EXPECT_EQ(p.find("</script><!--"), std::string::npos);
  size_t scripts = 0;
  for (size_t i = p.find("<script"); i != std::string::npos; i = p.find("<script", i + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);

  r.ok = false;
  EXPECT_EQ(paginaDoRetorno(r).find("<script"), std::string::npos) << "only a linked account goes back by itself";
}

std::string pedir(int porta, int familia, const std::string& pedido) {
  for (int i = 0; i < 100; ++i) {
    teste::ClienteCru c(porta, familia);
    if (c.conectado()) {
      c.mandar(pedido);
      return c.resposta();
    }
    std::this_thread::sleep_for(3ms);  // the listener binds on its own thread
  }
  return "";
}

std::string get(int porta, int familia, const std::string& alvo, const std::string& host) {
  return pedir(porta, familia, "GET " + alvo + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
}

TEST_F(RetornoBambu, TheListeners) {
  const int porta = teste::portaLivre();
  ASSERT_GT(porta, 0);
  const std::string p = std::to_string(porta);
  parear();
  f.aceitarTicketDaBambu("tk-a", "https://portal.exemplo/farm?conta=1&x=2");
  auto ouvintes = escutarRetornoDaBambu(porta);

  std::string r = get(porta, AF_INET, "/?ticket=tk-a&ticket=outro", "127.0.0.1:" + p);
  EXPECT_TRUE(comecaCom(r, "HTTP/1.1 200")) << r;
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("Cache-Control: no-store\r\n"), std::string::npos) << r;
  EXPECT_NE(r.find("<b>Conta Bambu ligada!</b>"), std::string::npos) << r;
  EXPECT_NE(r.find("href=\"https://portal.exemplo/farm?conta=1&amp;x=2\""), std::string::npos) << r;
  ASSERT_EQ(relayados(), 1u);
  EXPECT_EQ(f.pedidos("POST", "/farm-api/bambu-ticket")[0].json(), (Json{{"ticket", "tk-a"}}));

  // Any path, on either address and each of this computer's names; an empty ticket is none.
  for (auto [familia, host, alvo] : {std::tuple{AF_INET6, "[::1]:" + p, std::string("/qualquer/coisa")},
                                     std::tuple{AF_INET, "localhost:" + p, std::string("/?ticket=")}}) {
    r = get(porta, familia, alvo, host);
    EXPECT_TRUE(comecaCom(r, "HTTP/1.1 200")) << host << "\n" << r;
    EXPECT_NE(r.find("<b>Nada para ligar</b>"), std::string::npos) << host;
  }

  // Other names, other methods: refused before anything is relayed.
  for (const std::string& host :
       std::vector<std::string>{"zarvelo.exemplo:" + p, "127.0.0.1", "127.0.0.1:13619", "LOCALHOST:" + p, ""}) {
    r = get(porta, AF_INET, "/?ticket=tk-b", host);
    EXPECT_TRUE(comecaCom(r, "HTTP/1.1 403")) << host << "\n" << r;
  }
  for (std::string metodo : {"POST", "HEAD", "PUT", "OPTIONS"}) {
    r = pedir(porta, AF_INET,
              metodo + " /?ticket=tk-b HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(comecaCom(r, "HTTP/1.1 405")) << metodo << "\n" << r;
  }
  // A head past the cap is refused whole.
  r = pedir(
      porta, AF_INET,
      "GET /?ticket=tk-b HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-Grande: " + std::string(10000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(comecaCom(r, "HTTP/1.1 431")) << r;
  EXPECT_EQ(relayados(), 1u);

  // The stop returns at once and frees both addresses.
  const auto antes = std::chrono::steady_clock::now();
  ouvintes.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 1s);
  EXPECT_TRUE(ouvirTcp("127.0.0.1", porta));
  EXPECT_TRUE(ouvirTcp("::1", porta));
}

// One address taken: the other serves at once, the taken one 30 s later.
TEST_F(RetornoBambu, APortTakenOnOneAddress) {
  RelogioFalso rf;
  teste::NoRelogio noRelogio(rf);
  const int porta = teste::portaLivre();
  ASSERT_GT(porta, 0);
  const std::string p = std::to_string(porta);
  auto dono = ouvirTcp("127.0.0.1", porta);
  ASSERT_TRUE(dono);
  {
    auto ouvintes = escutarRetornoDaBambu(porta);
    ASSERT_TRUE(rf.esperarOciosos(1));
    EXPECT_NE(get(porta, AF_INET6, "/", "[::1]:" + p).find("Nada para ligar"), std::string::npos);
    dono->fechar();
    rf.avancar(30s);
    EXPECT_NE(get(porta, AF_INET, "/", "127.0.0.1:" + p).find("Nada para ligar"), std::string::npos);
  }
}

}  // namespace
}  // namespace zarvelo
