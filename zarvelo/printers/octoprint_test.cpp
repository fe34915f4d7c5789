/*
 * Drives the connector through its public operations against a fake OctoPrint server, a raw
 * listener that keeps the request head, and a socket that refuses. The tests cover how the job's
 * state text becomes a signal, what a reading keeps without temperatures, the key header, the
 * command bodies and the error texts shown to the user. Each test builds its own servers, so
 * request counts do not carry over from one test to the next.
 */
#include "zarvelo/printers/octoprint.h"

#include <gtest/gtest.h>

#include "testing/impressora_falsa.h"
#include "testing/tomada.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::OctoPrintFalso;

// Looks the connector up by brand name, so these tests also depend on its being registered as
// `octoprint`.
const Conector& conectorOctoprint() { return *acharMarca("octoprint")->conector; }

// Points the settings at the fake server's own address and port; the default empty key suits a
// fake made without one.
ImpressoraCfg daFalsa(const OctoPrintFalso& f, std::string senha = "") {
  ImpressoraCfg i;
  i.chave = "00112233aabbccdd";
  i.marca = "octoprint";
  i.nome = "Ender";
  i.ip = f.ip();
  i.porta = f.porta();
  i.senha = std::move(senha);
  return i;
}

// Made anew at each call, so that one reading does not use up the next one's time.
Prazo quatroSegundos() { return Prazo::em(4s); }

// `offset` is not a field of the parsed heater, so the readings also show that an unknown member
// does no harm.
const Json temperaturas = {{"temperature",
                            {{"tool0", {{"actual", 214.8}, {"target", 215.0}, {"offset", 0}}},
                             {"bed", {{"actual", 59.9}, {"target", 60.0}}}}}};

TEST(OctoPrint, StateTable) {
  OctoPrintFalso f("chave");
  f.impressora(temperaturas);
  struct Caso {
    Json job;
    std::string sinal, etapa, erro;
    double progresso;
    int64_t decorrido, restante;
  };
  // `progress` defaults to an empty object, so a row without numbers expects 0 for the progress
  // and both times.
  auto job = [](std::string state, Json progress = Json::object(), std::string error = "") {
    return Json{
        {"state", state}, {"progress", progress}, {"job", {{"file", {{"name", "peça.gcode"}}}}}, {"error", error}};
  };
  const std::string desconectada = "OctoPrint ligado, impressora desconectada";
  // The rows fix the order of the rules and their borders: "Offline after error" is an error
  // although it begins with "offline", and "Operational" is finished at 100 but ready at 99.9.
  for (const Caso& k : {
           // The times lose their fraction without rounding: 125.9 becomes 125, not 126, and 900.2
           // becomes 900.
           Caso{job("Printing from SD", {{"completion", 12.5}, {"printTime", 125.9}, {"printTimeLeft", 900.2}}),
                "imprimindo", "Imprimindo", "", 12.5, 125, 900},
           Caso{job("Printing"), "imprimindo", "Imprimindo", "", 0, 0, 0},
           Caso{job("Pausing", {{"completion", 50}}), "pausada", "Pausada", "", 50, 0, 0},
           Caso{job("Paused"), "pausada", "Pausada", "", 0, 0, 0},
           Caso{job("Offline after error", {}, "Too many consecutive timeouts"), "erro", "Com erro",
                "Too many consecutive timeouts", 0, 0, 0},
           Caso{job("Error: Thermal runaway", {}, "Thermal runaway"), "erro", "Com erro", "Thermal runaway", 0, 0, 0},
           Caso{job("Offline"), "desligada", desconectada, "", 0, 0, 0},
           Caso{job("Closed"), "desligada", desconectada, "", 0, 0, 0},
           Caso{job("Operational", {{"completion", 100}}), "terminada", "Impressão terminada", "", 100, 0, 0},
           Caso{job("Operational", {{"completion", nullptr}, {"printTime", nullptr}}), "pronta", "Pronta", "", 0, 0, 0},
           Caso{job("Operational", {{"completion", 99.9}}), "pronta", "Pronta", "", 99.9, 0, 0},
           Caso{job("Cancelling", {{"completion", 40}}), "pronta", "Pronta", "", 40, 0, 0},
       }) {
    // Only the job changes from row to row; the temperatures set above serve all of them.
    f.trabalho(k.job);
    auto l = conectorOctoprint().Ler(quatroSegundos(), daFalsa(f, "chave"));
    const std::string state = k.job["state"];
    // Stops the test on a failed reading, because the checks below dereference the result.
    ASSERT_TRUE(l) << state << ": " << l.error().texto;
    EXPECT_EQ(l->sinal, k.sinal) << state;
    EXPECT_EQ(l->etapa, k.etapa) << state;
    EXPECT_EQ(l->erro, k.erro) << state;
    EXPECT_DOUBLE_EQ(l->progresso, k.progresso) << state;
    EXPECT_EQ(l->decorrido_s, k.decorrido) << state;
    EXPECT_EQ(l->restante_s, k.restante) << state;
    EXPECT_EQ(l->arquivo, "peça.gcode");
    EXPECT_TRUE(l->tem_camera);
    EXPECT_DOUBLE_EQ(l->bico, 214.8);
    EXPECT_DOUBLE_EQ(l->bico_alvo, 215.0);
    EXPECT_DOUBLE_EQ(l->mesa, 59.9);
    EXPECT_DOUBLE_EQ(l->mesa_alvo, 60.0);
    // Neither OctoPrint answer fills the fields from here on, so they must keep their defaults.
    EXPECT_EQ(l->camara, 0);
    EXPECT_EQ(l->camadas, 0);
    EXPECT_EQ(l->modelo, "");
    EXPECT_FALSE(l->tem_peca);
    EXPECT_FALSE(l->luz.has_value());
    EXPECT_FALSE(l->rolos.has_value());
  }
}

