/*
 * Checks the client against real sockets on loopback rather than mocks of curl: fake servers
 * record what arrived and play back prepared answers, and raw listeners show the exact bytes sent
 * or answer with broken ones. The first half drives one request at a time through `fazer`; the
 * second queues many with `pedir` and runs them on the calling thread with `rodar`, expecting the
 * same rules to hold. Fakes that hold back an answer are released with `soltar` once the checks on
 * the held exchange are done. Limits and elapsed-time checks are kept short, so a wait that should
 * have ended early shows up as a failure.
 */
#include "zarvelo/core/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "testing/esperar.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/processo.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::PortalFalso;
using teste::RespostaFalsa;
using teste::Tomada;

// The user's sentence is fixed text, not built from the limit in force: the tests below run with
// limits of 200, 300 and 600 ms and still expect these same words.
const std::string prazo = "não respondeu em 4 segundos (desligada ou IP errado)";
const std::string recusou = "recusou a conexão (porta errada ou o serviço da impressora desligado)";
// Shared by several causes: a name that does not resolve and an unreachable host or network all
// end in this sentence.
const std::string longe = "não achei este IP na rede";

// Fills in only method and URL. Everything else keeps its default, so there is no limit of the
// request's own, no stop and no callbacks unless the test adds them.
PedidoHttp pedido(std::string metodo, std::string url) {
  PedidoHttp p;
  p.metodo = std::move(metodo);
  p.url = std::move(url);
  return p;
}

TEST(ClienteHttp, SendsTheRequestAsGivenAndReadsAnyStatus) {
  PortalFalso f;
  RespostaFalsa r = RespostaFalsa::json(418, {{"erro", "bule"}});
  r.cabecalhos.emplace_back("X-Volta", "sim");
  f.responder("POST", "/chaleira", r);
  ClienteHttp c;
  // The answer was registered under the bare path; the fake splits the query off and reports it in
  // `consulta`, without the question mark.
  auto p = pedido("POST", f.url() + "/chaleira?x=1");
  p.cabecalhos = {{"X-Teste", "1"}, {"User-Agent", "Zarvelo"}};
  p.corpo = std::string(100000, 'a');  // big enough that curl would ask for 100-continue
  auto res = c.fazer(p);
  // A 418 still counts as success here: the result holds a value for any answer that arrived, and
  // an error only for an exchange that failed.
  ASSERT_TRUE(res) << res.error().texto;
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->corpo, R"({"erro":"bule"})");
  EXPECT_EQ(res->cabecalho("x-volta"), "sim");

  auto recebidos = f.pedidos("POST", "/chaleira");
  ASSERT_EQ(recebidos.size(), 1u);
  EXPECT_EQ(recebidos[0].consulta, "x=1");
  EXPECT_EQ(recebidos[0].corpo, p.corpo);
  EXPECT_EQ(recebidos[0].cabecalho("X-Teste"), "1");
  EXPECT_EQ(recebidos[0].cabecalho("User-Agent"), "Zarvelo");
  EXPECT_FALSE(recebidos[0].temCabecalho("Expect"));
  EXPECT_FALSE(recebidos[0].temCabecalho("Content-Type"));  // no form type made up for a raw body
}

TEST(ClienteHttp, EveryMethodArrivesWithItsBody) {
  PortalFalso f;
  ClienteHttp c;
  struct Caso {
    std::string metodo, corpo;
  };
  for (const Caso& k : {Caso{"GET", ""}, Caso{"POST", ""}, Caso{"PUT", "{}"}, Caso{"PATCH", "x"}, Caso{"DELETE", ""}}) {
    // Cleared on each turn so that the single request expected below is this turn's own.
    f.limparPedidos();
    auto p = pedido(k.metodo, f.url() + "/m");
    p.corpo = k.corpo;
    p.cabecalhos = {{"Content-Type", "application/json"}};
    auto res = c.fazer(p);
    ASSERT_TRUE(res) << k.metodo << ": " << res.error().texto;
    auto recebidos = f.pedidos();
    ASSERT_EQ(recebidos.size(), 1u) << k.metodo;
    EXPECT_EQ(recebidos[0].metodo, k.metodo);
    EXPECT_EQ(recebidos[0].corpo, k.corpo) << k.metodo;
    EXPECT_EQ(recebidos[0].cabecalho("Content-Type"), "application/json") << k.metodo;
    // A POST without a body must still announce a length of zero, or a server may refuse it or
    // wait for a body. The other methods with an empty body are not held to this.
    if (k.metodo == "POST") {
      EXPECT_EQ(recebidos[0].cabecalho("Content-Length"), "0");
    }
  }
}

