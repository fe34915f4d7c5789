#include "zarvelo/printers/http_das_impressoras.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testing/impressora_falsa.h"
#include "testing/tomada.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ImpressoraFalsa;
using teste::jpegFalso;
using teste::Mjpeg;
using teste::RespostaDaImpressora;

const std::string chaveRecusada = "a impressora recusou a chave (confira a chave da API ou o código)";
const std::string naoRespondeu = "não respondeu em 4 segundos (desligada ou IP errado)";

Prazo prazo(std::chrono::milliseconds d = 5000ms) { return Prazo::em(d); }

struct Pessoa {
  std::string nome;
  int idade = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("nome", &Pessoa::nome), campo("idade", &Pessoa::idade)};
  }
};

TEST(Base, AddressOfAPrinter) {
  struct Caso {
    std::string marca, ip;
    int porta;
    std::string base;
  };
  for (const Caso& k : {Caso{"klipper", "192.168.0.20", 0, "http://192.168.0.20:7125"},
                        Caso{"octoprint", "192.168.0.21", 0, "http://192.168.0.21:80"},
                        Caso{"octoprint", "192.168.0.21", 5000, "http://192.168.0.21:5000"},
                        Caso{"nenhuma", "192.168.0.22", 0, "http://192.168.0.22:0"},
                        Caso{"octoprint", "192.168.0.21:8080", 5000, "http://192.168.0.21:8080"},
                        Caso{"octoprint", "octopi.local", 0, "http://octopi.local:80"},
                        Caso{"octoprint", "fe80::1", 0, "http://[fe80::1]:80"},
                        Caso{"octoprint", "[fe80::1]:81", 0, "http://[fe80::1]:81"},
                        Caso{"octoprint", "fe80::1%eth0", 0, "http://[fe80::1%25eth0]:80"}}) {
    ImpressoraCfg i;
    i.marca = k.marca;
    i.ip = k.ip;
    i.porta = k.porta;
    EXPECT_EQ(base(i), k.base) << k.ip;
  }
}

TEST(Cabecalhos, CanonicalNames) {
  for (auto [de, para] : {std::pair{"x-api-key", "X-Api-Key"}, std::pair{"X-API-KEY", "X-Api-Key"},
                          std::pair{"content-type", "Content-Type"}, std::pair{"etag", "Etag"},
                          std::pair{"x-1abc", "X-1abc"}, std::pair{"a--b", "A--B"}})
    EXPECT_EQ(nomeCanonico(de), para) << de;
}

TEST(PedirJSON, StatusesAndTheirTexts) {
  ImpressoraFalsa f;
  std::string longo(1000, 'e');
  f.responder("GET", "/401", RespostaDaImpressora::texto(401, "chave errada, tente outra"));
  f.responder("GET", "/403", RespostaDaImpressora::json(403, {{"error", "Invalid API key"}}));
  f.responder("GET", "/404", RespostaDaImpressora::texto(404, " Not Found\n"));
  f.responder("GET", "/409", RespostaDaImpressora::texto(409, ""));
  f.responder("GET", "/500", RespostaDaImpressora::texto(500, "\r\n  " + longo));
  f.responder("GET", "/302", RespostaDaImpressora::texto(302, "sem Location"));
  struct Caso {
    std::string caminho;
    int status;
    std::string texto;
  };
  for (const Caso& k :
       {Caso{"/401", 401, chaveRecusada}, Caso{"/403", 403, chaveRecusada},
        Caso{"/404", 404, "a impressora respondeu 404: Not Found"}, Caso{"/409", 409, "a impressora respondeu 409: "},
        Caso{"/500", 500, "a impressora respondeu 500: " + longo.substr(0, 296)},
        Caso{"/302", 302, "a impressora respondeu 302: sem Location"}}) {
    Pessoa p;
    auto r = pedirJSON(prazo(), "GET", f.url() + k.caminho, {}, std::nullopt, &p);
    ASSERT_FALSE(r) << k.caminho;
    EXPECT_EQ(r.error().texto, k.texto) << k.caminho;
    EXPECT_EQ(r.error().status, k.status);
    EXPECT_EQ(textoDoErro(r.error()), k.texto);
  }
}

