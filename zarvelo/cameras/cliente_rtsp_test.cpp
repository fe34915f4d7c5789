// The program's RTSP client and the hub on it, against a scripted camera for
// what a real server will not send and against the real gst-rtsp-server.
#include "zarvelo/cameras/cliente_rtsp.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/camera_falsa.h"
#include "testing/camera_gst.h"
#include "testing/esperar.h"
#include "testing/jorro.h"
#include "testing/tomada.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::CameraFalsa;

const Nal sps = {0x67, 0x42, 0xC0, 0x1E}, pps = {0x68, 0xCE, 0x3C, 0x80};

CameraCfg cameraEm(const std::string& ip, int porta, const std::string& usuario = "", const std::string& senha = "") {
  CameraCfg c;
  c.chave = ip + ":" + std::to_string(porta);
  c.ip = ip;
  c.porta = porta;
  c.usuario = usuario;
  c.senha = senha;
  c.caminho = "stream1";
  return c;
}

std::string sdpH264(bool comConjuntos = false) {
  std::string s = "v=0\r\ns=falsa\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
  if (comConjuntos) s += "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHg==,aM48gA==\r\n";
  return s + "a=control:trackID=0\r\nm=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\n";
}

std::vector<PedacoDaFonte> pegar(Assinatura& s, size_t n, std::chrono::milliseconds limite = 5s) {
  std::vector<PedacoDaFonte> r;
  auto prazo = Prazo::em(limite);
  while (r.size() < n)
    if (auto p = s.proximo(prazo))
      r.push_back(*p);
    else
      break;
  return r;
}

TEST(ClienteRtsp, DigestSemUsuarioNaLinhaDoPedidoEMantemASessao) {
  CameraFalsa::Roteiro r;
  r.sdp = sdpH264();
  r.usuario = "admin";
  r.senha = "s@nha:1";
  r.expira = 1;  // a keep-alive every 500 ms
  CameraFalsa cam("127.0.0.21", r);
  ASSERT_GT(cam.porta(), 0);
  RegistroDeFontes reg;
  auto s = reg.fonteDe(cameraEm("127.0.0.21", cam.porta(), "admin", "s@nha:1"))->entrar({}, Prazo::em(5s));
  ASSERT_TRUE(s) << s.error().texto;
  EXPECT_TRUE(cam.esperarPedidos("GET_PARAMETER", 1, 2s));
  auto pedidos = cam.pedidos();
  ASSERT_GE(pedidos.size(), 5u);
  for (const auto& p : pedidos) {
    EXPECT_EQ(p.linha.find('@'), std::string::npos) << p.linha;
    EXPECT_EQ(p.linha.find("s%40nha"), std::string::npos) << p.linha;
    EXPECT_EQ(p.cabecalhos.at("user-agent"), "Zarvelo/1.12.28");
  }
  EXPECT_FALSE(pedidos[0].cabecalhos.count("authorization"));  // nothing before the challenge
  for (size_t i = 1; i < pedidos.size(); ++i) EXPECT_TRUE(pedidos[i].cabecalhos.count("authorization"));
  EXPECT_EQ(pedidos.back().cabecalhos.at("session"), "falsa123");
  // Leaving and ending: the session is torn down.
  s->sair();
  reg.fonteDe(cameraEm("127.0.0.21", cam.porta(), "admin", "s@nha:1"))->encerrar();
  EXPECT_TRUE(cam.esperarPedidos("TEARDOWN", 1, 2s));
}

