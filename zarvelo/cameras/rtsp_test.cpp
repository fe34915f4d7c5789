#include "zarvelo/cameras/rtsp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace zarvelo {
namespace {

TEST(Rtsp, EnderecosDesmontados) {
  struct Caso {
    const char* url;
    const char* usuario;
    const char* senha;
    const char* host;
    int porta;
    const char* semCredenciais;
  };
  const Caso casos[] = {
      {"rtsp://admin:s%40nha%3A1@192.168.0.50:554/stream1", "admin", "s@nha:1", "192.168.0.50", 554,
       "rtsp://192.168.0.50:554/stream1"},
      {"RTSP://u:p@cam.local/live?canal=1", "u", "p", "cam.local", 554, "rtsp://cam.local/live?canal=1"},
      {"rtsp://[fe80::1]:8554/a", "", "", "fe80::1", 8554, "rtsp://[fe80::1]:8554/a"},
      {"rtsps://h", "", "", "h", 322, "rtsps://h/"},
      {"rtsp://a:b@c@10.0.0.1/x", "a", "b@c", "10.0.0.1", 554, "rtsp://10.0.0.1/x"},
      {"rtsp://admin:@h:10/", "admin", "", "h", 10, "rtsp://h:10/"},
  };
  for (const auto& c : casos) {
    auto u = lerUrlRtsp(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->usuario, c.usuario) << c.url;
    EXPECT_EQ(u->senha, c.senha) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->porta, c.porta) << c.url;
    EXPECT_EQ(u->semCredenciais(), c.semCredenciais) << c.url;
  }
  for (const char* ruim : {"http://h/", "rtsp://", "rtsp://h:0/", "rtsp://h:99999/", "rtsp://h/a b",
                           "rtsp://h/a\r\nX: y", "rtsp://[::1/", "rtsp://h:1x/"})
    EXPECT_FALSE(lerUrlRtsp(ruim)) << ruim;
  EXPECT_EQ(portaDoRtsp("rtsp://u:p@h:8554/x"), 8554);
  EXPECT_EQ(portaDoRtsp("rtsps://h/x"), 322);
  EXPECT_EQ(portaDoRtsp("rtsp://h/a b"), 554);
}

TEST(Rtsp, RespostaLidaAosPoucos) {
  std::string r =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\nContent-Base: rtsp://h/s/\r\nX-Dobrada: um\r\n dois\r\nContent-Length: "
      "5\r\n\r\nv=0\r\nRTSP/1.0";
  MensagemRtsp m;
  size_t usados = 0;
  for (size_t n = 0; n < r.size() - 8; ++n) ASSERT_EQ(lerMensagem(r.substr(0, n), m, usados), Leitura::falta) << n;
  ASSERT_EQ(lerMensagem(r, m, usados), Leitura::completa);
  EXPECT_EQ(usados, r.size() - 8);
  EXPECT_TRUE(m.resposta);
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.motivo, "OK");
  EXPECT_EQ(m.cabecalho("content-base"), "rtsp://h/s/");
  EXPECT_EQ(m.cabecalho("X-Dobrada"), "um dois");
  EXPECT_EQ(m.corpo, "v=0\r\n");

  ASSERT_EQ(lerMensagem("GET_PARAMETER rtsp://h/ RTSP/1.0\nCSeq: 9\n\n", m, usados), Leitura::completa);
  EXPECT_FALSE(m.resposta);
  EXPECT_EQ(m.metodo, "GET_PARAMETER");
  EXPECT_EQ(m.cabecalho("CSeq"), "9");

  for (const char* ruim : {"RTSP/1.0 abc\r\n\r\n", "lixo\r\n\r\n", "RTSP/1.0 200 OK\r\nsem dois pontos\r\n\r\n",
                           "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n"})
    EXPECT_EQ(lerMensagem(ruim, m, usados), Leitura::invalida) << ruim;
  EXPECT_EQ(lerMensagem(std::string(20000, 'x'), m, usados), Leitura::invalida);
}

