/*
 * Checks the text rules of the port probes with fixed inputs and the probes themselves against
 * local servers. PortalFalso gives scripted answers and records the requests it got, while Tomada
 * stands for a port that refuses or stays silent. The exact strings expected here are the facts'
 * visible format, so a change of separator, order or limit in the probes shows up as a failure.
 * The timed cases pass short limits to prove that the caller's Prazo governs.
 */
#include "zarvelo/network/detalhes.h"

#include <gtest/gtest.h>

#include "testing/portal_falso.h"
#include "testing/tomada.h"
#include "zarvelo/network/apoio_de_teste.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::PortalFalso;
using teste::RespostaFalsa;

using teste::resposta;

// Each row gives a text, a byte limit and the expected result. The pair "abcdef" and "abcdefg" at
// limit 6 fixes the edge: exactly n bytes pass untouched, one more brings the ellipsis.
TEST(TextoCurto, JuntaBrancosECortaEmCaractere) {
  struct Caso {
    std::string texto;
    size_t n;
    std::string esperado;
  };
  const Caso casos[] = {
      {"  um\t dois\r\n\ntrês  ", 100, "um dois três"},
      {"a\u00a0b\u2003c\u3000d", 100, "a b c d"},  // Unicode's blanks too
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef…"},
      {"", 10, ""},
      {" \t\n", 10, ""},
      // "ç" is bytes 1 and 2, "ú" bytes 3 and 4: a cut inside one drops it whole.
      {"açúcar", 2, "a…"},
      {"açúcar", 3, "aç…"},
      {"açúcar", 4, "aç…"},
      {"ab\xff\xfe"
       "cd",
       100,
       "ab\xef\xbf\xbd\xef\xbf\xbd"
       "cd"},  // invalid bytes become U+FFFD
  };
  for (const auto& c : casos) EXPECT_EQ(textoCurto(c.texto, c.n), c.esperado) << c.texto;
  std::string longo(300, 'x');
  // The limit counts the kept bytes only: the result is 220 bytes plus three for the ellipsis.
  EXPECT_EQ(textoCurto(longo, 220), std::string(220, 'x') + "…");
}

TEST(ResumoJSON, FolhasOrdenadasSemListas) {
  EXPECT_EQ(resumoJSON(R"({"result":{"state":"ready","klippy_connected":true}})"),
            "result.klippy_connected=true · result.state=ready");
  // A scalar at the top has no key, so nothing stands before the equals sign.
  EXPECT_EQ(resumoJSON("12"), "=12");
  // Parses as JSON but has no leaf to show, so the result is empty and not the raw text.
  EXPECT_EQ(resumoJSON(R"({"a":[1,2],"b":null,"c":""})"), "");
  // The values sit at the edges of the plain form: 1e-6 is still written out, while 1e-7 and 1e21
  // take an exponent. The output follows the keys' order, not the input's.
  EXPECT_EQ(resumoJSON(R"({"n":0.5,"g":1e21,"p":1e-7,"i":-3,"z":0,"u":1e-6,"f":false})"),
            "f=false · g=1e+21 · i=-3 · n=0.5 · p=1e-7 · u=0.000001 · z=0");
  // The number passes through double: its 17 shortest digits are kept and three zeros fill the
  // remaining places.
  EXPECT_EQ(resumoJSON(R"({"grande":12345678901234567890})"), "grande=12345678901234567000");
  std::string s79(79, 's'), s80(80, 's');
  // 79 bytes is the longest text kept; the one of 80 is left out whole.
  EXPECT_EQ(resumoJSON(R"({"a":")" + s79 + R"(","b":")" + s80 + R"("})"), "a=" + s79);
  // Six levels are entered, the seventh is not.
  EXPECT_EQ(resumoJSON(R"({"a":{"b":{"c":{"d":{"e":{"f":1,"g":{"h":2}}}}}}})"), "a.b.c.d.e.f=1");
  std::string muitas = "{";
  // Keys k100 to k129 have equal width, so their byte order is also their numeric order. Each item
  // holds one equals sign, so counting the signs below counts the items.
  for (int i = 0; i < 30; ++i) muitas += (i ? ",\"k" : "\"k") + std::to_string(100 + i) + "\":1";
  muitas += "}";
  auto r = resumoJSON(muitas);
  EXPECT_EQ(std::count(r.begin(), r.end(), '='), 24);
  // Not JSON, so the blanks are merged and the markup stays as it is.
  EXPECT_EQ(resumoJSON("<html>\n  não   é json</html>"), "<html> não é json</html>");
  EXPECT_EQ(resumoJSON(std::string(200, 'y')), std::string(160, 'y') + "…");
}

