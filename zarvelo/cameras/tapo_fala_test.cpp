#include "zarvelo/cameras/tapo_fala.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testing/camera_falsa.h"    // pacoteRtp
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/tapo_fala_falsa.h"
#include "zarvelo/cameras/tapo_controle.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ConversaDaFala;
using teste::PrimeiraDaFala;
using teste::SenhaDaFala;
using teste::TapoFalaFalsa;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : b) r += {d[c >> 4], d[c & 15], ' '};
  return r;
}

TEST(EmpacotadorTS, HeaderIsThePatAndPmtOfOneAlawStream) {
  const std::string h = empacotadorTS::cabecalho();
  ASSERT_EQ(h.size(), 376u);
  EXPECT_EQ(hex(h.substr(0, 21)), "47 40 00 10 00 00 B0 0D 00 01 C1 00 00 00 01 F0 00 2A B1 04 B2 ");
  EXPECT_EQ(hex(h.substr(188, 26)), "47 50 00 10 00 02 B0 12 00 01 C1 00 00 FF FF F0 00 90 E1 00 F0 00 56 31 E8 CD ");
  EXPECT_EQ(h.substr(21, 167), std::string(167, '\0'));
  EXPECT_EQ(h.substr(214), std::string(162, '\0'));
}

TEST(EmpacotadorTS, PayloadSizesGiveTheirPackets) {
  struct Caso {
    size_t carga;
    size_t pacotes;
    int enchimento;  // the adaptation field's length byte on the last packet; -1: none
  };
  for (Caso c : {Caso{160, 1, 9}, Caso{170, 1, -1}, Caso{169, 1, 0}, Caso{171, 2, 182}, Caso{400, 3, 137}}) {
    SCOPED_TRACE(c.carga);
    empacotadorTS ts;
    std::vector<uint8_t> carga(c.carga);
    for (size_t i = 0; i < carga.size(); ++i) carga[i] = uint8_t(i * 7 + 1);
    const std::string s = ts.pacote(0, carga);
    ASSERT_EQ(s.size(), c.pacotes * 188);
    std::string pes;
    for (size_t k = 0; k < c.pacotes; ++k) {
      const auto* p = reinterpret_cast<const uint8_t*>(s.data() + k * 188);
      EXPECT_EQ(p[0], 0x47);
      EXPECT_EQ(p[1], k == 0 ? 0x41 : 0x01) << "only the first carries the unit start";
      EXPECT_EQ(p[2], 0x00);
      EXPECT_EQ(p[3] & 0x0F, int(k));
      const bool ultimo = k + 1 == c.pacotes;
      if (ultimo && c.enchimento >= 0) {
        EXPECT_EQ(p[3] >> 4, 3);
        EXPECT_EQ(p[4], c.enchimento);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 5), size_t(c.enchimento)),
                  std::string(size_t(c.enchimento), '\0'));
        pes.append(reinterpret_cast<const char*>(p + 5 + c.enchimento), 183 - size_t(c.enchimento));
      } else {
        EXPECT_EQ(p[3] >> 4, 1);
        pes.append(reinterpret_cast<const char*>(p + 4), 184);
      }
    }
    ASSERT_EQ(pes.size(), c.carga + 14);
    const size_t comprimento = c.carga + 8;
    EXPECT_EQ(hex(pes.substr(0, 14)),
              hex(std::string("\x00\x00\x01\xC0", 4) + char(comprimento >> 8) + char(comprimento & 0xFF) +
                  std::string("\x80\x80\x05\x21\x00\x01\x00\x01", 8)));
    EXPECT_EQ(pes.substr(14), std::string(carga.begin(), carga.end()));
  }
}

TEST(EmpacotadorTS, PtsFollowsTheRtpClockAcrossAWrap) {
  empacotadorTS ts;
  const std::vector<uint8_t> som(160, 0xD5);
  std::vector<uint32_t> vistos;
  for (uint32_t t : {0xFFFFFEC0u, 0xFFFFFF60u, 0x00000000u, 0x000000A0u}) {
    ts.pacote(t, som);
    vistos.push_back(ts.pts());
  }
  EXPECT_EQ(vistos, (std::vector<uint32_t>{0, 1800, 3600, 5400}));

  // 90000 / 8000 is not whole: the remainder carries, so no tick is lost.
  empacotadorTS fino;
  std::vector<uint32_t> passos;
  for (uint32_t t = 0; t < 5; ++t) {
    fino.pacote(t, som);
    passos.push_back(fino.pts());
  }
  EXPECT_EQ(passos, (std::vector<uint32_t>{0, 11, 22, 33, 45}));

  // The continuity counter runs on across PES packets, modulo 16.
  empacotadorTS cc;
  std::string ultimo;
  for (int i = 0; i < 17; ++i) ultimo = cc.pacote(uint32_t(i) * 160, som);
  EXPECT_EQ(uint8_t(ultimo[3]) & 0x0F, 0);
}

