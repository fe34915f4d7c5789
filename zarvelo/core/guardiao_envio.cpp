// The error log's upload to the portal, which runs in the working instance.
// It sits apart from the guardian's code so that the guardian, built from the
// same library, carries no portal client, configuration or sealing with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

// ---- The error log upload ----------------------------------------------------

namespace {

constexpr off_t fimDoLogEnviado = 150'000;

struct ErrosDoPrograma {
  std::string versao;
  std::string texto;
  static constexpr auto camposJson() {
    return std::tuple{campo("versao", &ErrosDoPrograma::versao), campo("texto", &ErrosDoPrograma::texto)};
  }
};

std::string arquivoDaMarca() { return pastaDados() + "/erros.enviado"; }

// The log from `desde` to its end; an error when it cannot be read.
Resultado<std::string> lerDesde(const std::string& caminho, off_t desde) {
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return falha(Erro::deErrno(errno, caminho));
  std::string texto;
  char b[65536];
  for (off_t em = desde;;) {
    ssize_t n = ::pread(fd, b, sizeof b, em);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return falha(Erro::deErrno(e, caminho));
    }
    if (n == 0) break;
    texto.append(b, static_cast<size_t>(n));
    em += n;
  }
  ::close(fd);
  return texto;
}

void enviarErros() {
  if (copiaDaConfig().chave.empty()) return;
  const std::string log = arquivoDeErros();
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return;
  const std::string tamanho = std::to_string(st.st_size);
  auto marca = lerArquivo(arquivoDaMarca());
  if (marca && aparar(*marca) == tamanho) return;
  // Only the end: a cut line or character at its start is fine, the encoder
  // sends broken UTF-8 as U+FFFD.
  auto texto = lerDesde(log, st.st_size > fimDoLogEnviado ? st.st_size - fimDoLogEnviado : 0);
  // An unreadable log is not an empty one: sending "" would mark unsent lines as sent.
  if (!texto) return;
  auto status = chamar(clienteDoPortal(), "POST", "/farm-api/erros-do-programa",
                       ErrosDoPrograma{std::string(versao), std::move(*texto)});
  if (status && *status == 200) (void)gravarArquivo(arquivoDaMarca(), tamanho);
}

}  // namespace

void mandarErrosAoPortal(std::stop_token st) {
  LacoRegistrado laco("mandarErrosAoPortal");
  laco.passo("esperando");
  if (!dormir(40s, st)) return;
  for (;;) {
    laco.passo("mandando erros.log ao portal");
    enviarErros();
    laco.passo("esperando");
    if (!dormir(600s, st)) return;
  }
}

}  // namespace zarvelo