TEST(PedirJSON, BodiesHeadersAndDecoding) {
  ImpressoraFalsa f;
  f.responder("POST", "/p", RespostaDaImpressora::texto(204, ""));
  f.responder("GET", "/g", RespostaDaImpressora::json(200, {{"NOME", "Ana"}, {"idade", 30}, {"outro", 1}}));

  ASSERT_TRUE(pedirJSON(prazo(), "POST", f.url() + "/p", {{"x-api-key", "k"}}, std::map<std::string, int>{}));
  Pessoa p;
  ASSERT_TRUE(pedirJSON(prazo(), "GET", f.url() + "/g", {}, std::nullopt, &p));
  EXPECT_EQ(p.nome, "Ana");  // keys without regard to case
  EXPECT_EQ(p.idade, 30);

  auto post = f.pedidos("POST", "/p");
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0].corpo, "{}");
  EXPECT_EQ(post[0].cabecalho("Content-Type"), "application/json");
  std::vector<std::string> nomes;
  for (const auto& [k, v] : post[0].cabecalhos) nomes.push_back(k);
  EXPECT_NE(std::find(nomes.begin(), nomes.end(), "X-Api-Key"), nomes.end());
  auto get = f.pedidos("GET", "/g");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_FALSE(get[0].temCabecalho("Content-Type"));
  EXPECT_TRUE(get[0].corpo.empty());

  // An empty value still goes out (on the wire: the server here would drop it).
  teste::EscutaCrua crua;
  ASSERT_TRUE(pedirJSON(prazo(), "GET", "http://127.0.0.1:" + std::to_string(crua.porta()) + "/", {{"X-VAZIO", ""}}));
  EXPECT_NE(crua.cabeca().find("\r\nX-Vazio:\r\n"), std::string::npos) << crua.cabeca();

  // A value that would split the request is refused before anything goes out.
  f.limparPedidos();
  auto r = pedirJSON(prazo(), "GET", f.url() + "/g", {{"X-Api-Key", "k\r\nX-Outro: 1"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(f.pedidos().empty());

  // A wrong answer fails to decode.
  f.responder("GET", "/ruim", RespostaDaImpressora::texto(200, "<html>", "text/html"));
  r = pedirJSON(prazo(), "GET", f.url() + "/ruim", {}, std::nullopt, &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::formato);
}

TEST(PedirJSON, BodiesAreCutAtTheirCaps) {
  ImpressoraFalsa f;
  std::string grande = "{\"nome\":\"" + std::string(5u << 20, 'a') + "\"}";
  f.responder("GET", "/grande", RespostaDaImpressora::texto(200, grande));
  RespostaDaImpressora semFim;
  semFim.semFim = {"[" + std::string(60000, ' '), "1," + std::string(60000, ' ')};
  f.responder("GET", "/sem-fim", semFim);
  f.responder("GET", "/sem-fim-500", [](const teste::PedidoRecebido&) {
    RespostaDaImpressora r;
    r.status = 500;
    r.tipo = "text/plain";
    r.semFim = {"pane " + std::string(500, 'x')};
    return r;
  });

  Pessoa p;
  auto r = pedirJSON(prazo(), "GET", f.url() + "/grande", {}, std::nullopt, &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::formato) << r.error().texto;

  // An endless answer ends at the cap, not at the time limit.
  auto inicio = std::chrono::steady_clock::now();
  r = pedirJSON(prazo(20s), "GET", f.url() + "/sem-fim", {}, std::nullopt, &p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::formato) << r.error().texto;
  EXPECT_TRUE(pedirJSON(prazo(20s), "GET", f.url() + "/sem-fim")) << "1 MiB read and dropped";
  r = pedirJSON(prazo(20s), "GET", f.url() + "/sem-fim-500");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "a impressora respondeu 500: pane " + std::string(295, 'x'));
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 10s);
  EXPECT_TRUE(f.esperarSemFimFechados());
}

