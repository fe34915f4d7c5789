#include "zarvelo/cameras/onvif.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/onvif_falsa.h"
#include "testing/relogio_falso.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ChamadaOnvif;
using teste::OnvifFalsa;
using teste::RespostaOnvif;

CameraCfg cameraEm(std::string ip, std::string usuario = "admin", std::string senha = "segredo") {
  CameraCfg c;
  c.chave = "cam1";
  c.nome = "Câmera da bancada";
  c.ip = std::move(ip);
  c.porta = 554;
  c.usuario = std::move(usuario);
  c.senha = std::move(senha);
  return c;
}

std::string texto(const Resultado<std::string>& r) { return r ? "ok" : r.error().texto; }

// The client against a fake camera on an address of the test's own, on the
// fake clock (the token's time and the camera's both read it).
class ClienteOnvif : public ::testing::Test {
 protected:
  void SetUp() override { usarRelogio(&relogio_); }
  void TearDown() override {
    falsa_.reset();
    usarRelogio(nullptr);
  }
  OnvifFalsa& camera(std::string usuario = "admin", std::string senha = "segredo") {
    falsa_ = std::make_unique<OnvifFalsa>(ip_, std::move(usuario), std::move(senha));
    EXPECT_TRUE(falsa_->ok());
    return *falsa_;
  }
  std::string servico() const { return baseOnvif(cameraEm(ip_)) + "/onvif/device_service"; }

  RelogioFalso relogio_;
  std::string ip_ = teste::loopbackProprio();
  std::unique_ptr<OnvifFalsa> falsa_;
};

TEST(Onvif, BaseAddress) {
  EXPECT_EQ(baseOnvif(cameraEm("192.168.0.9")), "http://192.168.0.9:2020");
  EXPECT_EQ(baseOnvif(cameraEm("fe80::1")), "http://[fe80::1]:2020");
  EXPECT_EQ(baseOnvif(cameraEm("[fe80::1]")), "http://[fe80::1]:2020");
}

TEST(Onvif, EnvelopesByteForByte) {
  RelogioFalso relogio;  // 2025-03-05T17:07:09Z
  usarRelogio(&relogio);
  std::vector<uint8_t> nonce(16);
  for (size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<uint8_t>(i);
  // The digest goes over the password as stored; the user name is escaped in the XML.
  EXPECT_EQ(envelopeOnvifComNonce(90s, nonce, "<trt:GetProfiles/>",
                                  R"(<wsa:To xmlns:wsa="http://www.w3.org/2005/08/addressing">http://x</wsa:To>)",
                                  cameraEm("10.0.0.7", "a&b", "s3nh@ \"x\"")),
            teste::fixturaOnvif("envelope_com_token.xml"));
  // No user name: no security header at all, whatever the password.
  EXPECT_EQ(envelopeOnvifComNonce(90s, nonce, "<tds:GetSystemDateAndTime/>", "", cameraEm("10.0.0.7", "", "senha")),
            teste::fixturaOnvif("envelope_sem_usuario.xml"));
  // Two envelopes are never alike.
  auto cam = cameraEm("10.0.0.7");
  EXPECT_NE(envelopeOnvifCom(0s, "<trt:GetProfiles/>", "", cam), envelopeOnvifCom(0s, "<trt:GetProfiles/>", "", cam));
  usarRelogio(nullptr);
}

TEST(Onvif, EscapesForXml) {
  struct Caso {
    std::string entrada, saida;
  };
  const Caso casos[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"joão ✓ 𝄞", "joão ✓ 𝄞"},
      {std::string("a\x01"
                   "b",
                   3),
       "a\xEF\xBF\xBD"
       "b"},                                                     // outside XML's characters
      {"\xC3(", "\xEF\xBF\xBD("},                                // not UTF-8
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate, byte by byte
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE
  };
  for (const auto& c : casos) EXPECT_EQ(escXML(c.entrada), c.saida) << c.entrada;
}

