/*
 * Drives the Tapo control path end to end: commands go in as text such as "led:on", and the checks
 * look both at the sentence that comes back and at what a fake TLS camera recorded. The fixture
 * swaps the dialer, so an address on port 443 leads to the fake registered for it while the TLS,
 * login and batch code still runs. Configuration, sessions, remembered refusals, key pins and the
 * clock outlive a single test, so they are reset before or after each one. Tests that depend on
 * age or waiting move a fake clock instead of sleeping. The last part sends the same commands
 * through the portal's work list and the farm screen's answer.
 */
#include "zarvelo/cameras/tapo_controle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <thread>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "testing/tapo_falsa.h"
#include "testing/tls_falso.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/tapo_comandos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/portal/comandos_do_portal.h"

namespace zarvelo {
namespace {

using teste::LoginDaTapo;
using teste::TapoFalsa;

// Compared word for word, so a change to the sentence has to be made here too. The last check of
// the Sentences test builds an error from this same text to show that the words alone do not make
// it the password refusal.
const std::string senhaErrada(
    "a câmera recusou a senha da conta Tapo: é a senha da conta do app Tapo dona da câmera (quem entra com Google ou "
    "Apple precisa criar uma senha no app). Depois de várias tentativas erradas a câmera trava uns 30 minutos");
// Expected when the dial is refused, and also when a peer answers with something that cannot be
// framed as HTTP.
const std::string semResposta = "a câmera não respondeu na porta 443: confira se está ligada e o IP";

class Tapo : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configuration, sessions and pins are cleared separately because each is kept apart from the
    // others: forgetting the sessions leaves the pinned keys in place, which the changed
    // certificate test relies on.
    reiniciarConfig();
    esquecerSessoesTapo();
    pinosTls().limpar();
    // Port 443 of each fake's address becomes that fake's own port; nothing else is dialled.
    usarDiscagemDaTapoParaTeste([this](std::string_view host, int porta, const Prazo& p) -> Resultado<Soquete> {
      // Commands may dial from several threads at once, as in ManyCallersOneSession, so the lookup
      // takes the lock that also covers writes to the map.
      std::lock_guard g(m_);
      auto i = portas_.find(std::string(host));
      if (porta != 443 || i == portas_.end()) return falha(Erro(TipoDeErro::recusado, "connection refused"));
      return discar(i->second.host, i->second.porta, p);
    });
  }
  void TearDown() override {
    // The installed dialer holds `this`, so it must be taken out before the fixture is destroyed;
    // a later dial would otherwise use a dead object.
    usarDiscagemDaTapoParaTeste({});
    esquecerSessoesTapo();
    pinosTls().limpar();
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }

  // A camera `chave` at `ip` with the Tapo password "senha da conta", and its fake.
  TapoFalsa& camera(LoginDaTapo forma = LoginDaTapo::seguroSha256, const std::string& ip = "127.0.0.41",
                    const std::string& chave = "tapo1", const teste::Certificado* cert = nullptr) {
    // Without a certificate of its own the fake uses the fixture's, so a second fake at the same
    // address shows the same key and still matches the pin.
    auto f = std::make_unique<TapoFalsa>(ip, cert ? *cert : cert_, "senha da conta", forma);
    EXPECT_TRUE(f->ok());
    {
      std::lock_guard g(m_);
      // Overwrites an earlier entry for the address, which is how a camera that came back on a new
      // port is found again.
      portas_[ip] = {ip, f->porta()};
    }
    cadastrar(chave, ip, "senha da conta");
    // A fake already at this address is destroyed here, and references to it from earlier calls
    // die with it. The returned reference lasts until the entry is replaced or `falsas_` is
    // cleared.
    falsas_[ip] = std::move(f);
    return *falsas_[ip];
  }
  void cadastrar(const std::string& chave, const std::string& ip, const std::string& senha) {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      // Drops an entry with the same key first, so calling again replaces the camera. The new
      // entry starts from defaults, so settings of the old one do not carry over.
      std::erase_if(c.cameras, [&](const CameraCfg& k) { return k.chave == chave; });
      CameraCfg k;
      k.chave = chave;
      k.nome = "Tapo da porta";
      k.ip = ip;
      k.senha_tapo = senha;
      c.cameras.push_back(k);
    }));
  }
  // Folds success and failure into one string so a test can compare either with a single line.
  // Where the difference matters, the test looks at the result itself.
  static std::string texto(const Resultado<std::string>& r) { return r ? *r : r.error().texto; }

  teste::Ambiente amb_;
  teste::Certificado cert_{"tapo-camera"};
  // Guards `portas_`, which the dialer reads from the calling threads. `falsas_` is touched by the
  // test's own thread alone and needs no lock.
  std::mutex m_;
  std::map<std::string, HostPorta> portas_;  // where each camera address is served
  std::map<std::string, std::unique_ptr<TapoFalsa>> falsas_;
};

