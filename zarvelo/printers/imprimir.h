#pragma once
// Printing a file that the portal sent: the checks, the download from the
// portal into the owner-only folder "para-imprimir", and each brand's upload
// and start. Runs on the thread of its portal command; several printers may
// receive files at once, one file at a time per printer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"

namespace zarvelo {

// The file of an "imprimir" command.
struct arquivoDoPortal {
  std::string url;  // the file's path on the portal
  std::string nome;
  int64_t tamanho = 0;  // 0 or less: no size test
  std::string md5;      // hexadecimal, either case; empty: no hash test
  int64_t placa = 0;    // carried by the portal, not read here
  static constexpr auto camposJson() {
    return std::tuple{campo("url", &arquivoDoPortal::url), campo("nome", &arquivoDoPortal::nome),
                      campo("tamanho", &arquivoDoPortal::tamanho), campo("md5", &arquivoDoPortal::md5),
                      campo("placa", &arquivoDoPortal::placa)};
  }
};

inline constexpr int64_t maiorArquivoParaImprimir = int64_t{1} << 30;
// The longest attempt: the download's 15 minutes, the brand step's 20.
inline constexpr std::chrono::minutes tentativaMaisLonga{35};

// No error when the printer took the file and the start; else the sentence for the portal.
Feito imprimirDoPortal(const std::string& chave, const std::optional<arquivoDoPortal>& arquivo,
                       const std::string& quem);

// The safe name under which the printer receives the file.
std::string nomeDoArquivoParaImprimir(std::string_view nome);

// The folder of the downloads in progress, inside the data folder.
std::string pastaParaImprimir();
// The full path of the downloaded file (created owner-only, removed on any failure).
Resultado<std::string> baixarDoPortal(const arquivoDoPortal& arquivo);
// At start: removes downloads left behind by an attempt that cannot still be running.
void limparParaImprimir();

// The brand steps: upload the file under `nome` and start the print.
Feito imprimirNoKlipper(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                        const ImpressoraCfg& impressora);
Feito imprimirNoOctoprint(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                          const ImpressoraCfg& impressora);
Feito imprimirNaFlashforge(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                           const ImpressoraCfg& impressora);
Feito imprimirNaCreality(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                         const ImpressoraCfg& impressora);

}  // namespace zarvelo