// What the stream reader made of a camera's bytes, junk counted in bytes
// (consecutive junk steps joined) so the same stream fed whole or a few bytes
// at a time reads the same.
std::vector<std::string> passosDe(std::string_view tudo, size_t pedaco, size_t* maiorGuardado = nullptr) {
  LeitorRtsp leitor;
  std::vector<std::string> r;
  std::string buf;
  size_t lixo = 0;
  auto juntarLixo = [&] {
    if (lixo) r.push_back("lixo " + std::to_string(lixo));
    lixo = 0;
  };
  for (size_t i = 0; i < tudo.size();) {
    const size_t n = std::min(pedaco, tudo.size() - i);
    buf.append(tudo.substr(i, n));
    i += n;
    if (maiorGuardado) *maiorGuardado = std::max(*maiorGuardado, buf.size());
    for (;;) {
      auto p = leitor.proximo(buf);
      if (p.tipo == LeitorRtsp::Passo::falta) break;
      if (p.tipo == LeitorRtsp::Passo::invalido) {
        r.push_back("inválido");  // the junk before it depends on where the reads were cut
        return r;
      }
      if (p.tipo == LeitorRtsp::Passo::lixo) {
        lixo += p.usados;
      } else if (p.tipo == LeitorRtsp::Passo::quadro) {
        juntarLixo();
        r.push_back("quadro " + std::to_string(p.canal) + " " + std::to_string(p.dados.size()));
      } else {
        juntarLixo();
        r.push_back(p.m.resposta ? "resposta " + std::to_string(p.m.status) + " " + p.m.cabecalho("CSeq") + " " +
                                       std::to_string(p.m.corpo.size())
                                 : "pedido " + p.m.metodo);
      }
      buf.erase(0, p.usados);
    }
  }
  juntarLixo();
  return r;
}

std::string quadro(int canal, size_t n, char c = 'x') {
  return std::string{'$', static_cast<char>(canal), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
         std::string(n, c);
}

TEST(LeitorRtsp, QuadrosMensagensELixoEmQualquerCorte) {
  const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
  const std::string comCorpo = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'v');
  const std::string semFim = "RTSP/1.0 200 OK\r\nX-Longo: " + std::string(cabecaMaximaRtsp, 'a');
  const std::string naoCabeca = "RTSP/1.0 abc\r\nCSeq: 1\r\n\r\n";
  const std::string corpoDemais = "RTSP/1.0 200 OK\r\nContent-Length: 9999999\r\n\r\n";
  struct Caso {
    const char* nome;
    std::string bytes;
    std::vector<std::string> passos;
  };
  const Caso casos[] = {
      {"answer, frames, answer with a body",
       ok + quadro(0, 1400) + quadro(1, 0) + comCorpo,
       {"resposta 200 4 0", "quadro 0 1400", "quadro 1 0", "resposta 200 5 300"}},
      {"a camera's own request",
       "SET_PARAMETER rtsp://c/ RTSP/1.0\r\nCSeq: 1\r\n\r\n" + ok,
       {"pedido SET_PARAMETER", "resposta 200 4 0"}},
      {"junk before a frame and an answer",
       "xyz\r\n\r\n" + quadro(0, 10) + "abc" + ok,
       {"lixo 7", "quadro 0 10", "lixo 3", "resposta 200 4 0"}},
      {"a run of R that never becomes RTSP/", std::string(40000, 'R') + ok, {"lixo 40000", "resposta 200 4 0"}},
      {"a head that is not one goes whole",
       naoCabeca + ok,
       {"lixo " + std::to_string(naoCabeca.size()), "resposta 200 4 0"}},
      {"a head past its cap, then a frame",
       semFim + quadro(0, 5),
       {"lixo " + std::to_string(semFim.size()), "quadro 0 5"}},
      {"a body past its cap", corpoDemais + ok, {"lixo " + std::to_string(corpoDemais.size()), "resposta 200 4 0"}},
      {"junk, a frame, junk: each run under the cap",
       std::string(60000, 'z') + quadro(2, 1) + std::string(60000, 'z') + ok,
       {"lixo 60000", "quadro 2 1", "lixo 60000", "resposta 200 4 0"}},
      // Cut inside the junk, its rest ("ab 96 x") would look like a request's start and swallow the answer.
      {"junk that looks like a request where a read cuts it", "K\r\nab 96 x\r\n" + ok, {"lixo 12", "resposta 200 4 0"}},
      {"a run of junk past its cap", std::string(lixoMaximoRtsp + 1, 'z') + ok, {"inválido"}},
      {"a run of R past its cap", std::string(lixoMaximoRtsp + 1, 'R') + ok, {"inválido"}},
  };
  for (const auto& c : casos) {
    for (size_t pedaco : {c.bytes.size(), size_t{1}, size_t{7}, size_t{4096}})
      EXPECT_EQ(passosDe(c.bytes, pedaco), c.passos) << c.nome << ", fed " << pedaco << " bytes at a time";
  }
}