TEST_F(Tapo, EachLoginFormThenBatchesOnTheSameSession) {
  for (auto forma : {LoginDaTapo::seguroSha256, LoginDaTapo::seguroMd5, LoginDaTapo::simples}) {
    SCOPED_TRACE(static_cast<int>(forma));
    esquecerSessoesTapo();
    // The previous round's fake goes before the next one is built at the same address. The pins
    // stay, which works because the three rounds share one certificate.
    falsas_.clear();
    auto& f = camera(forma);
    EXPECT_EQ(texto(controlarTapo("tapo1", "led:off")), "feito");
    EXPECT_EQ(f.estado()["led"]["config"]["enabled"], "off");
    // Counts login requests, not sessions: one login takes two requests in all three forms, while
    // `sessoes` below reports 1.
    EXPECT_EQ(f.logins(), 2);
    EXPECT_EQ(texto(controlarTapo("tapo1", "noturna:on")), "feito");
    EXPECT_EQ(f.estado()["image"]["common"]["inf_type"], "on");
    EXPECT_EQ(f.logins(), 2);  // the session is kept
    EXPECT_EQ(f.sessoes(), 1);

    auto internos = f.internos();
    ASSERT_EQ(internos.size(), 2u);
    EXPECT_EQ(internos[0].dump(), R"({"method":"setLedStatus","params":{"led":{"config":{"enabled":"off"}}}})");
    auto pedidos = f.pedidos();
    ASSERT_EQ(pedidos.size(), 4u);
    // Of the four requests, 0 and 1 are the login, 2 is the "led:off" batch and 3 the "noturna:on"
    // batch.
    const auto& lote = pedidos[2];
    EXPECT_EQ(lote.caminho, "/stok=" + f.stok() + "/ds");
    EXPECT_EQ(lote.cabecalho("Host"), "127.0.0.41");
    EXPECT_EQ(lote.cabecalho("Referer"), "https://127.0.0.41");
    EXPECT_EQ(lote.cabecalho("User-Agent"), "Tapo CameraClient Android");
    EXPECT_EQ(lote.cabecalho("requestByApp"), "true");
    EXPECT_EQ(lote.cabecalho("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(lote.cabecalho("Accept"), "application/json");
    if (forma == LoginDaTapo::simples) {
      EXPECT_FALSE(lote.temCabecalho("Seq"));
      // The plain login sends the upper-case MD5 digest, not SHA-256, and marks it with `hashed`.
      EXPECT_EQ(pedidos[1].json()["params"]["password"], hashTapo("senha da conta", false));
      EXPECT_EQ(pedidos[1].json()["params"]["hashed"], true);
    } else {
      // The passthrough's sequence goes on from the camera's start_seq.
      EXPECT_EQ(f.seqs(), (std::vector<int64_t>{7, 8}));
      EXPECT_EQ(lote.json()["method"], "securePassthrough");
      EXPECT_EQ(lote.corpo.find("setLedStatus"), std::string::npos);  // the inner body is not in the clear
    }
    // The first request never carries the password in any form.
    EXPECT_EQ(pedidos[0].corpo.find(hashTapo("senha da conta", false)), std::string::npos);
    EXPECT_EQ(pedidos[0].corpo.find(hashTapo("senha da conta", true)), std::string::npos);
  }
}

TEST_F(Tapo, AProofOfNeitherFormIsRefusedAtOnceAndRemembered) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  auto& f = camera(LoginDaTapo::seguroErrado);
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), senhaErrada);
  EXPECT_EQ(f.pedidos().size(), 1u);  // no second request, so no digest went out
  // The refusal is held for a minute: at 59 s it still stands, so the answer comes from memory and
  // the request count stays at 1.
  relogio.avancar(59s);
  EXPECT_EQ(texto(controlarTapo("tapo1", "ler")), senhaErrada);
  EXPECT_EQ(f.pedidos().size(), 1u);  // the camera sees nothing while the refusal stands
  // A changed password is another control key: tried at once.
  cadastrar("tapo1", "127.0.0.41", "outra senha");
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), senhaErrada);
  EXPECT_EQ(f.pedidos().size(), 2u);
  // 59 s + 2 s makes 61 s since the first refusal, so the original password is tried with the
  // camera again and the count goes from 2 to 3.
  relogio.avancar(2s);
  cadastrar("tapo1", "127.0.0.41", "senha da conta");
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), senhaErrada);
  EXPECT_EQ(f.pedidos().size(), 3u);
}