TEST(ClienteHttp, MultipartUpload) {
  PortalFalso f;
  ClienteHttp c;
  auto p = pedido("POST", f.url() + "/enviar");
  // Fields in order: name, data, file name, type, source path. The second part carries a NUL in
  // the middle, so its length is given by hand: "G28\n" is 4 bytes, the NUL 1 and "G1" 2, which
  // makes 7. Built from the literal alone, the string would stop at the NUL.
  p.partes = {{"print", "true", "", "", ""},
              {"file", std::string("G28\n\0G1", 7), "peça 1.gcode", "application/octet-stream", ""}};
  ASSERT_TRUE(c.fazer(p));
  auto recebidos = f.pedidos("POST", "/enviar");
  ASSERT_EQ(recebidos.size(), 1u);
  // Only the prefix is compared, because the boundary after it is not known beforehand.
  EXPECT_TRUE(comecaCom(recebidos[0].cabecalho("Content-Type"), "multipart/form-data; boundary="));
  ASSERT_EQ(recebidos[0].partes.size(), 2u);
  // Parts are told apart by name, so the test does not depend on the order in which the fake lists
  // them.
  for (const auto& parte : recebidos[0].partes) {
    if (parte.nome == "print") {
      EXPECT_EQ(parte.dados, "true");
      EXPECT_EQ(parte.arquivo, "");
    } else {
      EXPECT_EQ(parte.nome, "file");
      EXPECT_EQ(parte.dados, std::string("G28\n\0G1", 7));
      EXPECT_EQ(parte.arquivo, "peça 1.gcode");
      EXPECT_EQ(parte.tipo, "application/octet-stream");
    }
  }
}

TEST(ClienteHttp, BodyCap) {
  // The default cap is 32 times 2^20, that is 33,554,432 bytes.
  EXPECT_EQ(OpcoesHttp{}.corpoMaximo, 32u << 20);
  PortalFalso f;
  RespostaFalsa grande;
  grande.corpo = std::string(3000, 'x');
  f.responder("GET", "/com-tamanho", grande);
  grande.pelaMetade = true;  // chunked, no length announced; half of it is already over the cap
  f.responder("GET", "/sem-tamanho", grande);
  ClienteHttp c(OpcoesHttp{.corpoMaximo = 1000});
  // Two ways to pass the cap of 1000: a length of 3000 is announced at the start, or nothing is
  // announced and the count grows past 1000 while the first 1500 bytes arrive. Both must end in
  // the same kind of error and the same words.
  for (const char* caminho : {"/com-tamanho", "/sem-tamanho"}) {
    auto res = c.fazer(pedido("GET", f.url() + caminho));
    ASSERT_FALSE(res) << caminho;
    EXPECT_EQ(res.error().tipo, TipoDeErro::formato) << caminho;
    EXPECT_NE(res.error().texto.find("passou de 1000 bytes"), std::string::npos) << res.error().texto;
  }
  f.soltar();

  // A caller that takes the body chunk by chunk is not capped.
  size_t recebido = 0;
  auto p = pedido("GET", f.url() + "/com-tamanho");
  p.aoReceber = [&](std::string_view pedaco) {
    recebido += pedaco.size();
    return true;
  };
  // Same client, still capped at 1000, yet all 3000 bytes pass, because the cap guards only what
  // is gathered in `corpo`, which stays empty here.
  auto res = c.fazer(p);
  ASSERT_TRUE(res) << res.error().texto;
  EXPECT_EQ(recebido, 3000u);
  EXPECT_TRUE(res->corpo.empty());
}

TEST(ClienteHttp, ACallbackThatHasEnoughEndsTheExchangeWithoutFailing) {
  PortalFalso f;
  RespostaFalsa metade;
  metade.status = 207;
  // Half of 2000 is 1000, exactly the amount at which the callback below says stop. No further
  // byte can arrive, so the text read is exactly 1000 long however it was split into chunks.
  metade.corpo = std::string(2000, 'x');
  metade.pelaMetade = true;  // the rest would only come after soltar()
  f.responder("GET", "/metade", metade);
  ClienteHttp c;

  std::string lido;
  auto p = pedido("GET", f.url() + "/metade");
  p.aoReceber = [&](std::string_view pedaco) {
    lido.append(pedaco);
    return lido.size() < 1000;
  };
  auto inicio = std::chrono::steady_clock::now();
  // Neither client nor request has a limit and the second half is held back, so only the
  // callback's false can end this exchange.
  auto res = c.fazer(p);
  ASSERT_TRUE(res) << res.error().texto;
  EXPECT_EQ(res->status, 207);
  EXPECT_EQ(lido, std::string(1000, 'x'));

  int visto = 0;
  // A fresh request, so that the body callback of the first one is gone.
  p = pedido("GET", f.url() + "/metade");
  // Returning false at the headers must end the exchange before any body chunk is handed over,
  // although the first half of the body is already on its way.
  p.aoResponder = [&](const RespostaHttp& r) {
    visto = r.status;
    return false;
  };
  p.aoReceber = [&](std::string_view) {
    ADD_FAILURE() << "the body was not wanted";
    return true;
  };
  res = c.fazer(p);
  ASSERT_TRUE(res) << res.error().texto;
  EXPECT_EQ(visto, 207);
  EXPECT_EQ(res->status, 207);
  EXPECT_EQ(res->cabecalho("Content-Type"), "application/json");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  f.soltar();
}

TEST(ClienteHttp, AnEmptyHeaderValueGoesOut) {
  teste::EscutaCrua crua;
  ClienteHttp c;
  auto p = pedido("GET", "http://127.0.0.1:" + std::to_string(crua.porta()) + "/");
  // libcurl reads a header line "Name:" with nothing after it as an order to leave that header
  // out, and needs the form "Name;" to send an empty one. A client that passed the pair on
  // unchanged would silently lose the header.
  p.cabecalhos = {{"X-Api-Key", ""}};
  ASSERT_TRUE(c.fazer(p));
  EXPECT_NE(crua.cabeca().find("\r\nX-Api-Key:\r\n"), std::string::npos) << crua.cabeca();
}

