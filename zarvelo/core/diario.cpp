#include "zarvelo/core/diario.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "zarvelo/core/pastas.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

Mutex travaDoDiario;
std::deque<std::string> diario GUARDED_BY(travaDoDiario);
// The text of the newest line and how many times in a row it was said: a
// failure that repeats (a full disk) takes one line, not all of them.
std::string ultimoTexto GUARDED_BY(travaDoDiario);
int vezes GUARDED_BY(travaDoDiario) = 0;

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

namespace {

// The error log's own fold and pace, for this process.
struct RegistroDoDiario {
  Mutex m;
  std::string pasta GUARDED_BY(m);               // the data folder these counts are of
  std::string forma GUARDED_BY(m);               // the last line written, its digits set aside
  int seguidas GUARDED_BY(m) = 0;                // lines of that shape written in a row
  Monotono::time_point escrita GUARDED_BY(m){};  // when it was written
  int64_t dobradas GUARDED_BY(m) = 0;            // lines of its shape since, not written
  Monotono::time_point minuto GUARDED_BY(m){};   // the start of the minute being counted
  int linhasNoMinuto GUARDED_BY(m) = 0;
  int64_t deFora GUARDED_BY(m) = 0;  // lines past the cap since the last one written
  ino_t arquivo GUARDED_BY(m) = 0;   // the log as the last write left it: another file, or a
  off_t tamanho GUARDED_BY(m) = 0;   // shorter one, holds no line to fold into
};
RegistroDoDiario& registro() {
  static RegistroDoDiario r;
  return r;
}

// The text with every run of digits as one "#": a failure that repeats for
// command after command is one shape.
std::string formaDe(std::string_view texto) {
  std::string f;
  f.reserve(texto.size());
  for (size_t i = 0; i < texto.size(); ++i) {
    const bool digito = texto[i] >= '0' && texto[i] <= '9';
    if (!digito)
      f += texto[i];
    else if (i == 0 || !(texto[i - 1] >= '0' && texto[i - 1] <= '9'))
      f += '#';
  }
  return f;
}

void esquecer(RegistroDoDiario& r) REQUIRES(r.m) {
  r.pasta.clear();
  r.forma.clear();
  r.seguidas = 0;
  r.escrita = r.minuto = Monotono::time_point{};
  r.dobradas = r.deFora = 0;
  r.linhasNoMinuto = 0;
  r.arquivo = 0;
  r.tamanho = 0;
}

std::string linhaDoRegistro(std::string_view texto) {
  std::tm tm = horaLocal(agora());
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02} {} {}\n", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, versao, texto);
}

void escreverNoRegistro(const std::string& linhas) {
  std::string pasta = pastaDados();
  criarPastas(pasta, 0700);
  // O_APPEND with one write per call: lines from both processes never mix.
  int fd = ::open((pasta + "/erros.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, linhas.data(), linhas.size());
  (void)n;
  ::close(fd);
}

}  // namespace

void anotarErro(std::string_view texto) {
  RegistroDoDiario& r = registro();
  Trava g(r.m);
  if (std::string pasta = pastaDados(); pasta != r.pasta) {
    esquecer(r);
    r.pasta = std::move(pasta);
  }
  if (struct stat st{}; !r.forma.empty() && (::stat((r.pasta + "/erros.log").c_str(), &st) != 0 ||
                                             st.st_ino != r.arquivo || st.st_size < r.tamanho)) {
    r.forma.clear();
    r.seguidas = 0;
    r.dobradas = 0;
  }
  const auto agora = relogio().monotono();
  std::string forma = formaDe(texto);
  const bool mesma = forma == r.forma;
  if (mesma && r.seguidas >= seguidasNoRegistro && agora - r.escrita < dobraDoRegistro) {
    ++r.dobradas;
    return;
  }
  if (agora - r.minuto >= std::chrono::minutes(1)) {
    r.minuto = agora;
    r.linhasNoMinuto = 0;
  }
  if (r.linhasNoMinuto >= linhasPorMinutoNoRegistro) {
    ++r.deFora;
    return;
  }
  ++r.linhasNoMinuto;
  // What was held back is said before the line that follows it.
  std::string linhas;
  if (r.dobradas > 0)
    linhas += linhaDoRegistro(
        fmt::format("a linha anterior veio mais {} vezes (igual ou só com outros números)", r.dobradas));
  if (r.deFora > 0)
    linhas += linhaDoRegistro(fmt::format("{} linhas do registro de erros ficaram de fora: passaram de {} por minuto",
                                          r.deFora, linhasPorMinutoNoRegistro));
  linhas += linhaDoRegistro(texto);
  // A shape that goes on being folded stays folded: one line of it a window.
  r.seguidas = mesma ? std::min(r.seguidas + 1, seguidasNoRegistro) : 1;
  r.forma = std::move(forma);
  r.escrita = agora;
  r.dobradas = 0;
  r.deFora = 0;
  escreverNoRegistro(linhas);
  if (struct stat st{}; ::stat((r.pasta + "/erros.log").c_str(), &st) == 0) {
    r.arquivo = st.st_ino;
    r.tamanho = st.st_size;
  }
}

void esquecerRegistroDeErros() {
  RegistroDoDiario& r = registro();
  Trava g(r.m);
  esquecer(r);
}

}  // namespace zarvelo
