#include "zarvelo/cameras/onvif.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "testing/ambiente.h"
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/onvif_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"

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
  void SetUp() override { usarRelogioParaTeste(&relogio_); }
  void TearDown() override {
    falsa_.reset();
    usarRelogioParaTeste(nullptr);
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
  teste::NoRelogio noRelogio(relogio);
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

  // Nesting beyond any real answer is dropped rather than followed down the stack.
  std::string fundo;
  for (int i = 0; i < 200000; ++i) fundo += "<a>";
  noXML raso = lerXML(fundo);
  EXPECT_EQ(raso.todos("a").size(), 64u);
}

// A tree costs far more than its bytes: past its cap of parts (elements and
// attributes) the rest of the document is left out, the first parts kept.
TEST(Onvif, TreeKeepsToItsCapOfParts) {
  struct Caso {
    const char* nome;
    std::string xml;
    size_t elementos, atributos;
  };
  std::string elementos = "<r><primeiro/>", atributos = "<r x0=\"v\"";
  for (int i = 0; i < 200000; ++i) elementos += "<a/>";
  for (int i = 1; i < 100000; ++i) atributos += " x" + std::to_string(i) + "=\"\"";
  const Caso casos[] = {
      {"one mebibyte of tiny elements", elementos + "</r>", xmlPartesMaximas, 0},
      {"an element with 100,000 attributes", atributos + "/>", 1, xmlPartesMaximas - 1},
      {"a real answer is read whole", "<r a=\"1\"><b c=\"2\"/><d/></r>", 3, 2},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const noXML raiz = lerXML(c.xml);
    size_t e = 0, a = 0;
    std::function<void(const noXML&)> contar = [&](const noXML& n) {
      e += n.filhos.size();
      for (const auto& f : n.filhos) {
        a += f.attrs.size();
        contar(f);
      }
    };
    contar(raiz);
    EXPECT_EQ(e, c.elementos);
    EXPECT_EQ(a, c.atributos);
  }
  EXPECT_EQ(lerXML(elementos).todos("primeiro").size(), 1u);
  EXPECT_EQ(lerXML(atributos + "/>").filhos[0].attr("x0"), "v");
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
      // The reason is read as XML text, and a long one is cut.
      {"GetProfiles",
       RespostaOnvif::crua(500,
                           "<env:Envelope><env:Body><env:Fault><env:Reason><env:Text>a &amp; b</env:Text>"
                           "</env:Reason></env:Fault></env:Body></env:Envelope>"),
       std::string(onvifComandoRecusado) + "a & b"},
      {"GetProfiles", RespostaOnvif::crua(500, "<Text>" + std::string(5000, 'x') + "</Text>"),
       std::string(onvifComandoRecusado) + std::string(200, 'x')},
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

// An answer whose body stops after its head is no answer: a time-out when it
// stalls, a failure when the camera closes, never a shorter good body.
TEST_F(ClienteOnvif, AnswersThatBreakAfterTheirHead) {
  auto& f = camera();
  auto cam = cameraEm(ip_);
  f.quebrar("GetProfiles", OnvifFalsa::Quebra::parada);
  auto parada = chamarOnvifCom(0s, servico(), "<trt:GetProfiles/>", 300ms, "", cam);
  ASSERT_FALSE(parada);
  EXPECT_EQ(parada.error().texto, onvifSemResposta);
  EXPECT_EQ(parada.error().tipo, TipoDeErro::prazo);

  f.quebrar("GetProfiles", OnvifFalsa::Quebra::cortada);
  auto cortada = chamarOnvifCom(0s, servico(), "<trt:GetProfiles/>", 2s, "", cam);
  ASSERT_FALSE(cortada) << "a body cut short came back as good";
  EXPECT_TRUE(cortada.error().texto.starts_with(onvifOutraFalha)) << cortada.error().texto;

  // An address that is not http(s) is never handed to the HTTP client.
  auto semEsquema = chamarOnvifCom(0s, ip_ + ":2020/onvif/device_service", "<trt:GetProfiles/>", 2s, "", cam);
  ASSERT_FALSE(semEsquema);
  EXPECT_EQ(semEsquema.error().codigo, CURLE_URL_MALFORMAT);
  EXPECT_EQ(f.contar("GetProfiles"), 2u);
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

TEST(Onvif, AnnouncedAddressesMoveToTheCamera) {
  struct Caso {
    const char* anunciado;
    const char* ip;
    const char* esperado;
  };
  const Caso casos[] = {
      {"http://192.168.0.9/onvif/ptz", "10.0.0.7", "http://10.0.0.7:2020/onvif/ptz"},
      {"http://192.168.0.9:8080/onvif/ptz_service", "10.0.0.7", "http://10.0.0.7:8080/onvif/ptz_service"},
      {"https://camera.local:8443", "10.0.0.7", "http://10.0.0.7:8443"},
      {"http://[fe80::9]:81/a?b", "fe80::1", "http://[fe80::1]:81/a?b"},
      {"http://fe80::9/a", "10.0.0.7", "http://10.0.0.7:2020/a"},
      {"HTTP://192.168.0.9:81/onvif/ptz", "10.0.0.7", "http://10.0.0.7:81/onvif/ptz"},
      {" http://192.168.0.9/onvif/ptz\n", "10.0.0.7", "http://10.0.0.7:2020/onvif/ptz"},
      // User information names no other host, and never goes on.
      {"http://eu:senha@192.168.0.9:81/a", "10.0.0.7", "http://10.0.0.7:81/a"},
      {"http://192.168.0.9@evil.example:82/a", "10.0.0.7", "http://10.0.0.7:82/a"},
      {"http://192.168.0.9?x=1", "10.0.0.7", "http://10.0.0.7:2020"},
      // Only http(s) counts: the HTTP client would guess a scheme for the rest.
      {"/onvif/ptz", "10.0.0.7", ""},
      {"127.0.0.1:18080/x", "10.0.0.7", ""},
      {"192.168.0.9/onvif/ptz", "10.0.0.7", ""},
      {"ftp://192.168.0.9/onvif/ptz", "10.0.0.7", ""},
      {"http://192.168.0.9:0/a", "10.0.0.7", ""},
      {"http://192.168.0.9:porta/a", "10.0.0.7", ""},
      {"", "10.0.0.7", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(mesmoEndereco(c.anunciado, cameraEm(c.ip)), c.esperado) << c.anunciado;
}

// Turning cameras: a configured camera "cam1" on a fake camera of its own, on
// the fake clock (the waits before Stop, the cache's ages and the token's time).
class Giro : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    esquecerGiros();
    usarRelogioParaTeste(&relogio_);
  }
  void TearDown() override {
    esquecerGiros();
    usarEnvioDaFarm(nullptr);
    falsa_.reset();
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }
  OnvifFalsa& camera() {
    falsa_.reset();  // the same address and port
    falsa_ = std::make_unique<OnvifFalsa>(ip_, "admin", "segredo");
    EXPECT_TRUE(falsa_->ok());
    cadastrar(cameraEm(ip_));
    return *falsa_;
  }
  void cadastrar(const CameraCfg& cam) {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      std::erase_if(c.cameras, [&](const CameraCfg& k) { return k.chave == cam.chave; });
      c.cameras.push_back(cam);
    }));
  }
  CameraCfg atual() const {
    for (const auto& c : copiaDaConfig().cameras)
      if (c.chave == "cam1") return c;
    return {};
  }
  void mudarGirar(int girar) {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      for (auto& k : c.cameras) k.girar = girar;
    }));
  }
  // Probed and cached, as after the first farm sync.
  giroDaCamera provada() {
    auto g = giroDe(true, atual());
    EXPECT_TRUE(g);
    return g.value_or(giroDaCamera{});
  }
  // Runs a command on a thread of its own, letting the fake clock through the
  // waits before Stop, and returns its result.
  Feito comando(const std::string& cmd) {
    Feito r;
    std::atomic<bool> fim{false};
    std::thread t([&] {
      r = girarCamera("cam1", cmd, "Ana (ana)");
      fim = true;
    });
    while (!fim) {
      if (relogio_.dormindo() == 0) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      relogio_.avancar(1200ms);
      // Once per wait: the woken sleeper counts until it has left (or it sleeps again, before a second Stop).
      teste::esperarQue([&] { return fim || relogio_.dormindo() == 0; }, 200ms);
    }
    t.join();
    return r;
  }
  static std::string texto(const Feito& r) { return r ? "ok" : r.error().texto; }

  teste::Ambiente amb_;
  RelogioFalso relogio_;
  std::string ip_ = teste::loopbackProprio();
  std::unique_ptr<OnvifFalsa> falsa_;
};