TEST(PedirJSON, ASlowPrinterRunsOutOfTheCallersLimit) {
  ImpressoraFalsa f;
  RespostaDaImpressora lenta = RespostaDaImpressora::json(200, {{"nome", "x"}});
  lenta.atraso = 3s;
  f.responder("GET", "/lenta", lenta);
  auto inicio = std::chrono::steady_clock::now();
  auto r = pedirJSON(prazo(200ms), "GET", f.url() + "/lenta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_EQ(textoDoErro(r.error()), naoRespondeu);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1500ms);

  // A limit already over sends nothing; a stop ends the request as cancelled.
  f.limparPedidos();
  r = pedirJSON(Prazo::em(0ms), "GET", f.url() + "/lenta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_TRUE(f.pedidos().empty());
  std::stop_source parar;
  std::jthread quem([&] {
    std::this_thread::sleep_for(100ms);
    parar.request_stop();
  });
  r = pedirJSON(Prazo::em(5s, parar.get_token()), "GET", f.url() + "/lenta");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::cancelado);
}

TEST(PedirJSON, RedirectsOnlyByReadsAndOnlyAtHome) {
  ImpressoraFalsa a, b, c(16, "127.0.0.2");
  a.responder("GET", "/aqui", RespostaDaImpressora::redirecionar(302, "/fim"));
  a.responder("GET", "/fim", RespostaDaImpressora::json(200, {{"nome", "a"}}));
  a.responder("GET", "/porta", RespostaDaImpressora::redirecionar(307, b.url() + "/fim"));
  a.responder("GET", "/host", RespostaDaImpressora::redirecionar(302, c.url() + "/fim"));
  a.responder("GET", "/arquivo", RespostaDaImpressora::redirecionar(302, "file:///etc/passwd"));
  a.responder("GET", "/laco", RespostaDaImpressora::redirecionar(302, "/laco"));
  for (int st : {301, 302, 303, 307, 308})
    a.responder("POST", "/cmd" + std::to_string(st), RespostaDaImpressora::redirecionar(st, "/fim"));
  a.responder("POST", "/fim", RespostaDaImpressora::json(200, {{"nome", "a"}}));
  for (auto* f : {&b, &c}) {
    f->responder("GET", "/fim", RespostaDaImpressora::json(200, {{"nome", "longe"}}));
    f->responder("POST", "/fim", RespostaDaImpressora::json(200, {{"nome", "longe"}}));
  }
  CabecalhosHttp chave = {{"X-Api-Key", "segredo"}};

  Pessoa p;
  ASSERT_TRUE(pedirJSON(prazo(), "GET", a.url() + "/aqui", chave, std::nullopt, &p));
  EXPECT_EQ(p.nome, "a");
  EXPECT_EQ(a.pedidos("GET", "/fim").at(0).cabecalho("X-Api-Key"), "segredo");

  // Another port or another host: an error with its sentence, and nothing goes there.
  for (const char* caminho : {"/porta", "/host"}) {
    auto r = pedirJSON(prazo(), "GET", a.url() + caminho, chave, std::nullopt, &p);
    ASSERT_FALSE(r) << caminho;
    EXPECT_NE(r.error().texto.find("mandou para outro endereço"), std::string::npos) << r.error().texto;
    EXPECT_NE(r.error().texto.find("que não sigo"), std::string::npos) << r.error().texto;
    EXPECT_FALSE(pedirImagem(prazo(), a.url() + caminho, chave)) << caminho;
  }
  // A command is never repeated by a redirect, not even at home.
  for (int st : {301, 302, 303, 307, 308}) {
    auto r = pedirJSON(prazo(), "POST", a.url() + "/cmd" + std::to_string(st), chave, Json::object());
    ASSERT_FALSE(r) << st;
    EXPECT_NE(r.error().texto.find("que não sigo num comando"), std::string::npos) << r.error().texto;
  }
  EXPECT_TRUE(a.pedidos("POST", "/fim").empty());
  EXPECT_TRUE(b.pedidos().empty());
  EXPECT_TRUE(c.pedidos().empty());

  EXPECT_FALSE(pedirJSON(prazo(), "GET", a.url() + "/arquivo"));
  auto r = pedirJSON(prazo(), "GET", a.url() + "/laco");
  ASSERT_FALSE(r);
  EXPECT_EQ(a.pedidos("GET", "/laco").size(), 11u);  // the first request and ten redirects
}

TEST(PedirJSON, ConnectionsAreKeptAndShared) {
  ImpressoraFalsa f(24);
  f.responder("GET", "/j", RespostaDaImpressora::json(200, {{"nome", "x"}}));
  for (int n = 0; n < 20; ++n) ASSERT_TRUE(pedirJSON(prazo(), "GET", f.url() + "/j"));
  EXPECT_EQ(f.conexoes(), 1u);

  std::vector<std::jthread> fios;
  std::atomic<int> falhas = 0;
  for (int t = 0; t < 8; ++t)
    fios.emplace_back([&] {
      for (int n = 0; n < 20; ++n)
        if (!pedirJSON(prazo(), "GET", f.url() + "/j")) ++falhas;
    });
  fios.clear();
  EXPECT_EQ(falhas, 0);
  EXPECT_LE(f.conexoes(), 8u);
}

// A farm's printers read in turn, each its own peer: every one keeps its one
// connection from round to round, however many there are.
TEST(PedirJSON, EachPrinterReadInTurnKeepsItsConnection) {
  std::vector<std::unique_ptr<ImpressoraFalsa>> impressoras;
  for (int i = 0; i < 12; ++i) {
    impressoras.push_back(std::make_unique<ImpressoraFalsa>(2));
    impressoras.back()->responder("GET", "/j", RespostaDaImpressora::json(200, {{"nome", "x"}}));
    impressoras.back()->responder("POST", "/c", RespostaDaImpressora::json(200, {{"ok", true}}));
  }
  for (int volta = 0; volta < 3; ++volta)
    for (auto& f : impressoras) {
      auto r = pedirJSON(prazo(), "GET", f->url() + "/j");
      ASSERT_TRUE(r) << r.error().texto;
      r = pedirJSON(prazo(), "POST", f->url() + "/c", {}, Json::object());
      ASSERT_TRUE(r) << r.error().texto;
    }
  for (auto& f : impressoras) EXPECT_EQ(f->conexoes(), 1u) << f->url();
}

// A printer that closes its side after every answer, without saying so: each
// request costs one new connection, never an error, bodies included.
TEST(PedirJSON, APrinterThatClosesAfterEachAnswerCostsAReconnect) {
  auto ouvinte = ouvirTcp("127.0.0.1", 0);
  ASSERT_TRUE(ouvinte);
  std::atomic<int> conexoes = 0;
  std::jthread servidor([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto s = ouvinte->aceitar(Prazo::em(5s, st));
      if (!s) return;
      ++conexoes;
      size_t corpo = 0;
      for (;;) {
        auto linha = s->lerLinha(Prazo::em(5s, st));
        if (!linha) return;
        if (*linha == "\r") break;
        if (comecaComSemCaixa(*linha, "content-length:")) corpo = std::stoul(linha->substr(15));
      }
      if (corpo && !s->lerExato(corpo, Prazo::em(5s, st))) return;
      (void)s->escrever(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"nome\":\"x\"}",
          Prazo::em(5s, st));
    }
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(ouvinte->porta());
  for (int n = 0; n < 6; ++n) {
    Pessoa p;
    auto r = n % 2 ? pedirJSON(prazo(), "POST", url + "/c", {}, Json{{"a", n}}, &p)
                   : pedirJSON(prazo(), "GET", url + "/j", {}, std::nullopt, &p);
    ASSERT_TRUE(r) << n << ": " << r.error().texto;
    EXPECT_EQ(p.nome, "x");
  }
  EXPECT_EQ(conexoes, 6);
  servidor.request_stop();
  ouvinte->acordar();
}

TEST(PedirImagem, EveryKindOfAnswer) {
  ImpressoraFalsa f;
  const std::string q1 = jpegFalso("quadro 1"), q2 = jpegFalso("quadro 2");
  f.responder("GET", "/mjpeg", Mjpeg{{q1, q2}}.resposta());
  f.responder("GET", "/mjpeg-cru", Mjpeg{{q1, q2}, "fim", "", false, 20ms}.resposta());
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "1";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  f.responder("GET", "/mjpeg-png", Mjpeg{{png}, "x", "image/png", false, 20ms}.resposta());
  f.responder("GET", "/mjpeg-svg", Mjpeg{{svg}, "x", "image/svg+xml", false, 20ms}.resposta());
  // What a device calls its image is not taken: the bytes say what it is.
  f.responder("GET", "/svg", RespostaDaImpressora::texto(200, svg, "image/svg+xml"));
  f.responder("GET", "/html-como-jpeg", RespostaDaImpressora::texto(200, "<html><script>1</script>", "image/jpeg"));
  f.responder("GET", "/png-como-svg", RespostaDaImpressora::texto(200, png, "image/svg+xml"));
  f.responder("GET", "/jpeg-como-png", RespostaDaImpressora::texto(200, q1, "image/png"));
  RespostaDaImpressora soLf = RespostaDaImpressora::texto(
      200, "preâmbulo\n--q\nContent-Type: image/jpeg\n\n" + q1 + "\n--q--\n", "multipart/x-mixed-replace; boundary=q");
  f.responder("GET", "/mjpeg-lf", soLf);
  f.responder("GET", "/sem-fronteira",
              RespostaDaImpressora::texto(200, "--q\r\n\r\n" + q1, "multipart/x-mixed-replace"));
  f.responder("GET", "/vazio", RespostaDaImpressora::texto(200, "--q--\r\n", "multipart/mixed; boundary=\"q\""));
  f.responder("GET", "/png", RespostaDaImpressora::texto(200, png + "...", "image/png; q=1"));
  f.responder("GET", "/html", RespostaDaImpressora::texto(200, "<html>\xFF\xFF" + q1 + "\xFF\xD9</html>", "text/html"));
  f.responder("GET", "/sem-fim-do-jpeg", RespostaDaImpressora::texto(200, "abc\xFF\xD8 e nada mais", "text/html"));
  f.responder("GET", "/404", RespostaDaImpressora::texto(404, "não tem"));
  f.responder("GET", "/grande",
              RespostaDaImpressora::texto(200, "\xFF\xD8" + std::string(9u << 20, 'j'), "image/jpeg"));

  struct Caso {
    std::string caminho;
    std::string bytes, tipo, erro;
  };
  for (const Caso& k :
       {Caso{"/mjpeg", q1, "image/jpeg", ""}, Caso{"/mjpeg-cru", q1, "image/jpeg", ""},
        Caso{"/mjpeg-png", png, "image/png", ""}, Caso{"/mjpeg-lf", q1, "image/jpeg", ""},
        Caso{"/mjpeg-svg", "", "", "o endereço não devolveu uma imagem"},
        Caso{"/svg", "", "", "o endereço não devolveu uma imagem"},
        Caso{"/html-como-jpeg", "", "", "o endereço não devolveu uma imagem"},
        Caso{"/png-como-svg", png, "image/png", ""}, Caso{"/jpeg-como-png", q1, "image/jpeg", ""},
        Caso{"/sem-fronteira", "", "", "a câmera não mandou nenhum quadro"},
        Caso{"/vazio", "", "", "a câmera não mandou nenhum quadro"}, Caso{"/png", png + "...", "image/png", ""},
        Caso{"/html", q1, "image/jpeg", ""}, Caso{"/sem-fim-do-jpeg", "", "", "o endereço não devolveu uma imagem"},
        Caso{"/404", "", "", "a câmera respondeu 404"},
        Caso{"/grande", "\xFF\xD8" + std::string((8u << 20) - 2, 'j'), "image/jpeg", ""}}) {
    auto r = pedirImagem(prazo(), f.url() + k.caminho);
    if (!k.erro.empty()) {
      ASSERT_FALSE(r) << k.caminho;
      EXPECT_EQ(r.error().texto, k.erro) << k.caminho;
      continue;
    }
    ASSERT_TRUE(r) << k.caminho << ": " << r.error().texto;
    EXPECT_EQ(r->bytes, k.bytes) << k.caminho;
    EXPECT_EQ(r->tipo, k.tipo) << k.caminho;
  }
  // Each stream was left after its first part.
  EXPECT_TRUE(f.esperarSemFimFechados());
}

TEST(PedirImagem, EndlessBodiesStopAtTheirCaps) {
  ImpressoraFalsa f;
  const std::string bloco(1u << 16, 'x');
  RespostaDaImpressora parteSemFim;
  parteSemFim.tipo = "multipart/x-mixed-replace; boundary=q";
  parteSemFim.semFim = {"--q\r\nContent-Type: image/jpeg\r\n\r\n\xFF\xD8" + bloco};
  parteSemFim.semFim.resize(160, bloco);  // 10 MiB before the pieces come round again
  f.responder("GET", "/parte", parteSemFim);
  RespostaDaImpressora imagemSemFim;
  imagemSemFim.tipo = "image/jpeg";
  imagemSemFim.semFim = {"\xFF\xD8" + bloco};
  imagemSemFim.semFim.resize(160, bloco);
  f.responder("GET", "/imagem", imagemSemFim);
  RespostaDaImpressora htmlSemFim;
  htmlSemFim.tipo = "text/html";
  htmlSemFim.semFim = {"<p>" + bloco};
  f.responder("GET", "/html", htmlSemFim);

  for (const char* caminho : {"/parte", "/imagem"}) {
    auto r = pedirImagem(prazo(20s), f.url() + caminho);
    ASSERT_TRUE(r) << caminho << ": " << r.error().texto;
    EXPECT_EQ(r->bytes.size(), 8u << 20) << caminho;
    EXPECT_EQ(r->bytes.find_first_not_of('x', 2), std::string::npos) << caminho;
  }
  auto r = pedirImagem(prazo(20s), f.url() + "/html");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "o endereço não devolveu uma imagem");
  EXPECT_TRUE(f.esperarSemFimFechados());
}

TEST(PedirImagem, AStreamThatStopsBeforeItsFirstFrame) {
  ImpressoraFalsa f;
  RespostaDaImpressora lenta;
  lenta.tipo = "multipart/x-mixed-replace; boundary=q";
  lenta.semFim = {"\r\n"};
  lenta.intervalo = 50ms;
  f.responder("GET", "/nada", lenta);
  auto r = pedirImagem(prazo(300ms), f.url() + "/nada");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "a câmera não mandou nenhum quadro");
}

