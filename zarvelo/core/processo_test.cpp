#include "zarvelo/core/processo.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "testing/ambiente.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Processo abrir(OpcoesDoProcesso o) {
  auto p = Processo::abrir(o);
  EXPECT_TRUE(p) << (p ? "" : p.error().texto);
  return p ? std::move(*p) : Processo();
}

OpcoesDoProcesso sh(const std::string& script) {
  OpcoesDoProcesso o;
  o.argv = {"/bin/sh", "-c", script};
  o.saida = Ponta::cano();
  return o;
}

// One line of the child's standard output, read as it comes.
std::string linha(Processo& p, const Prazo& prazo = Prazo::em(5s)) {
  std::string r;
  char c;
  while (r.empty() || r.back() != '\n') {
    auto n = p.ler({&c, 1}, prazo);
    if (!n || *n == 0) break;
    r += c;
  }
  return r;
}

std::vector<std::string> descritoresDe(pid_t pid) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) r.push_back(e.path().filename());
  std::sort(r.begin(), r.end());
  return r;
}

TEST(Processo, OFilhoSoVeOsTresPadroesMesmoDepoisDeUmPedidoHttp) {
  // A loopback server, and a request through the program's client: curl keeps
  // the connection open for the next request.
  httplib::Server srv;
  srv.Get("/vivo", [](const httplib::Request&, httplib::Response& r) { r.set_content("zarvelo", "text/plain"); });
  int porta = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(porta, 0);
  std::thread servir([&] { srv.listen_after_bind(); });
  std::optional<ClienteHttp> cliente(std::in_place, OpcoesHttp{.limite = 5s});
  PedidoHttp pedido;
  pedido.url = fmt::format("http://127.0.0.1:{}/vivo", porta);
  auto r = cliente->fazer(pedido);
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->corpo, "zarvelo");
  // And one descriptor that nobody marked close-on-exec.
  int solto = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(::dup2(solto, 57), 0);

  OpcoesDoProcesso o;
  o.argv = {"cat"};
  o.entrada = Ponta::cano();
  o.saida = Ponta::cano();
  Processo p = abrir(o);
  // Once it echoed a line, cat sits in its read: nothing of its own start is open any more.
  ASSERT_TRUE(p.escrever("oi\n", Prazo::em(5s)));
  EXPECT_EQ(linha(p), "oi\n");
  EXPECT_EQ(descritoresDe(p.pid()), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", p.pid())), "/dev/null");

  p.fecharEntrada();
  auto fim = p.esperar(Prazo::em(5s));
  ASSERT_TRUE(fim);
  EXPECT_TRUE(fim->limpo());
  ::close(57);
  ::close(solto);
  cliente.reset();  // its kept connection would hold a worker of the server
  srv.stop();
  servir.join();
}

TEST(Processo, UmFilhoLongoMandaAsLinhasAntesDeAcabar) {
  OpcoesDoProcesso o = sh("echo um; read x; echo \"dois $x\"; echo erro >&2; exit 4");
  o.entrada = Ponta::cano();
  o.erros = Ponta::cano();
  Processo p = abrir(o);
  EXPECT_EQ(linha(p), "um\n");
  EXPECT_FALSE(p.terminou());  // still waiting for its input
  ASSERT_TRUE(p.escrever("três\n", Prazo::em(5s)));
  EXPECT_EQ(linha(p), "dois três\n");
  char b[16];
  auto n = p.lerErros(b, Prazo::em(5s));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(b, *n), "erro\n");  // apart from the standard output
  auto fim = p.esperar(Prazo::em(5s));
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->texto(), "exit status 4");
  EXPECT_EQ(p.ler(b, Prazo::em(5s)), size_t{0});  // the end of the stream
}

TEST(Processo, NoPrazoMorreOGrupoInteiro) {
  Processo p = abrir(sh("sleep 30 & echo $!; wait"));
  const pid_t neto = std::atoi(linha(p).c_str());
  ASSERT_GT(neto, 0);
  char b[8];
  auto n = p.ler(b, Prazo::em(50ms));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().tipo, TipoDeErro::prazo);
  std::stop_source parar;
  parar.request_stop();
  n = p.ler(b, Prazo::em(5s, parar.get_token()));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().tipo, TipoDeErro::cancelado);
  EXPECT_FALSE(p.esperar(Prazo::em(20ms)));

  FimDoProcesso fim = p.esperarOuMatar(Prazo::em(100ms));
  EXPECT_EQ(fim.sinal, SIGKILL);
  EXPECT_EQ(fim.texto(), "signal: killed");
  // The grandchild went with it: gone, or a corpse waiting for whoever adopted it.
  auto morto = [&] {
    std::string st = teste::Ambiente::ler(fmt::format("/proc/{}/stat", neto));
    auto fecha = st.rfind(')');
    return st.empty() || (fecha != std::string::npos && st.substr(fecha + 2, 1) == "Z");
  };
  for (int i = 0; i < 200 && !morto(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(morto());
}

TEST(Processo, TextosDoFimComoOGuardiaoOsEscreve) {
  struct Caso {
    std::string script, texto;
    bool limpo;
  } casos[] = {
      {"exit 0", "exit status 0", true},
      {"exit 3", "exit status 3", false},
      {"kill -KILL $$", "signal: killed", false},
      {"kill -TERM $$", "signal: terminated", false},
      {"kill -SEGV $$", "signal: segmentation fault", false},
      {"kill -ABRT $$", "signal: aborted", false},
  };
  for (const auto& c : casos) {
    Processo p = abrir(sh(c.script));
    auto fim = p.esperar(Prazo::em(5s));
    ASSERT_TRUE(fim) << c.script;
    EXPECT_EQ(fim->texto(), c.texto) << c.script;
    EXPECT_EQ(fim->limpo(), c.limpo) << c.script;
  }
}

TEST(Processo, ODestrutorMataEColhe) {
  pid_t pid;
  {
    OpcoesDoProcesso o;
    o.argv = {"sleep", "30"};
    Processo p = abrir(o);
    pid = p.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(fs::exists(fmt::format("/proc/{}", pid)));
  }
  // Reaped, not a zombie: the pid is free.
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid)));
}