// A camera that never sends a blank line: the reader waits on no more than
// one head's cap, whatever the junk looks like.
TEST(LeitorRtsp, LixoSemFimNaoSeAcumula) {
  for (const std::string& padrao :
       {std::string("R$"), std::string("R"), std::string("RTSP/"), std::string("RTSP/1.0 200 OK\r\nX: y\r\n")}) {
    std::string lixo;
    while (lixo.size() < (4u << 20)) lixo += padrao;
    size_t guardado = 0;
    auto passos = passosDe(lixo, 64 * 1024, &guardado);
    EXPECT_LE(guardado, cabecaMaximaRtsp + 64 * 1024 + 64 * 1024 + 4) << padrao;
    for (const auto& p : passos) EXPECT_EQ(p.find("resposta"), std::string::npos) << padrao;
  }
}

TEST(Rtsp, PedidoNaoGanhaCabecalhoDeFora) {
  std::string p = montarPedido("SETUP", "rtsp://h/s/track1", 4, {{"Session", "abc\r\nX-Mal: 1"}});
  EXPECT_EQ(p, "SETUP rtsp://h/s/track1 RTSP/1.0\r\nCSeq: 4\r\nSession: abcX-Mal: 1\r\n\r\n");
}

TEST(Rtsp, DigestDoExemploDaRfc) {
  // RFC 2617, section 3.5.
  MensagemRtsp r;
  r.resposta = true;
  r.status = 401;
  r.cabecalhos = {{"WWW-Authenticate", "Basic realm=\"x\""},
                  {"WWW-Authenticate",
                   "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                   "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""}};
  Autenticador a("Mufasa", "Circle Of Life");
  a.fixarCnonce("0a4f113b");
  ASSERT_TRUE(a.aprender(r));
  std::string h = a.cabecalho("GET", "/dir/index.html");
  EXPECT_NE(h.find("Digest username=\"Mufasa\""), std::string::npos) << h;
  EXPECT_NE(h.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << h;
  EXPECT_NE(h.find("qop=auth, nc=00000001, cnonce=\"0a4f113b\""), std::string::npos) << h;
  EXPECT_NE(h.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << h;
  EXPECT_NE(a.cabecalho("GET", "/dir/index.html").find("nc=00000002"), std::string::npos);

  // Without qop: MD5(HA1:nonce:HA2).
  MensagemRtsp r2 = r;
  r2.cabecalhos = {
      {"WWW-Authenticate", "Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\""}};
  Autenticador b("Mufasa", "Circle Of Life");
  ASSERT_TRUE(b.aprender(r2));
  EXPECT_NE(b.cabecalho("GET", "/dir/index.html").find("response=\"670fd8c2df070c60b045671b8b24ff02\""),
            std::string::npos);
}

TEST(Rtsp, BasicSoQuandoPedido) {
  Autenticador a("u", "p:w");
  EXPECT_EQ(a.cabecalho("DESCRIBE", "rtsp://h/"), "");
  MensagemRtsp r;
  r.cabecalhos = {{"WWW-Authenticate", "Basic realm=\"cam\""}};
  ASSERT_TRUE(a.aprender(r));
  EXPECT_EQ(a.cabecalho("DESCRIBE", "rtsp://h/"), "Basic dTpwOnc=");
  MensagemRtsp nada;
  Autenticador b("u", "p");
  EXPECT_FALSE(b.aprender(nada));
  auto [esquema, params] = lerDesafio(R"(Digest realm="a \"b\", c", nonce=xyz, stale=TRUE)");
  EXPECT_EQ(esquema, "digest");
  EXPECT_EQ(params["realm"], "a \"b\", c");
  EXPECT_EQ(params["nonce"], "xyz");
  EXPECT_EQ(params["stale"], "TRUE");
}

TEST(Rtsp, DescricaoDaSessao) {
  Sdp s = lerSdp(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96 97\r\na=rtpmap:96 h264/90000\r\n"
      "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z0IAKeKQ,aM48gA==;Profile-Level-Id=42002a\r\n"
      "a=rtpmap:97 H265/90000\r\na=control:trackID=1\r\n"
      "m=audio 0 RTP/AVP 8\r\na=control:rtsp://u:p@h/s/trackID=2\r\n"
      "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 PCMU/16000/2\r\n");
  EXPECT_EQ(s.controle, "*");
  ASSERT_EQ(s.midias.size(), 3u);
  ASSERT_EQ(s.midias[0].formatos.size(), 2u);
  EXPECT_EQ(s.midias[0].formatos[0].nome, "H264");
  EXPECT_EQ(s.midias[0].formatos[0].taxa, 90000);
  EXPECT_EQ(s.midias[0].formatos[0].fmtp["sprop-parameter-sets"], "Z0IAKeKQ,aM48gA==");
  EXPECT_EQ(s.midias[0].formatos[0].fmtp["profile-level-id"], "42002a");
  EXPECT_EQ(s.midias[0].controle, "trackID=1");
  EXPECT_EQ(s.midias[1].formatos[0].nome, "PCMA");  // static type 8, no rtpmap
  EXPECT_EQ(s.midias[1].formatos[0].taxa, 8000);
  EXPECT_EQ(s.midias[2].formatos[0].canais, 2);
  EXPECT_EQ(s.midias[2].formatos[0].taxa, 16000);

  EXPECT_EQ(urlDaFaixa("rtsp://h/s/", "trackID=1"), "rtsp://h/s/trackID=1");
  EXPECT_EQ(urlDaFaixa("rtsp://h/s", "trackID=1"), "rtsp://h/s/trackID=1");
  EXPECT_EQ(urlDaFaixa("rtsp://h/s", "*"), "rtsp://h/s");
  EXPECT_EQ(urlDaFaixa("rtsp://h/s", ""), "rtsp://h/s");
  // An absolute control address loses its user information.
  EXPECT_EQ(urlDaFaixa("rtsp://h/s", s.midias[1].controle), "rtsp://h/s/trackID=2");
}

TEST(Rtsp, DescricaoComFormatosRepetidosEMidiasDemais) {
  struct Caso {
    const char* nome;
    std::string sdp;
    std::vector<int> tipos;  // of the first media
  };
  std::string muitas;
  for (int i = 0; i < 20; ++i)
    muitas += "m=video 0 RTP/AVP " + std::to_string(96 + i) + "\r\na=control:m" + std::to_string(i) + "\r\n";
  const Caso casos[] = {
      {"a type named twice counts once", "m=video 0 RTP/AVP 96 96 97 96\r\n", {96, 97}},
      {"types out of range and junk", "m=video 0 RTP/AVP 128 -1 x 8  0\r\n", {8, 0}},
      {"blanks between the fields", "m=video  0 RTP/AVP 96\r\n", {96}},
      {"media past the cap", muitas, {96}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const Sdp s = lerSdp(c.sdp);
    ASSERT_FALSE(s.midias.empty());
    std::vector<int> tipos;
    for (const auto& f : s.midias[0].formatos) tipos.push_back(f.tipo);
    EXPECT_EQ(tipos, c.tipos);
  }
  // The media past the cap are passed over with their attributes: they change neither the last one kept nor the
  // session.
  const Sdp s = lerSdp("a=control:*\r\n" + muitas);
  ASSERT_EQ(s.midias.size(), midiasMaximasSdp);
  EXPECT_EQ(s.midias.back().controle, "m" + std::to_string(midiasMaximasSdp - 1));
  EXPECT_EQ(s.controle, "*");
}

// One media line of 200,000 formats and some 34,000 fmtp lines (about 1 MiB):
// it is read once over, keeps the first formats up to the cap, and the real
// format among them with its own parameters.
TEST(Rtsp, DescricaoComUmaEnxurradaDeFormatos) {
  std::string sdp = "v=0\r\ns=cam\r\nm=video 0 RTP/AVP 96";
  for (int i = 0; i < 200000; ++i) sdp += " " + std::to_string(i % 128);
  sdp += "\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;profile-level-id=42e01f\r\n";
  for (int i = 0; i < 34000; ++i) sdp += "a=fmtp:" + std::to_string(i % 128) + " x" + std::to_string(i) + "=1\r\n";
  sdp += "a=control:trackID=0\r\n";
  ASSERT_GT(sdp.size(), 1000000u);

  const auto inicio = std::chrono::steady_clock::now();
  const Sdp s = lerSdp(sdp);
  // A guard, not a measure (bench/leituras.cpp measures it): the scan of every format per attribute took ~30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));

  ASSERT_EQ(s.midias.size(), 1u);
  const auto& formatos = s.midias[0].formatos;
  ASSERT_EQ(formatos.size(), formatosMaximosPorMidiaSdp);
  std::vector<int> tipos;
  for (const auto& f : formatos) tipos.push_back(f.tipo);
  std::vector<int> esperados = {96};
  for (int i = 0; esperados.size() < formatosMaximosPorMidiaSdp; ++i)
    if (i != 96) esperados.push_back(i);
  EXPECT_EQ(tipos, esperados);
  EXPECT_EQ(formatos[0].nome, "H264");
  EXPECT_EQ(formatos[0].taxa, 90000);
  EXPECT_EQ(formatos[0].fmtp.size(), parametrosMaximosPorFormatoSdp);
  EXPECT_EQ(formatos[0].fmtp.at("packetization-mode"), "1");
  EXPECT_EQ(formatos[0].fmtp.at("profile-level-id"), "42e01f");
  for (const auto& f : formatos) EXPECT_LE(f.fmtp.size(), parametrosMaximosPorFormatoSdp);
  EXPECT_EQ(s.midias[0].controle, "trackID=0");
}

TEST(Rtsp, TransporteESessao) {
  EXPECT_EQ(canaisIntercalados("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1"), (std::pair{2, 3}));
  EXPECT_EQ(canaisIntercalados("RTP/AVP/TCP;interleaved=4"), (std::pair{4, 5}));
  EXPECT_FALSE(canaisIntercalados("RTP/AVP;unicast;client_port=5000-5001"));
  auto s = lerSessao("A1B2;timeout=30");
  EXPECT_EQ(s.id, "A1B2");
  EXPECT_EQ(s.expira, 30);
  EXPECT_EQ(lerSessao("xyz").expira, 60);
}

}  // namespace
}  // namespace zarvelo
