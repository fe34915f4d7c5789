// The network monitor's forwarder against dnsmasq doing the same job, in the
// same network bed and the same run: both run on the prober (10.77.0.10) and
// forward every query to the router's dnsmasq (10.77.0.1), dnsmasq on port
// 5300 with its cache off, the monitor on port 53 with recording on. dnsperf,
// started in the printer's namespace, sends the same names to each in turn,
// and then to the router answering from its own records, for scale; the
// monitor's threads and resident memory are sampled before and during its
// flood. Then one query at a time from the prober gives the median and
// 99th-percentile latency through the monitor and straight to the router, and
// the writer stores 20,000 queued records, against the same rows inserted by a
// bare loop of 500-row transactions on the same kind of store.
//
// Run (root): scripts/build && testing/bancada-de-rede.sh build/bench/bench_dns [seconds]
// Prints queries per second of each and the monitor's ratio to the forwarding
// dnsmasq (goal: at least 0.8) and to the router's direct answers, the added
// median latency (goal: at most 0.2 ms) and p99, threads and memory during the
// flood (goal: threads flat, memory within 10 MB), and the writer's rows per
// second with its ratio to the bare loop.
//
// testing/bancada-de-rede.sh build/bench/bench_dns mudo [seconds] floods the
// monitor while every upstream is silent (a sanitizer build's soak): it fails
// when threads grow or a place is not given back.
//
// dnsperf keeps 48 queries outstanding: below one client's share of the
// monitor's places, as any real client is.

#include "zarvelo/network/dns.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/dns_falso.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/soquete.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using Cronometro = std::chrono::steady_clock;

namespace {

// The forwarding dnsmasq while it runs: an early exit must not leave it behind.
pid_t encaminhadorVivo = 0;

[[noreturn]] void parar(const std::string& porque) {
  fmt::print(stderr, "bench_dns: {}\n", porque);
  if (encaminhadorVivo > 0) {
    kill(encaminhadorVivo, SIGTERM);
    waitpid(encaminhadorVivo, nullptr, 0);
  }
  std::exit(1);
}

// The process's threads and resident memory (MB), from /proc.
struct Uso {
  int fios = 0;
  double mb = 0;
};
Uso usoAgora() {
  std::ifstream f("/proc/self/status");
  Uso u;
  std::string l;
  while (std::getline(f, l))
    if (l.rfind("Threads:", 0) == 0)
      u.fios = std::stoi(l.substr(8));
    else if (l.rfind("VmRSS:", 0) == 0)
      u.mb = std::stod(l.substr(6)) / 1024;
  return u;
}

// The highest threads and memory while `f` runs, sampled every 50 ms.
template <class F>
Uso picoDurante(F f) {
  std::atomic<bool> fim{false};
  Uso pico;
  std::thread amostras([&] {
    while (!fim) {
      Uso u = usoAgora();
      pico.fios = std::max(pico.fios, u.fios);
      pico.mb = std::max(pico.mb, u.mb);
      std::this_thread::sleep_for(50ms);
    }
  });
  f();
  fim = true;
  amostras.join();
  pico.fios -= 1;  // the sampler itself
  return pico;
}

double qpsDoDnsperf(const std::string& ns, const std::string& servidor, const std::string& dados, int segundos,
                    const std::string& emVoo = "48", const std::string& espera = "2", int porta = 53) {
  auto r = rodarComando({"ip",
                         "netns",
                         "exec",
                         ns,
                         "dnsperf",
                         "-s",
                         servidor,
                         "-p",
                         std::to_string(porta),
                         "-d",
                         dados,
                         "-l",
                         std::to_string(segundos),
                         "-c",
                         "8",
                         "-T",
                         "2",
                         "-q",
                         emVoo,
                         "-t",
                         espera,
                         "-O",
                         "suppress=timeout"},
                        Prazo::em(std::chrono::seconds(segundos + 30)));
  if (!r || r->status != 0) parar("dnsperf failed: " + (r ? r->texto : r.error().texto));
  double qps = 0;
  if (!RE2::PartialMatch(r->texto, R"(Queries per second:\s+([0-9.]+))", &qps)) parar("no qps in: " + r->texto);
  double perdidas = 0;
  RE2::PartialMatch(r->texto, R"(Queries lost:\s+\d+ \(([0-9.]+)%\))", &perdidas);
  fmt::print("  {:<18} {:>10.0f} q/s  ({:.2f}% lost)\n", fmt::format("{}:{}", servidor, porta), qps, perdidas);
  return qps;
}

struct Latencia {
  double p50 = 0, p99 = 0;  // microseconds
};
// The time of one query at a time.
Latencia latencia(const std::string& servidor, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    const std::string q = teste::consultaDNS(static_cast<uint16_t>(i), "loja.exemplo.com.br");
    const auto inicio = Cronometro::now();
    auto u = conectarUdp(servidor, 53, Prazo::em(1s));
    if (!u || !u->enviar(q, Prazo::em(1s))) parar("send to " + servidor);
    auto r = u->receber(Prazo::em(2s));
    if (!r) continue;
    us.push_back(std::chrono::duration<double, std::micro>(Cronometro::now() - inicio).count());
  }
  if (us.empty()) parar("no answer from " + servidor);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// dnsmasq as a plain forwarder on the prober: every query to the router, nothing cached.
class Encaminhador {
 public:
  static constexpr int porta = 5300;
  explicit Encaminhador(const std::string& pasta) {
    std::vector<std::string> args = {"dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--bind-interfaces",
                                     "--listen-address=10.77.0.10",
                                     "--port=" + std::to_string(porta),
                                     "--pid-file=",
                                     "--cache-size=0",
                                     "--server=10.77.0.1",
                                     "--log-facility=" + pasta + "/encaminhador.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "dnsmasq", nullptr, nullptr, argv.data(), environ) != 0) parar("cannot start dnsmasq");
    encaminhadorVivo = pid_;
    // Ready once it answers.
    for (int i = 0; i < 100; i++) {
      auto u = conectarUdp("10.77.0.10", porta, Prazo::em(1s));
      if (u && u->enviar(teste::consultaDNS(1, "loja.exemplo.com.br"), Prazo::em(1s)) && u->receber(Prazo::em(100ms)))
        return;
      std::this_thread::sleep_for(50ms);  // a refusal comes back at once while it starts
    }
    parar("the forwarding dnsmasq did not answer");
  }
  ~Encaminhador() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    encaminhadorVivo = 0;
  }

