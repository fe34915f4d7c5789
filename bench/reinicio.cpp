// The crash trial: a farm server with 20 fake printers (OctoPrint on
// loopback, each printing one job without end) and the fake portal taking its
// telemetry, ended N times at random moments (kills every 60 s on average,
// between 30 and 90 s apart) and started again at once, as a guardian does.
// Twice: with SIGKILL, and with an orderly stop (SIGTERM), which is the peer
// it is compared with. The farm server is the program's own polling loop,
// temperature watch, store and telemetry upload, in a child process of this
// bench with a clock that runs `pressa` times faster (10 by default), the same
// for every child, so that 5-minute blocks pass in seconds. The real time a
// restart takes is stretched as much: above 10 it eats into the 20 s a restart
// may bridge, and the kills look worse than they are.
//
// For each way of ending it prints: the share of each printer's printed time,
// over the whole 5-minute blocks of the trial, that reached the portal (the goal:
// at least 0.9 with kills, 1.0 with orderly stops; the blocks' edges move up to
// one 5 s poll in or out of the span), and its worst printer; blocks and
// prints received twice with the same content outside the window between the
// portal's acceptance and the mark (goal 0); and prints split by a restart
// (goal 0). Then the ratio kills / orderly stops of the share.
//
// Run: cmake --build build -j2 --target bench_reinicio && build/bench/bench_reinicio [N restarts] [pressa]
// (defaults 8 and 10: about 3 minutes in all; `100 5`, as the trial first ran, takes about 45.)

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "testing/processo.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/encerrar.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/farm/telemetria.h"
#include "zarvelo/farm/vigia.h"

using namespace zarvelo;
using namespace std::chrono;

namespace {

constexpr int impressoras = 20;

// A clock `pressa` times faster than the real one, from one instant shared by
// every process of the trial (so a restart never takes time back).
class RelogioAcelerado : public Relogio {
 public:
  RelogioAcelerado(Parede::time_point parede, Monotono::time_point marco, double pressa)
      : parede_(parede), marco_(marco), pressa_(pressa) {}
  Parede::duration passou() {
    duration<double, std::nano> d = Monotono::now() - marco_;
    return duration_cast<Parede::duration>(d * pressa_);
  }
  Parede::time_point agora() override { return parede_ + passou(); }
  Monotono::time_point monotono() override { return marco_ + duration_cast<Monotono::duration>(passou()); }
  bool esperarAte(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Monotono::time_point prazo,
                  std::stop_token st, const std::function<bool()>& pronto) override {
    duration<double, std::nano> falta = prazo - marco_;
    return cv.wait_until(lk, st, marco_ + duration_cast<Monotono::duration>(falta / pressa_), pronto);
  }
  // The fake wall time of a real monotonic instant.
  Parede::time_point em(Monotono::time_point real) {
    duration<double, std::nano> d = real - marco_;
    return parede_ + duration_cast<Parede::duration>(d * pressa_);
  }

