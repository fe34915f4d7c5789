// Cost of one mudarConfig on a configuration of 50 printers and 20 cameras,
// against the floor it cannot go below: a plain write, fsync and rename of the
// same bytes in the same folder, measured in the same run.
//
// Run: scripts/build && build/bench/bench_config [rounds]
// Prints the median time of each and the ratio mudarConfig / plain write.

#include "zarvelo/core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/exigir.h"
#include "zarvelo/core/pastas.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

// Builds the same data on every call. Printer keys are 16 hex digits counting from 0x1000 (i = 49
// gives 0000000000001031) and camera keys count from 0x9000, so the two ranges never meet.
Config grande() {
  Config c;
  for (int i = 0; i < 50; ++i) {
    ImpressoraCfg p;
    p.chave = fmt::format("{:016x}", 0x1000 + i);
    p.marca = i % 3 == 0 ? "bambu" : "klipper";
    p.nome = fmt::format("Impressora {}", i);
    p.ip = fmt::format("192.168.1.{}", 10 + i);
    p.serie = fmt::format("01S00A{:04}", i);
    p.senha = fmt::format("codigo-{:08}", i);
    p.mac = fmt::format("AA:BB:CC:00:00:{:02X}", i);
    c.impressoras.push_back(p);
    // Integer division puts ten printers on each bench: i = 0 to 9 give "bancada 0", i = 49 gives
    // "bancada 4".
    c.localizacoes[p.chave] = fmt::format("bancada {}", i / 10);
  }
  for (int i = 0; i < 20; ++i) {
    CameraCfg k;
    k.chave = fmt::format("{:016x}", 0x9000 + i);
    k.nome = fmt::format("Câmera {}", i);
    k.ip = fmt::format("192.168.1.{}", 100 + i);
    k.usuario = "admin";
    k.senha = fmt::format("senha-{}", i);
    // Odd cameras carry this second password and even ones leave it empty, so both cases are in
    // the measured text.
    k.senha_tapo = i % 2 ? fmt::format("tapo-{}", i) : "";
    c.cameras.push_back(k);
  }
  return c;
}

// Writes a sibling file, syncs it, then renames it over the target, so the name never points at
// half-written bytes. `caminho` must sit directly in `pastaDados()`, because that is the folder
// synced at the end.
void gravarSimples(const std::string& caminho, const std::string& bytes) {
  const std::string novo = caminho + ".novo";
  int fd = ::open(novo.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure and ends the run, since a partial file would make the floor
  // look cheaper than it is.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(novo.c_str(), caminho.c_str()) != 0) std::abort();
  // The rename changes the folder, not the file, so the folder needs its own fsync for the new
  // name to last through a power cut.
  int d = ::open(pastaDados().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(d);
  ::close(d);
}

double mediana(std::vector<double> v) { return bancada::percentil(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  const int rodadas = argc > 1 ? std::atoi(argv[1]) : 200;
  teste::Ambiente amb;
  lerConfig();
  const Config base = grande();
  // Only these three fields are replaced; the rest keeps what `lerConfig` loaded.
  teste::exigir(mudarConfig([&](Config& c) {
                  c.impressoras = base.impressoras;
                  c.cameras = base.cameras;
                  c.localizacoes = base.localizacoes;
                }),
                "a configuração não foi gravada");
  teste::exigir(mudarConfig([](Config& c) { c.nome = "aquecer"; }),
                "a configuração não foi gravada");  // the day's copy is taken here, not in the measure

  // Taken once, after the warm-up change and outside the timed part. Later rounds alter just the
  // short name, so the size stays within a few bytes of this text.
  const std::string bytes = textoDaConfig(copiaDaConfig());
  const std::string outro = pastaDados() + "/simples.json";
  std::vector<double> mudar, simples;
  for (int i = 0; i < rodadas; ++i) {
    auto t0 = Cronometro::now();
    // The name differs in each round, so no call is handed a configuration equal to the previous
    // one.
    teste::exigir(mudarConfig([&](Config& c) { c.nome = std::to_string(i); }), "a configuração não foi gravada");
    auto t1 = Cronometro::now();
    // Runs right after the other write in the same round, so a slow spell of the disk tends to
    // fall on both series.
    gravarSimples(outro, bytes);
    auto t2 = Cronometro::now();
    mudar.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    simples.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const double m = mediana(mudar), s = mediana(simples);
  std::printf("arquivo de %zu bytes, %d rodadas\n", bytes.size(), rodadas);
  std::printf("mudarConfig:            %10.1f us (mediana)\n", m);
  std::printf("gravar+fsync+renomear:  %10.1f us (mediana)\n", s);
  std::printf("razão mudarConfig / gravação simples: %.2f\n", m / s);
  return 0;
}
