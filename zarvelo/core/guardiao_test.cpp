/*
 * Drives the guardian loop, the child's own status replies, its crash report and the error log
 * upload against fakes. Most of the timing is stepped by hand: a test waits for real until the
 * loop under test is parked in a fake-clock wait of a known length, moves the clock by that much,
 * and then checks recorded events, log text or uploaded requests. The fake process layer hands out
 * children whose end the test decides, so guardian and test share state under mutexes. The later
 * fixtures swap in a local HTTP server or a fake portal, reached through environment variables.
 * Loops must be stopped and joined before the clock is taken away.
 */
#include "zarvelo/core/guardiao.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The fake clock, also telling which waits are open right now, so that a test
// moves time exactly to the guardian's next deadline.
class RelogioDoTeste : public RelogioFalso {
 public:
  // Lists the deadline for as long as the base class blocks on it. The list has its own mutex,
  // released before the blocking call; holding it longer would lock out esperando().
  bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                  std::stop_token st, const std::function<bool()>& pronto) override {
    {
      std::lock_guard g(m_);
      abertas_.push_back(prazo);
    }
    mudou_.notify_all();
    bool r = RelogioFalso::esperarAte(lk, cv, prazo, st, pronto);
    {
      std::lock_guard g(m_);
      // Removes one entry, so two waits with the same deadline stay counted separately. The entry
      // is sure to be found, since this very call added it.
      abertas_.erase(std::find(abertas_.begin(), abertas_.end(), prazo));
    }
    return r;
  }

  // Waits (really) until someone waits for exactly `d` from now.
  ::testing::AssertionResult esperando(Monotono::duration d) {
    std::unique_lock g(m_);
    // The 5 s are real time, a limit for a loop that never gets there. A wait that has just
    // expired but is still listed cannot match: after a 30 s wait and a 30 s advance, its distance
    // from now is 0 s, not 30 s.
    bool ok = mudou_.wait_for(g, 5s, [&] {
      for (auto p : abertas_)
        if (p - monotono() == d) return true;
      return false;
    });
    if (ok) return ::testing::AssertionSuccess();
    std::string r;
    for (auto p : abertas_) r += fmt::format(" {}s", std::chrono::duration<double>(p - monotono()).count());
    return ::testing::AssertionFailure() << "no wait of " << std::chrono::duration<double>(d).count()
                                         << "s; open waits:" << r;
  }

 private:
  std::mutex m_;
  std::condition_variable_any mudou_;
  std::vector<Monotono::time_point> abertas_;
};

// The end of one fake child, shared by the child object that the guardian owns and the test that
// decides when it ends.
struct EstadoDoFilho {
  std::mutex m;
  std::condition_variable cv;
  // Empty while the child is running.
  std::optional<Feito> fim;
  void acabar(Feito f) {
    std::lock_guard g(m);
    // The first end wins, so a later kill does not replace the reason already given.
    if (!fim) fim = std::move(f);
    cv.notify_all();
  }
};

class MundoFalso;

class FilhoFalso : public Filho {
 public:
  FilhoFalso(MundoFalso& m, std::shared_ptr<EstadoDoFilho> e) : mundo_(m), e_(std::move(e)) {}
  // Blocks on a real condition variable, without a limit and apart from the fake clock, until
  // acabar() is called. It returns a copy, so asking again gives the same end.
  Feito esperar() override {
    std::unique_lock g(e_->m);
    e_->cv.wait(g, [&] { return e_->fim.has_value(); });
    return *e_->fim;
  }
  void matar() override;
  void avisar(int sinal) override;

 private:
  MundoFalso& mundo_;
  std::shared_ptr<EstadoDoFilho> e_;
};

// Records what the guardian does, as "<seconds since the start> <what>".
class MundoFalso : public Processos {
 public:
  explicit MundoFalso(Monotono::time_point t0) : t0_(t0) {}

  Resultado<std::string> caminhoDoPrograma() override {
    if (semCaminho) return falha("sem /proc");
    return std::string("/x/zarvelo");
  }
  // A planned failure is recorded and returned before any child state is made, so ultimo() still
  // gives the previous child, or null if there was none.
  Resultado<std::unique_ptr<Filho>> abrir(const std::string& programa,
                                          const std::vector<std::string>& argumentos) override {
    // Program and arguments go into one string, so a comparison of events also checks the
    // arguments and their order.
    std::string a = programa;
    for (auto& s : argumentos) a += " " + s;
    std::lock_guard g(m_);
    if (falhasDeAbertura > 0) {
      --falhasDeAbertura;
      anotar("não abriu " + a);
      return falha("sem memória de teste");
    }
    anotar("abrir " + a);
    filhos_.push_back(std::make_shared<EstadoDoFilho>());
    return std::make_unique<FilhoFalso>(*this, filhos_.back());
  }
  bool vivo() override {
    std::lock_guard g(m_);
    anotar("vivo");
    // The planned answers are used up one per check, whichever child is being asked; a restart
    // does not begin the list again.
    if (respostasDoVivo.empty()) return true;
    bool r = respostasDoVivo.front();
    respostasDoVivo.pop_front();
    return r;
  }
  long long segundosSemPulso() override {
    std::lock_guard g(m_);
    anotar("pulso");
    return semPulso;
  }
  std::string pilhas() override {
    std::lock_guard g(m_);
    anotar("pilhas");
    return "(pilhas de teste)";
  }

