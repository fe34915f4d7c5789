#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/processo.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

Resultado<SaidaDeComando> rodarDeVerdade(const std::vector<std::string>& argv) { return rodarComando(argv); }
Feito soltarDeVerdade(const std::vector<std::string>& argv) { return comecarSolto(argv); }

Mutex travaDoExecutor;
Executor executorAtual GUARDED_BY(travaDoExecutor){rodarDeVerdade, soltarDeVerdade};

Executor executor() {
  Trava g(travaDoExecutor);
  return executorAtual;
}

bool rodarNetsh(const std::string& linha) {
  auto r = executor().rodar(partesDaLinha(linha));
  return r && r->status == 0;
}

bool apagarECriar(std::string_view nome, std::string_view protocolo, std::string_view portas, bool soRedeLocal) {
  rodarNetsh(linhaApagarRegra(nome));  // there may be no such rule yet
  return rodarNetsh(linhaCriarRegra(nome, protocolo, portas, soRedeLocal));
}

}  // namespace

Resultado<SaidaDeComando> rodarComando(const std::vector<std::string>& argv, const Prazo& prazo) {
  OpcoesDoProcesso o;
  o.argv = argv;
  o.saida = Ponta::cano();
  o.erros = Ponta::comASaida();
  // Its own group: a kill at the limit reaches whatever the command started.
  o.grupo = Grupo::proprio;
  auto p = Processo::abrir(o);
  if (!p) return falha(p.error());
  SaidaDeComando s;
  auto texto = p->lerTudo(prazo);
  FimDoProcesso fim = p->esperarOuMatar(texto ? prazo : Prazo::em(std::chrono::nanoseconds(0)));
  if (!texto) return falha(texto.error());
  s.texto = std::move(*texto);
  s.status = fim.sinal ? 128 + fim.sinal : fim.status;
  return s;
}

Feito comecarSolto(const std::vector<std::string>& argv) {
  OpcoesDoProcesso o;
  o.argv = argv;
  o.erros = Ponta::comASaida();
  o.grupo = Grupo::sessao;
  auto p = Processo::abrir(o);
  if (!p) return falha(p.error());
  std::move(*p).soltar();
  return {};
}

void usarExecutorParaTeste(Executor e) {
  Trava g(travaDoExecutor);
  executorAtual.rodar = e.rodar ? std::move(e.rodar) : rodarDeVerdade;
  executorAtual.soltar = e.soltar ? std::move(e.soltar) : soltarDeVerdade;
}

std::string pastaDeAbrir() { return pastaDados() + "/para-o-navegador"; }

namespace {

// Pages older than this have done their work (a one-time address lives 2 minutes).
constexpr auto idadeDeAbrir = std::chrono::minutes(5);

void limparPaginasDeAbrir(int pasta) {
  DIR* d = ::fdopendir(::dup(pasta));
  if (!d) return;
  const auto t = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    struct stat st {};
    if (!comecaCom(e->d_name, "abrir-") || ::fstatat(pasta, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto feita = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (t - feita > idadeDeAbrir) ::unlinkat(pasta, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Resultado<std::string> paginaDeAbrir(const std::string& endereco) {
  const std::string pasta = pastaDeAbrir();
  criarPastas(pasta, 0700);
  int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return falha(Erro::deErrno(errno, pasta));
  struct stat st {};
  // Ours and closed to everyone else, whatever was there before.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return falha(Erro(TipoDeErro::proibido, pasta + ": não é uma pasta só deste usuário"));
  }
  limparPaginasDeAbrir(fd);
  ::close(fd);
  std::string caminho = pasta + "/abrir-XXXXXX.html";
  int arq = ::mkostemps(caminho.data(), 5, O_CLOEXEC);  // a fresh name, taken; written below
  if (arq < 0) return falha(Erro::deErrno(errno, pasta));
  ::close(arq);
  const std::string e = htmlEscapar(endereco);
  const std::string html = fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n<title>Zarvelo</title>\n<a href=\"{0}\">Zarvelo</a>\n",
      e);
  if (auto g = gravarArquivo(caminho, html); !g) {
    ::unlink(caminho.c_str());
    return falha(std::move(g.error()));
  }
  return caminho;
}

void abrirNavegador(const std::string& endereco) {
  // Every user of this computer reads the process list: the browser gets a
  // page only we can read, which sends it on to the address.
  auto pagina = paginaDeAbrir(endereco);
  if (!pagina) {
    anotarErro("não consegui abrir o navegador: " + pagina.error().texto);
    return;
  }
  (void)executor().soltar({"xdg-open", *pagina});
}

Feito trocarPrograma(const std::string& instalador) { return executor().soltar({instalador, "/S"}); }

std::string linhaApagarRegra(std::string_view nome) {
  return fmt::format("netsh advfirewall firewall delete rule name=\"{}\"", nome);
}

std::string linhaCriarRegra(std::string_view nome, std::string_view protocolo, std::string_view portas,
                            bool soRedeLocal) {
  return fmt::format(
      "netsh advfirewall firewall add rule name=\"{}\" dir=in action=allow protocol={} localport={} "
      "profile=any{}",
      nome, protocolo, portas, soRedeLocal ? " remoteip=localsubnet" : "");
}

std::string comandoElevadoDaRede() {
  return "Start-Process cmd -Verb RunAs -WindowStyle Hidden -Wait -ArgumentList '/c " + linhaApagarRegra(regraDaRede) +
         " & " + linhaCriarRegra(regraDaRede, "TCP", "47821", true) + "'";
}

std::vector<std::string> partesDaLinha(std::string_view linha) {
  std::vector<std::string> r;
  std::string atual;
  bool aspas = false;
  for (char c : linha) {
    if (c == '"') aspas = !aspas;
    if (c == ' ' && !aspas) {
      r.push_back(std::move(atual));
      atual.clear();
    } else {
      atual += c;
    }
  }
  r.push_back(std::move(atual));
  return r;
}

Feito liberarNaRede() {
  auto r = executor().rodar({"powershell", "-NoProfile", "-NonInteractive", "-Command", comandoElevadoDaRede()});
  if (r && r->status == 0) return {};
  const std::string saida = r ? r->texto : std::string();
  return falha(Erro(fmt::format("o Windows não liberou ({})", aparar(saida))));
}

void liberarNaRedeSozinho() {
  if (apagarECriar(regraDaRede, "TCP", "47821", true))
    diz("Firewall do Windows: a porta 47821 está liberada para a rede local.");
}

void liberarVideoNoFirewall() {
  if (apagarECriar(regraDoVideo, "UDP", "47830-47849", false))
    diz(fmt::format("Firewall do Windows: vídeo das câmeras liberado (UDP {}-{}).", 47830, 47849));
}

void liberarDNSNoFirewall() {
  for (std::string_view protocolo : {"UDP", "TCP"})
    apagarECriar(fmt::format("Zarvelo - DNS {}", protocolo), protocolo, "53", true);
}

}  // namespace zarvelo