// The 409 from /api/printer must cost the reading its temperatures only, not the signal already
// taken from the job.
TEST(OctoPrint, WithoutAConnectedPrinterTheReadingStandsWithoutTemperatures) {
  OctoPrintFalso f;
  f.trabalho({{"state", "Offline"}});
  f.impressora(nullptr);  // /api/printer answers 409
  auto l = conectorOctoprint().Ler(quatroSegundos(), daFalsa(f));
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->sinal, "desligada");
  EXPECT_EQ(l->bico, 0);
  EXPECT_EQ(l->mesa_alvo, 0);
  // One request exactly: an offline job does not skip the question, and the refusal is not
  // retried.
  EXPECT_EQ(f.http().pedidos("GET", "/api/printer").size(), 1u);

  // A heater that is missing reads as 0.
  f.impressora({{"temperature", {{"tool0", {{"actual", 30}, {"target", 0}}}}}});
  l = conectorOctoprint().Ler(quatroSegundos(), daFalsa(f));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bico, 30);
  EXPECT_EQ(l->mesa, 0);
}

TEST(OctoPrint, TheKeyGoesOnEveryRequestEvenWhenEmpty) {
  // What goes on the wire for each operation, with an empty key.
  struct Caso {
    std::string resposta;
    // Gives only success or failure, so one loop can drive the reading, the command and the camera
    // alike.
    std::function<bool(const ImpressoraCfg&)> fazer;
    // The start of the expected request line; its trailing space closes the path, so a longer path
    // would not match.
    std::string linha;
  };
  // Kept in a variable so that Content-Length below is computed from the same text that is sent.
  const std::string job = R"({"state":"Operational"})";
  for (const Caso& k :
       {Caso{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(job.size()) +
                 "\r\nConnection: close\r\n\r\n" + job,
             [](const ImpressoraCfg& i) { return conectorOctoprint().Ler(quatroSegundos(), i).has_value(); },
             "GET /api/job "},
        Caso{
            "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
            [](const ImpressoraCfg& i) { return conectorOctoprint().Comandar(Prazo::em(30s), i, "parar").has_value(); },
            "POST /api/job "},
        Caso{"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
             "\xFF\xD8\xFF\xD9",
             [](const ImpressoraCfg& i) { return conectorOctoprint().Camera(Prazo::em(8s), i).has_value(); },
             "GET /webcam/?action=snapshot "}}) {
    // Each row has a canned answer for one request. The reading also asks for temperatures, but
    // whatever comes of that cannot fail it.
    teste::EscutaCrua crua(k.resposta);
    ImpressoraCfg i;
    i.marca = "octoprint";
    i.ip = "127.0.0.1";
    i.porta = crua.porta();
    EXPECT_TRUE(k.fazer(i)) << k.linha;
    std::string cabeca = crua.cabeca();
    EXPECT_TRUE(comecaCom(cabeca, k.linha)) << cabeca;
    // An empty key leaves nothing between the colon and the line end. A client that dropped the
    // empty header would fail here.
    EXPECT_NE(cabeca.find("\r\nX-Api-Key:\r\n"), std::string::npos) << cabeca;
  }

  OctoPrintFalso f;  // a server without a key
  f.trabalho({{"state", "Operational"}});
  f.impressora(temperaturas);
  f.foto(teste::jpegFalso("webcam"));
  ImpressoraCfg i = daFalsa(f);
  ASSERT_TRUE(conectorOctoprint().Ler(quatroSegundos(), i));
  auto foto = conectorOctoprint().Camera(Prazo::em(8s), i);
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->bytes, teste::jpegFalso("webcam"));
  EXPECT_EQ(foto->tipo, "image/jpeg");
  // Looked up by path alone; the fake keeps the query apart, in `consulta`.
  auto pedidos = f.http().pedidos("GET", "/webcam/");
  ASSERT_EQ(pedidos.size(), 1u);
  EXPECT_EQ(pedidos[0].consulta, "action=snapshot");

  // Another key: refused, and the reading fails with the key's text.
  OctoPrintFalso comChave("certa");
  comChave.trabalho({{"state", "Operational"}});
  // A missing key and a wrong one must give the user the same text.
  for (std::string senha : {"", "errada"}) {
    auto l = conectorOctoprint().Ler(quatroSegundos(), daFalsa(comChave, senha));
    ASSERT_FALSE(l);
    EXPECT_EQ(textoDoErro(l.error()), "a impressora recusou a chave (confira a chave da API ou o código)");
  }
  // The right key works on the same server, so the key alone caused the refusals above.
  ASSERT_TRUE(conectorOctoprint().Ler(quatroSegundos(), daFalsa(comChave, "certa")));
}