TEST(ClienteHttp, DotSegmentsGoOutOnlyWhereTheClientKeepsPathsAsTheyAre) {
  for (bool comoEsta : {false, true}) {
    teste::EscutaCrua crua;
    ClienteHttp c(OpcoesHttp{.caminhoComoEsta = comoEsta});
    ASSERT_TRUE(c.fazer(pedido("GET", "http://127.0.0.1:" + std::to_string(crua.porta()) + "/a/./b/../c?d=../e")));
    // The default removes "." and lets ".." take "b" with it, so /a/./b/../c becomes /a/c. The
    // "../e" in the query is no path segment and stays as written in both cases.
    std::string esperado = comoEsta ? "GET /a/./b/../c?d=../e HTTP/1.1\r\n" : "GET /a/c?d=../e HTTP/1.1\r\n";
    EXPECT_TRUE(crua.cabeca().starts_with(esperado)) << crua.cabeca();
  }
}

TEST(ClienteHttp, RealSocketsGiveTheUsersSentences) {
  Tomada fechada(Tomada::recusa), muda(Tomada::muda);
  ClienteHttp c(OpcoesHttp{.limite = 300ms});

  auto inicio = std::chrono::steady_clock::now();
  // The query carries a secret so that the checks below can tell whether it leaks into the error
  // text.
  auto res = c.fazer(pedido("GET", fechada.url("/x?segredo=abc")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().tipo, TipoDeErro::recusado);
  // The error keeps curl's own code next to the kind. That code alone does not mean refused; the
  // errno decided it.
  EXPECT_EQ(res.error().codigo, CURLE_COULDNT_CONNECT);
  // Two texts for two readers: `textoDoErro` gives the user's sentence, while the error's own
  // `texto` names the method and the URL without its query.
  EXPECT_EQ(textoDoErro(res.error()), recusou);
  EXPECT_NE(res.error().texto.find("GET " + fechada.url("/x")), std::string::npos) << res.error().texto;
  EXPECT_EQ(res.error().texto.find("abc"), std::string::npos) << res.error().texto;

  // This peer never answers, so only the client's 300 ms can end the wait.
  res = c.fazer(pedido("GET", muda.url()));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().tipo, TipoDeErro::prazo);
  EXPECT_EQ(textoDoErro(res.error()), prazo);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);
}

TEST(ClienteHttp, TheLimitCoversTheBodyAndARequestMayReplaceIt) {
  PortalFalso f;
  RespostaFalsa lenta;
  lenta.corpo = std::string(100, 'x');
  // Headers and half the body arrive at once and then nothing more, so a limit that covered only
  // connecting or the wait for the first byte would never fire.
  lenta.pelaMetade = true;
  f.responder("GET", "/lenta", lenta);

  ClienteHttp curto(OpcoesHttp{.limite = 300ms});
  auto res = curto.fazer(pedido("GET", f.url() + "/lenta"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().tipo, TipoDeErro::prazo);

  // The other way round: the client sets no limit, so the 200 ms must come from the request
  // itself.
  ClienteHttp semLimite;
  auto p = pedido("GET", f.url() + "/lenta");
  p.limite = 200ms;
  auto inicio = std::chrono::steady_clock::now();
  res = semLimite.fazer(p);
  ASSERT_FALSE(res);
  EXPECT_EQ(textoDoErro(res.error()), prazo);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
  f.soltar();
}

TEST(ClienteHttp, AStopEndsAWaitingExchangeAtOnce) {
  PortalFalso f;
  f.segurar("GET", "/espera");
  ClienteHttp c;
  std::stop_source parar;
  auto p = pedido("GET", f.url() + "/espera");
  p.parar = parar.get_token();
  // Asks for the stop only once the fake holds the request, so it hits an exchange that is really
  // waiting for its answer and not one that has yet to start. Declared after the fake and the stop
  // source, the thread is joined before either is destroyed.
  std::jthread quem([&] {
    f.esperarSegurados(1);
    parar.request_stop();
  });
  auto inicio = std::chrono::steady_clock::now();
  auto res = c.fazer(p);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().tipo, TipoDeErro::cancelado);
  // With no limit set, only the stop can end the wait. The bound is there to catch a client that
  // notices it late.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 800ms);
  f.soltar();
}

