#pragma once
// Self-update: the portal's published version, the installer's download and
// its signature check, the start of the installer and the exit that follows,
// the progress of an update asked for from the farm screen, and the farm
// screen's sessions kept across the change of program.
//
// One update runs at a time, whichever screen asked for it.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/http.h"

namespace zarvelo {

// The program's own version as the portal knows it, and the build number from
// which a published release counts as newer.
inline constexpr std::string_view versaoDoPrograma = "1.12.28";
inline constexpr int numeroMaisNovo = 50;

// The version file the portal publishes.
struct versaoPublicada {
  std::string Versao;
  int64_t Numero = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("versao", &versaoPublicada::Versao), campo("numero", &versaoPublicada::Numero)};
  }
};

struct AndamentoDaAtualizacao {
  bool Rodando = false;
  std::string Etapa;
  std::string Erro;
  std::string Quem;
  static constexpr auto camposJson() {
    return std::tuple{campo("rodando", &AndamentoDaAtualizacao::Rodando),
                      campo("etapa", &AndamentoDaAtualizacao::Etapa), campo("erro", &AndamentoDaAtualizacao::Erro),
                      campo("quem", &AndamentoDaAtualizacao::Quem)};
  }
};

// GET of `url` (8 s, none of the program's headers) decoded into `registro`:
// the decoding's error on 200, "<url> respondeu <status>" otherwise.
template <class T>
Feito lerJSON(const std::string& url, T& registro);
Resultado<std::string> lerCorpoDoJSON(const std::string& url);  // what lerJSON decodes

std::string urlDaVersao();      // enderecoDoPortal() + "/downloads/brontel/versao.json"
std::string urlDoInstalador();  // enderecoDoPortal() + "/downloads/brontel/baixar"

// {programa, nova, publicada}: read from the portal at every call.
Json versoes();
// versoes() cached for 600 s (`conferir` fetches now), plus `conferida_em` and `sistema`.
Json versaoCacheada(bool conferir);
void esquecerVersaoCacheada();  // for tests

// Downloads `url` into `destino` (through `destino` + ".baixando") when its body
// begins with `comeco`. The folder of `destino` must be owner-only; see the .cpp.
Feito baixar(const std::string& url, const std::string& destino, std::string_view comeco);

// The whole update: check, download, verify, start the installer, exit 1.5 s
// later. `progresso` gets a text at each step. Fails with "já está atualizando"
// while another update runs.
Feito atualizarPrograma(const std::function<void(std::string_view)>& progresso);
// From the farm screen: false when an update already runs, else true once one started.
bool atualizarPelaTela(const std::string& quem);
AndamentoDaAtualizacao verAtualizacao();
// For tests: as after a start, no update running (a good one keeps the turn while the process leaves).
void reiniciarAtualizacao();

// The installer that the portal serves must carry a valid code signature that
// chains to `ancoraPem` (a PEM certificate) and whose signer's subject holds
// `editor`. Both are fixed at build time; tests put their own here.
struct ConferenciaDoInstalador {
  std::string ancoraPem;
  std::string editor;
};
void usarConferenciaDoInstaladorParaTeste(ConferenciaDoInstalador c);  // empty fields: the build's again
// Checks the file's signature (osslsigncode, pinned anchor, PE hash checked).
Feito conferirAssinatura(const std::string& arquivo);

// The steps that leave this process; tests put fakes here so nothing is started and nothing exits.
struct SaidaDaAtualizacao {
  std::function<Feito(const std::string& instalador)> trocar;  // default: trocarPrograma
  std::function<void(std::chrono::milliseconds)> sairDepois;   // default: _exit(0) after the delay
};
void usarSaidaDaAtualizacaoParaTeste(SaidaDaAtualizacao s);  // empty slots: the real ones
// Where the installer is kept: an owner-only folder inside the data folder.
std::string pastaDaAtualizacao();
std::string arquivoDoInstalador();  // brontel-novo.exe in pastaDaAtualizacao()

// --- the farm screen's sessions across an update -----------------------------

// The farm screen owns the sessions map; main fills these so that core can
// save and take back the map without knowing its records.
struct SessoesParaATroca {
  // The whole map as compact JSON, encoded under the sessions' lock.
  std::function<std::string()> exportar;
  // Puts the sessions of a JSON text whose expiry lies ahead back into the map;
  // false when the text is not such a map.
  std::function<bool(std::string_view)> importar;
};
void usarSessoesParaATroca(SessoesParaATroca s);

std::string arquivoDasSessoesGuardadas();  // sessoes-da-troca.json in the data folder
// Seals the sessions and writes them, owner-only; failures are ignored.
void guardarSessoesDaRede();
// Once at start: takes back sessions saved less than 600 s ago; the file is
// deleted whenever it was found.
void carregarSessoesGuardadas();

// --- the template ---------------------------------------------------------------

template <class T>
Feito lerJSON(const std::string& url, T& registro) {
  auto corpo = lerCorpoDoJSON(url);
  if (!corpo) return falha(corpo.error());
  return lerDeTexto(*corpo, registro);
}

}  // namespace zarvelo