  void mortoPor() {
    std::lock_guard g(m_);
    anotar("matar");
  }
  void avisadoCom(int sinal) {
    std::lock_guard g(m_);
    anotar(fmt::format("avisar {}", sinal));
  }
  // Takes no lock: the value is atomic because a test sets it while the guardian thread is
  // running.
  int sinalDoFim() override { return sinal.load(); }
  std::shared_ptr<EstadoDoFilho> ultimo() {
    std::lock_guard g(m_);
    return filhos_.empty() ? nullptr : filhos_.back();
  }
  std::vector<std::string> eventos() {
    std::lock_guard g(m_);
    return eventos_;
  }

  bool semCaminho = false;
  int falhasDeAbertura = 0;
  std::deque<bool> respostasDoVivo;  // then always alive
  long long semPulso = 5;
  // The end that a killed child reports. A test can make it a clean one.
  Feito aoMatar = falha("signal: killed");
  bool surdo = false;  // the child takes no notice of a passed-on signal
  std::atomic<int> sinal{0};

 private:
  // The caller must already hold m_, which is not recursive. The time is the fake clock's, cut to
  // whole seconds since t0_.
  void anotar(const std::string& s) {
    eventos_.push_back(
        fmt::format("{} {}", std::chrono::duration_cast<std::chrono::seconds>(monotono() - t0_).count(), s));
  }
  Monotono::time_point t0_;
  std::mutex m_;
  std::vector<std::string> eventos_;
  std::vector<std::shared_ptr<EstadoDoFilho>> filhos_;
};

// Defined down here because it needs the full MundoFalso. The kill is recorded before the child
// ends, so it stands in the events ahead of whatever the guardian does next.
void FilhoFalso::matar() {
  mundo_.mortoPor();
  e_->acabar(mundo_.aoMatar);
}

void FilhoFalso::avisar(int sinal) {
  mundo_.avisadoCom(sinal);
  // A deaf child has the signal recorded but goes on running, so it takes matar() to end it.
  if (!mundo_.surdo) e_->acabar(falha(sinal == SIGINT ? "signal: interrupt" : "signal: terminated"));
}

class Guardiao : public ::testing::Test {
 protected:
  void SetUp() override { usarRelogioParaTeste(&relogio_); }
  void TearDown() override {
    // The guardian waits on the fake clock, so it is stopped and joined before that clock is
    // removed. The join also has to come before the members declared after the thread are
    // destroyed, since the thread uses them.
    if (guardiao_.joinable()) {
      guardiao_.request_stop();
      guardiao_.join();
    }
    usarRelogioParaTeste(nullptr);
  }

  void comecar(std::vector<std::string> args = {"a", "b"}) {
    guardiao_ = std::jthread([this, args](std::stop_token st) {
      guardarOPrograma(args, mundo_, st);
      std::lock_guard g(m_);
      // Set once guardarOPrograma has returned, which is how terminou() tells an ended guardian
      // from one that is waiting.
      terminou_ = true;
      cv_.notify_all();
    });
  }
  bool terminou() {
    std::unique_lock g(m_);
    return cv_.wait_for(g, 5s, [&] { return terminou_; });
  }
  // Moves the clock by `d`, which must end the guardian's open wait, and then
  // expects its next wait to be `proxima`.
  void passar(Monotono::duration d, Monotono::duration proxima = 30s) {
    // Seeing the next wait open proves that the guardian has finished all it does at this moment,
    // so events and log can be read without a race.
    relogio_.avancar(d);
    ASSERT_TRUE(relogio_.esperando(proxima));
  }
  // Ends the newest child without moving the clock, so `proxima` counts from the moment of the
  // exit. A child must have been opened before, as ultimo() is not checked for null.
  void acabarFilho(Feito f, Monotono::duration proxima) {
    mundo_.ultimo()->acabar(std::move(f));
    ASSERT_TRUE(relogio_.esperando(proxima));
  }
  std::string log() { return teste::Ambiente::ler(arquivoDeErros()); }