TEST_F(Giro, ProbeFindsTheServiceProfileAndPresets) {
  auto& f = camera();
  f.adiantarRelogio(90s);
  f.anunciar("PTZ", "http://192.168.0.9/onvif/ptz");
  f.perfis({{"sem_ptz", false}, {"", true}, {"p<&>1", true}, {"outro", true}});
  std::vector<std::pair<std::string, std::string>> posicoes = {{"", "sem token"}, {"3", ""}, {"a", "  Porta  "}};
  for (int i = 0; i < 30; ++i) posicoes.emplace_back(fmt::format("x{}", i), "mais");
  f.posicoes(posicoes);

  giroDaCamera g = provarGiro(atual());
  EXPECT_TRUE(g.gira);
  EXPECT_EQ(g.erro, "");
  EXPECT_EQ(g.diferenca, 90s);
  EXPECT_EQ(g.ip, ip_);
  EXPECT_EQ(g.perfil, "p<&>1");  // escaped on the way out, whole on the way back
  EXPECT_EQ(g.ptzURL, "http://" + ip_ + ":2020/onvif/ptz");
  ASSERT_EQ(g.posicoes.size(), 30u);  // the 31st is left out
  EXPECT_EQ(g.posicoes[0], (posicaoDaCamera{"3", "Posição 3"}));
  EXPECT_EQ(g.posicoes[1], (posicaoDaCamera{"a", "Porta"}));
  EXPECT_EQ(g.posicoes[29].Token, "x27");
  auto presets = f.chamadas("GetPresets");
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].pedido.caminho, "/onvif/ptz");
  EXPECT_EQ(f.chamadas("GetProfiles").at(0).pedido.caminho, "/onvif/media_service");
  for (const auto& c : f.chamadas()) EXPECT_TRUE(c.autenticada || c.operacao == "GetSystemDateAndTime") << c.motivo;
}