TEST(ClienteRtsp, RespostasQueAcabamComAConexao) {
  struct Caso {
    std::map<std::string, int> respostas;
    std::string usuarioDaCamera, usuario, senha;
    bool basico;
    std::string transporte;
    std::string esperado;
    size_t pedidos;  // 0: not counted
  };
  const std::string estranho = "a câmera não abriu o vídeo: ";
  const Caso casos[] = {
      // A wrong password is tried once, not again and again; without one there is nothing to try.
      {{}, "admin", "admin", "errada", false, "", erroDeCredenciais().texto, 2},
      {{}, "admin", "admin", "errada", true, "", erroDeCredenciais().texto, 2},
      {{}, "admin", "", "", false, "", erroDeCredenciais().texto, 1},
      {{{"DESCRIBE", 404}}, "", "", "", false, "", erroDeCaminho().texto, 0},
      {{{"SETUP", 453}}, "", "", "", false, "", erroDePoucasConexoes().texto, 0},
      {{{"PLAY", 503}}, "", "", "", false, "", erroDePoucasConexoes().texto, 0},
      {{{"SETUP", 461}}, "", "", "", false, "", estranho + "a câmera respondeu 461 Unsupported Transport ao SETUP", 0},
      {{},
       "",
       "",
       "",
       false,
       "RTP/AVP;unicast;client_port=5000-5001",
       estranho + "a câmera não aceitou o vídeo pela conexão TCP (Transport: RTP/AVP;unicast;client_port=5000-5001)",
       0},
  };
  for (const auto& c : casos) {
    CameraFalsa::Roteiro r;
    r.sdp = sdpH264();
    r.respostas = c.respostas;
    r.usuario = c.usuarioDaCamera;
    r.senha = "certa";
    r.basico = c.basico;
    r.transporte = c.transporte;
    CameraFalsa cam("127.0.0.22", r);
    RegistroDeFontes reg;
    auto s = reg.fonteDe(cameraEm("127.0.0.22", cam.porta(), c.usuario, c.senha))->entrar({}, Prazo::em(5s));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().texto, c.esperado);
    if (c.pedidos) {
      EXPECT_EQ(cam.pedidos().size(), c.pedidos);
    }
  }
}

TEST(ClienteRtsp, PortaRecusadaNomeiaAPortaDeVerdade) {
  teste::Tomada recusa(teste::Tomada::recusa);
  RegistroDeFontes reg;
  auto t = reg.fonteDe(cameraEm("127.0.0.1", recusa.porta()))->entrar({}, Prazo::em(5s));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().texto, erroDeConexaoRecusada(recusa.porta()).texto);
}

TEST(ClienteRtsp, AgregadosEFragmentosViramUnidadesInteiras) {
  Nal idr(3000);
  idr[0] = 0x65;
  for (size_t i = 1; i < idr.size(); ++i) idr[i] = static_cast<uint8_t>(i);
  CameraFalsa::Roteiro r;
  r.sdp = sdpH264();
  uint16_t seq = 0;
  auto pac = [&](uint32_t ts, bool m, std::span<const uint8_t> c) { return teste::pacoteRtp(96, seq++, ts, m, c); };
  r.depoisDoPlay.emplace_back(0, pac(9000, false, teste::stapA({sps, pps})));
  auto pedacos = teste::fuA(idr, 1000);
  for (size_t i = 0; i < pedacos.size(); ++i)
    r.depoisDoPlay.emplace_back(0, pac(9000, i + 1 == pedacos.size(), pedacos[i]));
  r.depoisDoPlay.emplace_back(1, std::vector<uint8_t>{0x81, 0xC9, 0, 1, 0, 0, 0, 0});  // RTCP: passed over
  r.depoisDoPlay.emplace_back(2, teste::pacoteRtp(8, 0, 160, true, std::vector<uint8_t>(160, 0xD5)));
  CameraFalsa cam("127.0.0.24", r);
  RegistroDeFontes reg;
  auto s = reg.fonteDe(cameraEm("127.0.0.24", cam.porta()))->entrar({.audio = true}, Prazo::em(5s));
  ASSERT_TRUE(s) << s.error().texto;
  auto p = pegar(*s, 2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_TRUE(p[0].chave);
  // The unit's own sets became the slot, which goes in front of every key frame.
  EXPECT_EQ(*p[0].bytes, anexoB({sps, pps}, {sps, pps, idr}));
  EXPECT_FALSE(p[1].video);
  EXPECT_EQ(p[1].duracao, 20ms);
}

TEST(ClienteRtsp, H265AgregadoEFragmentadoComOsConjuntosDaDescricao) {
  Nal vps = {0x40, 0x01, 0x0C}, sps5 = {0x42, 0x01, 0x01}, pps5 = {0x44, 0x01, 0xC1};
  Nal idr(2500, 0x5A);
  idr[0] = 19 << 1;
  idr[1] = 0x01;
  CameraFalsa::Roteiro r;
  r.sdp =
      "m=video 0 RTP/AVP 97\r\na=rtpmap:97 H265/90000\r\n"
      "a=fmtp:97 sprop-vps=QAEM;sprop-sps=QgEB;sprop-pps=RAHB\r\na=control:trackID=0\r\n";
  uint16_t seq = 0;
  r.depoisDoPlay.emplace_back(0, teste::pacoteRtp(97, seq++, 100, false, teste::apH265({{0x4E, 0x01, 0x05}})));
  auto pedacos = teste::fuH265(idr, 900);
  for (size_t i = 0; i < pedacos.size(); ++i)
    r.depoisDoPlay.emplace_back(0, teste::pacoteRtp(97, seq++, 100, i + 1 == pedacos.size(), pedacos[i]));
  CameraFalsa cam("127.0.0.25", r);
  RegistroDeFontes reg;
  auto fonte = reg.fonteDe(cameraEm("127.0.0.25", cam.porta()));
  auto s = fonte->entrar({}, Prazo::em(5s));
  ASSERT_TRUE(s) << s.error().texto;
  auto p = pegar(*s, 1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].chave);
  EXPECT_EQ(*p[0].bytes, anexoB({vps, sps5, pps5}, {{0x4E, 0x01, 0x05}, idr}));
  EXPECT_EQ(fonte->info().codec, "h265");
  EXPECT_EQ(fonte->info().audio, "");
}