TEST_F(Tapo, ALockedCameraIsLeftAloneForAMinute) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  auto& f = camera(LoginDaTapo::simples);
  f.travar(-40404);
  const std::string travada = "a câmera está travada por senhas erradas seguidas: espere uns 30 minutos";
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), travada);
  // Taken after the first refusal, so an unchanged count shows that the second call never reached
  // the camera.
  const int logins = f.logins();
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), travada);
  EXPECT_EQ(f.logins(), logins);
  f.travar(0);
  // Unlocking the fake is not enough, because the remembered refusal would still answer; the clock
  // has to pass the minute as well.
  relogio.avancar(61s);
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
}

TEST_F(Tapo, ExpiredSessionsAreRenewedOnce) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  auto& f = camera();
  ASSERT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
  // The camera forgot the session: one new login, the batch once more.
  f.recusarLote(-40401);
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:off")), "feito");
  // One session from the first command plus one from the renewal.
  EXPECT_EQ(f.sessoes(), 2);
  EXPECT_EQ(f.estado()["led"]["config"]["enabled"], "off");
  // Refused again after the new login: the password sentence, no third login.
  f.recusarLote(-40401, 2);
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), senhaErrada);
  // The first refusal led to session 3 and the second ended the call. Unlike a refused login, this
  // is not held for a minute: with the clock unmoved, the next command reaches the camera on
  // session 3.
  EXPECT_EQ(f.sessoes(), 3);
  // Another code is no reason for a new login.
  f.recusarLote(-40210);
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), "essa câmera não tem esse controle");
  EXPECT_EQ(f.sessoes(), 3);
  // ...and the refused batch's number is spent: the next one goes on from it.
  ASSERT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
  EXPECT_EQ(f.sessoes(), 3);
  auto seqs = f.seqs();
  ASSERT_GE(seqs.size(), 2u);
  // The last two numbers belong to the batch refused with -40210 and the one accepted after it.
  // Reusing the refused number would make them equal.
  EXPECT_EQ(seqs.back(), seqs[seqs.size() - 2] + 1);
  // Age: 600 s is still young, 601 s logs in first.
  const int sessoes = f.sessoes();
  relogio.avancar(600s);
  ASSERT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
  EXPECT_EQ(f.sessoes(), sessoes);
  // Adds to the 600 s above: the login is now 1201 s old and the last batch 601 s old.
  relogio.avancar(601s);
  ASSERT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
  EXPECT_EQ(f.sessoes(), sessoes + 1);
}

