#include "zarvelo/cameras/fala.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "testing/ambiente.h"
#include "testing/camera_falsa.h"    // pacoteRtp
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/esperar.h"
#include "testing/relogio_falso.h"
#include "testing/tapo_fala_falsa.h"
#include "zarvelo/cameras/tapo_controle.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::ConversaDaFala;
using teste::PrimeiraDaFala;
using teste::SenhaDaFala;
using teste::TapoFalaFalsa;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string senhaRecusada =
    "a câmera recusou a senha da conta Tapo. É a senha do login do app Tapo (com o e-mail), da conta DONA da câmera; "
    "quem entra no app pelo Google ou Apple precisa criar uma senha na conta Tapo. Depois de várias tentativas "
    "erradas a câmera bloqueia por uns 30 minutos";
const std::string semResposta = "a câmera não respondeu na porta 8800";

// A browser's audio track as the test feeds it: `lerRtp` blocks until the test
// gives a packet or ends the track.
class FaixaDeTeste : public FaixaDeVoz {
 public:
  std::optional<std::vector<uint8_t>> lerRtp() override {
    std::unique_lock lk(m_);
    ++pedidos_;
    cv_.wait(lk, [&] { return !fila_.empty() || fim_; });
    if (fila_.empty()) return std::nullopt;
    auto p = std::move(fila_.front());
    fila_.pop_front();
    ++lidos_;
    return p;
  }
  // `n` packets of 20 ms, going on from the last one given.
  void falar(int n) {
    std::lock_guard g(m_);
    for (int i = 0; i < n; ++i, ++seq_)
      fila_.push_back(teste::pacoteRtp(8, seq_, seq_ * 160u, false, std::vector<uint8_t>(160, uint8_t(seq_))));
    cv_.notify_all();
  }
  void acabar() {
    std::lock_guard g(m_);
    fim_ = true;
    cv_.notify_all();
  }
  int lidos() {
    std::lock_guard g(m_);
    return lidos_;
  }
  // Every packet given was taken, and the taker asks for the next: it has
  // handed on all it took.
  bool pedindo() {
    std::lock_guard g(m_);
    return fila_.empty() && pedidos_ > lidos_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> fila_;
  bool fim_ = false;
  uint16_t seq_ = 0;
  int lidos_ = 0;
  int pedidos_ = 0;
};

class Fala : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    esquecerFalas();
    limparDiario();
    ASSERT_TRUE(cam_.ok());
  }
  void TearDown() override {
    usarRelogioParaTeste(nullptr);
    mudarEsperaDaFala(5s);
    esquecerFalas();
    reiniciarConfig();
  }

  CameraCfg camera(const std::string& senha = "senha da conta") const {
    CameraCfg c;
    c.chave = "tapo1";
    c.nome = "Garagem";
    c.ip = ip_;
    c.senha_tapo = senha;
    return c;
  }
  void cadastrar(const CameraCfg& c) {
    EXPECT_TRUE(mudarConfig([&](Config& cfg) {
      std::erase_if(cfg.cameras, [&](const CameraCfg& k) { return k.chave == c.chave; });
      cfg.cameras.push_back(c);
    }));
  }
  static std::vector<int> lugares(const CameraCfg& c) {
    std::vector<int> r;
    for (const auto& f : enderecosDaFala(c)) r.push_back(f.lugar);
    return r;
  }

  teste::Ambiente amb_;
  std::string ip_ = teste::loopbackProprio();
  TapoFalaFalsa cam_{ip_, "senha da conta"};
};

TEST(ErroDaFala, EachKindOfFailureGetsItsSentence) {
  struct Caso {
    Erro erro;
    std::string frase;
  };
  const std::vector<Caso> casos{
      {Erro::deStatus(401, "401 Unauthorized"), senhaRecusada},
      {Erro::deStatus(401, "tapo: wrond status: 401 Unauthorized"), senhaRecusada},  // "401" wins
      {Erro::deStatus(401, "Unauthorized"), senhaRecusada},
      {Erro("HTTP 401"), senhaRecusada},  // no status: the words decide
      {Erro::deStatus(500, "500 Erro 401"), "não deu para falar com a câmera: 500 Erro 401"},
      {Erro(TipoDeErro::recusado, "conectar a porta 8800: Connection refused"),
       "a câmera não aceita conversa na porta 8800 (esse modelo não fala, ou não é Tapo)"},
      {Erro(TipoDeErro::prazo, "ler de porta 8800: timeout"), semResposta},
      {Erro("read: i/o timeout"), semResposta},
      {Erro(TipoDeErro::prazo, "conectar a porta 8800: Connection timed out"), semResposta},
      {Erro::deStatus(200, "tapo: wrond status: 200 OK"),
       "a câmera não aceitou a conversa: tapo: wrond status: 200 OK"},
      {Erro("wrong status: 500"), "a câmera não aceitou a conversa: wrong status: 500"},
      {Erro("ler: a conexão foi fechada do outro lado"),
       "não deu para falar com a câmera: ler: a conexão foi fechada do outro lado"},
  };
  for (const auto& c : casos) EXPECT_EQ(erroDaFala(c.erro).texto, c.frase) << c.erro.texto;
}