TEST(Pagina, TituloEBanner) {
  EXPECT_EQ(tituloDaPagina("<html><TITLE>\n  Mainsail\n</title>"), "Mainsail");
  EXPECT_EQ(tituloDaPagina("<title>Um\nDois</title>"), "Um\nDois");  // the fact's shortening makes it one line
  EXPECT_EQ(tituloDaPagina("<title>" + std::string(120, 't') + "</title>"), std::string(120, 't'));
  // One character too many: the pattern cannot reach the closing tag, so there is no title instead
  // of a shortened one.
  EXPECT_EQ(tituloDaPagina("<title>" + std::string(121, 't') + "</title>"), "");
  EXPECT_EQ(tituloDaPagina("<title></title>"), "");
  // 120 characters but 121 bytes, which shows that the limit counts characters.
  EXPECT_EQ(tituloDaPagina("<title>Ç" + std::string(119, 't') + "</title>"), "Ç" + std::string(119, 't'));
  EXPECT_EQ(tituloDaPagina("sem título"), "");

  EXPECT_EQ(textoDoBanner("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\nmais\n"), "SSH-2.0-OpenSSH_9.2p1 Debian-2");
  // The literal is split after \xa7 because the next letter, a, is a hexadecimal digit and would
  // be read as part of the escape.
  EXPECT_EQ(textoDoBanner("Bem-vindo, a\xc3\xa7"
                          "a\xc3\xad\r\n"),
            "Bem-vindo, aa");
  EXPECT_EQ(textoDoBanner("220 pronto sem fim de linha"), "220 pronto sem fim de linha");
  // Only control bytes: the value is empty, and the collector then stores no fact for it.
  EXPECT_EQ(textoDoBanner("\x01\x02\r\n"), "");
}

TEST(Pagina, ValorDoCertificado) {
  CertificadoTls c;
  c.nomeComum = "camera";
  EXPECT_EQ(valorDoCertificado(c), "certificado de \"camera\"");
  // The fields are changed step by step on one certificate, so each expectation shows what the
  // latest change adds.
  c.organizacoes = {"Oficina", "Outra"};
  c.emissor = "camera";  // self-signed: the issuer is not repeated
  EXPECT_EQ(valorDoCertificado(c), "certificado de \"camera\" · Oficina, Outra");
  c.emissor = "CA Teste";
  EXPECT_EQ(valorDoCertificado(c), "certificado de \"camera\" · Oficina, Outra · emitido por CA Teste");
}

TEST(OlharHTTP, UmGetComOsLimitesDaSonda) {
  PortalFalso f;
  f.responder("GET", "/grande", resposta(200, std::string(100000, 'g'), "text/plain"));
  f.responder("GET", "/vai", RespostaFalsa::redirecionar(302, "http://10.0.0.1/outro"));
  auto g = olharHTTP(Prazo::em(5s), f.url() + "/grande");
  ASSERT_TRUE(g) << g.error().texto;
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->corpo, std::string(32768, 'g'));  // the rest is not read
  auto recebidos = f.pedidos("GET", "/grande");
  // Exactly one request: the cut body does not lead to a second try.
  ASSERT_EQ(recebidos.size(), 1u);
  EXPECT_EQ(recebidos[0].cabecalho("User-Agent"), "Zarvelo");

  auto v = olharHTTP(Prazo::em(5s), f.url() + "/vai");
  ASSERT_TRUE(v) << v.error().texto;
  EXPECT_EQ(v->status, 302);  // not followed
  EXPECT_EQ(v->cabecalho("Location"), "http://10.0.0.1/outro");

  // A malformed address and a refused connection both come back as an error value.
  EXPECT_FALSE(olharHTTP(Prazo::em(5s), "não é uma url"));
  teste::Tomada recusa(teste::Tomada::recusa);
  EXPECT_FALSE(olharHTTP(Prazo::em(5s), recusa.url()));
}

TEST(OlharHTTP, NuncaPorUmProxy) {
  PortalFalso f;
  f.responder("GET", "/", resposta(200, "direto", "text/plain"));
  // Refuses connections, so a request sent through it has to fail.
  teste::Tomada proxy(teste::Tomada::recusa);
  setenv("http_proxy", proxy.url().c_str(), 1);
  PedidoHttp p;
  p.url = f.url() + "/";
  // The control case: it fails only if the variable really takes effect, and without it the
  // probe's success would prove nothing.
  auto comum = ClienteHttp().fazer(p);
  auto sonda = olharHTTP(Prazo::em(3s), f.url() + "/");
  // The variable belongs to the whole process. It is removed before the assertions because
  // ASSERT_TRUE leaves the function on failure and would keep it set for later tests.
  unsetenv("http_proxy");
  EXPECT_FALSE(comum);                        // the environment's proxy is honoured elsewhere...
  ASSERT_TRUE(sonda) << sonda.error().texto;  // ...but a probe goes to the device itself
  EXPECT_EQ(sonda->corpo, "direto");
}