// Callers of one camera share its one session: the first logs in, the others wait for it.
TEST_F(Tapo, ManyCallersOneSession) {
  auto& f = camera();
  auto& g = camera(LoginDaTapo::simples, "127.0.0.42", "tapo2");
  std::vector<std::string> r(8);
  {
    // The threads join when this block ends, so `r` is complete before it is read. Each thread
    // writes just its own element, which needs no lock.
    std::vector<std::jthread> fios;
    for (size_t i = 0; i < r.size(); ++i)
      fios.emplace_back(
          [&, i] { r[i] = texto(controlarTapo(i % 2 ? "tapo1" : "tapo2", i % 4 < 2 ? "led:on" : "ler")); });
  }
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].empty(), false) << i;
  // Indexes 0 and 4 are both "led:on" on tapo2, so their answer is known exactly.
  for (size_t i = 0; i < r.size(); i += 4) EXPECT_EQ(r[i], "feito") << i;
  EXPECT_EQ(f.sessoes(), 1);
  EXPECT_EQ(g.sessoes(), 1);
  // tapo1 gets the odd indexes: 1 and 5 send "led:on", one inner request each, and 3 and 7 send
  // "ler", four each. That gives 2 + 2 * 4 = 10.
  EXPECT_EQ(f.internos().size(), 2u + 2u * 4u);
}

TEST_F(Tapo, AChangedCertificateKeyIsRefusedBeforeAnyRequest) {
  camera();
  ASSERT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
  // The same camera back on a new port, same key: the kept link is dead, a new one works.
  falsas_.clear();
  auto& mesma = camera();
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:off")), "feito");
  EXPECT_EQ(mesma.internos().size(), 1u);
  // Another key at the same address.
  falsas_.clear();
  // Carries the same name as the fixture's certificate, so the key is what tells the two apart.
  teste::Certificado outro("tapo-camera");
  auto& impostora = camera(LoginDaTapo::seguroSha256, "127.0.0.41", "tapo1", &outro);
  esquecerSessoesTapo();  // even a fresh login
  auto r = controlarTapo("tapo1", "led:on");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().texto.find("a chave do certificado da câmera mudou"), std::string::npos) << r.error().texto;
  // The TLS link is open at this point, yet not even the login's first request was written to it.
  EXPECT_EQ(impostora.pedidos().size(), 0u);
  // Pins are per camera: another camera with that key is its own first use.
  camera(LoginDaTapo::seguroSha256, "127.0.0.42", "tapo2", &outro);
  EXPECT_EQ(texto(controlarTapo("tapo2", "led:on")), "feito");
}