 private:
  pid_t pid_ = 0;
};

double linhasPorSegundoDoEscritor(bancoLocal& loja, int n) {
  std::jthread escritor([](std::stop_token st) { gravarDNS(st); });
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> consultas;
  for (int i = 0; i < n; i++) consultas.push_back(teste::consultaDNS(1, fmt::format("n{}.escritor.com", i)));
  int64_t antes = 0;
  (void)loja.usar([&](Conexao& c) {
    return c.consultar("SELECT count(*) FROM dns", {}, [&](const Linha& l) { antes = l.inteiro(0); });
  });
  const auto inicio = Cronometro::now();
  for (int i = 0; i < n; i++)
    anotarDNS(fmt::format("10.77.0.{}", 100 + i % 100),
              {reinterpret_cast<const uint8_t*>(consultas[i].data()), consultas[i].size()});
  int64_t agora = 0;
  while (agora < antes + n) {
    if (Cronometro::now() - inicio > 60s) parar("the writer did not finish");
    std::this_thread::sleep_for(1ms);
    (void)loja.usar([&](Conexao& c) {
      return c.consultar("SELECT count(*) FROM dns", {}, [&](const Linha& l) { agora = l.inteiro(0); });
    });
  }
  return n / std::chrono::duration<double>(Cronometro::now() - inicio).count();
}

double linhasPorSegundoCru(const std::string& caminho, int n) {
  bancoLocal loja(caminho);
  loja.exec(
      "CREATE TABLE IF NOT EXISTS dns (t INTEGER NOT NULL, dia TEXT NOT NULL, ip TEXT NOT NULL, "
      "mac TEXT NOT NULL, nome TEXT NOT NULL, site TEXT NOT NULL)");
  loja.exec("CREATE INDEX IF NOT EXISTS dns_do_dia ON dns (dia, mac, ip)");
  loja.exec("CREATE INDEX IF NOT EXISTS dns_t ON dns (t)");
  const auto inicio = Cronometro::now();
  for (int feito = 0; feito < n; feito += 500)
    (void)loja.transacao([&](Conexao& c) -> Feito {
      for (int i = feito; i < std::min(n, feito + 500); i++)
        (void)c.exec("INSERT INTO dns (t, dia, ip, mac, nome, site) VALUES (?,?,?,?,?,?)",
                     {int64_t{1741194429}, "2025-03-05", fmt::format("10.77.0.{}", 100 + i % 100), "",
                      fmt::format("n{}.escritor.com", i), "escritor.com"});
      return {};
    });
  return n / std::chrono::duration<double>(Cronometro::now() - inicio).count();
}

}  // namespace