TEST(Onvif, ReadsTheTree) {
  noXML raiz = lerXML(
      "<?xml version=\"1.0\"?><!-- x --><s:Envelope xmlns:s=\"u\"><s:Body><tt:Media a:token=\"1\" token=\"2\">"
      "antes<tt:Media><tt:XAddr>\n  http://10.0.0.7/media \n</tt:XAddr></tt:Media> depois<?pi x?>"
      "<![CDATA[<c>]]></tt:Media></s:Body></s:Envelope>");
  ASSERT_EQ(raiz.filhos.size(), 1u);
  EXPECT_EQ(raiz.nome, "");
  EXPECT_EQ(raiz.filhos[0].nome, "Envelope");
  auto media = raiz.todos("Media");
  ASSERT_EQ(media.size(), 2u);  // the outer one first
  EXPECT_EQ(media[0]->attr("token"), "2");
  EXPECT_EQ(media[0]->texto, "antes depois<c>");
  EXPECT_EQ(media[1]->filhos.size(), 1u);
  EXPECT_EQ(raiz.textoDe("XAddr"), "http://10.0.0.7/media");
  EXPECT_EQ(raiz.textoDe("media"), "");                   // case counts
  EXPECT_TRUE(raiz.filhos[0].todos("Envelope").empty());  // descendants only

  // A broken document keeps what came before the break.
  noXML cortado = lerXML("<a><b>1</b><c>2</d><e/></a>");
  EXPECT_EQ(cortado.textoDe("b"), "1");
  EXPECT_EQ(cortado.textoDe("c"), "2");
  EXPECT_TRUE(cortado.todos("e").empty());
  EXPECT_TRUE(lerXML("não é XML").filhos.empty());
  EXPECT_TRUE(lerXML("").filhos.empty());
}

TEST_F(ClienteOnvif, ClockOffsetGoesIntoTheToken) {
  auto& f = camera();
  struct Caso {
    std::chrono::seconds adiantado, medido;
  };
  // A clock before 2020 is not believed.
  const Caso casos[] = {{90s, 90s}, {-3600s, -3600s}, {0s, 0s}, {-24h * 365 * 7, 0s}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.adiantado.count());
    f.adiantarRelogio(c.adiantado);
    f.limparChamadas();
    auto d = diferencaDoRelogio(cameraEm(ip_));
    EXPECT_EQ(d, c.medido);
    // The clock is asked without a token.
    ASSERT_EQ(f.contar("GetSystemDateAndTime"), 1u);
    EXPECT_FALSE(f.chamadas()[0].comToken);
  }
  // 90 s ahead: with the offset the token is good, without it the camera refuses it.
  f.adiantarRelogio(90s);
  auto cam = cameraEm(ip_);
  EXPECT_EQ(texto(chamarOnvifCom(diferencaDoRelogio(cam), servico(), "<trt:GetProfiles/>", 0ms, "", cam)), "ok");
  EXPECT_EQ(texto(chamarOnvifCom(0s, servico(), "<trt:GetProfiles/>", 0ms, "", cam)), onvifSenhaRecusada);
  auto ch = f.chamadas("GetProfiles");
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_TRUE(ch[0].autenticada) << ch[0].motivo;
  EXPECT_FALSE(ch[1].autenticada);
  // What goes on the wire: POST, the SOAP content type, no action header of ours.
  EXPECT_EQ(ch[0].pedido.metodo, "POST");
  EXPECT_EQ(ch[0].pedido.caminho, "/onvif/device_service");
  EXPECT_EQ(ch[0].pedido.cabecalho("Content-Type"), "application/soap+xml; charset=utf-8");
  EXPECT_FALSE(ch[0].pedido.temCabecalho("SOAPAction"));
}

TEST_F(ClienteOnvif, ClockAnswersThatGiveNoOffset) {
  auto& f = camera();
  f.adiantarRelogio(90s);
  const RespostaOnvif respostas[] = {
      RespostaOnvif::crua(200, "lixo"),
      RespostaOnvif::ok("<tds:GetSystemDateAndTimeResponse/>"),
      RespostaOnvif::falhaSoap(500, "env:Receiver", "", "quebrou"),
  };
  for (const auto& r : respostas) {
    f.falhar("GetSystemDateAndTime", r);
    EXPECT_EQ(diferencaDoRelogio(cameraEm(ip_)), 0s);
  }
  // Fields out of range roll over like a calendar: month 13 is next January.
  f.falhar("GetSystemDateAndTime",
           RespostaOnvif::ok("<tt:UTCDateTime><tt:Date><tt:Year>2025</tt:Year><tt:Month>14</tt:Month>"
                             "<tt:Day>5</tt:Day></tt:Date><tt:Time><tt:Hour>17</tt:Hour><tt:Minute>7</tt:Minute>"
                             "<tt:Second>69</tt:Second></tt:Time></tt:UTCDateTime>"));
  EXPECT_EQ(diferencaDoRelogio(cameraEm(ip_)), 24h * 337 + 60s);          // 2026-02-05T17:08:09Z
  EXPECT_EQ(diferencaDoRelogio(cameraEm(teste::loopbackProprio())), 0s);  // nobody there
}