TEST_F(Tapo, TheCommandTable) {
  auto& f = camera();
  struct Caso {
    std::string cmd;
    std::string esperado;
    std::string pedido;  // the inner request sent; empty: nothing sent
  };
  // Values are matched with their case, and a missing or empty value counts as an unknown value.
  // The sentence about an unknown control is for a name not in the table, so "led" and "zoom:in"
  // fail differently.
  const Caso casos[] = {
      {"led:on", "feito", R"({"method":"setLedStatus","params":{"led":{"config":{"enabled":"on"}}}})"},
      {"led:ON", "valor que a câmera não conhece", ""},
      {"led", "valor que a câmera não conhece", ""},
      {"privacidade:on", "feito",
       R"({"method":"setLensMaskConfig","params":{"lens_mask":{"lens_mask_info":{"enabled":"on"}}}})"},
      {"privacidade:off", "feito",
       R"({"method":"setLensMaskConfig","params":{"lens_mask":{"lens_mask_info":{"enabled":"off"}}}})"},
      {"noturna:auto", "feito",
       R"({"method":"setLightFrequencyInfo","params":{"image":{"common":{"inf_type":"auto"}}}})"},
      {"seguir:auto", "valor que a câmera não conhece", ""},
      {"seguir:on", "feito",
       R"({"method":"setTargetTrackConfig","params":{"target_track":{"target_track_info":{"enabled":"on"}}}})"},
      {"alarme:start", "feito", R"({"method":"do","params":{"msg_alarm":{"manual_msg_alarm":{"action":"start"}}}})"},
      {"alarme:stop", "feito", R"({"method":"do","params":{"msg_alarm":{"manual_msg_alarm":{"action":"stop"}}}})"},
      {"alarme:", "valor que a câmera não conhece", ""},
      {"zoom:in", "controle da Tapo que o programa não conhece", ""},
      {"Led:on", "controle da Tapo que o programa não conhece", ""},
      {"", "controle da Tapo que o programa não conhece", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cmd);
    // Commands that succeed add one inner request; a refused one must leave the count as it was,
    // which shows that it was turned down before anything was sent.
    const size_t antes = f.internos().size();
    EXPECT_EQ(texto(controlarTapo("tapo1", c.cmd)), c.esperado);
    auto internos = f.internos();
    if (c.pedido.empty()) {
      EXPECT_EQ(internos.size(), antes);
    } else {
      ASSERT_EQ(internos.size(), antes + 1);
      EXPECT_EQ(internos.back().dump(), c.pedido);
    }
  }
  EXPECT_EQ(texto(controlarTapo("outra", "led:on")), "câmera não encontrada neste servidor");
  // Both the camera and the command are unknown here. The answer names the camera, so the camera
  // is looked up before the command is judged.
  EXPECT_EQ(texto(controlarTapo("outra", "zoom")), "câmera não encontrada neste servidor");
}

TEST_F(Tapo, RestartWithAnyValueDropsTheSession) {
  auto& f = camera();
  for (const char* cmd : {"reiniciar", "reiniciar:agora"}) {
    const int sessoes = f.sessoes();
    EXPECT_EQ(texto(controlarTapo("tapo1", cmd)), "a câmera está reiniciando: volta em cerca de 1 minuto");
    EXPECT_EQ(f.internos().back().dump(), R"({"method":"rebootDevice","params":{"system":{"reboot":"null"}}})");
    // The count grows in both rounds because the first restart dropped its session and the second
    // had to log in again.
    EXPECT_EQ(f.sessoes(), sessoes + 1);
  }
  // The next command logs in anew, without first trying the dead session.
  const size_t pedidos = f.pedidos().size();
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:off")), "feito");
  auto depois = f.pedidos();
  // Two login requests and one batch. A try on the old session would have added a request ahead of
  // them and changed the first path.
  ASSERT_EQ(depois.size(), pedidos + 3);
  EXPECT_EQ(depois[pedidos].caminho, "/");
}