  teste::Ambiente ambiente_;
  RelogioDoTeste relogio_;
  // Takes its start from relogio_ directly, because members are built before SetUp installs the
  // clock. relogio_ therefore has to be declared first.
  MundoFalso mundo_{relogio_.monotono()};
  std::jthread guardiao_;
  std::mutex m_;
  std::condition_variable cv_;
  bool terminou_ = false;
};

TEST_F(Guardiao, ChildThatNeverAnswersIsKilledAtTheFourthFailedCheckAndComesBackWithFundo) {
  // The first child uses up four of these, at 90, 120, 150 and 180 s; the check at 273 s takes the
  // fifth.
  mundo_.respostasDoVivo = {false, false, false, false, false, false, false};
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  for (int i = 0; i < 5; ++i) passar(30s);
  passar(30s, 3s);                          // 180 s: the fourth failure, then the 3 s pause
  passar(3s);                               // the new child
  for (int i = 0; i < 3; ++i) passar(30s);  // its own grace: nothing checked before 183 + 90
  // No "pulso" appears: the pulse is asked for only after the child has answered the first
  // question.
  EXPECT_THAT(mundo_.eventos(), ElementsAre("0 abrir /x/zarvelo a b", "90 vivo", "120 vivo", "150 vivo", "180 vivo",
                                            "180 matar", "183 abrir /x/zarvelo --fundo", "273 vivo"));
  EXPECT_THAT(log(), HasSubstr("o programa parou de responder por 2 min: fechei e abri de novo\n"));
  EXPECT_THAT(log(), HasSubstr("o programa fechou sozinho (signal: killed): abrindo de novo\n"));
}

TEST_F(Guardiao, OnlyFourFailuresInARowKill) {
  // An answer in between starts the count again.
  mundo_.respostasDoVivo = {false, false, false, true, false, false, false, false};
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  // Checks start at 90 s: three failures up to 150 s, the answer at 180 s, then failures at 210,
  // 240, 270 and 300 s. Nine steps reach 270 s and the tenth brings the kill. Without the reset it
  // would have come at 210 s.
  for (int i = 0; i < 9; ++i) passar(30s);
  passar(30s, 3s);
  auto e = mundo_.eventos();
  ASSERT_GE(e.size(), 2u);
  EXPECT_EQ(e[e.size() - 2], "300 vivo");
  EXPECT_EQ(e.back(), "300 matar");
}

TEST_F(Guardiao, StalePulseAbove360sLogsTheStacksAndKills) {
  struct Caso {
    long long semPulso;
    bool mata;
  };
  // The limit itself, 360, still passes. -1, which segundosSemPulso() gives when there is no
  // usable number, does not kill either. The killing case has to be last, as all cases share one
  // guardian and its child is gone afterwards.
  for (Caso c : {Caso{360, false}, Caso{0, false}, Caso{-1, false}, Caso{361, true}}) {
    SCOPED_TRACE(c.semPulso);
    // Written while the guardian is parked in a wait, or not started yet, so the next check sees
    // it.
    mundo_.semPulso = c.semPulso;
    // Runs for the first case alone and brings the clock to 60 s, so that every case's own step
    // lands on a real check: 90, 120, 150 and 180 s.
    if (!guardiao_.joinable()) {
      comecar();
      ASSERT_TRUE(relogio_.esperando(30s));
      passar(30s);
      passar(30s);
    }
    // Events pile up over the cases, so the ones before this step are cut off by count.
    auto antes = mundo_.eventos().size();
    passar(30s, c.mata ? 3s : 30s);
    auto e = mundo_.eventos();
    std::vector<std::string> novos(e.begin() + static_cast<long>(antes), e.end());
    if (c.mata) {
      ASSERT_EQ(novos.size(), 4u);
      EXPECT_THAT(novos[0], HasSubstr(" vivo"));
      EXPECT_THAT(novos[1], HasSubstr(" pulso"));
      EXPECT_THAT(novos[2], HasSubstr(" pilhas"));
      EXPECT_THAT(novos[3], HasSubstr(" matar"));
    } else {
      ASSERT_EQ(novos.size(), 2u);
      EXPECT_THAT(novos[1], HasSubstr(" pulso"));
    }
  }
  EXPECT_THAT(log(), HasSubstr(" 1.12.28 o programa travou: 361 s sem falar com o portal. Onde cada parte "
                               "estava:\n(pilhas de teste)\n"));
  EXPECT_THAT(log(), Not(HasSubstr("travou: 360 s")));
}

