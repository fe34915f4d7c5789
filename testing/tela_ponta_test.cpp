// The real executable, each start on a screen port of its own: the working
// instance takes any free port (ZARVELO_TELA_PORTA=0) and writes it to the data
// folder, where the test, the guardian and a second start read it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "testing/ambiente.h"
#include "testing/balanca_falsa.h"
#include "testing/navegador.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/inicio.h"

namespace zarvelo {
namespace {

using teste::Processo;
using namespace std::chrono_literals;

std::optional<std::string> pedirVivo() {
  auto r = pedirATela("/vivo", 2s, 200);
  if (!r) return std::nullopt;
  return *r;
}

bool esperarVivo(std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fim) {
    if (auto b = pedirVivo(); b && b->rfind("zarvelo", 0) == 0) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string hostDaTela() { return "127.0.0.1:" + std::to_string(portaDaTela()); }

class TelaDeVerdade : public ::testing::Test {
 protected:
  teste::Ambiente amb;
  teste::NavegadorFalso navegador{amb.raiz() + "/navegador"};
  // No portal is wanted here: a loopback port that refuses stands in for it.
  teste::Tomada portal{teste::Tomada::recusa};
  // No display: the window cannot be made and the default browser stands in.
  std::map<std::string, std::string> env{
      {"ZARVELO_FILHO", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BALANCA_PORTAL", portal.url("")}};

  void SetUp() override {
    ASSERT_FALSE(teste::executavel().empty()) << "ZARVELO_EXE";
    // The test reads the port as the guardian does; its children inherit the setting.
    ::setenv("ZARVELO_TELA_PORTA", "0", 1);
  }
  void TearDown() override { ::unsetenv("ZARVELO_TELA_PORTA"); }
  std::unique_ptr<Processo> abrir(std::vector<std::string> args, const std::string& nome,
                                  std::map<std::string, std::string> mais = {}) {
    auto e = env;
    for (auto& [k, v] : mais) e[k] = v;
    return std::make_unique<Processo>(teste::executavel(), args, e, amb.raiz() + "/" + nome);
  }
  std::string saida(const std::string& nome) { return teste::Ambiente::ler(amb.raiz() + "/" + nome); }
};

TEST_F(TelaDeVerdade, PrimeiraAberturaTrabalhaAsOutrasSoMostramATela) {
  auto primeira = abrir({"--fundo"}, "primeira");
  ASSERT_TRUE(esperarVivo(15s)) << saida("primeira");
  EXPECT_EQ(*pedirVivo(), "zarvelo 1.12.28");
  EXPECT_NE(teste::Ambiente::ler(amb.dados() + "/erros.log").find(" 1.12.28 programa aberto (processo "),
            std::string::npos);
  // --fundo opened nothing.
  EXPECT_TRUE(navegador.abertos().empty());

  // A second start finds the instance, opens its screen (no window here: the browser) and ends.
  auto segunda = abrir({}, "segunda");
  EXPECT_EQ(segunda->esperar(15s), 0) << saida("segunda");
  auto abertos = navegador.esperar(1);
  ASSERT_EQ(abertos.size(), 1u);
  // The browser's address carries no secret: the screen swaps it once for the secret path.
  std::string portaAberta, caminhoAberto;
  ASSERT_TRUE(
      RE2::FullMatch(abertos[0], R"(http://127\.0\.0\.1:([0-9]+)(/abrir/[0-9a-f-]+/))", &portaAberta, &caminhoAberto))
      << abertos[0];
  EXPECT_EQ(portaAberta, std::to_string(portaDaTela()));
  httplib::Client c("127.0.0.1", portaDaTela());
  auto troca = c.Get(caminhoAberto.c_str(), {{"Host", hostDaTela()}});
  ASSERT_TRUE(troca);
  ASSERT_EQ(troca->status, 303);
  std::string segredo;
  const std::string destino = troca->get_header_value("Location");
  ASSERT_TRUE(RE2::FullMatch(destino, "/([0-9a-f]{32})/", &segredo)) << destino;
  EXPECT_EQ(abertos[0].find(segredo), std::string::npos);

  // Same secret as the working instance: the address it opened serves the page.
  auto pagina = c.Get(destino.c_str(), {{"Host", hostDaTela()}});
  ASSERT_TRUE(pagina);
  EXPECT_EQ(pagina->status, 200);
  EXPECT_NE(pagina->body.find("Zarvelo 1.12.28"), std::string::npos);

  // With --fundo a second start ends at once and opens nothing.
  auto fundo = abrir({"--fundo"}, "fundo");
  EXPECT_EQ(fundo->esperar(15s), 0);
  // --fundo counts only as the first argument.
  auto depois = abrir({"outro", "--fundo"}, "depois");
  EXPECT_EQ(depois->esperar(15s), 0);
  EXPECT_EQ(navegador.esperar(2).size(), 2u);

  EXPECT_TRUE(primeira->rodando());
  EXPECT_EQ(*pedirVivo(), "zarvelo 1.12.28");
}

// The process ids of the children that started so far, from their start lines.
std::vector<pid_t> filhosNoLog(const std::string& log) {
  std::vector<pid_t> r;
  static const RE2 linha(R"(programa aberto \(processo (\d+)\))");
  re2::StringPiece resto(log);
  long pid = 0;
  while (RE2::FindAndConsume(&resto, linha, &pid)) r.push_back(static_cast<pid_t>(pid));
  return r;
}

// A guardian's children live in sessions of their own: whatever happens in a
// test, none outlives it with the port.
struct Limpeza {
  std::unique_ptr<Processo>& guardiao;
  std::string log;
  ~Limpeza() {
    guardiao->matar();
    for (pid_t p : filhosNoLog(teste::Ambiente::ler(log))) ::kill(p, SIGKILL);
  }
};

bool esperarNoArquivo(const std::string& arquivo, const std::string& texto, std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (teste::Ambiente::ler(arquivo).find(texto) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Another program holds the port and answers something else: after its retries
// the start says so and ends with an error, never silently with success.
TEST_F(TelaDeVerdade, PortaTomadaPorOutroPrograma) {
  httplib::Server outro;
  outro.Get("/vivo", [](const httplib::Request&, httplib::Response& res) { res.set_content("outro", "text/plain"); });
  int porta = outro.bind_to_any_port("127.0.0.1");
  ASSERT_GT(porta, 0);
  std::jthread fio([&] { outro.listen_after_bind(); });
  env["ZARVELO_TELA_PORTA"] = std::to_string(porta);
  env["ZARVELO_TELA_ESPERA_MS"] = "300";
  const std::string endereco = "127.0.0.1:" + std::to_string(porta);
  const std::string log = amb.dados() + "/erros.log";

  auto filho = abrir({}, "filho", {{"ZARVELO_FILHO", "1"}});
  EXPECT_EQ(filho->esperar(15s), 1);
  EXPECT_EQ(saida("filho").rfind("a porta " + endereco + " está ocupada por outro programa: ", 0), 0u)
      << saida("filho");
  EXPECT_EQ(navegador.esperar(1), std::vector<std::string>{"http://" + endereco + "/"});
  EXPECT_NE(teste::Ambiente::ler(log).find(" a porta " + endereco + " continua ocupada por outro programa: "),
            std::string::npos)
      << teste::Ambiente::ler(log);

  auto fundo = abrir({"--fundo"}, "fundo", {{"ZARVELO_FILHO", "1"}});
  EXPECT_EQ(fundo->esperar(15s), 1);
  EXPECT_EQ(saida("fundo"), "");

  // Under its guardian the child's error exit is restarted, not taken as the guardian's end.
  auto guardiao = abrir({"--fundo"}, "guardado");
  Limpeza limpeza{guardiao, log};
  EXPECT_TRUE(esperarNoArquivo(log, "o programa fechou sozinho (exit status 1): abrindo de novo", 15s))
      << teste::Ambiente::ler(log);
  EXPECT_TRUE(guardiao->rodando());
  EXPECT_EQ(navegador.abertos().size(), 1u);
  outro.stop();
}

// The port is busy and nothing answers on it (here a socket bound without
// listening, as a connection that took it as its source port): the start
// notes it, keeps trying, and takes the port once it is free.
TEST_F(TelaDeVerdade, PortaOcupadaSemNadaResponderEhTentadaDeNovo) {
  auto tomada = std::make_unique<teste::Tomada>(teste::Tomada::recusa);
  const std::string porta = std::to_string(tomada->porta());
  ::setenv("ZARVELO_TELA_PORTA", porta.c_str(), 1);
  env["ZARVELO_TELA_ESPERA_MS"] = "30000";
  const std::string log = amb.dados() + "/erros.log";

  auto filho = abrir({"--fundo"}, "filho", {{"ZARVELO_FILHO", "1"}});
  ASSERT_TRUE(
      esperarNoArquivo(log, "a porta 127.0.0.1:" + porta + " está ocupada e nada do programa responde nela (", 15s))
      << teste::Ambiente::ler(log) << saida("filho");
  EXPECT_NE(teste::Ambiente::ler(log).find("): tento de novo por 30 s\n"), std::string::npos);
  EXPECT_TRUE(filho->rodando());
  tomada.reset();
  EXPECT_TRUE(esperarVivo(15s)) << teste::Ambiente::ler(log);
  EXPECT_TRUE(filho->rodando());
}

std::vector<std::string> entradasDoProc(pid_t pid, const char* arquivo) {
  std::vector<std::string> r;
  std::string tudo = teste::Ambiente::ler("/proc/" + std::to_string(pid) + "/" + arquivo);
  for (size_t ini = 0; ini < tudo.size();) {
    size_t fim = tudo.find('\0', ini);
    if (fim == std::string::npos) fim = tudo.size();
    r.push_back(tudo.substr(ini, fim - ini));
    ini = fim + 1;
  }
  return r;
}

// A child killed from outside comes back, started with --fundo alone, and sees
// itself as the child whatever the guardian's own environment said.
TEST_F(TelaDeVerdade, FilhoMortoVoltaComFundo) {
  auto guardiao = abrir({"--fundo"}, "guardiao", {{"ZARVELO_FILHO", "0"}});
  const std::string log = amb.dados() + "/erros.log";
  Limpeza limpeza{guardiao, log};
  ASSERT_TRUE(esperarVivo(15s)) << saida("guardiao");
  auto filhos = filhosNoLog(teste::Ambiente::ler(log));
  ASSERT_EQ(filhos.size(), 1u) << teste::Ambiente::ler(log);
  ASSERT_EQ(::kill(filhos[0], SIGKILL), 0);

  auto fim = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < fim && filhosNoLog(teste::Ambiente::ler(log)).size() < 2)
    std::this_thread::sleep_for(100ms);
  filhos = filhosNoLog(teste::Ambiente::ler(log));
  ASSERT_EQ(filhos.size(), 2u) << teste::Ambiente::ler(log);
  EXPECT_NE(teste::Ambiente::ler(log).find("o programa fechou sozinho (signal: killed): abrindo de novo"),
            std::string::npos);
  EXPECT_TRUE(esperarVivo(15s));

  auto args = entradasDoProc(filhos[1], "cmdline");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], "--fundo");
  std::vector<std::string> marcas;
  for (auto& e : entradasDoProc(filhos[1], "environ"))
    if (e.rfind("ZARVELO_FILHO=", 0) == 0) marcas.push_back(e);
  EXPECT_EQ(marcas, std::vector<std::string>{"ZARVELO_FILHO=1"});
}

// The window on a virtual display shows the local screen: its page runs and
// polls the state, which keeps the scale reader in its fast pace. Without the
// page the reader asks the (fake) scale once every 2 s.
TEST_F(TelaDeVerdade, JanelaNaTelaVirtualMostraATela) {
  teste::BalancaFalsa balanca(Modo{9600, 8, "N", false});
  amb.escrever("comum/Zarvelo/balanca.json",
               R"({"porta":")" + balanca.porta() + R"(","modo":{"baud":9600,"bits":8,"paridade":"N"},"casas":3})");
  auto janela = std::make_unique<Processo>(
      "/usr/bin/xvfb-run", std::vector<std::string>{"-a", teste::executavel()},
      std::map<std::string, std::string>{
          {"ZARVELO_FILHO", "1"}, {"BALANCA_PORTA_TESTE", balanca.porta()}, {"BALANCA_PORTAL", portal.url("")}},
      amb.raiz() + "/janela");
  ASSERT_TRUE(esperarVivo(20s)) << saida("janela");
  bool rapida = false;
  for (int i = 0; i < 10 && !rapida; ++i) {
    int antes = balanca.perguntas();
    std::this_thread::sleep_for(2s);
    rapida = balanca.perguntas() - antes >= 5;
  }
  EXPECT_TRUE(rapida) << "the page never polled the state; " << saida("janela");
  EXPECT_TRUE(janela->rodando());
  EXPECT_TRUE(navegador.abertos().empty());  // the window, not the browser
}

}  // namespace
}  // namespace zarvelo
