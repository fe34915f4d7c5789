// The live relay, stills and the portal push against Debian's ffmpeg and the
// real test camera (gst-rtsp-server) on loopback addresses of their own.
#include "zarvelo/cameras/aovivo.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/ambiente.h"
#include "testing/camera_gst.h"
#include "testing/cliente_cru.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "testing/relogio_rapido.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/vistas_ao_vivo.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/portal/comandos_do_portal.h"
#include "zarvelo/portal/imagens.h"

namespace zarvelo {
namespace {

using Cronometro = std::chrono::steady_clock;
using teste::esperarQue;

// ---- cutting frames out of ffmpeg's output ----

TEST(CortadorDeQuadros, CortaPulaEDescarta) {
  using namespace std::string_literals;
  const std::string a = "\xFF\xD8"
                        "aa\xFF\x00"
                        "b\xFF\xD9"s,
                    b = "\xFF\xD8"
                        "c\xFF\xD9"s;
  const std::string grande = "\xFF\xD8" + std::string(4u << 20, 'x') + "\xFF\xD9";
  struct Caso {
    const char* nome;
    std::string fluxo;
    size_t pedaco;  // the stream comes in pieces of this size
    std::vector<std::string> quadros;
  } casos[] = {
      {"dois seguidos", a + b, 1 << 20, {a, b}},
      {"bytes entre imagens",
       "lixo\xFF" + a +
           "\xFF\xFF"
           "meio" +
           b + "fim",
       1 << 20,
       {a, b}},
      {"um byte por vez", a + "\xFF" + b, 1, {a, b}},
      {"FF FF D8 comeca a imagem", "\xFF" + b, 1, {b}},
      {"sem fim nao entrega", a.substr(0, 6), 3, {}},
      {"grande demais cai e o seguinte chega", grande + b, 65536, {b}},
  };
  for (const auto& c : casos) {
    std::vector<std::string> vistos;
    CortadorDeQuadros cortar([&](std::string q) { vistos.push_back(std::move(q)); });
    for (size_t i = 0; i < c.fluxo.size(); i += c.pedaco)
      cortar.comer(c.fluxo.data() + i, std::min(c.pedaco, c.fluxo.size() - i));
    EXPECT_EQ(vistos, c.quadros) << c.nome;
  }
}

// ---- against the real camera ----

std::pair<int, int> tamanho(const Quadro& q) {
  auto p = q ? decodificarJPEG(*q) : falha(Erro("sem quadro"));
  return p ? std::pair{p->largura, p->altura} : std::pair{-1, -1};
}

// A faster clock for the rules of the relay and the push.
using teste::depressa;

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    setenv("BALANCA_PORTAL", portal_.url().c_str(), 1);
    lerEnderecoDoPortal();
  }
  void TearDown() override {
    esquecerTransmissoes();
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }
  CameraCfg camera(const std::string& chave, const teste::CameraGst& gst, int girar = 0) {
    const CameraCfg c = teste::cameraDoGst(gst, chave, girar);
    EXPECT_TRUE(mudarConfig([&](Config& cfg) {
      std::erase_if(cfg.cameras, [&](const CameraCfg& k) { return k.chave == chave; });
      cfg.cameras.push_back(c);
    }));
    return c;
  }
  // A camera whose video port refuses at once.
  CameraCfg desligada(const std::string& chave) {
    CameraCfg c;
    c.chave = chave;
    c.ip = "127.0.0.79";
    c.porta = 9;
    EXPECT_TRUE(mudarConfig([&](Config& cfg) { cfg.cameras.push_back(c); }));
    return c;
  }
  // A server of the farm's live view of `cam` and a quick `estado`, on far
  // fewer workers than the views the tests open; `porta` gets its port.
  static std::unique_ptr<Servidor> servidorDeVistas(const CameraCfg& cam, int& porta) {
    OpcoesDoServidor op;
    op.maxFios = 4;
    auto s = std::make_unique<Servidor>(op);
    s->rotas().Get("/cam-ao-vivo",
                   [cam](const httplib::Request& req, httplib::Response& res) { camAoVivoNaTela(res, req, cam); });
    s->rotas().Get("/estado",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    auto p = s->ouvir("127.0.0.1", 0);
    EXPECT_TRUE(p);
    porta = p.value_or(0);
    s->comecar();
    return s;
  }
  // Frames a viewer gets over `d`, waiting for each.
  static int quadrosEm(Espectador& e, std::chrono::milliseconds d) {
    uint64_t visto = e->num();
    int n = 0;
    const auto fim = Cronometro::now() + d;
    while (Cronometro::now() < fim) {
      auto r = e->proximo(Prazo::ate(fim), visto, 2s);
      if (r.erro) break;
      visto = r.num;
      ++n;
    }
    return n;
  }

  teste::Ambiente amb_;
  teste::PortalFalso portal_;
};

TEST_F(Relay, UmFfmpegParaTodosOsEspectadoresOitoQuadrosPorSegundo) {
  teste::CameraGst gst({.endereco = "127.0.0.70"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r1", gst);
  std::vector<Espectador> olhos;
  for (int i = 0; i < 3; ++i) olhos.push_back(assistir(cam));
  auto primeiro = olhos[0]->proximo(Prazo(), 0, 15s);
  ASSERT_FALSE(primeiro.erro) << primeiro.erro->texto;
  EXPECT_EQ(tamanho(primeiro.quadro), std::pair(320, 240));

  // Three viewers read at once, each at the relay's rate.
  std::vector<int> contagens(3);
  {
    std::vector<std::jthread> fios;
    for (int i = 0; i < 3; ++i) fios.emplace_back([&, i] { contagens[i] = quadrosEm(olhos[i], 2000ms); });
  }
  for (int n : contagens) EXPECT_THAT(n, ::testing::AllOf(::testing::Ge(12), ::testing::Le(20)));

  // A still while the relay runs is its latest frame, at once, with no further run.
  const auto t0 = Cronometro::now();
  auto foto = fotoDaCamera(cam);
  EXPECT_LT(Cronometro::now() - t0, 100ms);
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->tipo, "image/jpeg");
  EXPECT_EQ(olhos[0].relay()->rodadas(), 1u);
  EXPECT_EQ(gst.conexoes(), 1);
  EXPECT_EQ(olhos[0].relay()->olhando(), 3);
  EXPECT_FALSE(olhos[0].relay()->diretoNaUltima());
}

TEST_F(Relay, LarguraMaximaEGiroSemNovaRodada) {
  teste::CameraGst gst({.endereco = "127.0.0.71", .largura = 1600, .altura = 200});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r2", gst, 90);
  Espectador e = assistir(cam);
  auto r = e->proximo(Prazo(), 0, 15s);
  ASSERT_FALSE(r.erro) << r.erro->texto;
  EXPECT_EQ(tamanho(r.quadro), std::pair(160, 1280));  // 1280 x 160, turned a quarter

  for (auto [girar, esperado] : {std::pair{0, std::pair{1280, 160}}, {180, {1280, 160}}, {270, {160, 1280}}}) {
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.cameras.back().girar = girar; }));
    // The frame under way may still have the old turn; the one after has the new.
    auto a = e->proximo(Prazo(), r.num, 3s);
    auto b = e->proximo(Prazo(), a.num, 3s);
    ASSERT_FALSE(b.erro) << b.erro->texto;
    EXPECT_EQ(tamanho(b.quadro), esperado) << girar;
    r = b;
  }
  // The turn never needed another run, and a changed turn is the same relay.
  EXPECT_EQ(e.relay()->rodadas(), 1u);
  EXPECT_EQ(transmissaoDe("r2"), e.relay());
  CameraCfg outra = cam;
  outra.senha = "nova";
  Espectador novo = assistir(outra);
  EXPECT_NE(novo.relay(), e.relay());
  EXPECT_EQ(transmissaoDe("r2"), novo.relay());
}