TEST_F(Guardiao, KilledChildThatReportsACleanEndCountsAsTravado) {
  // An empty Feito is a clean end, which would normally finish the guardian. After its own kill it
  // must restart the child all the same, with "travado" as the reason.
  mundo_.aoMatar = {};
  mundo_.respostasDoVivo = {false, false, false, false};
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  for (int i = 0; i < 5; ++i) passar(30s);
  passar(30s, 3s);
  EXPECT_THAT(log(), HasSubstr("o programa fechou sozinho (travado): abrindo de novo\n"));
}

TEST_F(Guardiao, ErrorExitRestartsAfter3sWithFundoAlone) {
  // The first start passes the arguments on untouched; the restart drops "x" and "y" and keeps
  // just --fundo.
  comecar({"x", "--fundo", "y"});
  ASSERT_TRUE(relogio_.esperando(30s));
  passar(30s);
  acabarFilho(falha("exit status 1"), 3s);
  passar(3s);
  EXPECT_THAT(mundo_.eventos(), ElementsAre("0 abrir /x/zarvelo x --fundo y", "33 abrir /x/zarvelo --fundo"));
  EXPECT_THAT(log(), HasSubstr("o programa fechou sozinho (exit status 1): abrindo de novo\n"));
}

TEST_F(Guardiao, FiveFailuresIn600sWait300sAndStartAFreshList) {
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  // Exits at 0, 3, 6 and 9 s, each followed by the short pause.
  for (int i = 0; i < 4; ++i) {
    acabarFilho(falha("exit status 2"), 3s);
    passar(3s);
  }
  acabarFilho(falha("exit status 2"), 300s);  // the fifth, at 12 s
  EXPECT_THAT(log(), HasSubstr("caiu 5 vezes em 10 min: espero 5 min antes de tentar de novo\n"));
  passar(300s);
  // The exit at 312 s is still within 600 s of the first five. A list that had not been emptied
  // would bring another 300 s wait here instead of 3 s.
  acabarFilho(falha("exit status 2"), 3s);  // first of a new list
  passar(3s);
  auto e = mundo_.eventos();
  // Openings at 0, 3, 6, 9, 12, 312 and 315 s.
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(e[5], "312 abrir /x/zarvelo --fundo");
  EXPECT_EQ(e[6], "315 abrir /x/zarvelo --fundo");
}

TEST_F(Guardiao, FailuresSpreadOver600sNeverPause) {
  // Exits 200 s apart: at most four fall within any 600 s.
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  for (int i = 0; i < 7; ++i) {
    // 180 s of healthy checks, then the remaining 17 s of the child's life.
    for (int k = 0; k < 6; ++k) passar(30s);
    // 17 s do not reach the next check, so no wait ends and passar() would not fit. Each round
    // takes 180 + 17 + 3 = 200 s, so five exits in a row span 800 s.
    relogio_.avancar(17s);
    acabarFilho(falha("exit status 1"), 3s);
    passar(3s);
  }
  EXPECT_THAT(log(), Not(HasSubstr("caiu 5 vezes")));
}

TEST_F(Guardiao, FailedStartIsRetriedEvery30sWithTheSameArguments) {
  // Tries at 0 and 30 s fail and the one at 60 s succeeds. The arguments stay "a b", because a
  // failed start is not a restart.
  mundo_.falhasDeAbertura = 2;
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  passar(30s);
  passar(30s);                              // the third try works and the child is watched
  acabarFilho(falha("exit status 1"), 3s);  // failed starts never fill the restart list
  EXPECT_THAT(mundo_.eventos(),
              ElementsAre("0 não abriu /x/zarvelo a b", "30 não abriu /x/zarvelo a b", "60 abrir /x/zarvelo a b"));
  EXPECT_THAT(log(), HasSubstr("não consegui abrir o programa: sem memória de teste\n"));
}

TEST_F(Guardiao, CleanExitEndsTheGuardian) {
  comecar();
  ASSERT_TRUE(relogio_.esperando(30s));
  passar(30s);
  // acabarFilho() would not do here: it expects another wait, and after a clean end there is none.
  mundo_.ultimo()->acabar({});
  ASSERT_TRUE(terminou());
  EXPECT_EQ(mundo_.eventos().size(), 1u);
  EXPECT_THAT(log(), HasSubstr("guardião aberto (Windows ligou, tarefa ou alguém abriu o programa)\n"));
  EXPECT_THAT(log(), Not(HasSubstr("fechou sozinho")));
}