TEST(OlharHTTP, CorpoQueParaGuardaOQueVeio) {
  PortalFalso f;
  RespostaFalsa r = resposta(200, std::string(2000, 'm'), "text/plain");
  // Half of the 2000 bytes arrive and then the body stalls, hence the 1000 expected below.
  r.pelaMetade = true;
  f.responder("GET", "/metade", r);
  const auto ini = std::chrono::steady_clock::now();
  auto m = olharHTTP(Prazo::em(400ms), f.url() + "/metade");
  f.soltar();
  ASSERT_TRUE(m) << m.error().texto;
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->corpo, std::string(1000, 'm'));
  // 2 s lies between the 400 ms given and the fetch's own 3 s, so the check fails if the caller's
  // limit is ignored, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - ini, 2s);  // the caller's limit, not the fetch's 3 s

  // A head that never comes is a failed fetch.
  teste::Tomada muda(teste::Tomada::muda);
  EXPECT_FALSE(olharHTTP(Prazo::em(300ms), muda.url()));
}

// Each path stands for one branch of the filter, and the expected list holds the survivors in the
// order they were asked: sondarPagina does not sort.
TEST(SondarPagina, FatosDaPaginaEDosCaminhos) {
  PortalFalso f;
  // The line break inside the title survives in the expected fact, because the shortening happens
  // only when the collector stores it.
  RespostaFalsa raiz = resposta(200, "<html><title>\n Painel\n da   Impressora </title></html>", "text/html");
  raiz.cabecalhos = {{"Server", "nginx"}, {"WWW-Authenticate", "Basic realm=\"x\""}};
  f.responder("GET", "/", raiz);
  f.responder("GET", "/printer/info", RespostaFalsa::json(200, {{"result", {{"state", "ready"}}}}));
  f.responder("GET", "/server/info", resposta(200, "<html>página</html>", "text/html"));  // HTML: nothing
  // The leading blanks are trimmed before the beginning is compared, so this still counts as XML.
  f.responder("GET", "/machine/system_info", resposta(200, "  <?xml version=\"1.0\"?><a/>", "text/xml"));
  f.responder("GET", "/api/version", resposta(401, "<html>entre</html>", "text/html"));  // any body
  f.responder("GET", "/api/v1/status", resposta(500, "{}", "application/json"));
  f.responder("GET", "/api/printer", resposta(503, "{}", "application/json"));
  // The only member is an array, which the summary skips. The fact remains, with nothing after its
  // last separator.
  f.responder("GET", "/info", RespostaFalsa::json(200, {{"so", Json::array({1, 2})}}));
  f.responder("GET", "/description.xml", resposta(404, "<?xml?>", "text/xml"));

  auto fatos = sondarPagina(Prazo::em(12s), "127.0.0.1", f.porta());
  const std::string p = "Porta " + std::to_string(f.porta());
  std::vector<Fato> esperado = {
      {p + " (página)",
       "responde 200 · título \"Painel\n da   Impressora\" · servidor nginx · pede senha (Basic realm=\"x\")"},
      {p + " /printer/info", "200 · Klipper (Moonraker) · result.state=ready"},
      {p + " /machine/system_info", "200 · Klipper (sistema) · <?xml version=\"1.0\"?><a/>"},
      {p + " /api/version", "401 · OctoPrint/PrusaLink · <html>entre</html>"},
      {p + " /info", "200 · Creality/Anycubic · "},
  };
  EXPECT_EQ(fatos, esperado);
}

TEST(SondarPagina, SemRaizNaoPerguntaOsCaminhos) {
  teste::Tomada recusa(teste::Tomada::recusa);
  // The root is refused, so not even the page fact appears.
  EXPECT_TRUE(sondarPagina(Prazo::em(12s), "127.0.0.1", recusa.porta()).empty());

  PortalFalso f;
  f.responder("GET", "/", resposta(200, "", "text/html"));
  f.responder("GET", "/printer/info", RespostaFalsa::json(200, {{"a", 1}}));
  auto fatos = sondarPagina(Prazo::em(0ms), "127.0.0.1", f.porta());  // the 12 s already ended
  EXPECT_TRUE(fatos.empty());
  // The portal would have answered, so an empty request list proves that the probe never started.
  EXPECT_TRUE(f.pedidos().empty());
}

TEST(ColetarDetalhes, NadaAbertoNadaADizer) {
  EXPECT_TRUE(coletarDetalhes(Prazo::em(1s), "127.0.0.1", {}).empty());
  // An open port that no table lists launches nothing, and waiting on the empty group must still
  // return.
  EXPECT_TRUE(coletarDetalhes(Prazo::em(1s), "127.0.0.1", {8899, 12345}).empty());  // no probe for these
}

}  // namespace
}  // namespace zarvelo
