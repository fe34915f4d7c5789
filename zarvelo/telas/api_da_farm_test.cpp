// The farm API called as both screens call it: one table of requests and
// their answers (rights, the page's header, malformed bodies, the field
// checks), then what the registry actions leave in the configuration.
#include "zarvelo/telas/api_da_farm.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "testing/ambiente.h"
#include "testing/corpo_do_provedor.h"
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/formas.h"
#include "testing/impressora_falsa.h"
#include "testing/onvif_falsa.h"
#include "testing/portal_falso.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/onvif.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/network/busca_na_rede.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/store/banco.h"
#include "zarvelo/telas/tela.h"
#include "zarvelo/telas/tela_da_rede.h"

// The table names only the fields a case changes; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zarvelo {
namespace {

// Who makes the request. semLogin gives the API no account at all, and the cases below expect it
// to be let through like an account that may configure: it reads a camera's password on the local
// screen and sees pode_configurar true. The other two are the same account and differ only in that
// right.
enum class Quem { semLogin, configura, acompanha };

// A case that names only acao and corpo is a POST with the page's header, sent on the LAN screen
// by an account that may configure. The designated initializers used below must follow the order
// of these fields, so moving a field breaks the cases that name it.
struct Pedido {
  std::string metodo = "POST";
  std::string acao;
  std::string corpo;
  bool cabecalho = true;
  Quem quem = Quem::configura;
  bool pelaRede = true;
  std::string chave;     // the query's `chave`
  std::string seNaoFor;  // If-None-Match
};

// The account's name carries a CR and an LF on purpose. The state must give it back as it is,
// while the diary must put a space in place of each, so the tests look there for "Ana  falsa" with
// two spaces.
std::optional<Json> contaDe(Quem q) {
  if (q == Quem::semLogin) return std::nullopt;
  return Json{{"nome", "Ana\r\nfalsa"}, {"usuario", "ana"}, {"pode_configurar", q == Quem::configura}, {"foto", ""}};
}

// Calls the handler directly, with no server and no routing, so the account and the screen are
// what the case says. httplib leaves the body empty when an answer comes from a content provider,
// and the tests compare r.body, so lerOProvedor runs on the response before it is returned.
httplib::Response chamarApi(const Pedido& p) {
  httplib::Request req;
  req.method = p.metodo;
  req.body = p.corpo;
  if (p.cabecalho) req.headers.emplace("X-Brontel-Tela", "1");
  // An empty string means the parameter is left out, not sent empty; the same goes for
  // If-None-Match.
  if (!p.chave.empty()) req.params.emplace("chave", p.chave);
  if (!p.seNaoFor.empty()) req.headers.emplace("If-None-Match", p.seNaoFor);
  httplib::Response res;
  apiDaFarm(req, res, p.acao, contaDe(p.quem), p.pelaRede);
  teste::lerOProvedor(res);
  return res;
}

// Each test starts from the same registry: printers k1 and b1, in that order, and camera c1. The
// tests read them back by position, so impressoras[0] is k1, impressoras[1] is b1, and a printer
// saved without a key lands after them.
class ApiDaFarmTeste : public ::testing::Test {
 protected:
  // The order counts: the portal's address goes into the environment before lerEnderecoDoPortal
  // reads it, and the configuration is reset before it is filled, so nothing from an earlier test
  // stays. The diary is emptied because several tests look at its last line.
  void SetUp() override {
    ::setenv("BALANCA_PORTAL", portal.url().c_str(), 1);
    lerEnderecoDoPortal();
    reiniciarConfig();
    limparDiario();
    (void)mudarConfig([](Config& c) {
      c.papel = "servidor";
      // The values go by position: key, brand, name, IP, port, serial, secret, camera address,
      // MAC. A field added in the middle of ImpressoraCfg would shift them. k1 has a secret and a
      // MAC but no serial; b1 has a serial and a secret but no MAC, which lets the tests tell what
      // a save keeps from what it drops.
      ImpressoraCfg i{"k1", "klipper", "Voron", "127.0.0.1", 7125, "", "segredo", "", "aa:bb:cc:dd:ee:ff"};
      c.impressoras.push_back(i);
      ImpressoraCfg b{"b1", "bambu", "X1", "127.0.0.2", 0, "01S00", "codigo", "", ""};
      c.impressoras.push_back(b);
      CameraCfg k;
      k.chave = "c1";
      k.nome = "Porta";
      k.ip = "127.0.0.3";
      k.senha = "dacam";
      // The camera has two separate secrets, and the save tests check that one can be cleared
      // while an omitted one stays.
      k.senha_tapo = "datapo";
      k.mac = "11:22:33:44:55:66";
      c.cameras.push_back(k);
    });
  }
  // The configuration is shared by the whole process, so it is reset here too and the next test
  // does not inherit this registry.
  void TearDown() override { reiniciarConfig(); }