TEST_F(Guardiao, ASignalIsPassedOnAndTheGuardianEndsWithItsChild) {
  struct Caso {
    int sinal;
    bool surdo;
    std::vector<std::string> eventos;
  } casos[] = {
      {SIGTERM, false, {"0 abrir /x/zarvelo a b", "60 avisar 15"}},
      {SIGINT, false, {"0 abrir /x/zarvelo a b", "60 avisar 2"}},
      // A child that takes no notice has five seconds, then it is killed.
      {SIGTERM, true, {"0 abrir /x/zarvelo a b", "60 avisar 15", "65 matar"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.sinal);
    // Each case has its own world, whose times count from its own start although the clock runs on
    // from the case before.
    MundoFalso mundo(relogio_.monotono());
    mundo.surdo = c.surdo;
    std::stop_source parar;
    std::atomic<bool> fim{false};
    std::jthread g([&] {
      guardarOPrograma({"a", "b"}, mundo, parar.get_token());
      fim = true;
    });
    ASSERT_TRUE(relogio_.esperando(30s));
    passar(30s);
    relogio_.avancar(30s);  // the check at 60 s: a healthy child
    ASSERT_TRUE(relogio_.esperando(30s));
    // Stored before the stop is requested, so the guardian finds the signal when the stop wakes
    // it.
    mundo.sinal = c.sinal;
    parar.request_stop();
    if (c.surdo) {
      // The guardian now waits for the deaf child to end. Moving the clock by this grace period
      // brings the kill at 65 s, which lets the join below return.
      ASSERT_TRUE(relogio_.esperando(prazoDoFim));
      relogio_.avancar(prazoDoFim);
    }
    g.join();
    EXPECT_TRUE(fim);
    auto e = mundo.eventos();
    // The checks at 30 and 60 s are no part of the ending.
    std::erase_if(e, [](const std::string& s) { return s.ends_with(" vivo") || s.ends_with(" pulso"); });
    EXPECT_EQ(e, c.eventos);
  }
  // The passed-on signal ends the child with an error, yet that must not be logged as a crash.
  EXPECT_THAT(log(), Not(HasSubstr("fechou sozinho")));
}

TEST_F(Guardiao, WithoutItsOwnPathTheGuardianLogsAndEnds) {
  // The path is needed before anything can be opened, so the guardian gives up at once instead of
  // retrying as it does after a failed start.
  mundo_.semCaminho = true;
  comecar();
  ASSERT_TRUE(terminou());
  EXPECT_TRUE(mundo_.eventos().empty());
  EXPECT_THAT(log(), HasSubstr("guardião sem o caminho do programa: sem /proc\n"));
}

// ---- Child side --------------------------------------------------------------

TEST(Pulso, AgeInWholeSecondsOnTheMonotonicClock) {
  RelogioFalso r;
  teste::NoRelogio noRelogio(r);
  // The pulse belongs to the whole process, so one left by an earlier test is cleared. Before any
  // pulse the answer is "0", not some huge age.
  esquecerPulso();
  EXPECT_EQ(respostaDoPulso(), "0");
  pulso();
  // 361.5 s are cut, not rounded, to 361.
  r.avancar(361500ms);
  EXPECT_EQ(respostaDoPulso(), "361");
  // A step of the wall clock changes nothing, either way.
  r.saltarParede(10min);
  EXPECT_EQ(respostaDoPulso(), "361");
  r.saltarParede(-2h);
  EXPECT_EQ(respostaDoPulso(), "361");
  pulso();
  EXPECT_EQ(respostaDoPulso(), "0");
}

TEST(EhFilho, OnlyExactlyOne) {
  for (auto [v, r] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"1 ", false}, {" 1", false}, {"0", false}, {"", false}, {"sim", false}, {nullptr, false}}) {
    // A null pointer stands for the variable not being set, as distinct from set but empty. The
    // comparison does not trim: "1 " is refused.
    if (v)
      ::setenv("ZARVELO_FILHO", v, 1);
    else
      ::unsetenv("ZARVELO_FILHO");
    EXPECT_EQ(ehFilho(), r) << (v ? v : "(unset)");
  }
  ::unsetenv("ZARVELO_FILHO");
}