TEST(ClienteRtsp, TempoQuePassaDaVoltaEQuedaNoMeio) {
  CameraFalsa::Roteiro r;
  r.sdp = sdpH264(true);
  uint16_t seq = 65530;  // the sequence numbers wrap too
  for (int i = 0; i < 6; ++i) {
    uint32_t ts = 0xFFFFD000u + static_cast<uint32_t>(i) * 3000;
    std::vector<uint8_t> nal = {static_cast<uint8_t>(i == 0 ? 0x65 : 0x41), static_cast<uint8_t>(i)};
    r.depoisDoPlay.emplace_back(0, teste::pacoteRtp(96, seq++, ts, true, nal));
  }
  CameraFalsa cam("127.0.0.26", r);
  RegistroDeFontes reg;
  auto s = reg.fonteDe(cameraEm("127.0.0.26", cam.porta()))->entrar({.fila = 100}, Prazo::em(5s));
  ASSERT_TRUE(s) << s.error().texto;
  auto p = pegar(*s, 6);
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(*p[0].bytes, anexoB({sps, pps}, {{0x65, 0}}));
  EXPECT_EQ(p[0].duracao, 66ms);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(p[i].duracao, 33'333'333ns) << i;
  // The camera closes while it plays.
  cam.derrubar();
  EXPECT_FALSE(s->proximo(Prazo::em(5s)));
  EXPECT_TRUE(s->acabou());
  ASSERT_TRUE(s->erroDoFim());
  EXPECT_TRUE(ePoucasConexoes(*s->erroDoFim()));
}

// A camera that drops its viewer while it plays, with an end of stream or a
// reset: both are a camera that takes few connections, read by the error's
// kind and not by the system's words.
TEST(ClienteRtsp, CameraQueDerrubaOuReseta) {
  struct Caso {
    const char* nome;
    void (CameraFalsa::*cair)();
  };
  const Caso casos[] = {{"end of stream", &CameraFalsa::derrubar}, {"reset", &CameraFalsa::resetar}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    CameraFalsa::Roteiro r;
    r.sdp = sdpH264(true);
    r.depoisDoPlay.emplace_back(0, teste::pacoteRtp(96, 1, 3000, true, std::vector<uint8_t>{0x65, 1}));
    CameraFalsa cam("127.0.0.26", r);
    RegistroDeFontes reg;
    auto s = reg.fonteDe(cameraEm("127.0.0.26", cam.porta()))->entrar({.fila = 100}, Prazo::em(5s));
    ASSERT_TRUE(s) << s.error().texto;
    ASSERT_EQ(pegar(*s, 1).size(), 1u);
    (cam.*c.cair)();
    EXPECT_FALSE(s->proximo(Prazo::em(5s)));
    ASSERT_TRUE(s->erroDoFim());
    EXPECT_TRUE(ePoucasConexoes(*s->erroDoFim())) << s->erroDoFim()->texto;
  }
}