// Every upstream silent: dnsperf floods the monitor for `segundos`.
int inundarComMudos(const std::string& ns, const std::string& pasta, int segundos) {
  teste::DnsFalso mudo1, mudo2;
  mudo1.jeito(teste::DnsFalso::Jeito::mudo);
  mudo2.jeito(teste::DnsFalso::Jeito::mudo);
  AjustesDoDNS a;
  a.publicos = {mudo1.endereco(), mudo2.endereco()};
  a.gateway = [] { return std::string(); };
  a.liberar = [] {};
  usarAjustesDoDNSParaTeste(a);
  const std::string dados = pasta + "/nomes-mudos.txt";
  {
    std::ofstream f(dados);
    for (int i = 0; i < 50000; i++) f << "n" << i << ".mudo.exemplo.com A\n";
  }
  ligarDNS();
  if (!dnsLigado()) parar("the monitor did not start: " + estadoDoMonitor().erro);
  const Uso antes = usoAgora();
  const Uso pico = picoDurante([&] { qpsDoDnsperf(ns, "10.77.0.10", dados, segundos, "20000", "2"); });
  desligarDNS();
  const bool vazio = esperarConsultasDoDNS(std::chrono::seconds(5));
  const Uso depois = usoAgora();
  fmt::print(
      "silent upstreams, {} s: threads {} before, {} at most, {} after; memory {:.1f} MB before, {:.1f} MB at most\n",
      segundos, antes.fios, pico.fios, depois.fios, antes.mb, pico.mb);
  fmt::print("queries recorded: {}, places held after the stop: udp {} tcp {}\n", totalDeConsultas(),
             lugaresDoDNS().udp, lugaresDoDNS().tcp);
  return vazio && pico.fios - antes.fios <= 2 ? 0 : 1;
}

int main(int argc, char** argv) {
  const bool mudos = argc > 1 && std::string_view(argv[1]) == "mudo";
  const int primeiro = mudos ? 2 : 1;
  const int segundos = argc > primeiro ? std::max(2, std::atoi(argv[primeiro])) : (mudos ? 60 : 8);
  const char* pasta = std::getenv("ZARVELO_BANCADA");
  const char* ns = std::getenv("ZARVELO_BANCADA_IMPRESSORA");
  if (!pasta || !ns) parar("run inside the network bed: testing/bancada-de-rede.sh build/bench/bench_dns");
  if (mudos) return inundarComMudos(ns, pasta, segundos);

  teste::Ambiente ambiente;
  bancoLocal loja(ambiente.raiz() + "/farm.db");
  teste::DnsFalso publico;  // never asked while the gateway answers
  AjustesDoDNS a;
  a.publicos = {publico.endereco()};
  a.liberar = [] {};
  a.banco = &loja;
  usarAjustesDoDNSParaTeste(a);
  criarTabelasDNS();

  // Distinct names, so that each is recorded once; the router refuses the unknown ones at once.
  const std::string dados = std::string(pasta) + "/nomes-dnsperf.txt";
  {
    std::ofstream f(dados);
    f << "loja.exemplo.com.br A\nvideo.exemplo.com A\n";
    for (int i = 0; i < 20000; i++) f << "n" << i << ".exemplo.com A\n";
  }

  std::jthread escritor([](std::stop_token st) { gravarDNS(st); });
  ligarDNS();
  if (!dnsLigado()) parar("the monitor did not start: " + estadoDoMonitor().erro);

  fmt::print("dnsperf for {} s from the printer's namespace:\n", segundos);
  double encaminhado = 0;
  {
    Encaminhador dnsmasq(pasta);
    encaminhado = qpsDoDnsperf(ns, "10.77.0.10", dados, segundos, "48", "2", Encaminhador::porta);
  }
  const Uso antes = usoAgora();
  double pelo = 0;
  const Uso pico = picoDurante([&] { pelo = qpsDoDnsperf(ns, "10.77.0.10", dados, segundos); });
  const double direto = qpsDoDnsperf(ns, "10.77.0.1", dados, segundos);
  fmt::print(
      "queries per second, monitor / dnsmasq forwarding: {:.2f} (goal >= 0.80); dnsmasq answering itself: {:.2f}\n",
      pelo / encaminhado, pelo / direto);
  fmt::print("during the flood: threads {} before, {} at most; memory {:.1f} MB before, {:.1f} MB at most (+{:.1f})\n",
             antes.fios, pico.fios, antes.mb, pico.mb, pico.mb - antes.mb);
  fmt::print("records counted while it ran: {}\n", totalDeConsultas());

  const Latencia direta = latencia("10.77.0.1", 2000);
  const Latencia pelaPonte = latencia("10.77.0.10", 2000);
  fmt::print("latency: dnsmasq p50 {:.0f} us p99 {:.0f} us; through the monitor p50 {:.0f} us p99 {:.0f} us\n",
             direta.p50, direta.p99, pelaPonte.p50, pelaPonte.p99);
  fmt::print("added latency: median {:.3f} ms (goal <= 0.2), p99 {:.3f} ms\n", (pelaPonte.p50 - direta.p50) / 1000,
             (pelaPonte.p99 - direta.p99) / 1000);

  desligarDNS();
  escritor = {};
  esperarConsultasDoDNS();
  const double cru = linhasPorSegundoCru(ambiente.raiz() + "/cru.db", 20000);
  const double gravador = linhasPorSegundoDoEscritor(loja, 20000);
  fmt::print("writer: {:.0f} rows/s, bare 500-row transactions {:.0f} rows/s, ratio {:.2f}\n", gravador, cru,
             gravador / cru);
  return 0;
}