  teste::Ambiente amb;
  // As a member it is already running when SetUp asks for its address, and it outlives TearDown.
  teste::PortalFalso portal;
};

// The cases run in order on one configuration with no reset between them, so an accepted one is
// seen by those after it. Two printers are saved and one detail period is set along the way; the
// checks after the loop count on exactly that, so a new case that succeeds in changing the
// registry must be added to their numbers.
TEST_F(ApiDaFarmTeste, TabelaDePedidos) {
  // Well-formed JSON of 70012 bytes: 70000 letters plus 12 of wrapping. Only its size can make it
  // invalid.
  const std::string grande = "{\"Chave\":\"" + std::string(70000, 'a') + "\"}";
  // The scale's setting travels as JSON text inside the string field Cmd, so it is encoded twice:
  // dump() escapes the inner quotes. `modo` is pasted in as it stands, which lets a case put any
  // number or text there.
  auto escolher = [](std::string modo) {
    return Json{{"Cmd", "{\"Porta\":\"/dev/ttyUSB0\",\"Modo\":" + modo + ",\"Casas\":3}"}}.dump();
  };
  // Supplies a valid brand, so a case gets past "escolha a marca" and is refused for the field it
  // is about.
  auto imp = [](std::string campos) { return "{\"Imp\":{\"marca\":\"klipper\"," + campos + "}}"; };
  auto cam = [](std::string campos) { return "{\"Cam\":{" + campos + "}}"; };
  // A corpo of just "~" accepts any body, since an empty text is found in every string. It serves
  // where the status alone matters, as with the command to a printer that does not exist.
  struct Caso {
    Pedido p;
    int status;
    std::string corpo;  // the whole body, or a part of it after "~"
  };
  const std::string semDireito = "sem permissão para configurar a farm\n";
  const std::string ipRuim = "digite o IP da impressora (ex.: 192.168.0.50)\n";
  const std::string ipDaCamRuim = "digite o IP da câmera (ex.: 192.168.0.60)\n";
  // Some values are picked for what a careless check would do with them. 4294967296 and
  // -4294967296 are multiples of 2^32: cut to 32 bits both become 0, which is a valid period
  // meaning for ever. 9223372036854775808 is one past the largest int64_t. "Klipper" shows that
  // values keep their case although keys do not. fe80::1 is refused for want of brackets, while
  // [::1]:7125 passes. The follower's command answers 502 and not 403, because commanding a
  // printer does not need the right to configure.
  const Caso casos[] = {
      // The page's header, before anything else.
      {{.acao = "apagar", .corpo = "{}", .cabecalho = false}, 403, "não\n"},
      {{.acao = "nada-disso", .corpo = "{}", .cabecalho = false}, 403, "não\n"},
      {{.metodo = "GET", .acao = "nada-disso"}, 404, "404 page not found\n"},
      {{.metodo = "GET", .acao = "balanca-procurar", .cabecalho = false}, 403, "não\n"},
      {{.metodo = "GET", .acao = "papel", .cabecalho = false, .pelaRede = false}, 403, "não\n"},
      {{.metodo = "GET", .acao = "cam", .cabecalho = false, .chave = "c9"}, 404, "câmera não encontrada\n"},
      {{.metodo = "GET", .acao = "estado", .cabecalho = false}, 200, "~\"na_rede\":true"},
      // Bodies that are not one small JSON object change nothing.
      {{.acao = "apagar", .corpo = "{\"Chave\":"}, 400, "pedido inválido\n"},
      {{.acao = "apagar", .corpo = ""}, 400, "pedido inválido\n"},
      {{.acao = "apagar", .corpo = "[1]"}, 400, "pedido inválido\n"},
      {{.acao = "apagar", .corpo = grande}, 400, "pedido inválido\n"},
      // The role: the local screen's rule first.
      {{.metodo = "GET", .acao = "papel", .pelaRede = false}, 400, "papel inválido\n"},
      {{.metodo = "GET", .acao = "papel"}, 403, "o papel se troca na janela do próprio computador\n"},
      {{.acao = "papel", .corpo = "{\"papel\":\"servidor\"}", .quem = Quem::acompanha, .pelaRede = false},
       403,
       semDireito},
      // Printers.
      {{.acao = "salvar", .corpo = imp("\"ip\":\"127.0.0.9\""), .quem = Quem::acompanha}, 403, semDireito},
      {{.acao = "salvar", .corpo = "{\"Imp\":{\"marca\":\"Klipper\",\"ip\":\"127.0.0.9\"}}"}, 400, "escolha a marca\n"},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"192.168.0.0/24\"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"  \"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"a@b\"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"fe80::1\"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"voron.local:99999\"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"a\\u0000b\"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"host_x\"")}, 400, ipRuim},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"127.0.0.9\",\"camera\":\"javascript:alert(1)\"")},
       400,
       "endereço da câmera inválido\n"},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"127.0.0.9\",\"camera\":\"rtsp://a b/c\"")},
       400,
       "endereço da câmera inválido\n"},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"voron.local:8080\",\"camera\":\"RTSP://127.0.0.9/s\"")},
       200,
       "~\"chave\":"},
      {{.acao = "salvar", .corpo = imp("\"ip\":\"[::1]:7125\"")}, 200, "~\"chave\":"},
      {{.acao = "apagar", .corpo = "{\"chave\":\"nenhuma\"}", .quem = Quem::acompanha}, 403, semDireito},
      {{.acao = "comando", .corpo = "{\"Chave\":\"nenhuma\",\"Cmd\":\"pausar\"}", .quem = Quem::acompanha}, 502, "~"},
      // Secrets only on the local screen, for who may configure.
      {{.acao = "ver-senha", .corpo = "{\"Imp\":{\"chave\":\"k1\"}}"},
       403,
       "a senha se vê na janela do próprio computador\n"},
      {{.acao = "ver-senha", .corpo = "{\"Imp\":{\"chave\":\"k1\"}}", .quem = Quem::acompanha, .pelaRede = false},
       403,
       semDireito},
      {{.acao = "ver-senha", .corpo = "{\"Imp\":{\"chave\":\"k9\"}}", .pelaRede = false},
       404,
       "impressora não encontrada\n"},
      {{.acao = "ver-senha", .corpo = "{\"IMP\":{\"CHAVE\":\"k1\"}}", .pelaRede = false},
       200,
       "{\"senha\":\"segredo\"}"},
      {{.acao = "camera-ver-senha", .corpo = "{\"Chave\":\"c1\"}"},
       403,
       "a senha se vê na janela do próprio computador\n"},
      {{.acao = "camera-ver-senha", .corpo = "{\"chave\":\"c1\"}", .quem = Quem::semLogin, .pelaRede = false},
       200,
       "{\"senha\":\"dacam\"}"},
      {{.acao = "camera-ver-senha", .corpo = "{\"chave\":\"c9\"}", .pelaRede = false}, 404, "câmera não encontrada\n"},
      // The detail period needs its field.
      {{.acao = "detalhe", .corpo = "{}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":\"30\"}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":-1}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":3651}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":4294967296}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":9223372036854775808}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":-4294967296}"}, 400, "de 0 (para sempre) a 3650 dias\n"},
      {{.acao = "detalhe", .corpo = "{\"Dias\":30}", .quem = Quem::acompanha}, 403, semDireito},
      {{.acao = "detalhe", .corpo = "{\"dias\":3650}"}, 204, ""},
      // Local-screen actions.
      {{.metodo = "GET", .acao = "acessos"}, 403, "não\n"},
      {{.metodo = "GET", .acao = "liberar-rede"}, 403, "libera-se na janela do próprio computador\n"},
      {{.metodo = "GET", .acao = "liberar-rede", .quem = Quem::acompanha, .pelaRede = false},
       403,
       "libera-se na janela do próprio computador\n"},
      // The scale's manual setting.
      {{.acao = "balanca-escolher", .corpo = escolher("{\"baud\":9600,\"bits\":9,\"paridade\":\"N\"}")},
       400,
       "ajuste inválido\n"},
      {{.acao = "balanca-escolher", .corpo = escolher("{\"baud\":9600,\"bits\":8,\"paridade\":\"X\"}")},
       400,
       "ajuste inválido\n"},
      {{.acao = "balanca-escolher", .corpo = escolher("{\"baud\":9600,\"bits\":8,\"paridade\":\"NE\"}")},
       400,
       "ajuste inválido\n"},
      {{.acao = "balanca-escolher", .corpo = escolher("{\"baud\":-9600,\"bits\":8,\"paridade\":\"E\"}")},
       400,
       "ajuste inválido\n"},
      {{.acao = "balanca-escolher", .corpo = "{\"Cmd\":\"não é json\"}"}, 400, "ajuste inválido\n"},
      {{.acao = "balanca-escolher",
        .corpo = escolher("{\"baud\":9600,\"bits\":8,\"paridade\":\"N\"}"),
        .quem = Quem::acompanha},
       403,
       semDireito},
      // Cameras.
      {{.acao = "camera-salvar", .corpo = cam("\"ip\":\"127.0.0.3:554\"")}, 400, ipDaCamRuim},
      {{.acao = "camera-salvar", .corpo = cam("\"ip\":\"\"")}, 400, ipDaCamRuim},
      {{.acao = "camera-salvar", .corpo = cam("\"ip\":\"127.0.0.4\",\"caminho\":\"stream 1\"")},
       400,
       "caminho do vídeo inválido\n"},
      {{.acao = "camera-salvar", .corpo = cam("\"ip\":\"127.0.0.4\",\"caminho\":\"s<1>\"")},
       400,
       "caminho do vídeo inválido\n"},
      {{.acao = "camera-salvar", .corpo = cam("\"ip\":\"127.0.0.4\",\"caminho\":\"live/ch0?x=1\"")},
       400,
       "caminho do vídeo inválido\n"},
      {{.acao = "camera-salvar", .corpo = cam("\"ip\":\"127.0.0.4\""), .quem = Quem::acompanha}, 403, semDireito},
      {{.acao = "camera-testar", .corpo = cam("\"ip\":\"127.0.0.4:80\"")}, 400, ipDaCamRuim},
      {{.acao = "cam-tapo", .corpo = "{\"Chave\":\"c1\",\"Cmd\":\"reiniciar:1\"}", .quem = Quem::acompanha},
       403,
       "sem permissão para mexer na câmera\n"},
      {{.acao = "cam-reconhecer", .corpo = "{\"Chave\":\"c1\"}"}, 400, "pedido inválido\n"},
      {{.acao = "cam-reconhecer", .corpo = "{\"Chave\":\"c1\",\"Ligar\":true}", .quem = Quem::acompanha},
       403,
       semDireito},
      {{.acao = "cam-reconhecer", .corpo = "{\"Chave\":\"c1\",\"Ligar\":true}"},
       502,
       "não deu para mudar agora (sem o portal?)\n"},
      {{.metodo = "GET", .acao = "cam-caixas", .chave = "c1"}, 502, "sem o portal agora\n"},
      {{.metodo = "GET", .acao = "cam-ao-vivo", .chave = "c9"}, 404, "câmera não encontrada\n"},
      // The rest of the configure right.
      {{.metodo = "GET", .acao = "procurar", .quem = Quem::acompanha}, 403, semDireito},
      {{.metodo = "GET", .acao = "macs-na-rede", .quem = Quem::acompanha}, 403, semDireito},
      {{.acao = "associar-mac", .corpo = "{}", .quem = Quem::acompanha}, 403, semDireito},
      {{.metodo = "GET", .acao = "balanca-portas", .quem = Quem::acompanha}, 403, semDireito},
      {{.metodo = "GET", .acao = "atualizar", .quem = Quem::acompanha},
       403,
       "só quem configura a farm atualiza o programa\n"},
      {{.acao = "ligar-equipamento", .corpo = "{\"Chave\":\"k1\"}"}, 400, "pedido inválido\n"},
  };
  for (const Caso& k : casos) {
    auto r = chamarApi(k.p);
    // Cut at 120 bytes so that a failure with the oversized body does not fill the output.
    const std::string onde = k.p.metodo + " " + k.p.acao + " " + k.p.corpo.substr(0, 120);
    EXPECT_EQ(r.status, k.status) << onde << " -> " << r.body;
    if (!k.corpo.empty() && k.corpo[0] == '~')
      EXPECT_NE(r.body.find(k.corpo.substr(1)), std::string::npos) << onde << " -> " << r.body;
    else
      EXPECT_EQ(r.body, k.corpo) << onde;
  }
  // None of the refused requests touched the registry: two saved, nothing removed.
  const Config c = copiaDaConfig();
  // Two from SetUp plus the two accepted saves, voron.local:8080 and [::1]:7125.
  EXPECT_EQ(c.impressoras.size(), 4u);
  EXPECT_EQ(c.cameras.size(), 1u);
  // The one accepted period, which is also the upper bound; 3651 was refused before it.
  EXPECT_EQ(c.dias_de_detalhe, 3650);
  EXPECT_EQ(c.impressoras[2].ip, "voron.local:8080");
  // Saved without a name, a printer takes its address as typed, port included.
  EXPECT_EQ(c.impressoras[2].nome, "voron.local:8080");
  // The account's name holds a line break, so an entry that wrote it raw would show here as a line
  // with CR or LF inside; in a log file that passes for an entry of its own.
  for (const auto& l : linhasDoDiario()) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
}