TEST(ClienteHttp, RedirectPolicies) {
  // Both fakes listen on the same host but on different ports, which already makes them two
  // origins.
  PortalFalso a, b;
  a.responder("GET", "/velho", RespostaFalsa::redirecionar(302, "/novo?k=1"));
  a.responder("GET", "/fora", RespostaFalsa::redirecionar(302, b.url() + "/alvo"));
  a.responder("GET", "/laco", RespostaFalsa::redirecionar(302, "/laco"));
  a.responder("GET", "/novo", RespostaFalsa::json(200, {{"ok", true}}));
  b.responder("GET", "/alvo", RespostaFalsa::json(200, {{"ok", true}}));
  // The first header plays a credential that must not travel to another origin; the second is
  // harmless and may.
  auto comChave = [](std::string url) {
    auto p = pedido("GET", std::move(url));
    p.cabecalhos = {{"X-Estacao", "chave-secreta"}, {"User-Agent", "Zarvelo"}};
    return p;
  };

  {
    ClienteHttp c(OpcoesHttp{.redirecionar = Redirecionar::nunca});
    auto res = c.fazer(comChave(a.url() + "/velho"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->cabecalho("Location"), "/novo?k=1");
    EXPECT_TRUE(a.pedidos("GET", "/novo").empty());
  }
  {
    ClienteHttp c(OpcoesHttp{.redirecionar = Redirecionar::mesmaOrigem});
    auto res = c.fazer(comChave(a.url() + "/velho"));
    ASSERT_TRUE(res) << res.error().texto;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->url, a.url() + "/novo?k=1");
    auto novo = a.pedidos("GET", "/novo");
    ASSERT_EQ(novo.size(), 1u);
    // Within one origin the caller's headers go along with the redirect.
    EXPECT_EQ(novo[0].cabecalho("X-Estacao"), "chave-secreta");

    // Under this policy a redirect to another origin is an error, not a returned 302. The text
    // names the target's origin so the user can see where it led, and `b` must not be contacted.
    res = c.fazer(comChave(a.url() + "/fora?segredo=abc"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().texto.find("outro endereço (http://127.0.0.1:" + std::to_string(b.porta()) + ")"),
              std::string::npos)
        << res.error().texto;
    EXPECT_EQ(res.error().texto.find("abc"), std::string::npos);
    EXPECT_TRUE(b.pedidos().empty());

    // The path redirects to itself, so it ends only when the default count of 10 redirects is used
    // up.
    res = c.fazer(comChave(a.url() + "/laco"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().texto.find("vezes demais"), std::string::npos);
  }
  {
    // Nothing but http and https, wherever a redirect points.
    a.responder("GET", "/ftp", RespostaFalsa::redirecionar(302, "ftp://127.0.0.1:" + std::to_string(b.porta()) + "/"));
    a.responder("GET", "/arquivo", RespostaFalsa::redirecionar(302, "file:///etc/passwd"));
    // Even the policy that follows anywhere is bound to http and https: a redirect must not make
    // the client read a local file or speak another protocol.
    ClienteHttp c(OpcoesHttp{.redirecionar = Redirecionar::qualquer});
    for (const char* caminho : {"/ftp", "/arquivo"}) {
      auto res = c.fazer(comChave(a.url() + caminho));
      ASSERT_FALSE(res) << caminho;
    }
    EXPECT_NE(c.fazer(comChave(a.url() + "/ftp")).error().texto.find("não é http nem https"), std::string::npos);
    EXPECT_TRUE(b.pedidos().empty());
  }
  {
    ClienteHttp c(OpcoesHttp{.redirecionar = Redirecionar::qualquer});
    auto res = c.fazer(comChave(a.url() + "/fora"));
    ASSERT_TRUE(res) << res.error().texto;
    EXPECT_EQ(res->status, 200);
    auto alvo = b.pedidos("GET", "/alvo");
    ASSERT_EQ(alvo.size(), 1u);
    // On the way to another origin the key is dropped, but the User-Agent still goes along.
    EXPECT_FALSE(alvo[0].temCabecalho("X-Estacao"));
    EXPECT_EQ(alvo[0].cabecalho("User-Agent"), "Zarvelo");
  }
}

TEST(ClienteHttp, RedirectsOnTheSameHostOnlyAndPathsAsGiven) {
  PortalFalso a;
  // Another host and another scheme on loopback: were they followed, this listener would see it.
  auto outro = ouvirTcp("127.0.0.2", 0);
  ASSERT_TRUE(outro);
  const std::string porta = std::to_string(outro->porta());
  a.responder("GET", "/outro-host", RespostaFalsa::redirecionar(302, "http://127.0.0.2:" + porta + "/x"));
  a.responder("GET", "/https-fora", RespostaFalsa::redirecionar(302, "https://127.0.0.2:" + porta + "/x"));
  // Same host as the fake but another scheme, so it covers the case that the two addresses above,
  // on another host, do not.
  a.responder("GET", "/ftp", RespostaFalsa::redirecionar(302, "ftp://127.0.0.1:" + porta + "/x"));
  a.responder("GET", "/aqui", RespostaFalsa::redirecionar(301, "/fim"));
  a.responder("GET", "/fim", RespostaFalsa::json(200, {{"ok", true}}));
  ClienteHttp c(OpcoesHttp{.redirecionar = Redirecionar::mesmaOrigemOuHttps, .caminhoComoEsta = true});
  for (const char* caminho : {"/outro-host", "/https-fora", "/ftp"}) {
    auto res = c.fazer(pedido("GET", a.url() + caminho));
    ASSERT_TRUE(res) << caminho << ": " << res.error().texto;
    // Unlike `mesmaOrigem`, which makes an error of it, this policy hands the unfollowed 302 back
    // as the answer.
    EXPECT_EQ(res->status, 302) << caminho;
    // Eight bytes, not seven characters: "á" takes two bytes in UTF-8. Finding the text shows that
    // the body of the 3xx itself was kept.
    EXPECT_EQ(res->corpo.substr(0, 8), "vá para") << caminho;
  }
  // Checking after the loop is enough: a connection made during it would be waiting in the
  // listener's queue and be accepted now.
  EXPECT_FALSE(outro->aceitar(Prazo::em(100ms)));
  auto res = c.fazer(pedido("GET", a.url() + "/aqui"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // To https on the same host it goes (this fake speaks no TLS, so the exchange fails there).
  a.responder("GET", "/subir",
              RespostaFalsa::redirecionar(302, "https://127.0.0.1:" + std::to_string(a.porta()) + "/fim"));
  // The failure is the proof that the redirect was followed; had it not been, the 302 would have
  // come back as a value.
  EXPECT_FALSE(c.fazer(pedido("GET", a.url() + "/subir")));

  // Leaves only the next two requests in the record, the first from the client that keeps paths
  // and the second from one with default settings.
  a.limparPedidos();
  ASSERT_TRUE(c.fazer(pedido("GET", a.url() + "/a/./b/../c")));
  ClienteHttp normal;
  ASSERT_TRUE(normal.fazer(pedido("GET", a.url() + "/a/./b/../c")));
  auto vistos = a.pedidos();
  ASSERT_EQ(vistos.size(), 2u);
  EXPECT_EQ(vistos[0].alvo, "/a/./b/../c");
  EXPECT_EQ(vistos[1].alvo, "/a/c");
}

TEST(ClienteHttp, RedirectedPostsFollowTheBrowsersRules) {
  PortalFalso f;
  f.responder("POST", "/302", RespostaFalsa::redirecionar(302, "/fim"));
  f.responder("POST", "/307", RespostaFalsa::redirecionar(307, "/fim"));
  ClienteHttp c;
  // After a 302 the POST is repeated as a GET without its body; after a 307 both method and body
  // are sent again unchanged.
  for (auto [caminho, metodo, corpo] : {std::tuple{"/302", "GET", ""}, std::tuple{"/307", "POST", "{\"a\":1}"}}) {
    f.limparPedidos();
    auto p = pedido("POST", f.url() + caminho);
    p.corpo = "{\"a\":1}";
    p.cabecalhos = {{"Content-Type", "application/json"}};
    ASSERT_TRUE(c.fazer(p)) << caminho;
    auto recebidos = f.pedidos();
    // The original request and the one that followed the redirect.
    ASSERT_EQ(recebidos.size(), 2u) << caminho;
    EXPECT_EQ(recebidos[1].caminho, "/fim");
    EXPECT_EQ(recebidos[1].metodo, metodo) << caminho;
    EXPECT_EQ(recebidos[1].corpo, corpo) << caminho;
  }
}

TEST(ClienteHttp, AnswersThatBreakTheExchangeAreToldInTheProgramsWords) {
  struct Caso {
    std::string nome, resposta, frase;
  };
  const Caso casos[] = {
      {"a header line of 10 MB", "HTTP/1.1 200 OK\r\nX-Grande: " + std::string(10u << 20, 'a') + "\r\n\r\n",
       "a resposta trouxe uma parte grande demais para ler"},
      {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n", "o endereço ou a resposta não é HTTP que eu entenda"},
      {"closed without a byte", "", "fechou a conexão sem responder"},
      {"a body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncurto",
       "a resposta veio cortada"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    // A new listener for each case, since each plays back its own raw bytes.
    teste::EscutaCrua crua(c.resposta);
    // The limit only keeps a case from hanging; each one must fail earlier, with its own sentence
    // and not the one for a timeout.
    ClienteHttp cliente(OpcoesHttp{.limite = 5s});
    auto r = cliente.fazer(pedido("GET", "http://127.0.0.1:" + std::to_string(crua.porta()) + "/x"));
    ASSERT_FALSE(r);
    // Compared whole rather than searched, so neither curl's English nor any other addition can
    // slip into the text.
    EXPECT_EQ(r.error().texto, "GET http://127.0.0.1:" + std::to_string(crua.porta()) + "/x: " + c.frase);
    // For these failures the user reads the same text as the error carries; a refusal or a timeout
    // is replaced by a fixed sentence instead.
    EXPECT_EQ(textoDoErro(r.error()), r.error().texto);
  }
}

TEST(ClienteHttp, ErrorKindsFromCurlAndErrno) {
  struct Caso {
    int curl;
    long os;
    TipoDeErro tipo;
    std::string frase;
  };
  // The first four cases share one curl code and differ only in errno, which alone separates
  // refused, unreachable and timed out. The last case keeps the text it was given, since that kind
  // has no fixed sentence to replace it.
  for (const Caso& k : {Caso{CURLE_COULDNT_CONNECT, ECONNREFUSED, TipoDeErro::recusado, recusou},
                        Caso{CURLE_COULDNT_CONNECT, EHOSTUNREACH, TipoDeErro::inalcancavel, longe},
                        Caso{CURLE_COULDNT_CONNECT, ENETUNREACH, TipoDeErro::inalcancavel, longe},
                        Caso{CURLE_COULDNT_CONNECT, ETIMEDOUT, TipoDeErro::prazo, prazo},
                        Caso{CURLE_OPERATION_TIMEDOUT, 0, TipoDeErro::prazo, prazo},
                        Caso{CURLE_COULDNT_RESOLVE_HOST, 0, TipoDeErro::inalcancavel, longe},
                        Caso{CURLE_PEER_FAILED_VERIFICATION, 0, TipoDeErro::certificado, "GET x: falhou"}}) {
    Erro e = erroDaTroca(k.curl, k.os, "GET x: falhou");
    EXPECT_EQ(e.tipo, k.tipo) << k.curl << "/" << k.os;
    EXPECT_EQ(e.codigo, k.curl);
    EXPECT_EQ(textoDoErro(e), k.frase) << k.curl << "/" << k.os;
  }
}

TEST(ClienteHttp, OriginsAndUrlsInTexts) {
  EXPECT_EQ(origemDaUrl("http://Exemplo.COM/a?b"), "http://exemplo.com:80");
  EXPECT_EQ(origemDaUrl("HTTPS://exemplo.com"), "https://exemplo.com:443");
  EXPECT_EQ(origemDaUrl("https://u:p@exemplo.com:8443/x"), "https://exemplo.com:8443");
  // Host and port are equal here (443 by default on one side, written out on the other), so the
  // scheme alone must keep the two apart.
  EXPECT_NE(origemDaUrl("https://exemplo.com/"), origemDaUrl("http://exemplo.com:443/"));
  EXPECT_EQ(origemDaUrl("não é url"), "");
  // Credentials become a mark instead of vanishing, the port stays, and query and fragment are
  // cut.
  EXPECT_EQ(urlParaTexto("http://eu:senha@h:1/a/b?segredo=x#y"), "http://***@h:1/a/b");
}

// The sockets of this process that carry no close-on-exec mark.
std::set<int> soquetesSemMarca() {
  std::set<int> r;
  // Walking the directory opens a descriptor of its own, which appears in the listing too; the
  // socket test below leaves it out.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int f = fcntl(fd, F_GETFD);
    struct stat st {};
    // A failed F_GETFD means the descriptor was closed after it was listed, so it is skipped.
    if (f >= 0 && !(f & FD_CLOEXEC) && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) r.insert(fd);
  }
  return r;
}

// curl leaves its own descriptors unmarked (a multi handle's wake-up pair);
// what matters is that a child the program starts gets none of them, nor the
// open connection, without a scan of every descriptor at each new transfer.
TEST(ClienteHttp, NoDescriptorOfTheClientPassesToAChild) {
  auto ouvinte = ouvirTcp("127.0.0.1", 0);
  ASSERT_TRUE(ouvinte);
  std::jthread servidor([&](std::stop_token st) {
    auto s = ouvinte->aceitar(Prazo::em(5s, st));
    if (!s) return;
    while (true) {
      // The line comes back without its "\n" but with its "\r", so a lone "\r" is the empty line
      // that ends the request's head.
      auto linha = s->lerLinha(Prazo::em(5s, st));
      if (!linha) return;
      if (*linha == "\r") break;
    }
    (void)s->escrever("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Prazo::em(5s, st));
    char c;
    (void)s->lerAlgum(&c, 1, Prazo::em(5s, st));  // keeps the connection open until the client drops it
  });

  ClienteHttp c;
  auto r = c.fazer(pedido("GET", "http://127.0.0.1:" + std::to_string(ouvinte->porta()) + "/"));
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->corpo, "ok");
  // The connection is still open in the client's pool, with its multi handle,
  // and curl's pair is there unmarked: the case the child must be safe from.
  EXPECT_FALSE(soquetesSemMarca().empty());

  OpcoesDoProcesso o;
  // `find` lists its own open descriptors, whose links read "socket:[...]" for sockets, and prints
  // a line for each match. No output therefore means that it inherited none.
  o.argv = {"find", "/proc/self/fd/", "-lname", "socket:*"};
  o.saida = Ponta::cano();
  o.erros = Ponta::nada();
  auto filho = Processo::abrir(o);
  ASSERT_TRUE(filho) << filho.error().texto;
  // Read to the end before waiting for the exit: a child blocked on a full pipe would never
  // finish.
  auto saida = filho->lerTudo(Prazo::em(5s));
  ASSERT_TRUE(saida) << saida.error().texto;
  auto fim = filho->esperar(Prazo::em(5s));
  // Needed for the last check to mean anything: a `find` that failed could also have printed
  // nothing.
  ASSERT_TRUE(fim && fim->limpo());
  EXPECT_EQ(*saida, "") << "sockets the child holds";
}

}  // namespace
}  // namespace zarvelo

// --- many requests on one loop -------------------------------------------------

namespace zarvelo {
namespace {

using teste::ImpressoraFalsa;
using teste::RespostaDaImpressora;

// Ports that take connections (the kernel's queue does) and never say a word.
std::vector<OuvinteTcp> mudas(int n) {
  std::vector<OuvinteTcp> r;
  for (int i = 0; i < n; ++i) {
    auto o = ouvirTcp("127.0.0.1", 0, 8);
    // A port that could not be opened is left out, so callers check the count before they rely on
    // it.
    if (o) r.push_back(std::move(*o));
  }
  return r;
}

TEST(PedidosHttp, SilentPeersHoldNoThreadAndEndAtTheirOwnLimit) {
  ImpressoraFalsa viva;
  viva.responder("GET", "/ok", RespostaDaImpressora::json(200, {{"ok", true}}));
  auto caladas = mudas(40);
  ASSERT_EQ(caladas.size(), 40u);
  ClienteHttp c;
  PedidosHttp varios(c);
  std::map<std::string, Resultado<RespostaHttp>> fins;
  std::vector<std::string> ordem;
  // The URL is captured by copy: the callback runs later, inside `rodar`, when the argument given
  // here may be gone.
  auto pedirEm = [&](const std::string& url, std::chrono::milliseconds limite) {
    auto p = pedido("GET", url);
    p.limite = limite;
    varios.pedir(p, [&, url](Resultado<RespostaHttp> r) {
      ordem.push_back(url);
      fins.emplace(url, std::move(r));
    });
  };
  // The silent peers are queued first and the live one last, so that a loop serving them in turn
  // would be caught by the order of endings.
  for (const auto& o : caladas) pedirEm("http://127.0.0.1:" + std::to_string(o.porta()) + "/x", 600ms);
  pedirEm(viva.url() + "/ok", 5s);

  // Counted before the watcher starts, which is why one thread more is allowed below.
  const int antes = teste::fiosDoProcesso();
  int pico = antes;
  std::atomic<bool> acabou = false;
  std::jthread olhar([&] {
    while (!acabou) {
      pico = std::max(pico, teste::fiosDoProcesso());
      std::this_thread::sleep_for(5ms);
    }
  });
  varios.rodar();
  acabou = true;
  // `pico` is a plain int written by the watcher, so it may be read only after the join.
  olhar.join();
  // The watcher itself is the only thread more.
  EXPECT_LE(pico - antes, 1);

  // Forty silent peers and one live: every request ended and no callback was lost.
  ASSERT_EQ(fins.size(), 41u);
  const auto& boa = fins.at(viva.url() + "/ok");
  ASSERT_TRUE(boa) << boa.error().texto;
  EXPECT_EQ(boa->corpo, R"({"ok":true})");
  // The live one did not wait for the silent ones.
  EXPECT_EQ(ordem.front(), viva.url() + "/ok");
  for (const auto& o : caladas) {
    const auto& r = fins.at("http://127.0.0.1:" + std::to_string(o.porta()) + "/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
    EXPECT_EQ(textoDoErro(r.error()), prazo);
  }
}

TEST(PedidosHttp, TheSameRulesAsOneRequestAlone) {
  ImpressoraFalsa f;
  RespostaDaImpressora grande;
  grande.corpo = std::string(3000, 'x');
  f.responder("GET", "/grande", grande);
  f.responder("GET", "/sem-fim", RespostaDaImpressora::colchetesSemFim());
  f.responder("GET", "/fora", RespostaDaImpressora::redirecionar(302, "http://127.0.0.2:1/x"));
  f.responder("GET", "/volta", RespostaDaImpressora::redirecionar(302, "/ok"));
  f.responder("POST", "/volta", RespostaDaImpressora::redirecionar(302, "/ok"));
  f.responder("GET", "/ok", RespostaDaImpressora::json(200, {{"ok", 1}}));
  f.responder("GET", "/lixo", RespostaDaImpressora::texto(200, std::string("\x01\x02\xff<html>", 9)));
  // Two settings that single requests also obey: the cap of 1000 and redirects for reads only. The
  // policy stays at its default, same origin.
  ClienteHttp c(OpcoesHttp{.soLeiturasRedirecionam = true, .corpoMaximo = 1000});
  PedidosHttp varios(c);
  std::map<std::string, Resultado<RespostaHttp>> fins;
  for (std::string metodoECaminho :
       {"GET /grande", "GET /sem-fim", "GET /fora", "GET /volta", "POST /volta", "GET /lixo"}) {
    // Splits the key at its first space: "GET /grande" gives method "GET" and path "/grande". The
    // whole key then names the result in the map.
    auto branco = metodoECaminho.find(' ');
    varios.pedir(pedido(metodoECaminho.substr(0, branco), f.url() + metodoECaminho.substr(branco + 1)),
                 [&, metodoECaminho](Resultado<RespostaHttp> r) { fins.emplace(metodoECaminho, std::move(r)); });
  }
  varios.rodar();
  ASSERT_EQ(fins.size(), 6u);
  // A body of 3000 bytes and one that never ends must fail alike, the second as soon as the count
  // passes 1000.
  for (const char* k : {"GET /grande", "GET /sem-fim"}) {
    ASSERT_FALSE(fins.at(k)) << k;
    EXPECT_EQ(fins.at(k).error().tipo, TipoDeErro::formato) << k;
    EXPECT_NE(fins.at(k).error().texto.find("passou de 1000 bytes"), std::string::npos) << fins.at(k).error().texto;
  }
  ASSERT_FALSE(fins.at("GET /fora"));
  EXPECT_NE(fins.at("GET /fora").error().texto.find("que não sigo"), std::string::npos);
  ASSERT_TRUE(fins.at("GET /volta"));
  EXPECT_EQ(fins.at("GET /volta")->corpo, R"({"ok":1})");
  EXPECT_NE(fins.at("GET /volta")->url.find("/ok"), std::string::npos);
  // The same redirect that the GET followed is refused for the POST, which counts as a command.
  ASSERT_FALSE(fins.at("POST /volta"));
  EXPECT_NE(fins.at("POST /volta").error().texto.find("que não sigo num comando"), std::string::npos);
  ASSERT_TRUE(fins.at("GET /lixo"));
  // Three bytes that are no text plus the six of "<html>": the body comes through uninterpreted.
  EXPECT_EQ(fins.at("GET /lixo")->corpo.size(), 9u);
  // The endless body was left at its cap.
  EXPECT_TRUE(f.esperarSemFimFechados());
}

TEST(PedidosHttp, AnAnswerMayAskTheNextAndConnectionsStayOpenBetweenRuns) {
  ImpressoraFalsa f;
  f.responder("GET", "/um", RespostaDaImpressora::json(200, {{"n", 1}}));
  f.responder("GET", "/dois", RespostaDaImpressora::json(200, {{"n", 2}}));
  ClienteHttp c;
  PedidosHttp varios(c);
  std::vector<std::string> corpos;
  for (int volta = 0; volta < 3; ++volta) {
    varios.pedir(pedido("GET", f.url() + "/um"), [&](Resultado<RespostaHttp> r) {
      ASSERT_TRUE(r);
      corpos.push_back(r->corpo);
      // Asked from inside a callback, so it must run within the `rodar` already under way;
      // otherwise its answer would be missing or out of order in the list below.
      varios.pedir(pedido("GET", f.url() + "/dois"), [&](Resultado<RespostaHttp> r) {
        ASSERT_TRUE(r);
        corpos.push_back(r->corpo);
      });
    });
    varios.rodar();
  }
  EXPECT_EQ(corpos, (std::vector<std::string>{R"({"n":1})", R"({"n":2})", R"({"n":1})", R"({"n":2})", R"({"n":1})",
                                              R"({"n":2})"}));
  // Six requests over three runs used a single connection, so it outlived each run.
  EXPECT_EQ(f.conexoes(), 1u);
}

// CPU time of the calling thread only: time asleep does not count, nor does the work of the test's
// peer thread.
double cpuDoFio() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A kept connection that its peer closes while it sits idle, beside a
// request that is still waited for: the loop is not woken by it again and
// again (it spends next to no CPU while it waits), and the next run to that
// peer opens a new connection and gets its answer.
TEST(PedidosHttp, AKeptConnectionClosedByItsPeerCostsNothingWhileIdle) {
  auto o = ouvirTcp("127.0.0.1", 0, 8);
  ASSERT_TRUE(o);
  std::atomic<int> atendidas = 0;
  std::jthread peer([&](std::stop_token st) {
    while (!st.stop_requested()) {
      // Waits in slices of 100 ms so that the loop condition sees the stop request when the test
      // ends.
      auto s = o->aceitar(Prazo::em(100ms));
      if (!s) continue;
      std::string lido;
      char b[4096];
      while (lido.find("\r\n\r\n") == std::string::npos) {
        auto n = s->lerAlgum(b, sizeof b, Prazo::em(2s));
        if (!n || *n == 0) break;
        lido.append(b, *n);
      }
      (void)s->escrever("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", Prazo::em(2s));
      ++atendidas;
      // Gives the client time to read the answer and set the connection aside, so that the close
      // meets an idle connection.
      std::this_thread::sleep_for(50ms);
      s->fechar();  // the connection the client keeps, closed under it
    }
  });
  auto caladas = mudas(1);
  ASSERT_EQ(caladas.size(), 1u);
  ClienteHttp c;
  PedidosHttp varios(c);
  const std::string url = "http://127.0.0.1:" + std::to_string(o->porta()) + "/x";
  // The first round leaves a kept connection that its peer has closed; the second must get its
  // answer in spite of it.
  for (int volta = 0; volta < 2; ++volta) {
    SCOPED_TRACE(volta);
    std::optional<Resultado<RespostaHttp>> daViva, daCalada;
    varios.pedir(pedido("GET", url), [&](Resultado<RespostaHttp> r) { daViva = std::move(r); });
    auto p = pedido("GET", "http://127.0.0.1:" + std::to_string(caladas[0].porta()) + "/x");
    // Keeps the loop waiting long after the close some 50 ms in, so a loop that kept waking for
    // the dead socket would burn CPU for most of the 800 ms.
    p.limite = 800ms;
    varios.pedir(p, [&](Resultado<RespostaHttp> r) { daCalada = std::move(r); });
    const double cpu0 = cpuDoFio();
    varios.rodar();
    // Woken at every turn by the closed socket, the loop would take most of the 800 ms.
    EXPECT_LT(cpuDoFio() - cpu0, 0.3);
    ASSERT_TRUE(daViva && *daViva);
    EXPECT_EQ((*daViva)->corpo, "ok");
    ASSERT_TRUE(daCalada);
    EXPECT_FALSE(*daCalada);
  }
  // The peer closes after one answer, so two answers mean two connections.
  EXPECT_EQ(atendidas.load(), 2);
}

TEST(PedidosHttp, AStopEndsWhatIsUnderWay) {
  auto caladas = mudas(3);
  ASSERT_EQ(caladas.size(), 3u);
  ClienteHttp c;
  PedidosHttp varios(c);
  std::stop_source deUm, deTodos;
  std::vector<TipoDeErro> tipos;
  for (size_t i = 0; i < caladas.size(); ++i) {
    auto p = pedido("GET", "http://127.0.0.1:" + std::to_string(caladas[i].porta()) + "/x");
    p.limite = 10s;
    // Only the first request has a stop of its own; the other two can end early only through the
    // token given to `rodar`.
    if (i == 0) p.parar = deUm.get_token();
    varios.pedir(p, [&](Resultado<RespostaHttp> r) {
      ASSERT_FALSE(r);
      tipos.push_back(r.error().tipo);
      // The first ending, caused by the request's own stop, sets off the stop for the whole run.
      // It is thus requested from the loop's own thread, inside a callback.
      if (tipos.size() == 1) deTodos.request_stop();
    });
  }
  std::jthread quem([&] {
    std::this_thread::sleep_for(100ms);
    deUm.request_stop();
  });
  const auto inicio = std::chrono::steady_clock::now();
  varios.rodar(deTodos.get_token());
  // Well below the 10 s limit of each request, so it was the stops that ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 3s);
  EXPECT_EQ(tipos, (std::vector<TipoDeErro>(3, TipoDeErro::cancelado)));
}

}  // namespace
}  // namespace zarvelo