TEST_F(Fala, LoginFormsInTheirFixedOrder) {
  auto formas = enderecosDaFala(camera());
  ASSERT_EQ(formas.size(), 3u);
  EXPECT_EQ(formas[0].lugar, 0);
  EXPECT_EQ(formas[0].usuario, "senha da conta");
  EXPECT_EQ(formas[0].senha, "");
  EXPECT_EQ(formas[1].usuario, "admin");
  EXPECT_EQ(formas[1].senha, hashTapo("senha da conta", true));
  EXPECT_EQ(formas[1].senha.size(), 64u);
  EXPECT_EQ(formas[2].senha, hashTapo("senha da conta", false));
  EXPECT_EQ(formas[2].senha.size(), 32u);
  EXPECT_EQ(formas[2].senha, maiusculas(formas[2].senha));
  for (const auto& f : formas) EXPECT_EQ(f.host, ip_ + ":8800");

  CameraCfg v6 = camera();
  v6.ip = "fe80::401";
  EXPECT_EQ(enderecosDaFala(v6)[0].host, "[fe80::401]:8800");
}

TEST_F(Fala, TheFormTheCameraTookGoesFirstNextTime) {
  // The camera wants the MD5 form and says encrypt_type 3, so place 0 derives SHA-256.
  cam_.desafioForte(true);
  cam_.aceitar({SenhaDaFala::md5});
  EXPECT_EQ(lugares(camera()), (std::vector<int>{0, 1, 2}));
  auto c = abrirFala(camera());
  ASSERT_TRUE(c) << c.error().texto;
  (*c)->fecharFala();
  auto logins = cam_.logins();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0].senha, SenhaDaFala::sha256);
  EXPECT_EQ(logins[1].senha, SenhaDaFala::sha256);
  EXPECT_EQ(logins[2].senha, SenhaDaFala::md5);
  EXPECT_EQ(lugares(camera()), (std::vector<int>{2, 1, 0}));

  // Now it takes only what place 0 sends, tried last in this order.
  cam_.roteiro({false, false, true});
  c = abrirFala(camera());
  ASSERT_TRUE(c) << c.error().texto;
  (*c)->fecharFala();
  logins = cam_.logins();
  ASSERT_EQ(logins.size(), 6u);
  EXPECT_EQ(logins[3].senha, SenhaDaFala::md5);  // place 2 first
  EXPECT_EQ(lugares(camera()), (std::vector<int>{0, 1, 2}));

  // Each form on a connection of its own, each opening with its own back channel.
  EXPECT_TRUE(cam_.esperarFechadas());
  EXPECT_EQ(cam_.conexoes(), 6);
  EXPECT_EQ(cam_.cabecalhos(), 2);
  EXPECT_THAT(cam_.falhas(), IsEmpty());
}

TEST_F(Fala, OnlyARefusedLoginMovesToTheNextForm) {
  mudarEsperaDaFala(150ms);
  struct Caso {
    PrimeiraDaFala primeira;
    std::string frase;
  };
  for (const Caso& c : {Caso{PrimeiraDaFala::silencio, semResposta},
                        Caso{PrimeiraDaFala::ok200, "a câmera não aceitou a conversa: tapo: wrond status: 200 OK"}}) {
    SCOPED_TRACE(c.frase);
    const int antes = cam_.conexoes();
    cam_.primeira(c.primeira);
    auto r = abrirFala(camera());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, c.frase);
    EXPECT_EQ(cam_.conexoes(), antes + 1);
  }
  // An address with "401" in it is no refused password (127.0.4.1, where nobody listens).
  CameraCfg longe = camera();
  longe.ip = "::ffff:7f00:401";
  auto r = abrirFala(longe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "a câmera não aceita conversa na porta 8800 (esse modelo não fala, ou não é Tapo)");

  // Nothing was remembered: the camera is tried again at once.
  cam_.primeira(PrimeiraDaFala::desafio);
  EXPECT_TRUE(abrirFala(camera()));
}