// A camera that floods one frame with tiny units, sends one key frame past
// the unit cap, then key frames under it at full speed to a viewer that does
// not read yet: neither the flood nor the huge frame reaches the viewer, its
// queue holds one such frame at most, and the good frames after them still
// play.
TEST(ClienteRtsp, CameraHostilNaoEncheAFilaDoEspectador) {
  CameraFalsa::Roteiro r;
  r.sdp = sdpH264(true);
  CameraFalsa cam("127.0.0.28", r);
  // Read at full speed: the byte rate has a test of its own.
  RegistroDeFontes reg(conexoesRtsp(AjustesRtsp{.bytesPorSegundo = size_t{1} << 40}));
  auto s = reg.fonteDe(cameraEm("127.0.0.28", cam.porta()))->entrar({}, Prazo::em(5s));
  ASSERT_TRUE(s) << s.error().texto;
  ASSERT_TRUE(cam.esperarTocando());
  uint16_t seq = 0;
  const auto enxurrada = teste::enxurradaStapA(21000);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(cam.mandar(0, teste::pacoteRtp(96, seq++, 3000, false, enxurrada)));
  Nal demais(Despacotador::maximo, 0xAB), enorme(Despacotador::maximo - (1 << 20), 0xAB);
  demais[0] = enorme[0] = 0x65;
  ASSERT_TRUE(cam.mandarUnidade(seq, 4000, demais));
  for (uint32_t k = 0; k < 3; ++k) ASSERT_TRUE(cam.mandarUnidade(seq, 6000 + 3000 * k, enorme));
  // The first went in whole; the two behind it found the viewer's bytes taken.
  ASSERT_TRUE(teste::esperarQue([&] { return s->perdidos() >= 2; }, 20s));
  const size_t umQuadro = anexoB({sps, pps}, {enorme}).size();
  EXPECT_EQ(s->bytesNaFila(), umQuadro);
  auto p = pegar(*s, 1);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].chave);
  EXPECT_EQ(p[0].bytes->size(), umQuadro);
  EXPECT_EQ(s->bytesNaFila(), 0u);

  const Nal idr = {0x65, 0x88, 1}, naoIdr = {0x41, 0x9A};
  ASSERT_TRUE(cam.mandarUnidade(seq, 20000, idr));
  ASSERT_TRUE(cam.mandarUnidade(seq, 23000, naoIdr));
  p = pegar(*s, 2);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(*p[0].bytes, anexoB({sps, pps}, {idr}));
  EXPECT_EQ(*p[1].bytes, anexoB({}, {naoIdr}));
}

// A camera that sends as fast as the link goes is read no faster than the
// byte rate once its burst is spent (a bound only: a slow machine reads less).
TEST(ClienteRtsp, CameraQueMandaDepressaELidaNoRitmo) {
  CameraFalsa::Roteiro r;
  r.sdp = sdpH264();
  CameraFalsa cam("127.0.0.29", r);
  const AjustesRtsp aj{.bytesPorSegundo = 1 << 20, .rajada = 256 << 10};
  ClienteRtsp c(*lerUrlRtsp(cam.url()), aj);
  ASSERT_TRUE(c.ligar());
  auto d = c.descrever();
  ASSERT_TRUE(d) << d.error().texto;
  ASSERT_TRUE(c.preparar(urlDaFaixa(c.base(), d->midias[0].controle), 0));
  ASSERT_TRUE(c.tocar());
  std::atomic<bool> fim{false};
  std::jthread jorro([&] {
    const auto p = teste::pacoteRtp(96, 0, 0, false, std::vector<uint8_t>(60000, 0x41));
    while (!fim && cam.mandar(0, p)) {
    }
  });
  size_t recebidos = 0;
  const auto inicio = std::chrono::steady_clock::now();
  auto recebeu = c.receber([&](int, std::span<const uint8_t> b) { recebidos += 4 + b.size(); },
                           [&] { return std::chrono::steady_clock::now() - inicio < 600ms; });
  const double passou = std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
  fim = true;
  c.fechar();
  EXPECT_TRUE(recebeu) << recebeu.error().texto;
  EXPECT_GT(recebidos, aj.rajada);
  // The burst, the rate over the time it ran, and the one read that may start with budget left.
  EXPECT_LE(recebidos, aj.rajada + aj.bytesPorSegundo * passou + 64 * 1024);
}

