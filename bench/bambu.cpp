// The shared Bambu sessions under load: N printers (default 50), each a fake
// broker in a child process that pushes a 10 KiB report every second over TLS.
//
// 1. A reading (`foto` and `leituraDaBambu`) from the merged state: p50 and
//    p99 with N sessions live, against the same reading with one session
//    (flat in N: the ratio should stay near 1) and against decoding the 10 KiB
//    report once (what a reading would cost if it parsed the printer's JSON).
// 2. CPU and memory per session while the reports flow: this process's CPU
//    against the fake printers' process, which encrypts and sends the same
//    bytes; resident memory per session against the report's size.
// 3. Threads: the baseline, with N sessions linked (a keeper and a keep-alive
//    each), and after the idle drop (back to the baseline).
//
// Run: scripts/build && build/bench/bench_bambu [printers] [seconds of load]   (defaults 50 and 10)

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/medidas.h"
#include "testing/esperar.h"
#include "testing/processo.h"
#include "testing/tls_falso.h"
#include "zarvelo/printers/bambu_local.h"
#include "zarvelo/printers/bambu_mqtt.h"
#include "zarvelo/printers/bambu_sessao.h"

using namespace zarvelo;
using bancada::percentil;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

namespace {

std::string serieDe(int i) { return fmt::format("01P00A{:09d}", i); }

// A report of about 10 KiB: the keys a printer sends, its filament units, and padding.
Json relatorioBase(int i) {
  Json p{{"command", "push_status"},
         {"gcode_state", "RUNNING"},
         {"nozzle_target_temper", 220},
         {"bed_temper", 60.5},
         {"bed_target_temper", 60},
         {"chamber_temper", 31},
         {"total_layer_num", 400},
         {"subtask_name", fmt::format("peça {}", i)},
         {"stg_cur", 0},
         {"print_error", 0},
         {"lights_report", Json::array({{{"node", "chamber_light"}, {"mode", "on"}}})}};
  Json ams = Json::array();
  for (int u = 0; u < 4; ++u) {
    Json bandejas = Json::array();
    for (int b = 0; b < 4; ++b)
      bandejas.push_back({{"id", std::to_string(b)},
                          {"tray_color", "FF6A13FF"},
                          {"tray_type", "PLA"},
                          {"remain", 80},
                          {"k", 0.02},
                          {"tag_uid", "0000000000000000"},
                          {"nozzle_temp_max", "240"}});
    ams.push_back({{"id", std::to_string(u)}, {"humidity", "4"}, {"temp", "25.1"}, {"tray", bandejas}});
  }
  p["ams"] = {{"ams", ams}};
  size_t tamanho = p.dump().size();
  for (int k = 0; tamanho < 10 * 1024 - 120; ++k) {
    std::string chave = fmt::format("campo_{:03d}", k), valor = fmt::format("valor {}", k);
    tamanho += chave.size() + valor.size() + 6;
    p[chave] = valor;
  }
  return p;
}

// The report of one second: the base with the values that move.
std::string relatorio(Json& base, int volta) {
  base["nozzle_temper"] = 200 + volta % 20;
  base["mc_percent"] = volta % 100;
  base["mc_remaining_time"] = 90 - volta % 90;
  base["layer_num"] = volta;
  return Json{{"print", base}}.dump();
}

// The child: N fake brokers, their ports on stdout, reports every second until killed.
int fingirImpressoras(int n) {
  std::vector<std::unique_ptr<teste::Certificado>> certs;
  std::vector<std::unique_ptr<teste::ServidorTls>> servidores;
  for (int i = 0; i < n; ++i) {
    certs.push_back(std::make_unique<teste::Certificado>(serieDe(i)));
    servidores.push_back(std::make_unique<teste::ServidorTls>(*certs.back(), [i](teste::ConexaoTlsFalsa& c) {
      LeitorMqtt leitor(c);
      if (!leitor.ler(Prazo())) return;  // CONNECT
      if (!c.escrever(std::string("\x20\x02\x00\x00", 4))) return;
      const std::string topico = "device/" + serieDe(i) + "/report";
      Json base = relatorioBase(i);
      for (int volta = 0;; ++volta) {
        if (!c.escrever(pacotePublish(topico, relatorio(base, volta)))) return;
        std::this_thread::sleep_for(1s);
      }
    }));
    std::cout << servidores.back()->porta() << "\n";
  }
  std::cout << "pronto" << std::endl;
  for (;;) std::this_thread::sleep_for(1h);
}

long kibResidentes(pid_t pid = 0) {
  std::ifstream s(pid ? fmt::format("/proc/{}/status", pid) : std::string("/proc/self/status"));
  std::string linha;
  while (std::getline(s, linha))
    if (linha.rfind("VmRSS:", 0) == 0) return std::atol(linha.c_str() + 6);
  return -1;
}

// User plus system CPU seconds of a process.
double cpu(pid_t pid = 0) {
  if (!pid) {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  }
  std::ifstream s(fmt::format("/proc/{}/stat", pid));
  std::string tudo((std::istreambuf_iterator<char>(s)), {});
  std::istringstream campos(tudo.substr(tudo.rfind(')') + 2));
  std::string x;
  double u = 0, k = 0;
  for (int i = 3; i <= 15; ++i) {
    campos >> x;
    if (i == 14) u = std::atof(x.c_str());
    if (i == 15) k = std::atof(x.c_str());
  }
  return (u + k) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double us(Cronometro::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

ImpressoraCfg cfgDe(int i, int porta) {
  ImpressoraCfg c;
  c.marca = "bambu";
  c.ip = "127.0.0.1";
  c.porta = porta;
  c.serie = serieDe(i);
  c.senha = "12345678";
  return c;
}

// Readings of `n` printers in turn for `duracao`, as the polling loop and the screens make them.
std::vector<double> lerPor(const std::vector<ImpressoraCfg>& cfgs, size_t n, Cronometro::duration duracao) {
  std::vector<double> t;
  const auto fim = Cronometro::now() + duracao;
  for (size_t k = 0; Cronometro::now() < fim; ++k) {
    const auto& c = cfgs[k % n];
    auto t0 = Cronometro::now();
    auto f = sessaoDaBambu(c)->foto(Prazo::em(4s));
    if (f) (void)leituraDaBambu(*f, c.serie);
    t.push_back(us(Cronometro::now() - t0));
    if (k % 64 == 0) std::this_thread::sleep_for(1ms);  // leave the readers their share
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--impressoras") return fingirImpressoras(std::atoi(argv[2]));
  const int n = argc > 1 ? std::atoi(argv[1]) : 50;
  const int segundos = argc > 2 ? std::atoi(argv[2]) : 10;

  auto& t = temposDaBambu();
  t.ocioso = 3s;  // the idle drop of part 3, shortened from 120 s
  t.batida = 1s;

  const std::string saida = fmt::format("/tmp/bench_bambu_{}.txt", getpid());
  char exe[4096];
  ssize_t k = readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[k > 0 ? k : 0] = 0;
  teste::Processo falsas(exe, {"--impressoras", std::to_string(n)}, {}, saida);
  std::vector<int> portas;
  for (int i = 0; i < 200 && portas.size() < static_cast<size_t>(n); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream f(saida);
    std::string l;
    portas.clear();
    while (std::getline(f, l) && l != "pronto") portas.push_back(std::atoi(l.c_str()));
  }
  if (portas.size() != static_cast<size_t>(n)) {
    std::cerr << "the fake printers did not start\n";
    return 1;
  }
  std::vector<ImpressoraCfg> cfgs;
  for (int i = 0; i < n; ++i) cfgs.push_back(cfgDe(i, portas[i]));

  const int fiosAntes = teste::fiosDoProcesso();
  const long memAntes = kibResidentes();
  for (const auto& c : cfgs)
    if (!sessaoDaBambu(c)->foto(Prazo::em(10s))) {
      std::cerr << "no state from " << c.serie << "\n";
      return 1;
    }
  // Every session linked: its keeper and its keep-alive.
  for (int i = 0; i < 500; ++i) {
    bool todas = true;
    for (const auto& c : cfgs) todas = todas && sessaoDaBambu(c)->ligacao();
    if (todas) break;
    std::this_thread::sleep_for(20ms);
  }
  const int fiosLigados = teste::fiosDoProcesso();

  // 2. Only the reports flow (one lookup a second keeps the sessions used).
  const double cpu0 = cpu(), cpuFalsas0 = cpu(falsas.pid());
  const auto w0 = Cronometro::now();
  for (int s = 0; s < segundos; ++s) {
    std::this_thread::sleep_for(1s);
    for (const auto& c : cfgs) sessaoDaBambu(c);
  }
  const double parede = std::chrono::duration<double>(Cronometro::now() - w0).count();
  const double cpuNosso = cpu() - cpu0, cpuFalsas = cpu(falsas.pid()) - cpuFalsas0;
  const long memDepois = kibResidentes();

  // 1. Readings with one session read, then all of them, while every report flows.
  const auto umaSo = lerPor(cfgs, 1, 2s);
  const auto todas = lerPor(cfgs, cfgs.size(), 5s);

  Json base = relatorioBase(0);
  const std::string r = relatorio(base, 0);
  std::vector<double> decodificar;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Cronometro::now();
    Json j = Json::parse(r, nullptr, false);
    decodificar.push_back(us(Cronometro::now() - t0));
  }

  fmt::print("{} sessions, reports of {} bytes once a second each\n", n, r.size());
  fmt::print("1. reading p50 {:.2f} us, p99 {:.2f} us over {} readings ({} printers)\n", percentil(todas, 0.5),
             percentil(todas, 0.99), todas.size(), n);
  fmt::print("   one session: p99 {:.2f} us; ratio N/1 = {:.2f}\n", percentil(umaSo, 0.99),
             percentil(todas, 0.99) / percentil(umaSo, 0.99));
  fmt::print("   decoding the report once: p50 {:.2f} us; ratio reading p99 / decoding p50 = {:.3f}\n",
             percentil(decodificar, 0.5), percentil(todas, 0.99) / percentil(decodificar, 0.5));
  fmt::print(
      "2. CPU over {:.1f} s: the sessions {:.3f} s ({:.2f} ms a session a second), the fake printers {:.3f} s; "
      "ratio {:.2f}\n",
      parede, cpuNosso, cpuNosso * 1000 / n / parede, cpuFalsas, cpuFalsas > 0 ? cpuNosso / cpuFalsas : 0.0);
  fmt::print("   memory: {} KiB more resident with {} sessions = {:.1f} KiB a session; ratio to the report {:.1f}\n",
             memDepois - memAntes, n, static_cast<double>(memDepois - memAntes) / n,
             static_cast<double>(memDepois - memAntes) * 1024 / n / static_cast<double>(r.size()));

  // 3. Nobody reads any more: the sessions go and their threads with them.
  const auto d0 = Cronometro::now();
  bool foram = sessoesBambu().esperarGuardas(30s);
  while (teste::fiosDoProcesso() > fiosAntes && Cronometro::now() - d0 < 30s) std::this_thread::sleep_for(10ms);
  fmt::print("3. threads: baseline {}, linked {} (+{} = {:.1f} a session), after the idle drop {} ({}, {:.1f} s)\n",
             fiosAntes, fiosLigados, fiosLigados - fiosAntes, static_cast<double>(fiosLigados - fiosAntes) / n,
             teste::fiosDoProcesso(),
             foram && teste::fiosDoProcesso() == fiosAntes ? "back to the baseline" : "NOT back",
             std::chrono::duration<double>(Cronometro::now() - d0).count());
  std::remove(saida.c_str());
  return 0;
}
