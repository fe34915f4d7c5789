#include "zarvelo/core/diario.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "zarvelo/core/pastas.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

Mutex travaDoDiario;
std::deque<std::string> diario;
// The text of the newest line and how many times in a row it was said: a
// failure that repeats (a full disk) takes one line, not all of them.
std::string ultimoTexto;
int vezes = 0;

}  // namespace

void diz(std::string_view texto) {
  std::tm tm = horaLocal(agora());
  std::string linha = fmt::format("{:02}:{:02}:{:02}  {}", tm.tm_hour, tm.tm_min, tm.tm_sec, texto);
  Trava g(travaDoDiario);
  if (!diario.empty() && vezes > 0 && texto == ultimoTexto) {
    diario.back() = fmt::format("{} (repetido {} vezes)", linha, ++vezes);
    return;
  }
  ultimoTexto = texto;
  vezes = 1;
  diario.push_back(std::move(linha));
  while (diario.size() > 60) diario.pop_front();
}

std::vector<std::string> linhasDoDiario() {
  Trava g(travaDoDiario);
  return {diario.begin(), diario.end()};
}

void limparDiario() {
  Trava g(travaDoDiario);
  diario.clear();
  ultimoTexto.clear();
  vezes = 0;
}

std::string arquivoDeErros() { return pastaDados() + "/erros.log"; }

void anotarErro(std::string_view texto) {
  std::tm tm = horaLocal(agora());
  std::string linha = fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02} {} {}\n", tm.tm_mday, tm.tm_mon + 1,
                                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, versao, texto);
  std::string pasta = pastaDados();
  criarPastas(pasta, 0700);
  // O_APPEND with one write per line: lines from both processes never mix.
  int fd = ::open((pasta + "/erros.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, linha.data(), linha.size());
  (void)n;
  ::close(fd);
}

}  // namespace zarvelo