TEST(Pilhas, EachRegisteredLoopWithItsStepAndEveryThreadWithItsFrames) {
  RelogioFalso r;
  teste::NoRelogio noRelogio(r);
  std::mutex m;
  std::condition_variable cv;
  bool pronto = false, sair = false;
  pid_t tid = 0;
  std::thread t([&] {
    // Registered for as long as this object lives. It goes with the thread's function, which is
    // why the last check finds "nenhum".
    LacoRegistrado laco("laço-de-teste");
    laco.passo("esperando o sinal");
    std::unique_lock g(m);
    tid = static_cast<pid_t>(::gettid());
    pronto = true;
    cv.notify_all();
    // A named function of the C library shows in this thread's frames.
    while (!sair) cv.wait(g);
  });
  {
    std::unique_lock g(m);
    // This wait can return only with the mutex in hand, and the thread lets go of it nowhere but
    // inside its own wait. So from here on its stack does contain pthread_cond_wait.
    cv.wait(g, [&] { return pronto; });
  }
  r.avancar(5s);
  std::string p = respostaDasPilhas();
  EXPECT_THAT(
      p, HasSubstr(fmt::format("laços registrados:\n  laço-de-teste (thread {}): esperando o sinal, há 5 s\n", tid)));
  auto secao = p.find(fmt::format("\nthread {} (", tid));
  ASSERT_NE(secao, std::string::npos) << p;
  // The section runs from this thread's header to the next one, or to the end of the text if it is
  // the last. The search starts one character on, to skip its own header.
  auto fim = p.find("\nthread ", secao + 1);
  std::string dele = p.substr(secao, fim == std::string::npos ? std::string::npos : fim - secao);
  EXPECT_THAT(dele, HasSubstr("laço-de-teste"));
  EXPECT_THAT(dele, HasSubstr("pthread_cond_wait")) << dele;
  // The thread that asks is there too.
  EXPECT_THAT(p, HasSubstr(fmt::format("\nthread {} (", ::gettid())));
  {
    std::lock_guard g(m);
    sair = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_THAT(respostaDasPilhas(), HasSubstr("laços registrados:\n  nenhum\n"));
}

TEST(SaidaDaQueda, FatalSignalsAndUncaughtExceptionsLeaveAReportInErrosLog) {
  // The "fast" style forks without running the test program again, so the dying process writes to
  // the same folder that the parent reads afterwards.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Caso {
    const char* nome;
    int sinal;
    void (*quebrar)();
    const char* cabeca;
  };
  // The last two cases both die of SIGABRT, because an exception leaving a thread ends in
  // std::terminate. The report must still tell them apart, naming the exception's type but not its
  // message.
  std::vector<Caso> casos = {
      {"segv", SIGSEGV,
       [] {
         volatile int* p = nullptr;
         *p = 1;
       },
       "*** o programa caiu: sinal 11 (SIGSEGV) na thread "},
      {"abort", SIGABRT, [] { std::abort(); }, "*** o programa caiu: sinal 6 (SIGABRT) na thread "},
      {"excecao", SIGABRT, [] { std::thread([] { throw std::runtime_error("segredo-que-nao-sai"); }).join(); },
       "*** o programa terminou por uma falha não tratada (std::runtime_error) na thread "},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // A new environment per case, so the log holds the report of this case alone.
    teste::Ambiente amb;
    EXPECT_EXIT(
        {
          prepararFilho();
          c.quebrar();
        },
        ::testing::KilledBySignal(c.sinal), "");
    std::string log = teste::Ambiente::ler(arquivoDeErros());
    EXPECT_THAT(log, HasSubstr(c.cabeca));
    EXPECT_THAT(log, HasSubstr("*** fim do relato da queda\n"));
    EXPECT_THAT(log, HasSubstr("[0x"));  // frames
    EXPECT_THAT(log, Not(HasSubstr("segredo-que-nao-sai")));
  }
}

// ---- Asking the child over the local port --------------------------------------

class TelaFalsa : public ::testing::Test {
 protected:
  // The handlers run on the server's side and read corpo_ and status_ at each request, so tests
  // change these only between requests.
  void SetUp() override {
    servidor_.Get("/vivo", [this](const httplib::Request&, httplib::Response& r) {
      r.status = status_;
      r.set_content(corpo_, "text/plain");
    });
    servidor_.Get("/pulso",
                  [this](const httplib::Request&, httplib::Response& r) { r.set_content(corpo_, "text/plain"); });
    servidor_.Get("/pilhas/(.*)", [this](const httplib::Request& q, httplib::Response& r) {
      chavePedida_ = q.matches[1];
      r.set_content(corpo_, "text/plain");
    });
    servidor_.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    // Bound before the thread starts, because the port must be known for the variable that tells
    // the asking functions where to connect.
    int porta = servidor_.bind_to_any_port("127.0.0.1");
    ::setenv("ZARVELO_TELA_PORTA", std::to_string(porta).c_str(), 1);
    fio_ = std::thread([this] { servidor_.listen_after_bind(); });
  }
  void TearDown() override {
    // Listening blocks its thread until stop(), so the join has to come second.
    servidor_.stop();
    fio_.join();
    ::unsetenv("ZARVELO_TELA_PORTA");
  }
  httplib::Server servidor_;
  std::thread fio_;
  std::string corpo_;
  std::string chavePedida_;
  int status_ = 200;
};