// Frames on a channel no SETUP gave are no video either: a camera that sends
// only those runs out of the read limit as a silent one does, or, when it
// floods them, ends at the cap of bytes without media.
TEST(ClienteRtsp, CameraCaladaEsgotaOLimiteDeLeitura) {
  struct Caso {
    const char* nome;
    bool manda;
    std::chrono::milliseconds pausa;
    std::string esperado;
  };
  const Caso casos[] = {
      {"silent", false, 0ms, erroSemResposta().texto},
      {"frames on another channel", true, 2ms, erroSemResposta().texto},
      {"a flood of frames on another channel", true, 0ms,
       "a câmera não abriu o vídeo: a câmera mandou algo que não é RTSP"},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.nome);
    CameraFalsa::Roteiro r;
    r.sdp = sdpH264();
    CameraFalsa cam("127.0.0.27", r);
    auto url = lerUrlRtsp(cam.url());
    ASSERT_TRUE(url);
    ClienteRtsp c(*url, AjustesRtsp{.leitura = 300ms});
    ASSERT_TRUE(c.ligar());
    ASSERT_TRUE(c.descrever());
    ASSERT_TRUE(c.preparar(urlDaFaixa(c.base(), "trackID=0"), 0));
    ASSERT_TRUE(c.tocar());
    if (k.manda) {
      ASSERT_TRUE(cam.esperarTocando());
    }
    std::jthread enxurrada([&](std::stop_token st) {
      const std::vector<uint8_t> lixo(1200, 'R');
      while (k.manda && !st.stop_requested() && cam.mandar(82, lixo)) std::this_thread::sleep_for(k.pausa);
    });
    int quadros = 0;
    auto inicio = std::chrono::steady_clock::now();
    auto fim = c.receber([&](int, std::span<const uint8_t>) { ++quadros; }, [] { return true; });
    ASSERT_FALSE(fim);
    EXPECT_LT(std::chrono::steady_clock::now() - inicio, k.manda ? 1s : 2s);
    EXPECT_EQ(erroDaFonte(fim.error(), 554).texto, k.esperado);
    if (k.manda) {
      EXPECT_GT(quadros, 0) << "the frames came and were handed over";
    }
    EXPECT_LE(c.guardados(), guardadoMaximoRtsp);
    enxurrada.request_stop();
    c.fechar();
  }

  // A camera that takes the connection and never answers: `parar` ends the wait at once.
  teste::Tomada muda(teste::Tomada::muda);
  ClienteRtsp d(*lerUrlRtsp("rtsp://127.0.0.1:" + std::to_string(muda.porta()) + "/x"));
  ASSERT_TRUE(d.ligar());
  std::jthread parador([&] {
    std::this_thread::sleep_for(100ms);
    d.parar();
  });
  const auto inicio = std::chrono::steady_clock::now();
  auto e = d.descrever();
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().texto.find("terminated"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 2s);
}

std::string blocoDe(const std::string& padrao) {
  std::string b;
  while (b.size() < 64 * 1024) b += padrao;
  return b;
}

// Cameras that answer a request with bytes that never end and never make an
// answer: the request ends soon after its cap of bytes without the answer (or
// a run of junk) with "not RTSP", well within the read limit, and what the
// client keeps stays under its cap however much came.
TEST(ClienteRtsp, CameraQueJorraAcabaNoLimiteDeLeitura) {
  const std::string semResposta = "a câmera não respondeu (timeout)";
  const std::string naoRtsp = "a câmera mandou algo que não é RTSP";
  struct Caso {
    const char* nome;
    std::string bloco;
    std::string esperado;
  };
  const Caso casos[] = {
      // Empty frames one write at a time: never the cap, and never a pause for a wait to see.
      {"a trickle of frames", std::string("$\x01\x00\x00", 4), semResposta},
      {"R and $", blocoDe("R$"), naoRtsp},
      {"frames that never end", blocoDe(std::string("$\x01\xFF\xFF", 4)), naoRtsp},
      {"R only", blocoDe("R"), naoRtsp},
      {"RTSP/ again and again", blocoDe("RTSP/"), naoRtsp},
      {"heads without their blank line", blocoDe("RTSP/1.0 200 OK\r\nCSeq: 1\r\n"), naoRtsp},
      {"nothing like RTSP", blocoDe("z"), naoRtsp},
  };
  constexpr auto limite = 400ms;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::JorroTcp jorro("", c.bloco, true);
    ASSERT_TRUE(jorro.ok());
    ClienteRtsp cliente(*lerUrlRtsp("rtsp://127.0.0.1:" + std::to_string(jorro.porta()) + "/x"),
                        AjustesRtsp{.leitura = limite});
    ASSERT_TRUE(cliente.ligar());
    const auto inicio = std::chrono::steady_clock::now();
    auto d = cliente.descrever();
    const auto levou = std::chrono::steady_clock::now() - inicio;
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().texto, c.esperado);
    EXPECT_LT(levou, limite + 300ms);
    EXPECT_LE(cliente.guardados(), guardadoMaximoRtsp);
    EXPECT_GT(jorro.enviados(), 0u);
    cliente.fechar();
  }

  // `parar` from another thread ends the request while the bytes keep coming.
  teste::JorroTcp jorro("", std::string("$\x01\x00\x00", 4), true);
  ClienteRtsp cliente(*lerUrlRtsp("rtsp://127.0.0.1:" + std::to_string(jorro.porta()) + "/x"));
  ASSERT_TRUE(cliente.ligar());
  std::jthread parador([&] {
    std::this_thread::sleep_for(150ms);
    cliente.parar();
  });
  const auto inicio = std::chrono::steady_clock::now();
  auto d = cliente.descrever();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().texto.find("terminated"), std::string::npos) << d.error().texto;
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
}