// A device's image reaches the screens only as the JPEG or PNG its bytes are,
// labelled so and never sniffed: an SVG with a script would run as the screen.
TEST_F(ApiDaFarmTeste, ImagemDeAparelhoSoComoJpegOuPng) {
  teste::ImpressoraFalsa camera;
  // The eight bytes of the PNG signature and then plain text: the type is settled by how the bytes
  // begin, not by decoding a picture. The length is given so that the signature is exactly those
  // eight bytes.
  const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "png";
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch('estado')</script></svg>";
  struct Caso {
    std::string corpo, tipo;
    int status;
    std::string tipoDado, corpoDado;
  };
  // Each case sets the type the device declares against what it really sends. HTML declared as
  // image/jpeg is refused, and a PNG declared as SVG is passed on as image/png, so the declared
  // type counts for nothing either way.
  const Caso casos[] = {
      {svg, "image/svg+xml", 502, "text/plain; charset=utf-8", "o endereço não devolveu uma imagem\n"},
      {"<html><script>1</script></html>", "image/jpeg", 502, "text/plain; charset=utf-8",
       "o endereço não devolveu uma imagem\n"},
      {png, "image/svg+xml", 200, "image/png", png},
      {teste::jpegFalso("j"), "image/gif", 200, "image/jpeg", teste::jpegFalso("j")},
  };
  (void)mudarConfig([&](Config& c) {
    ImpressoraCfg i{"k2", "klipper", "Com câmera", "127.0.0.1", 7125, "", "", camera.url() + "/foto", ""};
    c.impressoras.push_back(i);
  });
  for (const auto& k : casos) {
    camera.responder("GET", "/foto", teste::RespostaDaImpressora::texto(200, k.corpo, k.tipo));
    // Asked without the page's header, as an image element in a page would ask, since it cannot
    // add headers of its own.
    auto r = chamarApi({.metodo = "GET", .acao = "camera", .cabecalho = false, .chave = "k2"});
    EXPECT_EQ(r.status, k.status) << k.tipo;
    EXPECT_EQ(r.get_header_value("Content-Type"), k.tipoDado) << k.tipo;
    EXPECT_EQ(r.body, k.corpoDado) << k.tipo;
    // Checked on the refusals as well as on the images.
    EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff") << k.tipo;
  }
}

