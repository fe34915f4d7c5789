#include "zarvelo/cameras/ponte_rtsp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testing/camera_falsa.h"
#include "testing/esperar.h"
#include "testing/tls_falso.h"
#include "zarvelo/cameras/cliente_rtsp.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

const char* const sdpH264 =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 sprop-parameter-sets=Z0LAHg==,aM48gA==\r\na=control:trackID=0\r\n";

// A camera that wants this user and password, describing one H.264 track.
teste::CameraFalsa::Roteiro comSenha(const std::string& usuario, const std::string& senha) {
  teste::CameraFalsa::Roteiro r;
  r.sdp = sdpH264;
  r.usuario = usuario;
  r.senha = senha;
  return r;
}

std::unique_ptr<PonteRtsp> ponteDe(const std::string& url) {
  auto u = lerUrlRtsp(url);
  EXPECT_TRUE(u);
  if (!u) return nullptr;
  auto p = PonteRtsp::abrir(*u);
  EXPECT_TRUE(p) << p.error().texto;
  return p ? std::move(*p) : nullptr;
}

// The program's own client without any password stands in for ffmpeg.
ClienteRtsp clienteDa(const PonteRtsp& p) {
  auto u = lerUrlRtsp(p.endereco());
  EXPECT_TRUE(u);
  EXPECT_FALSE(u->temUsuario);
  return ClienteRtsp(*u, AjustesRtsp{.leitura = 3000ms, .escrita = 3000ms});
}

// The start of an ffmpeg run through the door: connect and describe.
Resultado<Sdp> descreverPela(const PonteRtsp& p) {
  ClienteRtsp c = clienteDa(p);
  if (auto l = c.ligar(); !l) return std::unexpected(l.error());
  auto sdp = c.descrever();
  c.fechar();
  return sdp;
}

TEST(PonteRtsp, ResponderASenhaPeloClienteQueNaoATem) {
  for (bool basico : {false, true}) {
    const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
    auto r = comSenha("admin", "s3nh@:secreta");
    r.basico = basico;
    r.depoisDoPlay.emplace_back(0, teste::pacoteRtp(96, 0, 0, true, idr));
    teste::CameraFalsa cam("127.0.0.51", r);
    auto ponte = ponteDe(cam.url("admin:s3nh%40%3Asecreta"));
    ASSERT_TRUE(ponte);
    EXPECT_EQ(ponte->endereco(), "rtsp://127.0.0.1:" + std::to_string(ponte->porta()) + "/stream1");
    {
      ClienteRtsp c = clienteDa(*ponte);
      ASSERT_TRUE(c.ligar());
      auto sdp = c.descrever();
      ASSERT_TRUE(sdp) << sdp.error().texto;
      ASSERT_EQ(sdp->midias.size(), 1u);
      ASSERT_TRUE(c.preparar(urlDaFaixa(c.base(), sdp->midias[0].controle), 0));
      ASSERT_TRUE(c.tocar());
      bool veio = false;
      auto fim = c.receber([&](int canal, std::span<const uint8_t>) { veio |= canal == 0; }, [&] { return !veio; });
      EXPECT_TRUE(fim) << fim.error().texto;
      EXPECT_TRUE(veio);
      c.fechar();
    }
    // The camera heard its own address, and the password's answer on everything after the challenge.
    auto pedidos = cam.pedidos();
    ASSERT_GE(pedidos.size(), 5u);
    for (size_t i = 0; i < pedidos.size(); ++i) {
      EXPECT_TRUE(comecaCom(pedidos[i].uri, cam.url("", "/"))) << pedidos[i].linha;
      if (i > 0) {
        EXPECT_TRUE(pedidos[i].cabecalhos.count("authorization")) << pedidos[i].linha;
      }
    }
    EXPECT_EQ(ponte->servidas(), 1);
    EXPECT_FALSE(ponte->erro());
  }
}

TEST(PonteRtsp, SenhaErradaChegaComo401) {
  auto r = comSenha("admin", "certa");
  teste::CameraFalsa cam("127.0.0.52", r);
  auto ponte = ponteDe(cam.url("admin:errada"));
  ASSERT_TRUE(ponte);
  auto sdp = descreverPela(*ponte);
  ASSERT_FALSE(sdp);
  EXPECT_NE(sdp.error().texto.find("401"), std::string::npos) << sdp.error().texto;
  // One answer to the challenge, not a loop of them.
  EXPECT_LE(cam.pedidos().size(), 3u);
}

TEST(PonteRtsp, RedirecionamentoNaoESeguido) {
  auto outro = ouvirTcp("127.0.0.2", 0);
  ASSERT_TRUE(outro);
  for (int status : {301, 302, 307}) {
    auto r = comSenha("admin", "segredo");
    r.respostas = {{"DESCRIBE", status}};
    r.destino = "rtsp://127.0.0.2:" + std::to_string(outro->porta()) + "/stream1";
    teste::CameraFalsa cam("127.0.0.53", r);
    auto ponte = ponteDe(cam.url("admin:segredo"));
    ASSERT_TRUE(ponte);
    EXPECT_FALSE(descreverPela(*ponte)) << status;
    ASSERT_TRUE(ponte->erro()) << status;
    EXPECT_EQ(ponte->erro()->texto, erroDeRedirecionamentoDaCamera().texto);
    EXPECT_FALSE(ponte->erro()->estranho);
  }
  EXPECT_FALSE(outro->aceitar(Prazo::em(200ms)));
}