// A camera's names for its positions reach the screens cut short and
// without control characters.
TEST_F(Giro, PresetNamesAreCleanAndShort) {
  auto& f = camera();
  f.anunciar("PTZ", "http://192.168.0.9/onvif/ptz");
  f.perfis({{"p1", true}});
  f.posicoes({{"a", "Sala\x1b[2J\x07 da frente"}, {"b", std::string(100'000, 'n')}});
  giroDaCamera g = provarGiro(atual());
  ASSERT_EQ(g.posicoes.size(), 2u) << g.erro;
  EXPECT_EQ(g.posicoes[0].Nome, "Sala[2J da frente");
  EXPECT_EQ(g.posicoes[1].Nome, std::string(maiorTextoDeFora, 'n'));
}

TEST_F(Giro, ProbesOfCamerasThatDoNotTurn) {
  struct Caso {
    const char* nome;
    std::function<void(OnvifFalsa&)> preparar;
    bool gira;
    std::string erro;
    Json posicoes;
  };
  const Caso casos[] = {
      {"no PTZ service", [](OnvifFalsa& f) { f.anunciar("PTZ", ""); }, false, "", Json::array()},
      {"no profile with PTZ",
       [](OnvifFalsa& f) {
         f.perfis({{"a", false}});
       },
       false, "", Json::array()},
      {"capabilities refused",
       [](OnvifFalsa& f) { f.falhar("GetCapabilities", RespostaOnvif::falhaSoap(500, "env:Receiver", "", "ocupada")); },
       false, std::string(onvifComandoRecusado) + "ocupada", Json::array()},
      {"profiles fail", [](OnvifFalsa& f) { f.falhar("GetProfiles", RespostaOnvif::crua(503, "")); }, false,
       "a câmera respondeu 503 no ONVIF", Json::array()},
      // Presets that fail leave a camera that turns, with an empty list (not null).
      {"presets fail", [](OnvifFalsa& f) { f.falhar("GetPresets", RespostaOnvif::crua(500, "")); }, true, "",
       Json::array()},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    esquecerGiros();
    auto& f = camera();
    c.preparar(f);
    giroDaCamera g = provada();
    EXPECT_EQ(g.gira, c.gira);
    EXPECT_EQ(g.erro, c.erro);
    EXPECT_EQ(giroParaATela(false, atual()), (Json{{"gira", c.gira}, {"posicoes", c.posicoes}}));
  }
  // Media not announced: the device's own "/onvif/service".
  esquecerGiros();
  camera().anunciar("Media", "");
  EXPECT_TRUE(provada().gira);
  EXPECT_EQ(falsa_->chamadas("GetProfiles").at(0).pedido.caminho, "/onvif/service");
}

TEST_F(Giro, MovesFollowThePictureRotation) {
  auto& f = camera();
  provada();
  struct Caso {
    int girar;
    const char* cmd;
    const char* x;
    const char* y;
  };
  const Caso casos[] = {
      {0, "dir", "0.50", "0.00"},       {0, "esq", "-0.50", "0.00"},     {0, "cima", "0.00", "0.50"},
      {0, "baixo", "0.00", "-0.50"},    {90, "dir", "-0.00", "0.50"},    {90, "esq", "-0.00", "-0.50"},
      {90, "cima", "-0.50", "0.00"},    {90, "baixo", "0.50", "0.00"},   {180, "dir", "-0.50", "-0.00"},
      {180, "esq", "0.50", "-0.00"},    {180, "cima", "-0.00", "-0.50"}, {180, "baixo", "-0.00", "0.50"},
      {270, "dir", "0.00", "-0.50"},    {270, "esq", "0.00", "0.50"},    {270, "cima", "0.50", "-0.00"},
      {270, "baixo", "-0.50", "-0.00"}, {0, "dir+", "1.00", "0.00"},     {45, "cima+", "0.00", "1.00"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(fmt::format("{} {}", c.girar, c.cmd));
    mudarGirar(c.girar);
    f.limparChamadas();
    EXPECT_EQ(texto(comando(c.cmd)), "ok");
    auto mov = f.chamadas("ContinuousMove");
    ASSERT_EQ(mov.size(), 1u);
    EXPECT_EQ(mov[0].atributo("PanTilt", "x"), c.x);
    EXPECT_EQ(mov[0].atributo("PanTilt", "y"), c.y);
    EXPECT_EQ(mov[0].texto("ProfileToken"), "perfil_1");
    EXPECT_EQ(f.contar("Stop"), 1u);
    EXPECT_EQ(f.chamadas("Stop").at(0).texto("PanTilt"), "true");
    EXPECT_EQ(f.chamadas("Stop").at(0).texto("Zoom"), "false");
  }
}

TEST_F(Giro, WaitsBeforeStopOnTheClock) {
  auto& f = camera();
  provada();
  for (auto [cmd, espera] : {std::pair{"dir", 400ms}, {"dir+", 1200ms}}) {
    SCOPED_TRACE(cmd);
    f.limparChamadas();
    Feito r;
    std::thread t([&, c = cmd] { r = girarCamera("cam1", c, "Ana (ana)"); });
    ASSERT_TRUE(f.esperarChamadas("ContinuousMove", 1));
    ASSERT_TRUE(relogio_.esperarOciosos(1));
    relogio_.avancar(espera - 1ms);
    EXPECT_TRUE(relogio_.esperarOciosos(1));
    EXPECT_EQ(f.contar("Stop"), 0u);
    relogio_.avancar(1ms);
    t.join();
    EXPECT_TRUE(r);
    EXPECT_EQ(f.contar("Stop"), 1u);
  }
  // A Stop that fails is sent once more, 0.3 s later, and its result is the command's.
  f.limparChamadas();
  int stops = 0;
  f.aoChamar("Stop", [&](const ChamadaOnvif&) {
    return ++stops == 1 ? RespostaOnvif::crua(500, "") : RespostaOnvif::ok("<tptz:StopResponse/>");
  });
  EXPECT_EQ(texto(comando("esq")), "ok");
  EXPECT_EQ(stops, 2);
}

TEST_F(Giro, ContinuousMoveRefusedFallsBackToOneStep) {
  auto& f = camera();
  provada();
  f.falhar("ContinuousMove", RespostaOnvif::falhaSoap(500, "env:Receiver", "", "Not Supported"));
  EXPECT_EQ(texto(comando("cima+")), "ok");
  auto passo = f.chamadas("RelativeMove");
  ASSERT_EQ(passo.size(), 1u);
  EXPECT_EQ(passo[0].atributo("PanTilt", "x"), "0.00");
  EXPECT_EQ(passo[0].atributo("PanTilt", "y"), "0.15");
  EXPECT_EQ(f.contar("Stop"), 0u);
  // Both refused: the continuous move's words.
  f.falhar("RelativeMove", RespostaOnvif::crua(500, ""));
  EXPECT_EQ(texto(comando("baixo")), std::string(onvifComandoRecusado) + "Not Supported");
  EXPECT_EQ(f.chamadas("RelativeMove").back().atributo("PanTilt", "y"), "-0.05");
}

TEST_F(Giro, Presets) {
  auto& f = camera();
  f.posicoes({{"2", "Porta"}});
  provada();
  EXPECT_EQ(texto(comando("pos:2")), "ok");
  auto ida = f.chamadas("GotoPreset");
  ASSERT_EQ(ida.size(), 1u);
  EXPECT_EQ(teste::envelopeSemVariaveis(ida[0].pedido.corpo), teste::fixturaOnvif("goto_preset.xml"));
  EXPECT_EQ(ida[0].pedido.caminho, "/onvif/ptz_service");
  EXPECT_TRUE(teste::noDiario("Câmera Câmera da bancada foi para uma posição salva (Ana (ana))."));
  EXPECT_EQ(texto(comando("pos:9")), std::string(onvifComandoRecusado) + "The requested preset does not exist");

  // Tokens outside the pattern never reach the camera.
  f.limparChamadas();
  for (std::string t : {std::string(), std::string(65, 'a'), std::string("a b"), std::string("<x/>"),
                        std::string("a&b"), std::string("ç")})
    EXPECT_EQ(texto(comando("pos:" + t)), "posição inválida") << t;
  EXPECT_EQ(texto(comando("pos:" + std::string(64, 'a'))),
            std::string(onvifComandoRecusado) + "The requested preset does not exist");
  EXPECT_EQ(f.contar("GotoPreset"), 1u);
}

TEST_F(Giro, CommandsThatFail) {
  EXPECT_EQ(texto(girarCamera("nenhuma", "dir", "Ana")), "câmera não encontrada neste servidor");
  auto& f = camera();
  provada();
  for (const char* cmd : {"dir++", "img+", "DIR", "subir", "pos"})
    EXPECT_EQ(texto(comando(cmd)), "comando de câmera que o programa não conhece") << cmd;
  EXPECT_EQ(f.contar("ContinuousMove"), 0u);

  // A camera that does not turn says so for every command but "img".
  esquecerGiros();
  f.anunciar("PTZ", "");
  provada();
  for (const char* cmd : {"dir", "img+", "pos:1"}) EXPECT_EQ(texto(comando(cmd)), "essa câmera não gira") << cmd;

  // Nobody on port 2020: a fresh probe at every command, each answered with the refusal.
  falsa_.reset();
  esquecerGiros();
  provada();
  EXPECT_EQ(texto(comando("dir")), onvifRecusado);
  falsa_ = std::make_unique<OnvifFalsa>(ip_, "admin", "segredo");
  EXPECT_EQ(texto(comando("dir")), "ok");  // the camera came back: probed again at once
}

// A probe whose answer broke keeps its failure, so the next command probes
// again instead of reading "essa câmera não gira" from the cache for 1800 s.
TEST_F(Giro, AnAnswerCutShortIsAFailureNotACameraThatDoesNotTurn) {
  for (const char* operacao : {"GetCapabilities", "GetProfiles"}) {
    SCOPED_TRACE(operacao);
    esquecerGiros();
    auto& f = camera();
    f.quebrar(operacao, OnvifFalsa::Quebra::cortada);
    giroDaCamera g = provada();
    EXPECT_FALSE(g.gira);
    EXPECT_TRUE(g.erro.starts_with(onvifOutraFalha)) << g.erro;
    f.restaurar(operacao);
    const size_t antes = f.contar("GetCapabilities");
    EXPECT_EQ(texto(comando("dir")), "ok");
    EXPECT_EQ(f.contar("GetCapabilities"), antes + 1) << "probed again at once";
  }
}

// A service announced without a scheme, or on another host: nothing goes to
// the host it names, and the camera is reached on its own IP or not at all.
TEST_F(Giro, AnnouncedServicesReachOnlyTheCamera) {
  const std::string outro = teste::loopbackProprio();
  auto ouvinte = ouvirTcp(outro, 0);
  ASSERT_TRUE(ouvinte);
  const std::string alheio = outro + ":" + std::to_string(ouvinte->porta());
  struct Caso {
    const char* servico;
    std::string xaddr;
    bool gira;
  };
  const Caso casos[] = {
      {"PTZ", alheio + "/onvif/ptz_service", false},
      {"PTZ", "http://" + alheio + "/onvif/ptz_service", true},  // moved to the camera's own IP
      {"Media", alheio + "/onvif/media_service", true},          // the device's own media service instead
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.xaddr);
    esquecerGiros();
    auto& f = camera();
    f.anunciar(c.servico, c.xaddr);
    EXPECT_EQ(provada().gira, c.gira);
    EXPECT_FALSE(ouvinte->aceitar(Prazo::em(0ms))) << "a request went to the announced host";
  }
}

TEST_F(Giro, FirstCommandStartsTheProbe) {
  auto& f = camera();
  f.atrasar("GetCapabilities", 200ms);
  EXPECT_EQ(texto(comando("dir")), "a câmera ainda está sendo conferida: tente de novo em alguns segundos");
  ASSERT_TRUE(teste::esperarQue([] { return giroGuardado("cam1").has_value(); }));
  EXPECT_EQ(f.contar("GetCapabilities"), 1u);  // the second look found the probe running
  EXPECT_EQ(texto(comando("dir")), "ok");
}

TEST_F(Giro, CacheRule) {
  auto& f = camera();
  auto probes = [&] { return f.contar("GetCapabilities"); };
  provada();
  ASSERT_EQ(probes(), 1u);
  // Fresh: served from the cache.
  relogio_.avancar(1800s);
  EXPECT_TRUE(giroDe(true, atual()));
  EXPECT_EQ(probes(), 1u);
  // Old: the cached record comes back at once and a probe runs behind it.
  relogio_.avancar(1s);
  auto velho = giroDe(false, atual());
  ASSERT_TRUE(velho);
  ASSERT_TRUE(f.esperarChamadas("GetCapabilities", 2));
  ASSERT_TRUE(teste::esperarQue([&] { return giroGuardado("cam1")->provadoEm > velho->provadoEm; }));

  // A failed probe is tried again after 300 s (and not before).
  f.falhar("GetCapabilities", RespostaOnvif::crua(500, ""));
  relogio_.avancar(1801s);
  EXPECT_FALSE(giroDe(true, atual())->erro.empty());
  ASSERT_EQ(probes(), 3u);
  relogio_.avancar(300s);
  EXPECT_FALSE(giroDe(true, atual())->erro.empty());
  EXPECT_EQ(probes(), 3u);
  relogio_.avancar(1s);
  (void)giroDe(true, atual());
  EXPECT_EQ(probes(), 4u);

  // Probes of one camera never overlap.
  f.restaurar("GetCapabilities");
  f.atrasar("GetCapabilities", 300ms);
  relogio_.avancar(301s);
  (void)giroDe(false, atual());
  (void)giroDe(false, atual());
  (void)giroDe(true, atual());  // a probe runs: the cached record, no second probe
  esquecerGiros();
  EXPECT_EQ(probes(), 5u);
}

TEST_F(Giro, CameraWhoseAddressOrPasswordChanges) {
  auto& f = camera();
  provada();
  // A new password: the next command uses it, without a new probe.
  f.mudarConta("admin", "nova");
  EXPECT_EQ(texto(comando("dir")), onvifSenhaRecusada);
  auto cam = atual();
  cam.senha = "nova";
  cadastrar(cam);
  EXPECT_EQ(texto(comando("dir")), "ok");
  EXPECT_EQ(f.contar("GetCapabilities"), 1u);

  // A new address: probed again there, at once.
  const std::string outro = teste::loopbackProprio();
  OnvifFalsa nova(outro, "admin", "nova");
  ASSERT_TRUE(nova.ok());
  cam.ip = outro;
  cadastrar(cam);
  // The command that notices it still goes by the cached record; the probe runs behind it.
  EXPECT_EQ(texto(comando("dir")), "ok");
  ASSERT_TRUE(teste::esperarQue([&] { return giroGuardado("cam1")->ip == outro; }));
  EXPECT_EQ(giroGuardado("cam1")->erro, "");
  EXPECT_EQ(texto(comando("esq")), "ok");
  EXPECT_EQ(nova.contar("GetCapabilities"), 1u);
  EXPECT_EQ(nova.contar("ContinuousMove"), 1u);
  EXPECT_EQ(f.contar("ContinuousMove"), 3u);  // the refused one, the good one, the one by the cached record
}

TEST_F(Giro, ImageTurnsThroughTheConfiguration) {
  // Sends run on the sync's own threads and may outlast the test: they count into shared state.
  struct Envios {
    std::mutex m;
    int n = 0;
  };
  auto envios = std::make_shared<Envios>();
  usarEnvioDaFarm([envios] {
    std::lock_guard g(envios->m);
    ++envios->n;
  });
  cadastrar(cameraEm(teste::loopbackProprio()));  // no ONVIF needed
  struct Caso {
    int antes, depois;
  };
  for (auto [antes, depois] : {Caso{0, 90}, {90, 180}, {180, 270}, {270, 0}, {45, 135}}) {
    mudarGirar(antes);
    EXPECT_EQ(texto(girarCamera("cam1", "img", "Ana pelo portal")), "ok");
    EXPECT_EQ(atual().girar, depois);
    EXPECT_TRUE(teste::noDiario(
        fmt::format("Imagem da câmera Câmera da bancada girada para {} graus (Ana pelo portal).", depois)));
  }
  EXPECT_TRUE(teste::esperarQue([&] {
    std::lock_guard g(envios->m);
    return envios->n == 5;
  }));

  // Presses at the same time each make their quarter turn: 18 of them end at 180.
  mudarGirar(0);
  {
    std::vector<std::jthread> maos;
    for (int i = 0; i < 2; ++i)
      maos.emplace_back([] {
        for (int k = 0; k < 9; ++k) (void)girarCamera("cam1", "img", "Ana pelo portal");
      });
  }
  EXPECT_EQ(atual().girar, 180);
}

}  // namespace
}  // namespace zarvelo