// What an account that only follows the farm gets in the state, and then what the local screen
// without a login gets. The first must not carry the printers' addresses and secrets; the second
// has the full right to configure.
TEST_F(ApiDaFarmTeste, EstadoSemODireitoDeConfigurar) {
  auto r = chamarApi({.metodo = "GET", .acao = "estado", .quem = Quem::acompanha});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.get_header_value("Cache-Control"), "no-store");
  Json e = Json::parse(r.body);
  // An exact count, so a field added to or taken from the state fails here and has to be
  // considered for accounts without the right to configure.
  EXPECT_EQ(e.size(), 24u);
  EXPECT_EQ(e["pode_configurar"], false);
  EXPECT_EQ(e["quem"], "Ana\r\nfalsa");
  EXPECT_EQ(e["sem_login"], false);
  EXPECT_EQ(e["versao"], "1.12.28");
  ASSERT_GE(e["impressoras"].size(), 2u);
  // The fields stay in the answer with blank values (0 for the port) and are not left out.
  for (const auto& i : e["impressoras"]) {
    EXPECT_EQ(i["ip"], "");
    EXPECT_EQ(i["porta"], 0);
    EXPECT_EQ(i["serie"], "");
    EXPECT_EQ(i["senha"], "");
  }
  // Only k1 has a MAC, so joining the two gives the same text in whichever order the state lists
  // them. It also shows that the MAC, unlike the IP, is still given to who only follows.
  EXPECT_EQ(e["impressoras"][1]["mac"].get<std::string>() + e["impressoras"][0]["mac"].get<std::string>(),
            "aa:bb:cc:dd:ee:ff");
  auto local =
      Json::parse(chamarApi({.metodo = "GET", .acao = "estado", .quem = Quem::semLogin, .pelaRede = false}).body);
  EXPECT_EQ(local["sem_login"], true);
  EXPECT_EQ(local["pode_configurar"], true);
  // Only the first seven characters are compared, because the rest depends on the machine the test
  // runs on.
  EXPECT_EQ(local["endereco_na_rede"].get<std::string>().substr(0, 7), "http://");
}