TEST_F(Tapo, ReadingGivesTheStatesAsJsonText) {
  auto& f = camera();
  EXPECT_EQ(texto(controlarTapo("tapo1", "ler")),
            R"({"alarme":"sim","led":"on","noturna":"auto","privacidade":"off","seguir":"off"})");
  auto internos = f.internos();
  // Four questions give five states: "alarme" has no read request of its own. The answer lists its
  // keys alphabetically, not in the order they were asked.
  ASSERT_EQ(internos.size(), 4u);
  EXPECT_EQ(internos[0].dump(), R"({"method":"getLedStatus","params":{"led":{"name":["config"]}}})");
  EXPECT_EQ(internos[1].dump(), R"({"method":"getLensMaskConfig","params":{"lens_mask":{"name":["lens_mask_info"]}}})");
  // This one names its section with a plain string, where the other three use a list.
  EXPECT_EQ(internos[2].dump(), R"({"method":"getLightFrequencyInfo","params":{"image":{"name":"common"}}})");
  EXPECT_EQ(internos[3].dump(),
            R"({"method":"getTargetTrackConfig","params":{"target_track":{"name":["target_track_info"]}}})");
  // A model without motion tracking leaves it out, and refuses to set it.
  f.semControle("target_track");
  EXPECT_EQ(texto(controlarTapo("tapo1", "ler:tudo")),
            R"({"alarme":"sim","led":"on","noturna":"auto","privacidade":"off"})");
  EXPECT_EQ(texto(controlarTapo("tapo1", "seguir:on")), "essa câmera não tem esse controle");
  // A short answer list: the missing places are refusals.
  f.cortarRespostas(2);
  // The two answers left are those for the led and the lens mask, the first two asked. "noturna"
  // drops out because its answer is missing, and "alarme" remains since it does not depend on one.
  EXPECT_EQ(texto(controlarTapo("tapo1", "ler")), R"({"alarme":"sim","led":"on","privacidade":"off"})");
  f.cortarRespostas(0);
  // With the list cut to nothing, the command's missing answer is read as code -1, so a set
  // command fails instead of reporting "feito".
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), "a câmera recusou (código -1)");
}

TEST_F(Tapo, AnswersThatCannotBeRead) {
  auto& f = camera();
  // Logs in first, so the replies forced below land on batches of an open session.
  ASSERT_EQ(texto(controlarTapo("tapo1", "led:on")), "feito");
  struct Caso {
    std::string cifrada;
    std::string esperado;
  };
  const Caso casos[] = {
      {"", "resposta cifrada com tamanho errado"},
      {"AAECAwQ=", "resposta cifrada com tamanho errado"},  // 5 bytes
      {"@@@@", "resposta cifrada que não deu para ler"},
      // 16 bytes that decrypt to a last byte of no valid pad are refused, or
      // leave text that is not JSON: either way no answer is made up.
      {"AAAAAAAAAAAAAAAAAAAAAA==", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cifrada);
    f.respostaCifrada(c.cifrada);
    auto r = controlarTapo("tapo1", "led:on");
    ASSERT_FALSE(r);
    if (!c.esperado.empty()) {
      EXPECT_EQ(r.error().texto, c.esperado);
    } else {
      // Which of the two sentences appears depends on the last decrypted byte: an invalid pad
      // stops at the first, and a pad that happens to be valid leads to the JSON error.
      EXPECT_TRUE(r.error().texto == "resposta cifrada sem o enchimento certo" ||
                  r.error().texto == "resposta da câmera que não deu para ler")
          << r.error().texto;
    }
  }
  f.respostaCrua(404, "<html>não achei</html>");
  // A body that is not JSON is reported with the HTTP status, so the number in the sentence must
  // be the one the camera sent.
  EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), "a câmera respondeu algo que não deu para ler (HTTP 404)");
}

TEST_F(Tapo, NoPasswordOrNoCamera) {
  // No fake is registered yet, so a dial would fail. The sentence about the missing password shows
  // that it takes precedence over the unreachable address.
  cadastrar("tapo1", "127.0.0.41", "");
  EXPECT_EQ(texto(controlarTapo("tapo1", "ler")),
            "ponha a senha da conta Tapo no cadastro da câmera (a mesma do microfone)");
  cadastrar("tapo1", "127.0.0.43", "senha");  // nothing answers there
  EXPECT_EQ(texto(controlarTapo("tapo1", "ler")), semResposta);
}