TEST(FotoDaCameraIP, RtspGoesToTheCamerasAndNothingButHttpToTheClient) {
  ImpressoraFalsa f;
  f.responder("GET", "/snap", RespostaDaImpressora::texto(200, jpegFalso("foto"), "image/jpeg"));
  auto r = fotoDaCameraIP(prazo(), f.url() + "/snap?u=1");
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->bytes, jpegFalso("foto"));

  // The cameras' RTSP still answers for itself: nothing listens on port 1, and
  // the sentence is the camera's, naming that port.
  const std::string recusou = "a câmera recusou a conexão na porta do vídeo (1): confira o IP";
  for (std::string url : {"RTSP://eu:senha@127.0.0.1:1/stream1", "rtsps://127.0.0.1:1/s", "Rtsp://127.0.0.1:1/s"}) {
    auto foto = fotoDaCameraIP(prazo(), url);
    ASSERT_FALSE(foto) << url;
    EXPECT_EQ(foto.error().texto, recusou) << url;
  }
  EXPECT_TRUE(f.pedidos("GET", "/snap").size() == 1);

  // Not RTSP: the HTTP client, which takes http and https only.
  for (std::string url : {"rtspx://127.0.0.1:1/s", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
    auto foto = fotoDaCameraIP(prazo(), url);
    ASSERT_FALSE(foto) << url;
    EXPECT_NE(foto.error().texto, recusou) << url;
  }

  // Credentials inside the address stay out of the error's text.
  teste::Tomada fechada(teste::Tomada::recusa);
  std::string url = "http://eu:segredo123@127.0.0.1:" + std::to_string(fechada.porta()) + "/snap?senha=outra";
  auto foto = fotoDaCameraIP(prazo(), url);
  ASSERT_FALSE(foto);
  EXPECT_EQ(foto.error().texto.find("segredo123"), std::string::npos) << foto.error().texto;
  EXPECT_EQ(foto.error().texto.find("outra"), std::string::npos) << foto.error().texto;
  EXPECT_EQ(foto.error().tipo, TipoDeErro::recusado);
}

}  // namespace
}  // namespace zarvelo