// The state is written once and served again with its ETag: a page that has it
// gets 304; rights, the configuration and the live readings each show at once.
TEST_F(ApiDaFarmTeste, EstadoProntoComETag) {
  auto primeiro = chamarApi({.metodo = "GET", .acao = "estado"});
  ASSERT_EQ(primeiro.status, 200);
  const std::string etag = primeiro.get_header_value("ETag");
  ASSERT_FALSE(etag.empty());
  // The quotes are part of the tag. The list case below joins it straight after W/ and relies on
  // them.
  EXPECT_EQ(etag.front(), '"');
  EXPECT_NE(primeiro.body.find("\"ip\":\"127.0.0.1\""), std::string::npos);

  // If-None-Match is compared weakly and may be a list: with the outer tag unknown and ours
  // second, marked W/, the answer is still 304. An unknown tag alone, or no header, gets the whole
  // state again.
  struct Caso {
    const char* nome;
    std::string seNaoFor;
    int status;
  } casos[] = {
      {"the same", etag, 304},
      {"weak, in a list", "\"outro\", W/" + etag, 304},
      {"another", "\"0000\"", 200},
      {"none", "", 200},
  };
  for (const auto& c : casos) {
    auto r = chamarApi({.metodo = "GET", .acao = "estado", .seNaoFor = c.seNaoFor});
    EXPECT_EQ(r.status, c.status) << c.nome;
    // The tag goes out with the 304 too, not only with a full answer.
    EXPECT_EQ(r.get_header_value("ETag"), etag) << c.nome;
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.nome;
    if (c.status == 200) {
      EXPECT_EQ(r.body, primeiro.body) << c.nome;
    }
  }

  // Another kind of account never gets the first one's bytes.
  auto acompanha = chamarApi({.metodo = "GET", .acao = "estado", .quem = Quem::acompanha, .seNaoFor = etag});
  ASSERT_EQ(acompanha.status, 200);
  EXPECT_NE(acompanha.get_header_value("ETag"), etag);
  const Json visto = Json::parse(acompanha.body);
  for (const auto& i : visto["impressoras"]) EXPECT_EQ(i["ip"], "");

  // A change of the configuration shows in the next answer.
  ASSERT_TRUE(mudarConfig([](Config& c) { c.impressoras[0].nome = "Voron Renomeada"; }));
  // The page still sends the tag from before the change. A 304 here would keep the old name on the
  // screen.
  auto depois = chamarApi({.metodo = "GET", .acao = "estado", .seNaoFor = etag});
  ASSERT_EQ(depois.status, 200);
  EXPECT_NE(depois.body.find("Voron Renomeada"), std::string::npos);
  const std::string etag2 = depois.get_header_value("ETag");
  EXPECT_NE(etag2, etag);

  // So does a new reading of the polling loop.
  agoraDasImpressoras().comTrava([](AgoraDasImpressoras::Mapa& m) {
    m["k1"].leitura.sinal = "imprimindo";
    return 0;
  });
  auto lida = chamarApi({.metodo = "GET", .acao = "estado", .seNaoFor = etag2});
  ASSERT_EQ(lida.status, 200);
  EXPECT_NE(lida.body.find("imprimindo"), std::string::npos);
  // The readings belong to the process, and TearDown resets only the configuration.
  agoraDasImpressoras().esquecer();
}