TEST(PonteRtsp, CameraQueSoMandaLixoEDeixada) {
  // A "camera" that answers every connection with junk that never ends.
  auto o = ouvirTcp("127.0.0.56", 0);
  ASSERT_TRUE(o);
  std::atomic<bool> largou{false};
  std::jthread lixo([&](std::stop_token st) {
    auto s = o->aceitar(Prazo::em(5s, st));
    if (!s) return;
    const std::string bloco(16 * 1024, 'x');
    while (!st.stop_requested() && s->escrever(bloco, Prazo::em(2s, st))) {
    }
    largou = !st.stop_requested();
  });
  auto ponte = ponteDe("rtsp://u:p@127.0.0.56:" + std::to_string(o->porta()) + "/s");
  ASSERT_TRUE(ponte);
  EXPECT_FALSE(descreverPela(*ponte));
  // The door closed the camera's connection itself, long before anyone's limit.
  EXPECT_TRUE(teste::esperarQue([&] { return largou.load(); }, 5s));
}

TEST(PonteRtsp, CameraForaDoArDaSuaFrase) {
  // A port nobody listens on: the door's dial is refused.
  auto livre = ouvirTcp("127.0.0.54", 0);
  ASSERT_TRUE(livre);
  const int porta = livre->porta();
  livre->fechar();
  auto ponte = ponteDe("rtsp://u:p@127.0.0.54:" + std::to_string(porta) + "/s");
  ASSERT_TRUE(ponte);
  EXPECT_FALSE(descreverPela(*ponte));
  ASSERT_TRUE(ponte->erro());
  EXPECT_EQ(ponte->erro()->texto, erroDeConexaoRecusada(porta).texto);
}

TEST(PonteRtsp, CameraRtspsPorTlsComSenha) {
  // A camera that speaks RTSP over TLS and wants Basic: enough of one to describe itself.
  teste::Certificado cert("camera-tls");
  std::mutex m;
  std::vector<MensagemRtsp> vistos;
  teste::ServidorTls tls(cert, [&](teste::ConexaoTlsFalsa& c) {
    LeitorRtsp leitor;
    std::string buf;
    for (std::string pedaco = c.lerAlgum(); !pedaco.empty(); pedaco = c.lerAlgum()) {
      buf += pedaco;
      for (;;) {
        auto p = leitor.proximo(buf);
        if (p.tipo == LeitorRtsp::Passo::falta) break;
        buf.erase(0, p.usados);
        if (p.tipo != LeitorRtsp::Passo::mensagem) continue;
        {
          std::lock_guard g(m);
          vistos.push_back(p.m);
        }
        std::string r = "RTSP/1.0 ";
        const std::string cseq = "CSeq: " + p.m.cabecalho("CSeq") + "\r\n";
        if (p.m.cabecalho("Authorization") !=
            "Basic " + base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("vigia:s3gr3d0"), 13)))
          r += "401 Unauthorized\r\n" + cseq + "WWW-Authenticate: Basic realm=\"tls\"\r\n\r\n";
        else if (p.m.metodo == "DESCRIBE")
          r += "200 OK\r\n" + cseq +
               "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(std::string_view(sdpH264).size()) +
               "\r\n\r\n" + sdpH264;
        else
          r += "200 OK\r\n" + cseq + "Public: OPTIONS, DESCRIBE\r\n\r\n";
        if (!c.escrever(r)) return;
      }
    }
  });
  auto ponte = ponteDe("rtsps://vigia:s3gr3d0@127.0.0.1:" + std::to_string(tls.porta()) + "/ao/vivo");
  ASSERT_TRUE(ponte);
  EXPECT_TRUE(comecaCom(ponte->endereco(), "rtsp://127.0.0.1:"));
  auto sdp = descreverPela(*ponte);
  ASSERT_TRUE(sdp) << sdp.error().texto;
  EXPECT_EQ(sdp->midias.size(), 1u);
  std::lock_guard g(m);
  ASSERT_FALSE(vistos.empty());
  EXPECT_EQ(vistos.back().metodo, "DESCRIBE");
  EXPECT_EQ(vistos.back().uri, "rtsps://127.0.0.1:" + std::to_string(tls.porta()) + "/ao/vivo");
}

// Connects as `uid` from a child process and says whether the door closed
// without a byte: 0 closed unread, 1 it answered, 2 could not try.
int tentarComoOutro(int porta, uid_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval t{3, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(2);
    const char pedido[] = "OPTIONS rtsp://127.0.0.1/stream1 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    (void)!::write(s, pedido, sizeof pedido - 1);
    char b[64];
    ssize_t n = ::read(s, b, sizeof b);
    ::_exit(n > 0 ? 1 : 0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 3;
}

TEST(PonteRtsp, OutroUsuarioDoComputadorNaoEntra) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto r = comSenha("admin", "segredo");
  teste::CameraFalsa cam("127.0.0.55", r);
  auto ponte = ponteDe(cam.url("admin:segredo"));
  ASSERT_TRUE(ponte);
  EXPECT_EQ(tentarComoOutro(ponte->porta(), 65534), 0);
  EXPECT_EQ(ponte->recusadas(), 1);
  EXPECT_EQ(ponte->servidas(), 0);
  EXPECT_EQ(cam.conexoes(), 0);
  // Its own user still goes through.
  EXPECT_TRUE(descreverPela(*ponte));
  EXPECT_EQ(ponte->servidas(), 1);
}

TEST(PonteRtsp, SoOsDoMesmoUsuario) {
  auto o = ouvirTcp("127.0.0.1", 0);
  ASSERT_TRUE(o);
  auto c = discar("127.0.0.1", o->porta(), Prazo::em(2s));
  ASSERT_TRUE(c);
  auto s = o->aceitar(Prazo::em(2s));
  ASSERT_TRUE(s);
  EXPECT_TRUE(doMesmoUsuario(*s));
}

}  // namespace
}  // namespace zarvelo