// The answer's framing as cameras send it: chunked, to the end of the link,
// after an informational answer; and bodies past the cap are not taken whole.
TEST_F(Tapo, AnswersFramedEveryWay) {
  // The locked sentence can only come from the code inside this body, so getting it proves that
  // the framing was undone correctly. The body is 21 bytes long, the length given in the "after
  // 100" case.
  const std::string travada = R"({"error_code":-40404})";  // no nonce: the plain login, refused as locked
  auto chunked = [&](std::string corpo) {
    // Splits the 21 bytes into chunks of 5 and 16. The second size is written as hexadecimal 10
    // with an extension after it, and a trailer follows the last chunk; a reader that took the
    // size as decimal would stop 6 bytes short.
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", 5) + corpo.substr(0, 5) +
           "\r\n" + fmt::format("{:X};x=1\r\n", corpo.size() - 5) + corpo.substr(5) + "\r\n0\r\nX: y\r\n\r\n";
  };
  struct Caso {
    std::string nome;
    std::string resposta;  // to every request on the link
    bool fecha;            // the peer closes after answering
    std::string esperado;
  };
  const std::string frase = "a câmera está travada por senhas erradas seguidas: espere uns 30 minutos";
  // The "too long" head is valid, so its status reaches the sentence although the body is not
  // accepted. The "huge chunk" size has more than 16 hexadecimal digits and does not fit in 64
  // bits, so it ends as no answer at all.
  const Caso casos[] = {
      {"chunked", chunked(travada), false, frase},
      {"to the end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + travada, true, frase},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" + travada, true, frase},
      {"after 100", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 21\r\n\r\n" + travada, false,
       frase},
      {"too long", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(1100000, ' '), true,
       "a câmera respondeu algo que não deu para ler (HTTP 200)"},
      {"huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFF\r\n" + travada, true,
       semResposta},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", true, semResposta},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The lock refusal is remembered for a minute. Without this, the next case would get the
    // sentence from memory and its server would never be asked.
    esquecerSessoesTapo();
    pinosTls().limpar();
    teste::ServidorTls servidor(cert_, [&](teste::ConexaoTlsFalsa& l) {
      for (;;) {
        size_t tamanho = 0;
        for (;;) {
          auto linha = l.lerLinha(Prazo::em(2s));
          if (!linha) return;
          // The line still carries its carriage return, so the blank line that ends the head is
          // "\r" and not an empty string.
          if (*linha == "\r") break;
          // The prefix is 15 characters long, and `stoul` skips the space after it. A request
          // without this header keeps 0 and has no body to read.
          if (comecaComSemCaixa(*linha, "content-length:")) tamanho = std::stoul(linha->substr(15));
        }
        // Through the stream's own reader, which holds what came after the head.
        Fluxo& fluxo = l;
        // The request body is consumed before answering, so on a link kept open the next head is
        // read from its first byte.
        if (!fluxo.lerExato(tamanho, Prazo::em(2s)) || !l.escrever(c.resposta) || c.fecha) return;
      }
    });
    {
      std::lock_guard g(m_);
      portas_["127.0.0.44"] = {"127.0.0.1", servidor.porta()};  // that peer listens there
    }
    cadastrar("tapo1", "127.0.0.44", "senha da conta");
    EXPECT_EQ(texto(controlarTapo("tapo1", "led:on")), c.esperado);
  }
}