// Saving over an existing key merges with what is stored. An empty secret means "unchanged",
// because the page may not have the secret to send back; a port outside the valid range becomes 0
// without refusing the request (70000 and -5 both do); the name is trimmed, and " Voron 2 " is
// kept as "Voron 2".
TEST_F(ApiDaFarmTeste, SalvarMantemOSegredoETrocaDeMarca) {
  // Same key, empty secret, new port out of range: the stored secret and MAC stay.
  auto r = chamarApi(
      {.acao = "salvar",
       .corpo = R"({"Imp":{"chave":"k1","marca":"klipper","nome":" Voron 2 ","ip":"127.0.0.1","porta":70000}})"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["chave"], "k1");
  ImpressoraCfg k1 = copiaDaConfig().impressoras[0];
  EXPECT_EQ(k1.senha, "segredo");
  EXPECT_EQ(k1.mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(k1.porta, 0);
  EXPECT_EQ(k1.nome, "Voron 2");
  // Another brand with the same serial: serial and MAC go.
  ASSERT_EQ(
      chamarApi({.acao = "salvar",
                 .corpo = R"({"Imp":{"chave":"b1","marca":"klipper","ip":"127.0.0.2","serie":"01S00","porta":-5}})"})
          .status,
      200);
  // The request repeats the serial 01S00, yet it ends up empty: a change from bambu to klipper
  // drops it even when it was sent. No name was sent either, so the IP takes its place, not the
  // old name X1.
  ImpressoraCfg b1 = copiaDaConfig().impressoras[1];
  EXPECT_EQ(b1.serie, "");
  EXPECT_EQ(b1.marca, "klipper");
  EXPECT_EQ(b1.porta, 0);
  EXPECT_EQ(b1.nome, "127.0.0.2");
}

// Removing a Bambu printer puts its serial in bambu_fora, and saving a printer with that serial
// takes it out again. The serial is the link between the two steps, since the second save sends no
// key and gets a new one.
TEST_F(ApiDaFarmTeste, BambuTiradaFicaForaAteSerGuardadaDeNovo) {
  ASSERT_EQ(chamarApi({.acao = "apagar", .corpo = R"({"chave":"b1"})"}).status, 204);
  Config c = copiaDaConfig();
  EXPECT_EQ(c.impressoras.size(), 1u);
  EXPECT_EQ(c.bambu_fora, std::vector<std::string>{"01S00"});
  // The entry names the account by name and user, with the CR and the LF of the name turned into
  // two spaces.
  EXPECT_NE(linhasDoDiario().back().find("Impressora X1 tirada da farm por Ana  falsa (ana)."), std::string::npos);
  ASSERT_EQ(
      chamarApi({.acao = "salvar", .corpo = R"({"Imp":{"marca":"bambu","ip":"127.0.0.2","serie":"01S00"}})"}).status,
      200);
  c = copiaDaConfig();
  EXPECT_TRUE(c.bambu_fora.empty());
  EXPECT_EQ(c.impressoras.back().nome, "127.0.0.2");
  // A printer saved without a key is given one of 16 characters; it went to the end of the list.
  EXPECT_EQ(c.impressoras.back().chave.size(), 16u);
}

TEST_F(ApiDaFarmTeste, CamerasGuardadasComSuasRegras) {
  auto r = chamarApi(
      {.acao = "camera-salvar", .corpo = R"({"Cam":{"chave":"c1","ip":"127.0.0.3","girar":45,"porta":70000}})"});
  ASSERT_EQ(r.status, 200) << r.body;
  CameraCfg c1 = copiaDaConfig().cameras[0];
  EXPECT_EQ(c1.girar, 0);
  EXPECT_EQ(c1.porta, 0);
  EXPECT_EQ(c1.senha, "dacam");
  EXPECT_EQ(c1.senha_tapo, "datapo");
  EXPECT_EQ(c1.mac, "11:22:33:44:55:66");
  // A missing name is built from the IP; the stored name "Porta" is not kept.
  EXPECT_EQ(c1.nome, "Câmera 127.0.0.3");
  ASSERT_EQ(
      chamarApi(
          {.acao = "camera-salvar",
           .corpo = R"({"Cam":{"chave":"c1","ip":"127.0.0.5","girar":270,"senha_tapo":" - ","caminho":"stream2"}})"})
          .status,
      200);
  c1 = copiaDaConfig().cameras[0];
  // An empty or absent secret means "keep", so clearing one needs a value of its own: a dash, here
  // with blanks around it.
  EXPECT_EQ(c1.senha_tapo, "");
  EXPECT_EQ(c1.mac, "");
  EXPECT_EQ(c1.girar, 270);
  EXPECT_EQ(c1.caminho, "stream2");
  // A key that does not exist: 204, nothing logged.
  const size_t linhas = linhasDoDiario().size();
  EXPECT_EQ(chamarApi({.acao = "camera-apagar", .corpo = R"({"Chave":"nada"})"}).status, 204);
  EXPECT_EQ(linhasDoDiario().size(), linhas);
  EXPECT_EQ(chamarApi({.acao = "camera-apagar", .corpo = R"({"Chave":"c1"})"}).status, 204);
  EXPECT_TRUE(copiaDaConfig().cameras.empty());
}

// With no account, the diary names the author as the window of this computer, without login. That
// phrase follows a "por" in both messages.
TEST_F(ApiDaFarmTeste, PapelEDetalheNoDiario) {
  EXPECT_EQ(
      chamarApi({.acao = "papel", .corpo = R"({"Papel":"estacao"})", .quem = Quem::semLogin, .pelaRede = false}).status,
      204);
  EXPECT_EQ(copiaDaConfig().papel, "estacao");
  // Checks that the entry ends with the message: the place where it is found must equal the line's
  // length less the message's. A prefix of 20 bytes, for instance, makes both sides 20.
  EXPECT_EQ(linhasDoDiario().back().find(
                "Este computador agora é uma estação, só os aparelhos ligados nele (por a janela deste computador (sem "
                "login))."),
            linhasDoDiario().back().size() - std::string("Este computador agora é uma estação, só os aparelhos ligados "
                                                         "nele (por a janela deste computador (sem login)).")
                                                 .size());
  // 0 is a real value here, not a missing one: it passes the check and is logged as "para sempre",
  // whereas a body without Dias is refused.
  EXPECT_EQ(chamarApi({.acao = "detalhe", .corpo = R"({"Dias":0})", .quem = Quem::semLogin}).status, 204);
  EXPECT_NE(linhasDoDiario().back().find("O detalhe das impressoras fica guardado para sempre (por a janela deste "
                                         "computador (sem login))."),
            std::string::npos);
}

TEST_F(ApiDaFarmTeste, CaixasDoPortalRepassadas) {
  portal.responder("GET", "/farm-api/camera-caixas",
                   teste::RespostaFalsa::json(200, Json{{"diz", "<b>Ana</b>"}, {"reconhecer", false}}));
  // No camera has this key, and the answer is still 200: the boxes come from the portal without a
  // lookup in the registry, unlike the live video, which answers 404 for an unknown key. The
  // ampersand would split a query if it were joined in unescaped.
  auto r = chamarApi({.metodo = "GET", .acao = "cam-caixas", .cabecalho = false, .chave = "c1&x"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.get_header_value("Content-Type"), "application/json; charset=utf-8");
  // The markup comes through as the portal sent it; the relay does not escape it.
  EXPECT_EQ(Json::parse(r.body)["diz"], "<b>Ana</b>");
  portal.responder("POST", "/farm-api/camera-reconhecer", teste::RespostaFalsa::json(200, Json{{"ok", true}}));
  // Ligar is optional so that an explicit false, which turns recognition off, differs from a
  // missing field, which the table above shows refused with 400.
  EXPECT_EQ(chamarApi({.acao = "cam-reconhecer", .corpo = R"({"Chave":"c1","Ligar":false})"}).status, 204);
}

TEST_F(ApiDaFarmTeste, VersaoEEquipamentosDoPortal) {
  // A version remembered from an earlier check would be served in place of the one this portal
  // publishes.
  esquecerVersaoCacheada();
  portal.versaoPublicada({{"versao", "2.0.1"}, {"numero", 50}});
  auto r = chamarApi({.metodo = "GET", .acao = "versao", .cabecalho = false});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["nova"], "2.0.1");
  // Plain JSON answers, never kept by a cache.
  auto comoJson = [](const httplib::Response& x) {
    EXPECT_EQ(x.get_header_value("Content-Type"), "application/json") << x.body;
    EXPECT_EQ(x.get_header_value("Cache-Control"), "no-store") << x.body;
  };
  comoJson(r);

  // Not linked to the portal yet: the list's error, and no link made.
  r = chamarApi({.metodo = "GET", .acao = "equipamentos"});
  EXPECT_EQ(r.status, 502) << r.body;
  r = chamarApi({.acao = "ligar-equipamento", .corpo = R"({"Chave":"k1","Equipamento":7})"});
  EXPECT_EQ(r.status, 400) << r.body;

  // From here on the portal knows this computer, and the same two requests succeed.
  teste::parearNoFalso(portal, "chave-1");
  portal.equipamentos(Json::array({{{"id", 7}, {"nome", "Voron da oficina"}}}));
  r = chamarApi({.metodo = "GET", .acao = "equipamentos"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["equipamentos"][0]["nome"], "Voron da oficina");
  comoJson(r);
  r = chamarApi({.acao = "ligar-equipamento", .corpo = R"({"Chave":"k1","Equipamento":7})"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The text uses the portal's name for equipment 7, not the printer's name in the registry, which
  // is just "Voron".
  EXPECT_EQ(Json::parse(r.body)["texto"], "Ligado a Voron da oficina.");
  comoJson(r);
  // As who, the account's user name alone.
  auto p = portal.pedidos("POST", "/farm-api/ligar-equipamento");
  // One request only: the attempt made before pairing never reached the portal.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].json()["quem"], "ana");
}

// Goes in through rotas and not straight to the API, so the secret in the path, the Host header
// and the session's account are settled by the local screen's own code.
TEST_F(ApiDaFarmTeste, NaTelaLocalSobOSegredo) {
  // No accounts yet: the person at this computer is let in without a login.
  ASSERT_TRUE(banco().guardarAcessos({}));
  (void)mudarConfig([](Config& c) { c.segredo = std::string(32, 'b'); });
  ServicosDaTela s;
  servicosDaFarmNaTela(s);
  usarServicosDaTelaParaTeste(s);
  auto pedirLocal = [](const std::string& acao, bool cabecalho) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/" + std::string(32, 'b') + "/api/farm/" + acao;
    req.headers.emplace("Host", "127.0.0.1:47820");
    if (cabecalho) req.headers.emplace("X-Brontel-Tela", "1");
    httplib::Response res;
    rotas(req, res);
    teste::lerOProvedor(res);
    return res;
  };
  auto e = pedirLocal("estado", false);
  ASSERT_EQ(e.status, 200) << e.body;
  Json j = Json::parse(e.body);
  EXPECT_EQ(j["na_rede"], false);
  EXPECT_EQ(j["sem_login"], true);
  EXPECT_EQ(j["pode_configurar"], true);
  // The body shows which screen the API took this for: the same GET on the LAN screen is refused
  // with 403 before the role is looked at.
  auto papel = pedirLocal("papel", true);
  EXPECT_EQ(papel.status, 400);
  EXPECT_EQ(papel.body, "papel inválido\n");
  // The services are set for the whole process, so they are emptied again.
  usarServicosDaTelaParaTeste({});
}

// The page's turning commands reach a camera that speaks ONVIF, and the state
// shows what its probe found.
TEST_F(ApiDaFarmTeste, GirarUmaCameraDeVerdade) {
  const std::string ip = teste::loopbackProprio();
  // The password is the one SetUp gave camera c1; the user name is set just below, so that the
  // credentials match what this device expects.
  teste::OnvifFalsa onvif(ip, "admin", "dacam");
  ASSERT_TRUE(onvif.ok());
  onvif.posicoes({{"7", "Mesa"}});
  (void)mudarConfig([&](Config& c) {
    c.cameras[0].ip = ip;
    c.cameras[0].usuario = "admin";
  });
  // Any earlier probe of c1 must be forgotten, as the first command below is expected to find
  // none.
  esquecerGiros();
  // Sent by an account without the right to configure: turning a camera does not need it.
  auto girar = [](const std::string& cmd) {
    return chamarApi(
        {.acao = "cam-girar", .corpo = Json{{"Chave", "c1"}, {"Cmd", cmd}}.dump(), .quem = Quem::acompanha});
  };
  // With no probe result for the camera the command is not sent; it is refused with a message to
  // try again, and the probe follows.
  auto r = girar("pos:7");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "a câmera ainda está sendo conferida: tente de novo em alguns segundos\n");
  ASSERT_TRUE(onvif.esperarChamadas("GetPresets", 1));
  // The call reaching the device comes before its answer is stored, so waiting for the call alone
  // would let the next command arrive too early.
  ASSERT_TRUE(teste::esperarQue([] { return giroGuardado("c1").has_value(); }));
  EXPECT_EQ(girar("pos:7").status, 204);
  EXPECT_EQ(onvif.chamadas("GotoPreset").at(0).texto("PresetToken"), "7");
  EXPECT_TRUE(teste::noDiario("Câmera Porta foi para uma posição salva (Ana  falsa (ana))."));  // one line
  EXPECT_EQ(girar("pos:a b").body, "posição inválida\n");
  EXPECT_EQ(girar("img").status, 204);
  // "img" turns the picture and not the camera: the new rotation is kept in the configuration.
  EXPECT_EQ(copiaDaConfig().cameras[0].girar, 90);

  Json e = Json::parse(chamarApi({.metodo = "GET", .acao = "estado", .quem = Quem::acompanha}).body);
  ASSERT_EQ(e["cameras"].size(), 1u);
  // Each saved position becomes a pair, t for its token and n for its name; the token is what
  // "pos:" sends back.
  EXPECT_EQ(e["cameras"][0]["ptz"], (Json{{"gira", true}, {"posicoes", Json::array({{{"t", "7"}, {"n", "Mesa"}}})}}));
  EXPECT_EQ(e["cameras"][0]["tem_senha"], true);
  // For a camera the address is left out altogether, whereas a printer's is sent blank. tem_senha
  // says that a password exists, and the search through the whole state checks that the password
  // itself is nowhere in it.
  EXPECT_FALSE(e["cameras"][0].contains("ip"));
  EXPECT_EQ(e.dump().find("dacam"), std::string::npos);
  esquecerGiros();
}

// Compares real answers with the forms the pages read. An empty list would say nothing of the form
// of its items, so each part first arranges at least one item (a front camera, a found printer, a
// cloud printer, a box, a link) and most assert that it is there.
TEST_F(ApiDaFarmTeste, RespostasNasFormasQueAsPaginasLeem) {
  auto conferir = [&](const std::string& acao, const httplib::Response& r) {
    ASSERT_EQ(r.status, 200) << acao << ": " << r.body;
    EXPECT_EQ(teste::foraDaForma(Json::parse(r.body), acao), std::vector<std::string>{});
  };
  teste::parearNoFalso(portal, "chave-1");
  // Cleans up in a destructor because a failed ASSERT leaves the test at once, and the front
  // cameras, the replaced scan and the search's progress would otherwise remain for later tests.
  struct Desfazer {
    ~Desfazer() {
      guardarFrentes({});
      usarProcuraDaRedeParaTeste({});
      reiniciarABusca();
    }
  } desfazer;
  guardarFrentes({{"k1", "c1"}});

  // The state as who configures and as who only follows sees it.
  for (Quem q : {Quem::configura, Quem::acompanha}) {
    auto r = chamarApi({.metodo = "GET", .acao = "estado", .quem = q});
    ASSERT_EQ(Json::parse(r.body)["frentes"].size(), 1u) << r.body;
    conferir("estado", r);
    // Written without a tree, it is byte for byte what a tree of it writes.
    EXPECT_EQ(r.body, escreverJson(Json::parse(r.body)) + "\n");
  }
  conferir("balanca", chamarApi({.metodo = "GET", .acao = "balanca"}));

  // A scan that found a Bambu printer of the linked cloud account.
  Achada a;
  a.ip = "127.0.0.9";
  a.marca = "bambu";
  // The same serial as the cloud printer given to the portal below.
  a.serie = "01S09";
  a.portas = {8883};
  a.detalhes = {{"Modelo", "X1"}};
  // The scan is replaced by one with a fixed result, so the real network is not searched. The
  // lambda holds its own copy of the printer.
  usarProcuraDaRedeParaTeste([a](const Prazo&) { return Varredura{{a}, {"127.0.0.0"}}; });
  portal.nuvem(
      Json::array({{{"serie", "01S09"}, {"codigo", "12345678"}, {"nome", "X1 da oficina"}, {"conta", "ana"}}}));
  ASSERT_EQ(chamarApi({.metodo = "GET", .acao = "procurar"}).status, 200);
  // "procurar" only starts the search; without this wait the progress could be read before there
  // is a result in it.
  esperarABusca();
  auto r = chamarApi({.metodo = "GET", .acao = "procurar-andamento"});
  ASSERT_EQ(Json::parse(r.body)["resultado"]["achadas"].size(), 1u) << r.body;
  ASSERT_EQ(Json::parse(r.body)["resultado"]["nuvem"].size(), 1u) << r.body;
  conferir("procurar-andamento", r);

  // What the portal says of a camera's image, relayed.
  portal.responder(
      "GET", "/farm-api/camera-caixas",
      teste::RespostaFalsa::json(
          200,
          Json{{"diz", "Ana na frente"},
               {"reconhecer", false},
               {"caixas",
                {{"w", 640},
                 {"h", 360},
                 {"em", 1700000000},
                 {"c", Json::array({{{"t", "c"}, {"n", "Ana"}, {"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.4}}})}}}}));
  conferir("cam-caixas", chamarApi({.metodo = "GET", .acao = "cam-caixas", .chave = "c1"}));

  // The portal's equipment with one link made.
  portal.equipamentos(
      Json::array({{{"id", 7}, {"nome", "Voron da oficina"}, {"codigo", "EQ-7"}, {"local", "Bancada"}}}));
  // The link is made before the list is asked for, so that "ligadas" has an entry to check.
  ASSERT_EQ(chamarApi({.acao = "ligar-equipamento", .corpo = R"({"Chave":"k1","Equipamento":7})"}).status, 200);
  r = chamarApi({.metodo = "GET", .acao = "equipamentos"});
  ASSERT_EQ(Json::parse(r.body)["ligadas"].size(), 1u) << r.body;
  conferir("equipamentos", r);
}

}  // namespace
}  // namespace zarvelo