TEST_F(ClienteOnvif, EveryFailureAsItsSentence) {
  auto& f = camera();
  auto cam = cameraEm(ip_);
  struct Caso {
    const char* operacao;
    std::optional<RespostaOnvif> resposta;
    std::string esperado;
  };
  const Caso casos[] = {
      {"GetProfiles", RespostaOnvif::crua(401, ""), onvifSenhaRecusada},
      {"GetProfiles", RespostaOnvif::crua(403, "<x>not AUTHORIZED</x>"), onvifSenhaRecusada},
      // The fault's reason reads "Sender not Authorized": the account, not the command.
      {"GetProfiles", RespostaOnvif::falhaSoap(400, "env:Sender", "ter:NotAuthorized", "Sender not Authorized"),
       onvifSenhaRecusada},
      {"GetProfiles", RespostaOnvif::falhaSoap(500, "env:Receiver", "", "  Broken\n"),
       std::string(onvifComandoRecusado) + "Broken"},
      {"GetPresets", std::nullopt, std::string(onvifComandoRecusado) + "Action Not Implemented"},  // no handler
      {"GetProfiles", RespostaOnvif::crua(404, ""), "a câmera respondeu 404 no ONVIF"},
      {"GetProfiles", RespostaOnvif::crua(200, "<<lixo"), "ok"},  // a 200 is the caller's to read
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.esperado);
    f.aoChamar("GetPresets", nullptr);
    if (c.resposta) f.falhar(c.operacao, *c.resposta);
    EXPECT_EQ(texto(chamarOnvifCom(0s, servico(), fmt::format("<x:{}/>", c.operacao), 0ms, "", cam)), c.esperado);
  }
  // A wrong password is the camera's NotAuthorized fault.
  f.falhar("GetProfiles", RespostaOnvif::ok("<trt:GetProfilesResponse/>"));
  EXPECT_EQ(texto(chamarOnvifCom(0s, servico(), "<trt:GetProfiles/>", 0ms, "", cameraEm(ip_, "admin", "errada"))),
            onvifSenhaRecusada);

  // No answer within the call's own limit.
  f.atrasar("GetProfiles", 600ms);
  auto r = chamarOnvifCom(0s, servico(), "<trt:GetProfiles/>", 150ms, "", cam);
  EXPECT_EQ(texto(r), onvifSemResposta);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  // Nobody on port 2020.
  EXPECT_EQ(texto(chamarOnvifCom(0s, baseOnvif(cameraEm(teste::loopbackProprio())) + "/onvif/device_service",
                                 "<trt:GetProfiles/>", 0ms, "", cam)),
            onvifRecusado);
  // An address that cannot be a request keeps the client's own words.
  auto ruim = chamarOnvifCom(0s, "http://[::1/x", "<trt:GetProfiles/>", 0ms, "", cam);
  ASSERT_FALSE(ruim);
  EXPECT_EQ(ruim.error().texto.find("a câmera"), std::string::npos) << ruim.error().texto;
}

TEST_F(ClienteOnvif, AnswersPastOneMebibyteAreCut) {
  auto& f = camera();
  const std::string enchimento(1u << 20, ' ');
  f.falhar("GetProfiles", RespostaOnvif::crua(200, "<r><cedo>1</cedo>" + enchimento + "<tarde>2</tarde></r>"));
  auto r = chamarOnvifCom(0s, servico(), "<trt:GetProfiles/>", 0ms, "", cameraEm(ip_));
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->size(), 1u << 20);
  noXML raiz = lerXML(*r);
  EXPECT_EQ(raiz.textoDe("cedo"), "1");
  EXPECT_TRUE(raiz.todos("tarde").empty());
}

}  // namespace
}  // namespace zarvelo