class FalaTapo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cam_.ok()); }
  void TearDown() override { mudarEsperaDaFala(5s); }

  std::string ip_ = teste::loopbackProprio();
  TapoFalaFalsa cam_{ip_, "senha da conta"};
};

TEST_F(FalaTapo, DigestLoginIsByteExactForEachPasswordForm) {
  struct Caso {
    const char* nome;
    bool forte;
    bool opaque;
    std::string usuario, senha;
    SenhaDaFala esperada;
    bool qopSemAspas = false;
  };
  const std::vector<Caso> casos{
      {"derived, plain challenge", false, true, "senha da conta", "", SenhaDaFala::md5},
      {"derived, encrypt_type 3", true, true, "senha da conta", "", SenhaDaFala::sha256},
      {"SHA-256 given, no opaque", false, false, "admin", hashTapo("senha da conta", true), SenhaDaFala::sha256},
      {"MD5 given, encrypt_type 3", true, false, "admin", hashTapo("senha da conta", false), SenhaDaFala::md5},
      {"derived, qop without quotes", true, true, "senha da conta", "", SenhaDaFala::sha256, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    cam_.desafioForte(c.forte);
    cam_.comOpaque(c.opaque);
    cam_.qopSemAspas(c.qopSemAspas);
    auto r = conectarFala(cam_.host(), c.usuario, c.senha);
    ASSERT_TRUE(r) << r.error().texto;
    ASSERT_FALSE(cam_.logins().empty());
    EXPECT_EQ(cam_.logins().back().usuario, "admin");
    EXPECT_EQ(cam_.logins().back().senha, c.esperada);
    EXPECT_TRUE(cam_.logins().back().aceito);
    EXPECT_EQ(cam_.primeiroPedido(), "POST /stream HTTP/1.1\r\nHost: " + cam_.host() +
                                         "\r\nUser-Agent: Zarvelo\r\nContent-Length: 0\r\nContent-Type: "
                                         "multipart/mixed; boundary=--client-stream-boundary--\r\n\r\n");
    if (c.opaque)
      EXPECT_THAT(cam_.autorizacao(), EndsWith(", algorithm=MD5"));
    else
      EXPECT_THAT(cam_.autorizacao(), EndsWith("\""));
    (*r)->fecharFala();
  }
  EXPECT_THAT(cam_.falhas(), IsEmpty());
  EXPECT_TRUE(cam_.esperarFechadas());
}

TEST_F(FalaTapo, LoginErrorsCarryTheWordsTheCallerReadsAndNoSecret) {
  struct Caso {
    const char* nome;
    PrimeiraDaFala primeira;
    bool aceita;
    std::string texto;  // exact, or a part of it when `parte`
    bool parte;
    TipoDeErro tipo;
  };
  const std::vector<Caso> casos{
      {"no challenge", PrimeiraDaFala::ok200, true, "tapo: wrond status: 200 OK", false, TipoDeErro::status},
      {"Basic", PrimeiraDaFala::basico, true, "tapo: wrond status: 401 Unauthorized", false, TipoDeErro::status},
      {"wrong password", PrimeiraDaFala::desafio, false, "401 Unauthorized", false, TipoDeErro::status},
      {"silent camera", PrimeiraDaFala::silencio, true, "timeout", true, TipoDeErro::prazo},
      {"dropped link", PrimeiraDaFala::fechar, true, "fechada", true, TipoDeErro::fechado},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    cam_.primeira(c.primeira);
    cam_.aceitar(c.aceita ? std::set{SenhaDaFala::md5, SenhaDaFala::sha256} : std::set<SenhaDaFala>{});
    // Only the silent camera waits out the answer's limit, so only it gets a
    // short one: a camera that does answer must not race it on a slow machine.
    mudarEsperaDaFala(c.primeira == PrimeiraDaFala::silencio ? 200ms : 5s);
    auto r = conectarFala(cam_.host(), "senha da conta", "");
    ASSERT_FALSE(r);
    if (c.parte)
      EXPECT_THAT(r.error().texto, HasSubstr(c.texto));
    else
      EXPECT_EQ(r.error().texto, c.texto);
    EXPECT_EQ(r.error().tipo, c.tipo);
    EXPECT_THAT(r.error().texto, ::testing::Not(HasSubstr(ip_)));
  }
  EXPECT_TRUE(cam_.esperarFechadas());

  // Nobody on 8800 at all.
  auto r = conectarFala(juntarHostPorta(teste::loopbackProprio(), 8800), "senha da conta", "");
  ASSERT_FALSE(r);
  // By its kind, in the program's own words.
  EXPECT_EQ(r.error().tipo, TipoDeErro::recusado);
  EXPECT_THAT(r.error().texto, HasSubstr("a conexão foi recusada"));
}

TEST_F(FalaTapo, BackChannelCarriesEachRtpPacketAsPcmaInItsOwnPart) {
  for (auto conversa : {ConversaDaFala::comSessao, ConversaDaFala::semSessao}) {
    SCOPED_TRACE(static_cast<int>(conversa));
    cam_.conversa(conversa);
    const size_t antes = cam_.audios().size();
    auto c = conectarFala(cam_.host(), "senha da conta", "");
    ASSERT_TRUE(c) << c.error().texto;
    ASSERT_TRUE((*c)->abrirCanalDeVolta(FaixaDeSaida{}));
    EXPECT_EQ((*c)->sessao(), conversa == ConversaDaFala::comSessao ? "7" : "");
    std::vector<std::vector<uint8_t>> enviados;
    for (uint16_t i = 0; i < 20; ++i) {
      std::vector<uint8_t> som(i == 7 ? 400 : 160);
      for (size_t k = 0; k < som.size(); ++k) som[k] = uint8_t(i + k);
      enviados.push_back(som);
      (*c)->mandarVoz(teste::pacoteRtp(8, i, 5000u + i * 160u, false, som));
    }
    (*c)->mandarVoz({1, 2, 3});  // not RTP: dropped
    ASSERT_TRUE(cam_.esperarAudios(antes + 20));
    (*c)->pararFala();
    auto audios = cam_.audios();
    ASSERT_EQ(audios.size(), antes + 20);
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(audios[antes + i].pcma, enviados[i]);
      EXPECT_EQ(audios[antes + i].pts, i * 1800);
    }
  }
  EXPECT_EQ(cam_.conversas().size(), 2u);
  EXPECT_EQ(cam_.cabecalhos(), 2);
  EXPECT_THAT(cam_.falhas(), IsEmpty());
  EXPECT_TRUE(cam_.esperarFechadas());
}

