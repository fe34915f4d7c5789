#pragma once
// The operating system's commands: child processes, the default browser, the
// installer start and the firewall rules that open the farm screen, the camera
// video and the DNS forwarder to the local network.
//
// Every child starts through the one launcher (processo.h): an argument vector,
// never a shell, and none of our other descriptors. The firewall commands are those of the Windows firewall; here
// `netsh` and `powershell` are not found and each function takes its failure path.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"

namespace zarvelo {

struct SaidaDeComando {
  int status = -1;    // the exit status; 128 + the signal when a signal ended it
  std::string texto;  // standard output and standard error together
};

// Runs a program (looked up on PATH when argv[0] has no "/") and waits for it.
// The error is a failure to start, or the limit passing (the command and all it
// started are then killed); a non-zero status is not an error.
Resultado<SaidaDeComando> rodarComando(const std::vector<std::string>& argv, const Prazo& prazo = Prazo());
// Starts a program in a session of its own, detached from us, and does not wait;
// the child is reaped when it ends. The error is a failure to start.
Feito comecarSolto(const std::vector<std::string>& argv);

// Where the functions below send their commands; tests put a fake here.
struct Executor {
  std::function<Resultado<SaidaDeComando>(const std::vector<std::string>&)> rodar;
  std::function<Feito(const std::vector<std::string>&)> soltar;
};
// Installs an executor; a default-made one puts the real one back.
void usarExecutorParaTeste(Executor e);

// Opens an address in the default browser; failures are ignored. The browser
// is given a page in a folder only this user can read (`pastaDeAbrir`), which
// sends it on: the address itself never stands on a command line.
void abrirNavegador(const std::string& endereco);
std::string pastaDeAbrir();
// Writes that page (0600, in the 0700 folder, pages older than 5 minutes
// removed); its path.
Resultado<std::string> paginaDeAbrir(const std::string& endereco);
// Starts an installer silently ("/S"), detached, without waiting.
Feito trocarPrograma(const std::string& instalador);

inline constexpr std::string_view regraDaRede = "Zarvelo - rede";
inline constexpr std::string_view regraDoVideo = "Zarvelo - video";

// Makes the farm screen's rule through an elevated command; the user is asked to allow it.
Feito liberarNaRede();
// Makes the farm screen's rule without asking for elevation; logs only success.
void liberarNaRedeSozinho();
// Makes the camera video rule (UDP 47830-47849); logs only success.
void liberarVideoNoFirewall();
// Makes the two DNS rules; results ignored.
void liberarDNSNoFirewall();

// The command texts, exactly as the firewall gets them.
std::string linhaApagarRegra(std::string_view nome);
std::string linhaCriarRegra(std::string_view nome, std::string_view protocolo, std::string_view portas,
                            bool soRedeLocal);
// The PowerShell command that runs the delete and the add of the farm screen's rule elevated.
std::string comandoElevadoDaRede();
// A command text cut at the blanks outside double quotes, the quotes kept, so
// that the parts joined by one blank give the text back.
std::vector<std::string> partesDaLinha(std::string_view linha);

}  // namespace zarvelo