TEST_F(Relay, SemH264OFfmpegLeACameraEPara) {
  depressa(5);  // the 5 s after the last viewer in 1 s
  teste::CameraGst gst({.endereco = "127.0.0.76", .codec = "jpeg", .audio = "nenhum"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r7", gst);
  auto relay = [] { return transmissaoDe("r7"); };
  {
    Espectador e = assistir(cam);
    auto r = e->proximo(Prazo(), 0, 15s);
    ASSERT_FALSE(r.erro) << r.erro->texto;
    EXPECT_EQ(tamanho(r.quadro), std::pair(320, 240));
    EXPECT_TRUE(e->diretoNaUltima());
  }
  // Nobody left: ffmpeg is told to end, the relay stops and the camera's connections close.
  EXPECT_TRUE(esperarQue([&] { return !relay()->rodando(); }, 5s));
  EXPECT_TRUE(esperarQue([&] { return gst.abertas() == 0; }, 5s));
  EXPECT_EQ(relay()->rodadas(), 1u);
}

// Reads a multipart live view for `d` and counts its parts.
int partes(const std::string& corpo) {
  int n = 0;
  for (size_t p = 0; (p = corpo.find("--quadro-da-farm\r\nContent-Type: image/jpeg\r\n", p)) != std::string::npos; ++p)
    ++n;
  return n;
}

TEST_F(Relay, AoVivoNaTelaComUmEspectadorParado) {
  teste::CameraGst gst({.endereco = "127.0.0.72"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r3", gst);
  const CameraCfg off = desligada("r3-desligada");
  Servidor srv({});
  srv.rotas().Get("/cam-ao-vivo", [&](const httplib::Request& req, httplib::Response& res) {
    camAoVivoNaTela(res, req, req.get_param_value("chave") == "r3" ? cam : off);
  });
  auto porta = srv.ouvir("127.0.0.1", 0);
  ASSERT_TRUE(porta);
  srv.comecar();
  const std::string pedido = "GET /cam-ao-vivo?chave=r3 HTTP/1.1\r\nHost: x\r\n\r\n";

  // One viewer that never reads: its socket fills and its worker waits.
  teste::ClienteCru parado(*porta);
  int pouco = 4096;
  ::setsockopt(parado.fd(), SOL_SOCKET, SO_RCVBUF, &pouco, sizeof pouco);
  parado.mandar(pedido);
  auto relay = [&] { return transmissaoDe("r3"); };
  ASSERT_TRUE(esperarQue([&] { return relay() && relay()->num() > 0; }, 15s));

  {
    teste::ClienteCru rapido(*porta);
    rapido.mandar(pedido);
    const std::string corpo = rapido.tudo(2500ms);
    EXPECT_THAT(corpo, ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(corpo, ::testing::HasSubstr("Content-Type: multipart/x-mixed-replace; boundary=quadro-da-farm"));
    EXPECT_THAT(corpo, ::testing::HasSubstr("Cache-Control: no-store"));
    EXPECT_THAT(partes(corpo), ::testing::AllOf(::testing::Ge(15), ::testing::Le(25)));
    EXPECT_EQ(relay()->olhando(), 2);
  }
  // The closed tab leaves at once and frees its worker.
  EXPECT_TRUE(esperarQue([&] { return relay()->olhando() == 1; }, 500ms));
  EXPECT_EQ(relay()->rodadas(), 1u);
  EXPECT_EQ(gst.conexoes(), 1);

  // A camera that refuses: 502 with the sentence, no stream.
  teste::ClienteCru ruim(*porta);
  ruim.mandar("GET /cam-ao-vivo?chave=off HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string r = ruim.resposta(15s);
  EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 502"));
  EXPECT_THAT(r, ::testing::HasSubstr("text/plain; charset=utf-8"));
  EXPECT_THAT(r, ::testing::HasSubstr(erroDeConexaoRecusada(9).texto + "\n"));
  srv.parar();
}

// Live views that never read: none holds a worker, a request still answers at
// once, the caps refuse in their own words, and a view below the rate goes.
TEST_F(Relay, VistasParadasNaoPrendemTrabalhadores) {
  // Large frames, so that a viewer that stops reading fills its socket at once.
  teste::CameraGst gst({.endereco = "127.0.0.77", .largura = 1280, .altura = 720});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r9", gst);
  int porta = 0;
  auto srv = servidorDeVistas(cam, porta);
  auto pedido = [](int sessao) {
    return fmt::format("GET /cam-ao-vivo HTTP/1.1\r\nHost: x\r\nCookie: s={}\r\n\r\n", sessao);
  };
  auto relay = [&] { return transmissaoDe("r9"); };

  LimitesDasVistas l;
  l.porSessao = 4;
  l.porEndereco = 40;
  usarLimitesDasVistasParaTeste(l);
  struct Fim {
    ~Fim() { usarLimitesDasVistasParaTeste(std::nullopt); }
  } fim;

  // 40 views from ten logins, none of them reading.
  std::vector<teste::ClienteCru> parados;
  for (int i = 0; i < 40; ++i) {
    teste::ClienteCru c(porta);
    int pouco = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &pouco, sizeof pouco);
    ASSERT_TRUE(c.mandar(pedido(i / 4)));
    parados.push_back(std::move(c));
  }
  ASSERT_TRUE(esperarQue([&] { return vistasAbertas() == 40; }, 20s)) << vistasAbertas();
  // The views leave their workers before the first frame: the frames are flowing once it came.
  ASSERT_TRUE(esperarQue([&] { return relay() && relay()->num() > 0; }, 15s));
  EXPECT_EQ(fiosDasVistas(), 1u);
  EXPECT_EQ(relay()->olhando(), 40);
  {
    const auto t0 = Cronometro::now();
    teste::ClienteCru c(porta);
    c.mandar("GET /estado HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.resposta(2s), ::testing::StartsWith("HTTP/1.1 200"));
    EXPECT_LT(Cronometro::now() - t0, 1s);
  }
  EXPECT_LE(srv->fios(), 4u);

  // A fifth view of one login, and the 41st of the address: refused, nothing joined.
  for (int sessao : {0, 99}) {
    teste::ClienteCru c(porta);
    c.mandar(pedido(sessao));
    const std::string r = c.resposta(2s);
    EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 429")) << sessao;
    EXPECT_THAT(r, ::testing::HasSubstr(std::string(vistasDemais) + "\n")) << sessao;
  }
  EXPECT_EQ(relay()->olhando(), 40);

  // A reader that keeps up stays; the stuck ones fall below the rate and go.
  l.janela = 300ms;
  l.porEndereco = 41;
  usarLimitesDasVistasParaTeste(l);
  teste::ClienteCru vivo(porta);
  vivo.mandar(pedido(50));
  const std::string corpo = vivo.tudo(1500ms);
  EXPECT_GE(partes(corpo), 5);
  EXPECT_TRUE(esperarQue([&] { return vistasAbertas() <= 1; }, 5s)) << vistasAbertas();
  EXPECT_TRUE(esperarQue([&] { return relay()->olhando() <= 1; }, 1s));
  srv->parar();
}

// A burst of views, more than the workers, on a camera that gives nothing
// yet: every one leaves its worker before its first frame, so a request is
// answered while all of them wait; then each gets the camera's sentence when
// its time runs out, or its head and first frame once the camera gives one.
TEST_F(Relay, UmaLevaDeVistasSemQuadroNaoPrendeTrabalhadores) {
  teste::CameraGst gst({.endereco = "127.0.0.80"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r10", gst);
  // ffmpeg waits at a gate, so the relay gives no frame until the test opens it.
  auto real = caminhoDoFfmpeg();
  ASSERT_TRUE(real) << real.error().texto;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("aovivo-portao-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(std::filesystem::path(teste::fontes()) / "testing" / "ffmpeg_falso.sh", dir / "ffmpeg",
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod((dir / "ffmpeg").c_str(), 0755);
  const std::string caminho = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + caminho).c_str(), 1);
  ::setenv("ZARVELO_FFMPEG_FALSO", "portao", 1);
  ::setenv("ZARVELO_FFMPEG_REAL", real->c_str(), 1);
  ::setenv("ZARVELO_FFMPEG_PORTAO", (dir / "aberto").c_str(), 1);
  LimitesDasVistas l;
  l.porEndereco = 40;
  l.primeiroQuadro = 10min;  // the waits below end by the test's word, never by the clock
  usarLimitesDasVistasParaTeste(l);
  struct Fim {
    std::string caminho;
    std::filesystem::path dir;
    ~Fim() {
      usarLimitesDasVistasParaTeste(std::nullopt);
      esquecerTransmissoes();
      ::setenv("PATH", caminho.c_str(), 1);
      for (const char* v : {"ZARVELO_FFMPEG_FALSO", "ZARVELO_FFMPEG_REAL", "ZARVELO_FFMPEG_PORTAO"}) ::unsetenv(v);
      std::filesystem::remove_all(dir);
    }
  } fim{caminho, dir};

  int porta = 0;
  auto srv = servidorDeVistas(cam, porta);
  constexpr int n = 12;  // three times the workers
  auto abrir = [&] {
    std::vector<teste::ClienteCru> vistas;
    for (int i = 0; i < n; ++i) {
      teste::ClienteCru c(porta);
      EXPECT_TRUE(c.mandar(fmt::format("GET /cam-ao-vivo HTTP/1.1\r\nHost: x\r\nCookie: s={}\r\n\r\n", i / 6)));
      vistas.push_back(std::move(c));
    }
    return vistas;
  };
  // Every view with the writer, none answered yet, and a request still goes through.
  auto esperamTodas = [&](std::vector<teste::ClienteCru>& vistas) {
    ASSERT_TRUE(esperarQue([&] { return vistasAbertas() == n; }, 20s)) << vistasAbertas();
    EXPECT_LE(srv->fios(), 4u);
    teste::ClienteCru c(porta);
    c.mandar("GET /estado HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(c.resposta(10s), ::testing::StartsWith("HTTP/1.1 200"));
    for (auto& v : vistas) {
      pollfd p{v.fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "a view was answered before its first frame";
    }
    EXPECT_EQ(vistasAbertas(), static_cast<size_t>(n));
  };

  // No frame within the limit: each view gets the relay's sentence, and the end.
  {
    auto vistas = abrir();
    esperamTodas(vistas);
    l.primeiroQuadro = 0ms;
    usarLimitesDasVistasParaTeste(l);
    for (auto& v : vistas) {
      const std::string r = v.tudo(10s);
      EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 502 Bad Gateway\r\n"));
      EXPECT_THAT(r, ::testing::HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
      EXPECT_THAT(r, ::testing::HasSubstr("Connection: close\r\n"));
      EXPECT_THAT(r, ::testing::Not(::testing::HasSubstr("chunked")));
      EXPECT_THAT(r, ::testing::EndsWith("\r\n\r\na câmera não mandou imagem a tempo\n"));
    }
    EXPECT_TRUE(esperarQue([&] { return vistasAbertas() == 0; }, 5s)) << vistasAbertas();
  }
  // A fresh relay, whose ffmpeg waits at the gate from its start.
  esquecerTransmissoes();

  // The camera gives its first frame: each view gets its head and that frame.
  l.primeiroQuadro = 10min;
  usarLimitesDasVistasParaTeste(l);
  auto vistas = abrir();
  esperamTodas(vistas);
  std::ofstream(dir / "aberto") << "";
  for (auto& v : vistas) {
    std::string r;
    const auto ate = Cronometro::now() + 30s;
    while (partes(r) == 0 && v.receber(ate)) r += v.tudo(0ms);
    EXPECT_THAT(r, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(r, ::testing::HasSubstr("Content-Type: multipart/x-mixed-replace; boundary=quadro-da-farm\r\n"));
    EXPECT_THAT(r, ::testing::HasSubstr("Cache-Control: no-store\r\n"));
    EXPECT_GE(partes(r), 1);
  }
  EXPECT_LE(srv->fios(), 4u);
  srv->parar();
}

TEST_F(Relay, FotoDeCameraParadaECache) {
  teste::CameraGst gst({.endereco = "127.0.0.73"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  const CameraCfg cam = camera("r4", gst);
  // An idle camera: the still joins the relay for one new frame.
  auto foto = fotoDaCamera(cam);
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(tamanho(std::make_shared<const std::string>(foto->bytes.begin(), foto->bytes.end())), std::pair(320, 240));
  auto relay = transmissaoDe("r4");
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->olhando(), 0);  // left, though the relay goes on for a while
  EXPECT_TRUE(relay->rodando());

  // A camera that refuses: its sentence, then the same failure from the cache at once.
  const CameraCfg off = desligada("r4-desligada");
  auto ruim = fotoDaCamera(off);
  ASSERT_FALSE(ruim);
  EXPECT_EQ(ruim.error().texto, erroDeConexaoRecusada(9).texto);
  const auto t0 = Cronometro::now();
  auto deNovo = fotoDaCamera(off);
  EXPECT_LT(Cronometro::now() - t0, 50ms);
  ASSERT_FALSE(deNovo);
  EXPECT_EQ(deNovo.error().texto, ruim.error().texto);
}

// The reset waits for each relay's thread to its very end: nothing of a relay runs on after it.
TEST_F(Relay, EsquecerEsperaOFimDeCadaLaco) {
  std::weak_ptr<transmissao> t;
  {
    Espectador e = assistir(desligada("r-fim"));
    t = e.relay();
  }
  esquecerTransmissoes();
  EXPECT_TRUE(t.expired());
}

TEST_F(Relay, UmaFalhaCurtaMostraAUltimaFotoBoa) {
  depressa(4);  // 1.5 s of cache in under 400 ms
  auto gst = std::make_unique<teste::CameraGst>(teste::CameraGst::Opcoes{.endereco = "127.0.0.74"});
  ASSERT_TRUE(gst->pronta()) << gst->saida();
  const CameraCfg cam = camera("r5", *gst);
  auto boa = fotoDaCamera(cam);
  ASSERT_TRUE(boa) << boa.error().texto;
  gst.reset();  // the camera goes away
  ASSERT_TRUE(esperarQue([&] { return !quadroRecente("r5"); }, 3s));
  std::this_thread::sleep_for(400ms);
  auto r = fotoDaCamera(cam);
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->bytes, boa->bytes);
}

TEST_F(Relay, OTempoDaFotoTemFraseEContaComoPrazo) {
  // A camera that accepts and then never answers: the still's wait runs out.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F00004E);  // 127.0.0.78
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  CameraCfg c;
  c.chave = "r6";
  c.ip = "127.0.0.78";
  c.porta = ntohs(a.sin_port);
  limiteDasFotos(300ms);
  auto r = fotoDaCamera(c);
  limiteDasFotos(std::nullopt);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_EQ(r.error().texto, "a câmera não mandou a foto em 300 milissegundos");
  EXPECT_EQ(textoDoErro(r.error()), "não respondeu em 4 segundos (desligada ou IP errado)");
}

// ---- the portal push ----

std::string xErroEsperado(const std::string& frase) { return escaparUrl(frase, Branco::mais); }
// The fake decodes escapes in header values: either form is the one that was sent.
::testing::Matcher<std::string> comoXErro(const std::string& frase) {
  std::string comMais = frase;
  std::replace(comMais.begin(), comMais.end(), ' ', '+');
  return ::testing::AnyOf(xErroEsperado(frase), frase, comMais);
}

TEST_F(Relay, EmpurraQuadrosAteCincoSegundosDepoisDoUltimoPedido) {
  depressa(5);
  teste::CameraGst gst({.endereco = "127.0.0.75"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  camera("p1", gst);
  EXPECT_TRUE(mudarConfig([](Config& c) { c.chave = "estacao-1"; }));
  pedirAoVivoAoPortal("p1");
  ASSERT_TRUE(portal_.esperarPedidos("POST", "/farm-api/imagem", 1, 10000ms));
  // Requests every 1.5 s keep one push going.
  for (int i = 0; i < 3; ++i) {
    dormir(1500ms);
    pedirAoVivoAoPortal("p1");
  }
  const auto ultimo = monotono();
  ASSERT_TRUE(esperarQue([&] { return !transmissaoDe("p1")->olhando(); }, 5s));
  const auto envios = portal_.pedidos("POST", "/farm-api/imagem");
  ASSERT_GE(envios.size(), 8u);
  for (size_t i = 0; i < envios.size(); ++i) {
    const auto& e = envios[i];
    EXPECT_EQ(e.cabecalho("X-Chave"), "p1");
    EXPECT_EQ(e.cabecalho("X-Tipo"), "cam");
    EXPECT_EQ(e.cabecalho("Content-Type"), "image/jpeg");
    EXPECT_EQ(e.cabecalho("User-Agent"), std::string(agenteDoPortal));
    EXPECT_EQ(e.cabecalho("X-Estacao"), "estacao-1");
    EXPECT_FALSE(e.temCabecalho("X-Erro"));
    EXPECT_TRUE(decodificarJPEG(e.corpo)) << i;
  }
  // The push went on until about 5 s after the last request, and no upload
  // began after that: the limit is looked at before each one, and one at a
  // time goes, so only the upload already under way may arrive later. (Its
  // arrival time says nothing more: the transit and the wait for a frame are
  // real time, five times longer on this clock.)
  EXPECT_GT(envios.back().quando - ultimo, 4000ms);
  EXPECT_LE(std::count_if(envios.begin(), envios.end(), [&](const auto& e) { return e.quando - ultimo > 5s; }), 1);
  // The relay stops once nobody is left, and the camera's connection closes.
  EXPECT_TRUE(esperarQue([&] { return !transmissaoDe("p1")->rodando(); }, 5s));
  EXPECT_TRUE(esperarQue([&] { return gst.abertas() == 0; }, 5s));
  // A new request after the end starts a new push.
  portal_.limparPedidos();
  pedirAoVivoAoPortal("p1");
  EXPECT_TRUE(portal_.esperarPedidos("POST", "/farm-api/imagem", 1, 10000ms));
}

// Never more than four uploads a second: on a clock that stands still during
// each upload, the next one waits for exactly a quarter of a second to pass.
TEST_F(Relay, EntreDoisEnviosAoPortalUmQuartoDeSegundo) {
  // Never destroyed: the pusher may still be on its way out when the test ends.
  static auto* relogio = new RelogioFalso;
  teste::NoRelogio noRelogio(*relogio);
  teste::CameraGst gst({.endereco = "127.0.0.76"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  camera("p3", gst);
  pedirAoVivoAoPortal("p3");
  ASSERT_TRUE(portal_.esperarPedidos("POST", "/farm-api/imagem", 1, 10000ms));
  auto enviados = [&] { return portal_.pedidos("POST", "/farm-api/imagem").size(); };
  for (size_t n = 1; n <= 3; ++n) {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(enviados(), n) << "the clock did not move";
    relogio->avancar(249ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(enviados(), n) << "249 ms after the upload";
    relogio->avancar(1ms);
    ASSERT_TRUE(portal_.esperarPedidos("POST", "/farm-api/imagem", n + 1, 10000ms));
  }
  encerrarEnviosAoVivo();
}

TEST_F(Relay, EmpurraOErroComCorpoVazio) {
  depressa(5);
  desligada("p2");
  pedirAoVivoAoPortal("p2");
  ASSERT_TRUE(portal_.esperarPedidos("POST", "/farm-api/imagem", 2, 5000ms));
  const auto envios = portal_.pedidos("POST", "/farm-api/imagem");
  for (const auto& e : envios) {
    EXPECT_TRUE(e.corpo.empty());
    EXPECT_EQ(e.cabecalho("Content-Type"), "image/jpeg");
    EXPECT_THAT(e.cabecalho("X-Erro"), comoXErro(erroDeConexaoRecusada(9).texto));
  }
  // One error upload every 2 s.
  EXPECT_GE(envios[1].quando - envios[0].quando, 1900ms);
}

TEST_F(Relay, PedidoDeCameraQueNaoExisteVaiUmaVez) {
  // Through the poll's hand-out, as the portal asks: a key that is no camera gets one still.
  mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) { m.pedirAoVivoAoPortal = pedirAoVivoAoPortal; });
  RespostaDosComandos pedido;
  pedido.imagens = {{"nao-existe", "cam", true}};
  RitmoDosComandos ritmo;
  (void)repartirTrabalho(pedido, ritmo);
  ASSERT_TRUE(portal_.esperarPedidos("POST", "/farm-api/imagem", 1, 5000ms));
  esperarAsImagens();
  const auto envios = portal_.pedidos("POST", "/farm-api/imagem");
  ASSERT_EQ(envios.size(), 1u);
  EXPECT_TRUE(envios[0].corpo.empty());
  EXPECT_EQ(envios[0].cabecalho("X-Chave"), "nao-existe");
  EXPECT_FALSE(envios[0].cabecalho("X-Erro").empty());
  EXPECT_EQ(transmissaoDe("nao-existe"), nullptr);
  reiniciarManipuladoresDoPortal();
}

// ---- front cameras ----

TEST_F(Relay, FrentesSoDasCamerasQueExistem) {
  EXPECT_TRUE(mudarConfig([](Config& c) {
    CameraCfg k;
    k.chave = "f1";
    k.nome = "Frente <img src=x onerror=alert(1)>";
    c.cameras.push_back(k);
  }));
  EXPECT_EQ(frentesNaTela(), Json::object());
  guardarFrentes({{"imp1", "f1"}, {"imp2", "sumiu"}});
  EXPECT_EQ(frentesNaTela(), (Json{{"imp1", {{"chave", "f1"}, {"nome", "Frente <img src=x onerror=alert(1)>"}}}}));
  guardarFrentes({});
  EXPECT_EQ(frentesNaTela(), Json::object());
}

}  // namespace
}  // namespace zarvelo