TEST_F(TelaFalsa, VivoNeedsTheMarkerInTheFirst200Bytes) {
  struct Caso {
    std::string corpo;
    int status;
    bool vivo;
  };
  // The body alone decides, even with status 500. It must begin with the marker in exact case, and
  // a body longer than the 200 bytes read still counts.
  std::vector<Caso> casos = {
      {"zarvelo 1.12.28", 200, true},  {"zarvelo", 500, true},   {"zarvelo" + std::string(300, 'x'), 200, true},
      {"Zarvelo 1.12.28", 200, false}, {" zarvelo", 200, false}, {"", 200, false}};
  for (auto& c : casos) {
    corpo_ = c.corpo;
    status_ = c.status;
    EXPECT_EQ(vivo(), c.vivo) << c.corpo.substr(0, 20) << " " << c.status;
  }
}

TEST_F(TelaFalsa, PulseIsADecimalNumberInTheFirst40Bytes) {
  struct Caso {
    std::string corpo;
    long long segundos;
  };
  // White space around the number is ignored, but other characters spoil it. In the long case the
  // first 40 bytes are "7" and 39 spaces; the "9" lies beyond the cut and does no harm. -1 means
  // no number.
  std::vector<Caso> casos = {
      {"42", 42}, {" 361\n", 361}, {"0", 0}, {"abc", -1}, {"", -1}, {"12x", -1}, {"7" + std::string(60, ' ') + "9", 7},
      {"-3", -3}};
  for (auto& c : casos) {
    corpo_ = c.corpo;
    EXPECT_EQ(segundosSemPulso(), c.segundos) << c.corpo;
  }
}