TEST_F(FalaTapo, ACameraThatHangsUpMidSpeechCostsOnlySound) {
  cam_.conversa(ConversaDaFala::desligar);
  auto c = conectarFala(cam_.host(), "senha da conta", "");
  ASSERT_TRUE(c) << c.error().texto;
  ASSERT_TRUE((*c)->abrirCanalDeVolta(FaixaDeSaida{}));
  ASSERT_TRUE(cam_.esperarFechadas());
  // Writes to the dead link fail quietly (no SIGPIPE ends the process) and
  // the first failure ends the writer and marks the connection dropped.
  EXPECT_FALSE((*c)->caiu());
  for (uint16_t i = 0; i < 50; ++i) (*c)->mandarVoz(teste::pacoteRtp(8, i, i * 160u, false, std::vector<uint8_t>(160)));
  EXPECT_TRUE(teste::esperarQue([&] { return (*c)->caiu(); }));
  (*c)->pararFala();
  EXPECT_TRUE(cam_.audios().empty());
}

TEST_F(FalaTapo, TalkReplyThatNeverComesOrBreaksFailsTheOpening) {
  for (auto conversa : {ConversaDaFala::silencio, ConversaDaFala::fechar}) {
    SCOPED_TRACE(static_cast<int>(conversa));
    cam_.conversa(conversa);
    mudarEsperaDaFala(5s);  // the login is answered: no race with its limit
    auto c = conectarFala(cam_.host(), "senha da conta", "");
    ASSERT_TRUE(c) << c.error().texto;
    mudarEsperaDaFala(200ms);  // the talk reply is the one waited out
    auto a = (*c)->abrirCanalDeVolta(FaixaDeSaida{});
    ASSERT_FALSE(a);
    if (conversa == ConversaDaFala::silencio) {
      EXPECT_EQ(a.error().tipo, TipoDeErro::prazo);
    }
    (*c)->fecharFala();
  }
  EXPECT_EQ(cam_.cabecalhos(), 0);
  EXPECT_TRUE(cam_.esperarFechadas());
}

}  // namespace
}  // namespace zarvelo