 private:
  Parede::time_point parede_;
  Monotono::time_point marco_;
  double pressa_;
};

int64_t ns(auto t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// The farm server as the child: polling, watch, store, telemetry.
int agente() {
  RelogioAcelerado r(Parede::time_point(nanoseconds(std::atoll(std::getenv("BANCADA_PAREDE")))),
                     Monotono::time_point(nanoseconds(std::atoll(std::getenv("BANCADA_MARCO")))),
                     std::atof(std::getenv("BANCADA_PRESSA")));
  usarRelogioParaTeste(&r);
  lerEnderecoDoPortal();
  lerConfig();
  aoEncerrar(guardarBlocosAbertos);
  encerrarNosSinais();
  std::jthread farm([](std::stop_token st) { farmLocal(st); });
  std::jthread telemetria([](std::stop_token st) { envioDaTelemetria(st); });
  for (;;) ::pause();
}

struct Ensaio {
  double parte = 0, pior = 1;
  int blocos = 0;
  int duplicados = 0, naJanela = 0;
  int partidas = 0;
  int impressoes = 0;
};

Ensaio ensaio(bool matar, int vezes, double pressa, std::mt19937& sorte) {
  teste::Ambiente amb;
  teste::PortalFalso portal;
  portal.aceitarChave("chave-da-farm");
  std::vector<std::unique_ptr<teste::OctoPrintFalso>> falsas;
  Config c;
  c.chave = "chave-da-farm";
  c.papel = "servidor";
  c.nome = "Bancada";
  for (int i = 0; i < impressoras; ++i) {
    auto f = std::make_unique<teste::OctoPrintFalso>();
    f->trabalho({{"state", "Printing"},
                 {"progress", {{"completion", 40.0}, {"printTime", 600}, {"printTimeLeft", 900}}},
                 {"job", {{"file", {{"name", fmt::format("peca-{}.gcode", i)}}}}}});
    f->impressora(
        {{"temperature",
          {{"tool0", {{"actual", 210.0}, {"target", 210.0}}}, {"bed", {{"actual", 60.0}, {"target", 60.0}}}}}});
    ImpressoraCfg p;
    p.chave = fmt::format("p{:02}", i);
    p.marca = "octoprint";
    p.nome = p.chave;
    p.ip = "127.0.0.1";
    p.porta = f->porta();
    c.impressoras.push_back(p);
    falsas.push_back(std::move(f));
  }
  std::filesystem::create_directories(amb.dados());
  amb.escrever(std::filesystem::relative(amb.dados() + "/balanca.json", amb.raiz()).string(), paraTexto(c, 2));

  const auto parede = Parede::now();
  const auto marco = Monotono::now();
  RelogioAcelerado relogio(parede, marco, pressa);
  std::map<std::string, std::string> env = {{"BALANCA_PORTAL", portal.url()},
                                            {"BANCADA_AGENTE", "1"},
                                            {"BANCADA_PAREDE", std::to_string(ns(parede))},
                                            {"BANCADA_MARCO", std::to_string(ns(marco))},
                                            {"BANCADA_PRESSA", std::to_string(pressa)}};
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  auto abrir = [&] {
    return std::make_unique<teste::Processo>(exe, std::vector<std::string>{}, env, amb.raiz() + "/agente");
  };
  auto real = [&](double segundosFalsos) {
    return duration_cast<Monotono::duration>(duration<double>(segundosFalsos / pressa));
  };

  auto agente = abrir();
  const auto inicio = relogio.agora();
  std::set<size_t> ultimosAntesDoFim;  // the last telemetry post of each ended run
  auto terminar = [&] {
    if (matar) {
      ::kill(-agente->pid(), SIGKILL);
    } else {
      ::kill(agente->pid(), SIGTERM);
    }
    (void)agente->esperar(10000ms);
  };
  // The last post an ended run made, once any post it had in flight landed;
  // the new run's first post is a whole wait away.
  auto anotarUltimo = [&] {
    std::this_thread::sleep_for(50ms);
    size_t n = portal.pedidos("POST", "/farm-api/telemetria").size();
    if (n > 0) ultimosAntesDoFim.insert(n - 1);
  };
  // At least the given number of ends, and past a block's end, so that the
  // trial holds a whole block with ends in it.
  for (int k = 0; k < vezes || relogio.agora() < inicio + 330s; ++k) {
    std::this_thread::sleep_for(real(std::uniform_real_distribution<double>(30, 90)(sorte)));
    terminar();
    agente = abrir();  // at once, as a guardian does
    anotarUltimo();
  }
  // Runs until the trial's last block is over, closed and sent.
  const auto ultimoBloco = inicioDoBloco(relogio.agora());
  const auto fimDoEnsaio = ultimoBloco + 300s;
  while (relogio.agora() < fimDoEnsaio + 150s) std::this_thread::sleep_for(real(5));
  ::kill(agente->pid(), SIGTERM);
  (void)agente->esperar(10000ms);

  // The whole blocks of the trial: from the first after the start to the last.
  std::set<std::string> inteiros;
  for (auto b = inicioDoBloco(inicio) + 300s; b < fimDoEnsaio; b += 300s) inteiros.insert(quando(b).substr(0, 16));
  std::map<std::pair<std::string, std::string>, double> recebido;  // newest of each block
  std::map<std::string, size_t> vistos;                            // content -> index of its first post
  std::map<std::string, std::set<int64_t>> idsDasImpressoes;
  Ensaio r;
  const auto posts = portal.pedidos("POST", "/farm-api/telemetria");
  for (size_t i = 0; i < posts.size(); ++i) {
    Json corpo = Json::parse(posts[i].corpo, nullptr, false);
    auto repetido = [&](const std::string& conteudo) {
      auto [it, novo] = vistos.try_emplace(conteudo, i);
      if (novo) return;
      (ultimosAntesDoFim.contains(it->second) ? r.naJanela : r.duplicados)++;
    };
    if (corpo.contains("blocos") && corpo["blocos"].is_array())
      for (const auto& b : corpo["blocos"]) {
        std::string chave = b.value("chave", ""), ini = b.value("inicio", "");
        repetido("b" + chave + ini + b["dados"].dump());
        double s = 0;
        if (b["dados"].contains("sinais") && b["dados"]["sinais"].contains("imprimindo"))
          s = b["dados"]["sinais"]["imprimindo"].get<double>();
        recebido[{chave, ini}] = s;
      }
    if (corpo.contains("impressoes") && corpo["impressoes"].is_array())
      for (const auto& p : corpo["impressoes"]) {
        repetido(fmt::format("i{}-{}", p.value("id", int64_t(0)), p.value("versao", int64_t(0))));
        idsDasImpressoes[p.value("chave", "")].insert(p.value("id", int64_t(0)));
      }
  }
  // Per printer over the whole blocks together: where a reading falls at a
  // block's edge moves its step from one block to the next, never out.
  double soma = 0;
  for (const auto& p : c.impressoras) {
    double chegou = 0;
    for (const auto& ini : inteiros) {
      auto it = recebido.find({p.chave, ini});
      if (it != recebido.end()) chegou += it->second;
      r.blocos++;
    }
    double parte = inteiros.empty() ? 0 : std::min(1.0, chegou / (300.0 * double(inteiros.size())));
    soma += parte;
    r.pior = std::min(r.pior, parte);
  }
  r.parte = soma / impressoras;
  for (const auto& [chave, ids] : idsDasImpressoes) {
    r.impressoes += static_cast<int>(ids.size());
    r.partidas += static_cast<int>(ids.size()) - 1;
  }
  return r;
}

void imprimir(const char* nome, const Ensaio& r) {
  std::printf(
      "%-14s printed time at the portal %.3f (worst printer %.3f, %d blocks) | duplicates %d outside the window, "
      "%d inside | prints %d, split by a restart %d\n",
      nome, r.parte, r.pior, r.blocos, r.duplicados, r.naJanela, r.impressoes, r.partidas);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BANCADA_AGENTE")) return agente();
  const int vezes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const double pressa = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 10.0;
  std::mt19937 sorte(std::random_device{}());
  Ensaio mortes = ensaio(true, vezes, pressa, sorte);
  imprimir("kill -9", mortes);
  Ensaio ordem = ensaio(false, vezes, pressa, sorte);
  imprimir("orderly stop", ordem);
  std::printf("ratio kill -9 / orderly stop of the printed time at the portal: %.3f\n",
              ordem.parte > 0 ? mortes.parte / ordem.parte : 0.0);
  return 0;
}