// ---- the real server ----

TEST(CameraReal, VariosConsumidoresNumaConexao) {
  teste::CameraGst gst({.endereco = "127.0.0.31"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  RegistroDeFontes reg;
  CameraCfg cam = cameraEm("127.0.0.31", gst.porta());
  std::vector<Assinatura> todos;
  for (int i = 0; i < 3; ++i) {
    auto s = reg.fonteDe(cam)->entrar({.audio = true, .fila = 200}, Prazo::em(12s));
    ASSERT_TRUE(s) << s.error().texto;
    todos.push_back(std::move(*s));
  }
  auto info = reg.fonteDe(cam)->info();
  EXPECT_EQ(info.codec, "h264");
  EXPECT_EQ(info.audio, "PCMA");
  EXPECT_EQ(info.taxaAudio, 8000);
  for (auto& s : todos) {
    auto p = pegar(s, 1, 10s);
    ASSERT_EQ(p.size(), 1u);
    ASSERT_TRUE(p[0].video);
    EXPECT_TRUE(p[0].chave);
    // Parameter sets in front of the key frame.
    ASSERT_GE(p[0].bytes->size(), 5u);
    EXPECT_EQ(tipoDoNal(CodecDeVideo::h264, std::span(*p[0].bytes).subspan(4)), 7);
    bool audio = false;
    for (auto& q : pegar(s, 40, 5s)) audio |= !q.video;
    EXPECT_TRUE(audio);
  }
  EXPECT_EQ(gst.conexoes(), 1);
}

TEST(CameraReal, DigestCertoErradoECaminhoErrado) {
  teste::CameraGst gst({.endereco = "127.0.0.32", .usuario = "admin", .senha = "s@nha"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  RegistroDeFontes reg;
  CameraCfg boa = cameraEm("127.0.0.32", gst.porta(), "admin", "s@nha");
  auto s = reg.fonteDe(boa)->entrar({}, Prazo::em(12s));
  ASSERT_TRUE(s) << s.error().texto;
  EXPECT_EQ(pegar(*s, 1, 10s).size(), 1u);

  CameraCfg errada = boa, caminho = boa;
  errada.senha = "outra";
  caminho.caminho = "stream9";
  for (auto [cam, esperado] :
       {std::pair{errada, erroDeCredenciais().texto}, std::pair{caminho, erroDeCaminho().texto}}) {
    cam.chave = esperado;
    auto e = reg.fonteDe(cam)->entrar({}, Prazo::em(12s));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().texto, esperado);
  }
}

TEST(CameraReal, BasicEH265) {
  teste::CameraGst gst(
      {.endereco = "127.0.0.33", .codec = "h265", .audio = "pcmu", .usuario = "u", .senha = "p", .auth = "basic"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  RegistroDeFontes reg;
  auto fonte = reg.fonteDe(cameraEm("127.0.0.33", gst.porta(), "u", "p"));
  auto s = fonte->entrar({}, Prazo::em(12s));
  ASSERT_TRUE(s) << s.error().texto;
  auto p = pegar(*s, 1, 10s);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].chave);
  EXPECT_EQ(fonte->info().codec, "h265");
  EXPECT_EQ(fonte->info().audio, "PCMU");
}

}  // namespace
}  // namespace zarvelo