TEST(OctoPrint, CommandsAndTheirRefusal) {
  OctoPrintFalso f("k");
  ImpressoraCfg i = daFalsa(f, "k");
  for (const char* palavra : {"pausar", "continuar", "parar"})
    ASSERT_TRUE(conectorOctoprint().Comandar(Prazo::em(30s), i, palavra));
  auto posts = f.http().pedidos("POST", "/api/job");
  ASSERT_EQ(posts.size(), 3u);
  // The bodies are compared as text, so the order of the members counts too: `command` comes
  // before `action`.
  EXPECT_EQ(posts[0].corpo, R"({"command":"pause","action":"pause"})");
  EXPECT_EQ(posts[1].corpo, R"({"command":"pause","action":"resume"})");
  EXPECT_EQ(posts[2].corpo, R"({"command":"cancel"})");
  for (const auto& p : posts) EXPECT_EQ(p.cabecalho("Content-Type"), "application/json");

  // The refusal ends in a line break that the expected text lacks, so the message must come out
  // trimmed.
  f.recusarComandos("Printer is not operational\n");
  auto r = conectorOctoprint().Comandar(Prazo::em(30s), i, "continuar");
  ASSERT_FALSE(r);
  EXPECT_EQ(textoDoErro(r.error()), "a impressora respondeu 409: Printer is not operational");

  EXPECT_FALSE(conectorOctoprint().Comandar(Prazo::em(30s), i, "luz_acende"));
  // Three accepted commands and the refused one make four.
  EXPECT_EQ(f.http().pedidos("POST", "/api/job").size(), 4u);  // the light word never went out
}

TEST(OctoPrint, PartPictureCameraAndAnUnreachableServer) {
  OctoPrintFalso f;
  ImpressoraCfg i = daFalsa(f);
  auto peca = conectorOctoprint().Peca(Prazo::em(8s), i);
  ASSERT_FALSE(peca);
  EXPECT_EQ(peca.error().texto, "o OctoPrint não guarda a imagem da peça (só com plugin de miniatura)");
  // The refusal is made locally: the server has seen no request at all.
  EXPECT_TRUE(f.http().pedidos().empty());

  auto cam = conectorOctoprint().Camera(Prazo::em(8s), i);  // no webcam configured
  ASSERT_FALSE(cam);
  EXPECT_EQ(cam.error().texto, "a câmera respondeu 404");

  // The address may carry its own port, ahead of `porta`.
  f.trabalho({{"state", "Printing"}});
  i.ip = "127.0.0.1:" + std::to_string(f.porta());
  // With a wrong `porta`, the reading can succeed only if the port inside `ip` is the one used.
  i.porta = 1;
  auto l = conectorOctoprint().Ler(quatroSegundos(), i);
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->sinal, "imprimindo");

  // A refused connection has no status to report, so the user gets a text about the port or the
  // service instead.
  teste::Tomada fechada(teste::Tomada::recusa);
  i.ip = "127.0.0.1";
  i.porta = fechada.porta();
  l = conectorOctoprint().Ler(quatroSegundos(), i);
  ASSERT_FALSE(l);
  EXPECT_EQ(textoDoErro(l.error()), "recusou a conexão (porta errada ou o serviço da impressora desligado)");
}

}  // namespace
}  // namespace zarvelo