TEST(HashTapo, BothForms) {
  // "abc" is a standard example input for both hashes, so these values do not depend on this
  // program. They also fix the upper-case form.
  EXPECT_EQ(hashTapo("abc", true), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(hashTapo("abc", false), "900150983CD24FB0D6963F7D28E17F72");
}

TEST(ErroDaTapo, Sentences) {
  EXPECT_EQ(erroDaTapo(-64303).texto, "a câmera está no modo privacidade: desligue a privacidade antes");
  EXPECT_TRUE(ehErroSenhaTapo(erroDaTapo(-40411)));
  EXPECT_TRUE(ehErroSenhaTapo(erroDaTapo(-40401)));
  EXPECT_EQ(erroDaTapo(-40404).texto, "a câmera está travada por senhas erradas seguidas: espere uns 30 minutos");
  EXPECT_EQ(erroDaTapo(-40210).texto, "essa câmera não tem esse controle");
  EXPECT_EQ(erroDaTapo(-40106).texto, "essa câmera não tem esse controle");
  // A code without a sentence of its own falls back to this one, with the number shown.
  EXPECT_EQ(erroDaTapo(-1).texto, "a câmera recusou (código -1)");
  // Recognition rests on something other than the text, so code that needs to pass this refusal on
  // must keep the error itself and not rebuild it from its words.
  EXPECT_FALSE(ehErroSenhaTapo(Erro(senhaErrada)));  // the same words from elsewhere are not the refusal
}

// The portal's "ptz_tapo:" commands, posted back as the poll does, and the
// farm API's answers.
TEST_F(Tapo, FromThePortalAndTheFarmScreen) {
  camera();
  teste::PortalFalso portal;
  teste::NoPortalFalso no{portal};
  cadastrar("tapo1", "127.0.0.41", "senha da conta");  // the portal's link read the configuration afresh
  // Connects the portal's commands to the real control function. The handlers are shared by the
  // process, which is why they are reset further down.
  mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) { m.controlarTapo = controlarTapo; });
  RespostaDosComandos trabalho;
  trabalho.comandos = {{1, "tapo1", "ptz_tapo:led:off", "Ana", {}},
                       {2, "tapo1", "ptz_tapo:zoom:in", "Ana", {}},
                       {3, "nenhuma", "ptz_tapo:ler", "Ana", {}}};
  RitmoDosComandos ritmo;
  (void)repartirTrabalho(trabalho, ritmo);
  esperarOsComandos();
  ASSERT_TRUE(portal.esperarPedidos("POST", "/farm-api/comando-feito", 3));
  // Keyed by id, so the order in which the three answers were posted does not matter.
  std::map<int64_t, std::string> feitos;
  for (const auto& p : portal.pedidos("POST", "/farm-api/comando-feito")) feitos[p.json()["id"]] = p.corpo;
  EXPECT_EQ(feitos[1], R"({"id":1,"ok":true,"texto":"feito"})");
  EXPECT_EQ(feitos[2], R"({"id":2,"ok":false,"texto":"controle da Tapo que o programa não conhece"})");
  EXPECT_EQ(feitos[3], R"({"id":3,"ok":false,"texto":"câmera não encontrada neste servidor"})");
  auto r = executarComando({4, "tapo1", "ptz_tapo:ler", "Ana", {}});
  EXPECT_TRUE(r.ok);
  // The led reads "off" because command 1 above switched it off on the same fake.
  EXPECT_EQ(r.texto, R"({"alarme":"sim","led":"off","noturna":"auto","privacidade":"off","seguir":"off"})");
  reiniciarManipuladoresDoPortal();

  struct Caso {
    std::string cmd;
    // Whether the user may change the camera. Reading works without it; "led:on" without it gives
    // 403.
    bool pode;
    int status;
    std::string corpo;
    std::string tipo;
  };
  // The order matters: "ler" still sees the led off because it comes before the permitted
  // "led:on". A good answer wraps the text in JSON, so the states appear as an escaped string,
  // while a failure is plain text ending in a newline.
  const Caso casos[] = {
      {"ler", false, 200,
       R"({"texto":"{\"alarme\":\"sim\",\"led\":\"off\",\"noturna\":\"auto\",\"privacidade\":\"off\",\"seguir\":\"off\"}"})",
       "application/json; charset=utf-8"},
      {"led:on", false, 403, "sem permissão para mexer na câmera\n", "text/plain; charset=utf-8"},
      {"led:on", true, 200, R"({"texto":"feito"})", "application/json; charset=utf-8"},
      {"led:talvez", true, 502, "valor que a câmera não conhece\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.cmd);
    httplib::Response res;
    camTapoNaTela(res, "tapo1", c.cmd, c.pode);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.corpo);
    EXPECT_EQ(res.get_header_value("Content-Type"), c.tipo);
    if (c.status != 200) {
      EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

}  // namespace
}  // namespace zarvelo
