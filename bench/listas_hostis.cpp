// Lists of outside data read into records: a portal that answers with a list
// of tens of thousands of empty entries, within the cap of pieces, against
// the readers that turn such lists into records (the farm sync's cloud list,
// the cloud printers' list, a map of names).
//
// Printed for each: the text's size, this process's peak resident memory
// above its level before the reading (goal: at most 16 MiB), that memory as a
// multiple of the text's bytes, and the entries kept; and the same reading
// of a real list of 50 entries, as the peer it is compared with.
// Each reading runs in a child of its own, so its peak is its own.
//
// Run: scripts/build && build/bench/bench_listas_hostis

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "bench/medidas.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/farm/ponte_da_farm.h"
#include "zarvelo/printers/nuvem.h"

using namespace zarvelo;

namespace {

std::string repetir(std::string_view antes, std::string_view um, size_t n, std::string_view depois) {
  std::string t(antes);
  t.reserve(antes.size() + n * (um.size() + 1) + depois.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) t += ',';
    t += um;
  }
  t += depois;
  return t;
}

std::string nomes(size_t n) {
  std::string t = R"({"nomes":{)";
  for (size_t i = 0; i < n; ++i) t += fmt::format(R"({}"k{}":"impressora {}")", i ? "," : "", i, i);
  return t + "}}";
}

// One reading in a child: the text is made before the level is taken.
void medir(const std::string& nome, const std::string& texto, const std::function<size_t(const std::string&)>& ler) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    bancada::zerarPicoDoProcesso();
    const long base = bancada::kibDoProcesso("VmRSS");
    const size_t entradas = ler(texto);
    const double acima = static_cast<double>(std::max(0L, bancada::kibDoProcesso("VmHWM") - base)) / 1024.0;
    fmt::print("{:<44} texto {:>7.1f} KiB  {:>6.1f} MiB acima do nível ({:>5.1f}x o texto)  {} entradas\n", nome,
               static_cast<double>(texto.size()) / 1024.0, acima, acima * 1048576.0 / static_cast<double>(texto.size()),
               entradas);
    std::fflush(stdout);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) fmt::print("{:<44} caiu com o sinal {}\n", nome, WTERMSIG(st));
}

}  // namespace

int main() {
  const std::string real = R"({"chave":"x1","nome":"Impressora da janela","codigo":"12345678","marca":"Bambu Lab"})";
  auto farm = [](const std::string& t) {
    auto r = lerRespostaDaFarm(t);
    return r ? r->nuvem.size() : 0;
  };
  auto daNuvem = [](const std::string& t) {
    RespostaDaNuvem r;
    (void)lerDeTexto(t, r);
    return r.bambu.size();
  };
  auto mapa = [](const std::string& t) {
    auto r = lerRespostaDaFarm(t);
    return r && r->nomes ? r->nomes->size() : 0;
  };
  fmt::print("Listas hostis lidas em registros (meta: <= 16 MiB acima do nível):\n");
  medir("farm: nuvem de 50 entradas reais", repetir(R"({"ok":true,"nuvem":[)", real, 50, "]}"), farm);
  medir("farm: nuvem de 49.990 objetos vazios", repetir(R"({"ok":true,"nuvem":[)", "{}", 49990, "]}"), farm);
  medir("farm: nuvem de 99.990 nulos", repetir(R"({"ok":true,"nuvem":[)", "null", 99990, "]}"), farm);
  medir("nuvem do portal: 50 entradas reais", repetir(R"({"bambu":[)", real, 50, "]}"), daNuvem);
  medir("nuvem do portal: 49.990 objetos vazios", repetir(R"({"bambu":[)", "{}", 49990, "]}"), daNuvem);
  medir("nuvem do portal: 99.990 nulos", repetir(R"({"bambu":[)", "null", 99990, "]}"), daNuvem);
  medir("farm: 99.990 nomes", nomes(99990), mapa);
  return 0;
}