TEST_F(Fala, ARefusedPasswordIsRememberedForAMinuteWithoutTouchingTheCamera) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  cam_.aceitar({});
  auto r = abrirFala(camera());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, senhaRecusada);
  EXPECT_EQ(cam_.logins().size(), 3u);

  relogio.avancar(59s);
  r = abrirFala(camera());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, senhaRecusada);
  EXPECT_EQ(cam_.conexoes(), 3) << "no login while the refusal holds";

  // Another password is another record: tried at once.
  EXPECT_FALSE(abrirFala(camera("senha nova")));
  EXPECT_EQ(cam_.conexoes(), 6);

  // A minute after the refusal the camera is asked again.
  cam_.aceitar({SenhaDaFala::md5, SenhaDaFala::sha256});
  relogio.avancar(1s);
  EXPECT_TRUE(abrirFala(camera()));
  EXPECT_EQ(cam_.conexoes(), 7);
  EXPECT_THAT(cam_.falhas(), IsEmpty());
}

TEST_F(Fala, ThreeTalkersPerCameraAndTheSlotComesBackOnce) {
  cadastrar(camera());
  auto r = comecarFala("outra");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "câmera não encontrada neste servidor");

  CameraCfg sem = camera("");
  sem.chave = "semsenha";
  cadastrar(sem);
  r = comecarFala("semsenha");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "para falar pela câmera, ponha a senha da conta Tapo no cadastro dela (no Zarvelo)");
  EXPECT_EQ(falantesDe("semsenha"), 0);

  std::vector<ChamadaDeFala> chamadas;
  for (int i = 0; i < 3; ++i) {
    auto c = comecarFala("tapo1");
    ASSERT_TRUE(c) << c.error().texto;
    EXPECT_EQ(c->camera, camera());
    chamadas.push_back(*c);
  }
  const int conexoes = cam_.conexoes();
  r = comecarFala("tapo1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "já tem gente falando por essa câmera");
  EXPECT_EQ(falantesDe("tapo1"), 3);
  EXPECT_EQ(cam_.conexoes(), conexoes) << "a refused talker costs the camera nothing";
  // Each probe opened the back channel and hung up.
  EXPECT_TRUE(cam_.esperarFechadas());
  EXPECT_EQ(cam_.cabecalhos(), 3);

  // Released from several threads at once, and again: one slot back.
  {
    std::vector<std::jthread> fios;
    for (int i = 0; i < 4; ++i) fios.emplace_back([f = chamadas[0].liberarVaga] { f(); });
  }
  chamadas[0].liberarVaga();
  EXPECT_EQ(falantesDe("tapo1"), 2);
  auto quarta = comecarFala("tapo1");
  ASSERT_TRUE(quarta) << quarta.error().texto;
  EXPECT_EQ(falantesDe("tapo1"), 3);

  // A call dropped without a release gives its slot back too.
  chamadas.pop_back();
  EXPECT_EQ(falantesDe("tapo1"), 2);

  // A probe that fails takes no slot.
  cam_.primeira(PrimeiraDaFala::fechar);
  r = comecarFala("tapo1");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().texto, HasSubstr("não deu para falar com a câmera"));
  EXPECT_EQ(falantesDe("tapo1"), 2);
}

class Voz : public Fala {
 protected:
  void SetUp() override {
    Fala::SetUp();
    usarRelogioParaTeste(&relogio_);
    carregador_ = std::jthread([this] {
      levarAVoz(faixa_, camera());
      acabou_ = true;
    });
  }
  void TearDown() override {
    faixa_.acabar();
    if (carregador_.joinable()) carregador_.join();
    Fala::TearDown();
  }
  // The carrier took every packet given so far and waits for the next. A
  // sleeper alone is not enough: it may be the wait from before the packet,
  // and a clock moved on before the packet is taken moves it for the wrong one.
  void esperarOCarregador() {
    ASSERT_TRUE(teste::esperarQue([&] { return faixa_.pedindo(); }));
    ASSERT_TRUE(relogio_.esperarOciosos(1));
  }

  RelogioFalso relogio_;
  FaixaDeTeste faixa_;
  std::atomic<bool> acabou_{false};
  std::jthread carregador_;
};