TEST_F(TelaFalsa, StacksAreCutAt400000Bytes) {
  corpo_ = std::string(500'000, 'p');
  EXPECT_EQ(pilhasDoFilho(), std::string(400'000, 'p'));
  // Asked with the guardian's own key, which only its child is handed.
  EXPECT_EQ(chavePedida_, chaveDasPilhas());
  EXPECT_EQ(chavePedida_.size(), 32u);
  // Lower-case hex digits need no escaping in the request path.
  EXPECT_EQ(chavePedida_.find_first_not_of("0123456789abcdef"), std::string::npos) << chavePedida_;
}

TEST(SemTela, NothingAnswering) {
  // A port just freed: nobody listens on it.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick a free one; getsockname then tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), n), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  int porta = ntohs(a.sin_port);
  ::close(s);
  ::setenv("ZARVELO_TELA_PORTA", std::to_string(porta).c_str(), 1);
  EXPECT_FALSE(vivo());
  EXPECT_EQ(segundosSemPulso(), -1);
  // With no child to ask, the text still says why in place of the stacks, so it can go into the
  // log as it is.
  std::string p = pilhasDoFilho();
  EXPECT_THAT(p, ::testing::StartsWith("(não respondeu às pilhas: "));
  EXPECT_THAT(p, ::testing::EndsWith(")"));
  ::unsetenv("ZARVELO_TELA_PORTA");
}

// ---- The error log upload --------------------------------------------------------

class EnvioDeErros : public ::testing::Test {
 protected:
  static constexpr const char* caminho = "/farm-api/erros-do-programa";

  void SetUp() override {
    ASSERT_TRUE(portal_.ok());
    ::setenv("BALANCA_PORTAL", portal_.url().c_str(), 1);
    // The address is read from the environment into the program's state, so it has to be read
    // again after the variable changes, here and in TearDown.
    lerEnderecoDoPortal();
    reiniciarConfig();
    EXPECT_TRUE(mudarConfig([](Config& c) { c.chave = "chave-da-oficina"; }));
    portal_.aceitarChave("chave-da-oficina");
    responder(200);
    usarRelogioParaTeste(&relogio_);
  }
  void TearDown() override {
    // The loop uses the clock, the settings and the portal, so it ends before any of them is put
    // back.
    if (laco_.joinable()) {
      laco_.request_stop();
      laco_.join();
    }
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
    ::unsetenv("BALANCA_PORTAL");
    lerEnderecoDoPortal();
  }
  void responder(int status) { portal_.responder("POST", caminho, teste::RespostaFalsa::json(status, {{"ok", true}})); }
  void escreverLog(const std::string& bytes) { ASSERT_TRUE(gravarArquivo(arquivoDeErros(), bytes)); }
  std::string marca() { return teste::Ambiente::ler(pastaDados() + "/erros.enviado"); }

  // Runs the loop up to the end of its first pass (40 s after its start).
  void comecar() {
    laco_ = std::jthread([](std::stop_token st) { mandarErrosAoPortal(st); });
    ASSERT_TRUE(relogio_.esperando(40s));
    relogio_.avancar(40s);
    // The 600 s wait opens when the first pass is over, so by now an upload has been answered and
    // its mark written. The log must be in place before comecar() is called.
    ASSERT_TRUE(relogio_.esperando(600s));
  }
  void proximoCiclo() {
    relogio_.avancar(600s);
    ASSERT_TRUE(relogio_.esperando(600s));
  }
  // Gives all uploads since the test began, refused ones included, and checks version and station
  // key on each.
  std::vector<std::string> textosEnviados() {
    std::vector<std::string> r;
    for (auto& p : portal_.pedidos("POST", caminho)) {
      EXPECT_EQ(p.json().value("versao", ""), "1.12.28");
      EXPECT_EQ(p.cabecalho("X-Estacao"), "chave-da-oficina");
      r.push_back(p.json().value("texto", "(sem texto)"));
    }
    return r;
  }

  teste::Ambiente ambiente_;
  teste::PortalFalso portal_;
  RelogioDoTeste relogio_;
  std::jthread laco_;
};

TEST_F(EnvioDeErros, SendsTheLast150000BytesAndMarksTheSize) {
  // A two-byte character cut by the boundary goes out as U+FFFD.
  std::string log = std::string(49'999, 'a') + "\xC3\xA9" + std::string(149'999, 'b');
  escreverLog(log);
  comecar();
  // The log has 49,999 + 2 + 149,999 = 200,000 bytes, so the last 150,000 start at the second byte
  // of the "é". That lone byte becomes the three-byte U+FFFD, and the text sent is 150,002 bytes
  // long.
  EXPECT_THAT(textosEnviados(), ElementsAre("\xEF\xBF\xBD" + std::string(149'999, 'b')));
  // The mark is the size of the whole log, not of the part sent.
  EXPECT_EQ(marca(), "200000");
  struct stat st {};
  ASSERT_EQ(::stat((pastaDados() + "/erros.enviado").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  proximoCiclo();  // unchanged: nothing sent
  EXPECT_EQ(textosEnviados().size(), 1u);
  escreverLog(log + "mais uma\n");
  proximoCiclo();
  auto t = textosEnviados();
  ASSERT_EQ(t.size(), 2u);
  // Nine bytes more: the tail is 149,991 times "b" and the new line. No character is cut this
  // time, so the size is exact.
  EXPECT_EQ(t[1].size(), 150'000u);
  EXPECT_THAT(t[1], ::testing::EndsWith("bmais uma\n"));
  EXPECT_EQ(marca(), "200009");
}

TEST_F(EnvioDeErros, MarkIsComparedTrimmedAndForADifferentSizeNotALargerOne) {
  escreverLog("linha um\nlinha dois\n");  // 20 bytes
  ASSERT_TRUE(gravarArquivo(pastaDados() + "/erros.enviado", "20\n"));
  // The mark "20\n" equals the size 20 once trimmed, so the first pass sends nothing.
  comecar();
  EXPECT_TRUE(textosEnviados().empty());
  // A log deleted and started again is smaller, and still sent whole.
  escreverLog("nova\n");
  proximoCiclo();
  EXPECT_THAT(textosEnviados(), ElementsAre("nova\n"));
  EXPECT_EQ(marca(), "5");
}

TEST_F(EnvioDeErros, AFailedUploadLeavesTheMarkForTheNextCycle) {
  escreverLog("falhou\n");
  ASSERT_TRUE(gravarArquivo(pastaDados() + "/erros.enviado", "3"));
  responder(500);
  comecar();
  // The portal did get the request; its 500 is what keeps the old mark, so the next cycle sends
  // the same 7 bytes again.
  EXPECT_EQ(textosEnviados().size(), 1u);
  EXPECT_EQ(marca(), "3");
  responder(200);
  proximoCiclo();
  EXPECT_EQ(textosEnviados().size(), 2u);
  EXPECT_EQ(marca(), "7");
}

TEST_F(EnvioDeErros, NothingGoesOutUnpairedOrWhenTheLogCannotBeRead) {
  escreverLog("x\n");
  EXPECT_TRUE(mudarConfig([](Config& c) { c.chave.clear(); }));
  comecar();
  // A second pass shows that the unpaired loop keeps running and still sends nothing.
  proximoCiclo();
  EXPECT_TRUE(portal_.pedidos("POST", caminho).empty());
  EXPECT_EQ(marca(), "");

  // Paired, but the log is there and unreadable: not sent as an empty text.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.chave = "chave-da-oficina"; }));
  std::filesystem::remove(arquivoDeErros());
  // A folder under the log's name exists but cannot be read as a file. Nothing may be sent and no
  // mark written, or a failed read would count as an upload.
  std::filesystem::create_directory(arquivoDeErros());
  proximoCiclo();
  EXPECT_TRUE(portal_.pedidos("POST", caminho).empty());
  EXPECT_EQ(marca(), "");
}

}  // namespace
}  // namespace zarvelo