TEST(Processo, GrupoESessao) {
  const std::string nossos = fmt::format("{} {}", ::getpgrp(), ::getsid(0));
  struct Caso {
    Grupo grupo;
    std::function<std::string(pid_t)> esperado;
  } casos[] = {
      {Grupo::nosso, [&](pid_t) { return nossos; }},
      {Grupo::proprio, [&](pid_t p) { return fmt::format("{} {}", p, ::getsid(0)); }},
      {Grupo::sessao, [&](pid_t p) { return fmt::format("{} {}", p, p); }},
  };
  for (const auto& c : casos) {
    // exec keeps the pid: the fields are those of the child itself.
    OpcoesDoProcesso o = sh("exec cut -d' ' -f5,6 /proc/self/stat");
    o.grupo = c.grupo;
    Processo p = abrir(o);
    EXPECT_EQ(linha(p), c.esperado(p.pid()) + "\n");
    EXPECT_TRUE(p.esperar(Prazo::em(5s)));
  }
}

TEST(Processo, AmbienteArquivosECaminho) {
  teste::Ambiente amb;
  const std::string entrada = amb.escrever("entrada", "echo ZV_A=$ZV_A ZV_B=${ZV_B-nenhum}\n");
  const std::string saida = amb.raiz() + "/saida";
  ::setenv("ZV_B", "do teste", 1);
  OpcoesDoProcesso o;
  o.argv = {"sh"};  // found on PATH; reads its script from the file
  o.entrada = Ponta::arquivo(entrada);
  o.saida = Ponta::arquivo(saida);
  o.ambiente = {{"ZV_A", "um"}, {"ZV_B", std::nullopt}};
  Processo p = abrir(o);
  auto fim = p.esperar(Prazo::em(5s));
  ::unsetenv("ZV_B");
  ASSERT_TRUE(fim);
  EXPECT_TRUE(fim->limpo());
  EXPECT_EQ(teste::Ambiente::ler(saida), "ZV_A=um ZV_B=nenhum\n");
  EXPECT_EQ(fs::status(saida).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Arguments are never read by a shell.
  o = OpcoesDoProcesso{};
  o.argv = {"printf", "%s|", "a b", "$HOME", "; rm -rf /"};
  o.saida = Ponta::cano();
  p = abrir(o);
  auto tudo = p.lerTudo(Prazo::em(5s));
  ASSERT_TRUE(tudo);
  EXPECT_EQ(*tudo, "a b|$HOME|; rm -rf /|");

  o.argv = {"programa-que-nao-existe-aqui"};
  auto r = Processo::abrir(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::naoExiste);
  EXPECT_TRUE(comecaCom(r.error().texto, "não consegui abrir programa-que-nao-existe-aqui: ")) << r.error().texto;
  o.argv = {"/bin/true"};
  o.saida = Ponta::arquivo(amb.raiz() + "/nao/ha/pasta");
  EXPECT_FALSE(Processo::abrir(o));
}

TEST(Processo, LerTudoNaoEsperaPeloNetoQueSegurouOCano) {
  // The child ends at once; the grandchild keeps the pipe open for 30 s.
  Processo p = abrir(sh("echo pronto; sleep 30 &"));
  auto inicio = std::chrono::steady_clock::now();
  auto tudo = p.lerTudo(Prazo::em(10s));
  ASSERT_TRUE(tudo) << tudo.error().texto;
  EXPECT_EQ(*tudo, "pronto\n");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 5s);
}

TEST(AmbienteCom, TrocaCadaEntradaDoNomeETiraAsDeValorNenhum) {
  struct Caso {
    std::vector<std::string> base;
    MudancasDeAmbiente mudancas;
    std::vector<std::string> esperado;
  } casos[] = {
      {{}, {{"ZARVELO_FILHO", "1"}}, {"ZARVELO_FILHO=1"}},
      // Every earlier entry goes, duplicates included.
      {{"A=1", "ZARVELO_FILHO=0", "B=2", "ZARVELO_FILHO=1 ", "ZARVELO_FILHO="},
       {{"ZARVELO_FILHO", "1"}},
       {"A=1", "B=2", "ZARVELO_FILHO=1"}},
      {{"ZARVELO_FILHOS=x", "zarvelo_filho=0"},
       {{"ZARVELO_FILHO", "1"}},
       {"ZARVELO_FILHOS=x", "zarvelo_filho=0", "ZARVELO_FILHO=1"}},
      {{"A=1", "B=2", "SEMIGUAL"}, {{"A", std::nullopt}, {"C", ""}}, {"B=2", "SEMIGUAL", "C="}},
  };
  for (const auto& c : casos) EXPECT_EQ(ambienteCom(c.base, c.mudancas), c.esperado);
}

}  // namespace
}  // namespace zarvelo