TEST_F(Voz, ContinuousVoiceKeepsOneConnectionAndASilenceEndsIt) {
  for (int i = 0; i < 5; ++i) {
    faixa_.falar(10);
    ASSERT_TRUE(cam_.esperarAudios(size_t(10 * (i + 1))));
    relogio_.avancar(1s);  // packets under 1.5 s apart
  }
  EXPECT_EQ(cam_.conexoes(), 1);
  EXPECT_EQ(cam_.abertas(), 1);

  esperarOCarregador();
  relogio_.avancar(1500ms);
  ASSERT_TRUE(cam_.esperarFechadas());

  // The next press opens a new connection, with its own login and back channel.
  faixa_.falar(3);
  ASSERT_TRUE(cam_.esperarAudios(53));
  EXPECT_EQ(cam_.conexoes(), 2);
  EXPECT_EQ(cam_.cabecalhos(), 2);
  auto audios = cam_.audios();
  for (size_t i = 0; i < 50; ++i) {
    EXPECT_EQ(audios[i].conexao, 1);
    EXPECT_EQ(audios[i].pts, i * 1800);
    EXPECT_EQ(audios[i].pcma, std::vector<uint8_t>(160, uint8_t(i)));
  }
  EXPECT_EQ(audios[50].conexao, 2);
  EXPECT_EQ(audios[50].pts, 0u) << "a new connection starts its own clock";

  // The track ends: the connection is stopped and the carrier returns.
  faixa_.acabar();
  ASSERT_TRUE(teste::esperarQue([&] { return acabou_.load(); }));
  EXPECT_TRUE(cam_.esperarFechadas());
  EXPECT_THAT(cam_.falhas(), IsEmpty());
}

TEST_F(Voz, AFailedOpeningWaitsFiveSecondsAndIsLogged) {
  cam_.primeira(PrimeiraDaFala::fechar);
  faixa_.falar(1);
  ASSERT_TRUE(cam_.esperarConexoes(1));
  esperarOCarregador();
  EXPECT_TRUE(teste::noDiario("Microfone da câmera Garagem: não deu para falar com a câmera: "));

  // Within the 5 s the packets are dropped and the camera is left alone.
  relogio_.avancar(4s);
  faixa_.falar(5);
  esperarOCarregador();
  EXPECT_EQ(cam_.conexoes(), 1);

  cam_.primeira(PrimeiraDaFala::desafio);
  relogio_.avancar(1s);
  faixa_.falar(1);
  ASSERT_TRUE(cam_.esperarAudios(1));
  EXPECT_EQ(cam_.conexoes(), 2);
  EXPECT_EQ(cam_.audios()[0].pcma, std::vector<uint8_t>(160, uint8_t(6))) << "the packet that opened it goes too";
}

TEST_F(Voz, ALinkTheCameraDropsIsReopenedWhileTheVoiceGoesOn) {
  cam_.conversa(ConversaDaFala::desligar);
  faixa_.falar(1);
  ASSERT_TRUE(cam_.esperarConexoes(1));
  ASSERT_TRUE(cam_.esperarFechadas());  // reset right after the stream header
  cam_.conversa(ConversaDaFala::comSessao);

  // Packets 100 ms apart, so no silence ever stops the dead connection. The
  // carrier learns of the drop in real time: the clock moves until it has, and
  // the 5 s after it have passed.
  for (const auto fim = std::chrono::steady_clock::now() + 30s;
       cam_.audios().empty() && std::chrono::steady_clock::now() < fim;) {
    faixa_.falar(1);
    esperarOCarregador();
    relogio_.avancar(100ms);
  }
  ASSERT_FALSE(cam_.audios().empty()) << "the voice stayed on the dropped link";
  EXPECT_EQ(cam_.conexoes(), 2);
  EXPECT_EQ(cam_.audios()[0].conexao, 2);
  EXPECT_FALSE(teste::noDiario("Microfone da câmera")) << "the reopening worked: nothing to say";
  EXPECT_THAT(cam_.falhas(), IsEmpty());
}

TEST_F(Voz, AStuckCameraCostsSoundNeverTheTrack) {
  // The camera takes the connection and never answers: the carrier is held
  // in the login, and still the track is read to its end without waiting.
  mudarEsperaDaFala(500ms);
  cam_.primeira(PrimeiraDaFala::silencio);
  faixa_.falar(1);
  ASSERT_TRUE(cam_.esperarConexoes(1));
  faixa_.falar(2000);
  faixa_.acabar();
  ASSERT_TRUE(teste::esperarQue([&] { return faixa_.lidos() == 2001; }));
  EXPECT_FALSE(teste::noDiario("Microfone da câmera")) << "the whole track was read while the login waited";
  ASSERT_TRUE(teste::esperarQue([&] { return acabou_.load(); }));
  EXPECT_EQ(cam_.conexoes(), 1) << "the queued packets fell in the 5 s after the failure";
  EXPECT_TRUE(teste::noDiario("Microfone da câmera Garagem: " + semResposta));
}

}  // namespace
}  // namespace zarvelo
