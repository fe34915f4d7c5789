// Peers that never stop sending, against the agent's own operations.
//
// 1. The 8899 streamer: a printer that answers one line and then streams
//    64 KiB blocks of lines without "ok". The Flashforge model query
//    (m115DaFlashforge) and the connector's dialogue (pela8899) run against
//    it; printed: each exchange's length, as a ratio of the same exchange
//    against a silent printer (which runs to the query's 4 s limit), and this
//    process's peak resident memory above its baseline (goal: at most 4 MiB,
//    the exchange at most its 4 s + 100 ms).
// 2. One hostile RTSP camera streaming 64 KiB blocks of "R$" beside one good
//    camera (gst-rtsp-server) read through the source hub: the CPU this
//    process spends while the hostile one sends, as a ratio of the CPU with
//    the good camera alone over the same time (goal: within 2x), and how long
//    the hostile link lasted (goal: closed within its 10 s read limit).
//
// 3. Hostile printers, each beside a good printer of its kind, read every 5 s
//    as the farm reads them (the connector, then the reading's texts cut): a
//    Flashforge whose /detail nests 100,000 deep, one that streams "[" with no
//    length, Creality floods of new keys, of 7 MB texts under new keys (above
//    the link's cap), of 1 MB texts (just under it), of small valid states and
//    of heartbeats, a Creality whose file name is Latin-1; Bambu reports that
//    bring new keys, 7 MB and 1 MB texts under new keys (above and under the
//    link's cap), a Bambu that answers a pause with a value nested 100,000
//    deep (the command, then a reading), one whose file name is Latin-1; a
//    Klipper with a 3 MB file name and one with NUL and escapes in it.
//    Printed for each: this process's memory above its level before (goal: at
//    most 16 MiB), its CPU as a share of one core (goal: at most 5 %), the
//    good printer's period (goal: 5 s plus its reading) and what the hostile
//    one read (the file name's control bytes counted). Each runs in a child of
//    its own, so a crash is printed as such and the others still run.
//
// The streamers run in a child process, so their own sending is not counted.
//
// Run: scripts/build && build/bench/bench_leituras [seconds per RTSP round, default 14]
//      build/bench/bench_leituras impressoras [seconds per printer, default 30] [brand]: part 3 alone,
//      of every brand or of one (flashforge, creality, klipper, bambu)
//      Needs gst-rtsp-server (scripts/setup) and mosquitto.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/bambu_falsa.h"
#include "testing/camera_gst.h"
#include "testing/creality_falsa.h"  // loopbackProprio
#include "testing/flashforge_falsa.h"
#include "testing/impressora_falsa.h"
#include "testing/jorro.h"
#include "testing/json_hostil.h"
#include "testing/moonraker_falso.h"
#include "testing/mosquitto.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/network/digitais.h"
#include "zarvelo/printers/bambu_sessao.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/creality.h"
#include "zarvelo/printers/flashforge.h"

using namespace zarvelo;
using namespace std::chrono_literals;
using teste::RespostaDaImpressora;
using Cronometro = std::chrono::steady_clock;

namespace {

double cpuMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// A line of /proc/self/status, in KiB.
long statusKiB(const std::string& campo) {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind(campo + ":", 0) == 0) return std::atol(linha.c_str() + campo.size() + 1);
  return 0;
}

// The peak resident size starts again from the current one.
void zerarPico() { std::ofstream("/proc/self/clear_refs") << "5"; }

double segundos(Cronometro::duration d) { return std::chrono::duration<double>(d).count(); }

// The streamers, in a child process: it serves until its parent goes away.
struct Filho {
  pid_t pid = -1;
  int escrever = -1;  // closed by the parent: the child leaves
  int portaDoJorro = 0;
  std::string ipDoJorro8899, ipDoMudo8899;
};

Filho lancarPeers() {
  int paraFilho[2], paraPai[2];
  if (pipe(paraFilho) != 0 || pipe(paraPai) != 0) std::exit(1);
  Filho f;
  f.ipDoJorro8899 = teste::loopbackProprio();
  f.ipDoMudo8899 = teste::loopbackProprio();
  f.pid = fork();
  if (f.pid == 0) {
    close(paraFilho[1]);
    close(paraPai[0]);
    {
      std::string bloco;
      while (bloco.size() < 64 * 1024) bloco += "R$";
      teste::JorroTcp camera("", bloco, true);
      teste::Flashforge8899Falsa jorro(f.ipDoJorro8899);
      jorro.jeito(teste::Flashforge8899Falsa::Jeito::jorro);
      teste::Flashforge8899Falsa mudo(f.ipDoMudo8899);
      mudo.jeito(teste::Flashforge8899Falsa::Jeito::mudo);
      int porta = camera.porta();
      if (write(paraPai[1], &porta, sizeof porta) != sizeof porta) _exit(1);
      char c;
      while (read(paraFilho[0], &c, 1) > 0) {
      }
    }
    _exit(0);
  }
  close(paraFilho[0]);
  close(paraPai[1]);
  f.escrever = paraFilho[1];
  if (read(paraPai[0], &f.portaDoJorro, sizeof f.portaDoJorro) != sizeof f.portaDoJorro) std::exit(1);
  close(paraPai[0]);
  return f;
}

struct Troca {
  double s = 0;
  double acimaMiB = 0;
};

template <class F>
Troca medir(F f) {
  zerarPico();
  const long base = statusKiB("VmRSS");
  const auto t0 = Cronometro::now();
  f();
  Troca t;
  t.s = segundos(Cronometro::now() - t0);
  t.acimaMiB = std::max(0L, statusKiB("VmHWM") - base) / 1024.0;
  return t;
}

struct RodadaRtsp {
  double cpuMs = 0;
  double hostilS = 0;  // how long the hostile camera's request took to fail
  std::string hostilErro;
  size_t quadros = 0;
};

RodadaRtsp rodada(const teste::CameraGst& gst, int portaHostil, std::chrono::seconds duracao) {
  RodadaRtsp r;
  RegistroDeFontes reg;
  CameraCfg boa = teste::cameraDoGst(gst, "boa");
  auto s = reg.fonteDe(boa)->entrar({.video = true, .audio = false, .fila = 30}, Prazo::em(12s));
  if (!s) {
    fmt::print(stderr, "câmera boa: {}\n", s.error().texto);
    std::exit(1);
  }
  const double cpu0 = cpuMs();
  const auto fim = Cronometro::now() + duracao;
  std::jthread leitor([&] {
    while (auto p = s->proximo(Prazo::ate(fim))) r.quadros += p->video;
  });
  if (portaHostil > 0) {
    CameraCfg hostil;
    hostil.chave = "hostil";
    hostil.ip = "127.0.0.1";
    hostil.porta = portaHostil;
    const auto t0 = Cronometro::now();
    auto h = reg.fonteDe(hostil)->entrar({.video = true, .fila = 30}, Prazo::em(duracao));
    r.hostilS = segundos(Cronometro::now() - t0);
    r.hostilErro = h ? std::string("(entrou!)") : h.error().texto;
  }
  leitor.join();
  r.cpuMs = cpuMs() - cpu0;
  return r;
}

// --- 3. hostile printers ---------------------------------------------------------

// Peers of one printer round, in a child process: `montar` builds them, says
// their addresses in one line and calls `esperar`, which returns when the
// parent goes away.
struct ParesDaRodada {
  pid_t pid = -1;
  int escrever = -1;
  std::string linha;
  ~ParesDaRodada() {
    if (escrever >= 0) close(escrever);
    int st = 0;
    if (pid > 0) waitpid(pid, &st, 0);
  }
};

template <class F>
std::unique_ptr<ParesDaRodada> lancarPares(F montar) {
  int paraFilho[2], paraPai[2];
  if (pipe(paraFilho) != 0 || pipe(paraPai) != 0) std::exit(1);
  auto r = std::make_unique<ParesDaRodada>();
  r->pid = fork();
  if (r->pid == 0) {
    close(paraFilho[1]);
    close(paraPai[0]);
    montar([&](const std::string& l) { (void)!write(paraPai[1], (l + "\n").data(), l.size() + 1); },
           [&] {
             char c;
             while (read(paraFilho[0], &c, 1) > 0) {
             }
           });
    _exit(0);
  }
  close(paraFilho[0]);
  close(paraPai[1]);
  r->escrever = paraFilho[1];
  char c;
  while (read(paraPai[0], &c, 1) == 1 && c != '\n') r->linha += c;
  close(paraPai[0]);
  return r;
}

ImpressoraCfg cfgDeImpressora(std::string marca, std::string ip, int porta = 0, std::string serie = {},
                              std::string senha = {}) {
  ImpressoraCfg i;
  i.chave = marca + "-" + ip;
  i.nome = i.chave;
  i.marca = std::move(marca);
  i.ip = std::move(ip);
  i.porta = porta;
  i.serie = std::move(serie);
  i.senha = std::move(senha);
  return i;
}

// A reading as the farm takes it: the brand's connector, then its texts cut.
Resultado<LeituraDaImpressora> lerComoAFarm(const ImpressoraCfg& i) {
  auto r = acharMarca(i.marca)->conector->Ler(Prazo::em(4s), i);
  if (r) limparLeitura(*r);
  return r;
}

constexpr auto periodoDaFarm = 5s;

struct MedidaDaRodada {
  double acimaMiB = 0;
  double cpu = 0;            // share of one core
  double periodoBoa = 0;     // mean seconds between the good printer's readings
  double leituraMaxima = 0;  // the good printer's slowest reading, seconds
  int boasFalhas = 0;
  std::string hostil;  // what the hostile printer's last reading said
};

// What a reading of the hostile printer gave: its state, or its sentence.
std::string oQueLeu(const Resultado<LeituraDaImpressora>& l) {
  if (!l) return "falhou: " + l.error().texto.substr(0, 120);
  const auto controle = std::count_if(l->arquivo.begin(), l->arquivo.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return fmt::format("{} {:.1f} °C, arquivo de {} bytes ({} de controle)", l->sinal, l->bico, l->arquivo.size(),
                     controle);
}

// The good printer read every 5 s, as the farm does, for `duracao` after a
// first reading; beside it `hostil` runs every 5 s and says what it got.
MedidaDaRodada medirRodada(const ImpressoraCfg& boa, const std::function<std::string()>& hostil,
                           std::chrono::seconds duracao) {
  MedidaDaRodada m;
  (void)lerComoAFarm(boa);
  zerarPico();
  const long base = statusKiB("VmRSS");
  const double cpu0 = cpuMs();
  const auto t0 = Cronometro::now(), fim = t0 + duracao;
  std::jthread lado([&] {
    while (Cronometro::now() < fim) {
      m.hostil = hostil();
      std::this_thread::sleep_for(periodoDaFarm);
    }
  });
  std::vector<Cronometro::time_point> boas;
  while (Cronometro::now() < fim) {
    const auto a = Cronometro::now();
    if (lerComoAFarm(boa))
      boas.push_back(Cronometro::now());
    else
      ++m.boasFalhas;
    m.leituraMaxima = std::max(m.leituraMaxima, segundos(Cronometro::now() - a));
    std::this_thread::sleep_for(periodoDaFarm);
  }
  lado.join();
  const double parede = segundos(Cronometro::now() - t0);
  m.cpu = (cpuMs() - cpu0) / 1e3 / parede;
  m.acimaMiB = std::max(0L, statusKiB("VmHWM") - base) / 1024.0;
  if (boas.size() > 1) m.periodoBoa = segundos(boas.back() - boas.front()) / static_cast<double>(boas.size() - 1);
  return m;
}

// What ended the printer's last link, for the brands read through a session:
// a reading served from the state kept does not show it.
std::optional<std::string> fimDaLigacao(const ImpressoraCfg& i) {
  std::optional<Erro> e;
  if (i.marca == "creality")
    e = sessaoDaCreality(enderecoCreality(i))->ultimoErro();
  else if (i.marca == "bambu")
    e = sessaoDaBambu(i)->ultimoErro();
  if (!e) return std::nullopt;
  return e->texto;
}

// Both printers read as the farm reads them.
MedidaDaRodada medirRodada(const ImpressoraCfg& boa, const ImpressoraCfg& hostil, std::chrono::seconds duracao) {
  std::string queda;
  return medirRodada(
      boa,
      [&] {
        std::string r = oQueLeu(lerComoAFarm(hostil));
        if (auto f = fimDaLigacao(hostil)) queda = *f;
        return queda.empty() ? r : r + "; a ligação caiu: " + queda.substr(0, 80);
      },
      duracao);
}

// Runs one round in a child: a crash is told as such and the next round goes on.
void rodadaEmFilho(const std::string& nome, const std::function<MedidaDaRodada()>& rodar) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    MedidaDaRodada m = rodar();
    fmt::print(
        "{:<34} {:>7.1f} MiB  CPU {:>5.1f} %  boa a cada {:.2f} s (a mais lenta {:.2f} s, {} falhas)  hostil: {}\n",
        nome, m.acimaMiB, 100 * m.cpu, m.periodoBoa, m.leituraMaxima, m.boasFalhas, m.hostil);
    std::fflush(stdout);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) fmt::print("{:<34} o agente caiu com o sinal {}\n", nome, WTERMSIG(st));
}

std::string bocadoDeFlashforge(const Json& detalhe) {
  return Json{{"code", 0}, {"message", "Success"}, {"detail", detalhe}}.dump();
}

const Json detalheBom = {{"status", "printing"}, {"rightTemp", 219.6}, {"platTemp", 64.8}, {"printFileName", "ok.gx"}};

// A good Flashforge on one address and a hostile one on another, both on 8898 with a code.
void flashforgesHostis(std::chrono::seconds duracao) {
  const std::string ipBoa = teste::loopbackProprio(), ipFundo = teste::loopbackProprio(),
                    ipColchetes = teste::loopbackProprio();
  auto pares = lancarPares([&](auto avisar, auto esperar) {
    teste::ImpressoraFalsa boa(4, ipBoa, 8898), fundo(4, ipFundo, 8898);
    boa.responder("POST", "/detail",
                  RespostaDaImpressora::texto(200, bocadoDeFlashforge(detalheBom), "application/json"));
    // Written as text: a tree this deep is not built on this side either.
    std::string bomba = R"({"code":0,"message":"Success","detail":)";
    for (int i = 0; i < 100'000; ++i) bomba += R"({"detail":)";
    bomba += "{}";
    bomba += std::string(100'001, '}');
    fundo.responder("POST", "/detail", RespostaDaImpressora::texto(200, bomba, "application/json"));
    teste::JorroTcp colchetes("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", std::string(64 * 1024, '['),
                              true, ipColchetes, 8898);
    avisar("pronto");
    esperar();
  });
  const auto boa = cfgDeImpressora("flashforge", ipBoa, 0, "SNBOA0001", "AB12CD34");
  rodadaEmFilho("Flashforge /detail 100.000 fundo", [&] {
    return medirRodada(boa, cfgDeImpressora("flashforge", ipFundo, 0, "SNFUNDO01", "AB12CD34"), duracao);
  });
  rodadaEmFilho("Flashforge jorro de [", [&] {
    return medirRodada(boa, cfgDeImpressora("flashforge", ipColchetes, 0, "SNCOLCH01", "AB12CD34"), duracao);
  });
}

void crealitiesHostis(std::chrono::seconds duracao) {
  using I = teste::CrealityFalsa::Inundacao;
  const std::string ipBoa = teste::loopbackProprio();
  struct Hostil {
    const char* nome;
    std::optional<I> jeito;
    std::string ip = teste::loopbackProprio();
  };
  std::vector<Hostil> hostis = {
      {"Creality chaves novas", I::chaves},          {"Creality textos de 7 MB", I::textos},
      {"Creality textos de 1 MB", I::textosNoTeto},  {"Creality enxurrada de estados", I::estados},
      {"Creality enxurrada de batidas", I::batidas}, {"Creality nome em Latin-1", std::nullopt}};
  auto pares = lancarPares([&](auto avisar, auto esperar) {
    teste::CrealityFalsa boa(ipBoa, 9999);
    boa.aoConectar({R"({"state": 1, "nozzleTemp": 210, "printFileName": "/g/boa.gcode"})"});
    std::vector<std::unique_ptr<teste::CrealityFalsa>> fs;
    for (const auto& h : hostis) {
      fs.push_back(std::make_unique<teste::CrealityFalsa>(h.ip, 9999));
      if (h.jeito) {
        fs.back()->aoConectar({R"({"state": 1, "nozzleTemp": 201.5})"});
        (void)fs.back()->inundar(*h.jeito);
      } else {
        // A real change of temperature in the message with the bad byte.
        fs.back()->aoConectar(
            {R"({"state": 1, "nozzleTemp": 201.5})",
             std::string(R"({"nozzleTemp": 250, "printFileName": "/g/pe)") + "\xe7" + R"(a.gcode"})"});
      }
    }
    avisar("pronto");
    esperar();
  });
  for (const auto& h : hostis)
    rodadaEmFilho(h.nome, [&] {
      return medirRodada(cfgDeImpressora("creality", ipBoa), cfgDeImpressora("creality", h.ip), duracao);
    });
}

void klipperHostil(std::chrono::seconds duracao) {
  auto pares = lancarPares([&](auto avisar, auto esperar) {
    teste::MoonrakerFalso boa, hostil, controle;
    for (auto* m : {&boa, &hostil, &controle}) {
      m->objeto("extruder", {{"temperature", 219.6}, {"target", 220}});
      m->objeto("heater_bed", {{"temperature", 64.8}, {"target", 65}});
      m->objeto("webhooks", {{"state", "ready"}});
      m->objeto("virtual_sdcard", {{"progress", 0.1}});
    }
    boa.objeto("print_stats", {{"state", "printing"}, {"filename", "boa.gcode"}});
    hostil.objeto("print_stats", {{"state", "printing"}, {"filename", std::string(3'000'000, 'n') + ".gcode"}});
    // NUL, a screen-clearing escape and a title-setting one in the name.
    std::string nome = "pe";
    nome += '\0';
    nome += "a\x1b[2J\x1b]0;x\x07.gcode";
    controle.objeto("print_stats", {{"state", "printing"}, {"filename", nome}});
    avisar(fmt::format("{} {} {} {} {} {}", boa.ip(), boa.porta(), hostil.ip(), hostil.porta(), controle.ip(),
                       controle.porta()));
    esperar();
  });
  std::istringstream in(pares->linha);
  std::string ipBoa, ipHostil, ipControle;
  int portaBoa = 0, portaHostil = 0, portaControle = 0;
  in >> ipBoa >> portaBoa >> ipHostil >> portaHostil >> ipControle >> portaControle;
  const auto boa = cfgDeImpressora("klipper", ipBoa, portaBoa);
  rodadaEmFilho("Klipper nome de 3 MB",
                [&] { return medirRodada(boa, cfgDeImpressora("klipper", ipHostil, portaHostil), duracao); });
  rodadaEmFilho("Klipper NUL e ESC no nome",
                [&] { return medirRodada(boa, cfgDeImpressora("klipper", ipControle, portaControle), duracao); });
}

// A good Bambu beside hostile ones, each printer on a broker of its own.
void bambuHostil(std::chrono::seconds duracao) {
  using I = teste::ImpressoraBambuFalsa::Inundacao;
  const std::string codigo = "12345678";
  enum class Jeito { chaves, textos, textosNoTeto, fundoNoComando, latin1 };
  struct Hostil {
    const char* nome;
    Jeito jeito;
    std::string serie;
  };
  const std::string serieBoa = "01P00A000000001";
  const std::vector<Hostil> hostis = {
      {"Bambu chaves novas no print", Jeito::chaves, "01P00A000000002"},
      {"Bambu textos de 7 MB", Jeito::textos, "01P00A000000003"},
      {"Bambu textos de 1 MB", Jeito::textosNoTeto, "01P00A000000006"},
      {"Bambu comando com resposta 100.000 fundo", Jeito::fundoNoComando, "01P00A000000004"},
      {"Bambu nome em Latin-1", Jeito::latin1, "01P00A000000005"}};
  auto pares = lancarPares([&](auto avisar, auto esperar) {
    const Json print = {{"gcode_state", "RUNNING"}, {"nozzle_temper", 219.5}, {"subtask_name", "peça"}};
    teste::Mosquitto b0(serieBoa, "bblp", codigo);
    teste::ImpressoraBambuFalsa boa(b0.porta(), serieBoa, codigo, print);
    std::vector<std::unique_ptr<teste::Mosquitto>> brokers;
    std::vector<std::unique_ptr<teste::ImpressoraBambuFalsa>> fs;
    std::string linha = fmt::format("{} {}", b0.porta(), boa.pronta() ? 1 : 0);
    for (const auto& h : hostis) {
      brokers.push_back(std::make_unique<teste::Mosquitto>(h.serie, "bblp", codigo));
      fs.push_back(std::make_unique<teste::ImpressoraBambuFalsa>(brokers.back()->porta(), h.serie, codigo, print));
      linha += fmt::format(" {} {}", brokers.back()->porta(), fs.back()->pronta() ? 1 : 0);
      if (h.jeito == Jeito::fundoNoComando)
        fs.back()->responderCru("pause",
                                R"({"print":{"command":"pause","result":)" + teste::jsonFundo("r", 100'000) + "}}");
    }
    std::atomic<bool> parar{false};
    std::vector<std::jthread> enxurradas;
    for (size_t i = 0; i < hostis.size(); ++i) {
      auto* f = fs[i].get();
      if (hostis[i].jeito == Jeito::latin1) {
        // A report a second whose file name is Latin-1, with a temperature that moves.
        enxurradas.emplace_back([&, f] {
          for (int n = 0; !parar; ++n) {
            if (!f->publicarCru(fmt::format(R"({{"print":{{"command":"push_status","nozzle_temper":{},)"
                                            R"("subtask_name":"{}"}}}})",
                                            250 + n % 10, teste::nomeLatin1())))
              return;
            std::this_thread::sleep_for(1s);
          }
        });
        continue;
      }
      if (hostis[i].jeito != Jeito::chaves && hostis[i].jeito != Jeito::textos &&
          hostis[i].jeito != Jeito::textosNoTeto)
        continue;
      const I jeito = hostis[i].jeito == Jeito::chaves   ? I::chaves
                      : hostis[i].jeito == Jeito::textos ? I::textos
                                                         : I::textosNoTeto;
      enxurradas.emplace_back([&, f, jeito] {
        while (!parar && f->inundar(jeito, 100)) {
        }
      });
    }
    avisar(linha);
    esperar();
    parar = true;
  });
  std::istringstream in(pares->linha);
  int portaBoa = 0, pronta = 0;
  in >> portaBoa >> pronta;
  std::vector<int> portas;
  for (size_t i = 0; i < hostis.size(); ++i) {
    int p = 0, ok = 0;
    in >> p >> ok;
    pronta = pronta && ok;
    portas.push_back(p);
  }
  if (!pronta) {
    fmt::print("Bambu: os brokers de teste não subiram\n");
    return;
  }
  const auto boa = cfgDeImpressora("bambu", "127.0.0.1", portaBoa, serieBoa, codigo);
  for (size_t i = 0; i < hostis.size(); ++i) {
    const auto hostil = cfgDeImpressora("bambu", "127.0.0.1", portas[i], hostis[i].serie, codigo);
    if (hostis[i].jeito != Jeito::fundoNoComando) {
      rodadaEmFilho(hostis[i].nome, [&] { return medirRodada(boa, hostil, duracao); });
      continue;
    }
    // The command answered with the nested value, then a reading of the same printer.
    rodadaEmFilho(hostis[i].nome, [&] {
      return medirRodada(
          boa,
          [&] {
            auto c = acharMarca("bambu")->conector->Comandar(Prazo::em(10s), hostil, "pausar");
            return (c ? std::string("pausar feito") : "pausar falhou: " + c.error().texto.substr(0, 80)) + "; " +
                   oQueLeu(lerComoAFarm(hostil));
          },
          duracao);
    });
  }
}

// `marca` empty: every brand; else that one alone.
void impressorasHostis(std::chrono::seconds duracao, const std::string& marca = {}) {
  fmt::print(
      "\nImpressoras hostis ao lado de uma boa da mesma marca, lidas a cada 5 s por {} s "
      "(meta: <= 16 MiB, <= 5 % de um núcleo, a boa a cada ~5 s):\n",
      duracao.count());
  if (marca.empty() || marca == "flashforge") flashforgesHostis(duracao);
  if (marca.empty() || marca == "creality") crealitiesHostis(duracao);
  if (marca.empty() || marca == "klipper") klipperHostil(duracao);
  if (marca.empty() || marca == "bambu") bambuHostil(duracao);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("BALANCA_PORTAL", "http://127.0.0.1:9", 1);  // nothing here speaks to the portal
  if (argc > 1 && std::string(argv[1]) == "impressoras") {
    impressorasHostis(std::chrono::seconds(argc > 2 ? std::atoi(argv[2]) : 30), argc > 3 ? argv[3] : "");
    return 0;
  }
  const std::chrono::seconds duracao(argc > 1 ? std::atoi(argv[1]) : 14);
  Filho peers = lancarPeers();

  // 1. The 8899 streamer.
  FichaDaFlashforge ficha;
  const Troca mudo = medir([&] { ficha = m115DaFlashforge(peers.ipDoMudo8899); });
  fmt::print("8899, impressora muda:  M115 {:.3f} s, {:.2f} MiB acima da base\n", mudo.s, mudo.acimaMiB);
  const Troca m115 = medir([&] { ficha = m115DaFlashforge(peers.ipDoJorro8899); });
  const Troca dialogo = medir([&] { (void)pela8899(Prazo::em(10s), peers.ipDoJorro8899, {"~M119", "~M105", "~M27"}); });
  fmt::print(
      "8899, impressora jorra: M115 {:.3f} s, {:.2f} MiB acima da base, modelo \"{}\" (meta <= 4 s + 0,1 s, <= 4 "
      "MiB)\n",
      m115.s, m115.acimaMiB, ficha.modelo);
  fmt::print("8899, impressora jorra: diálogo do conector {:.3f} s, {:.2f} MiB acima da base\n", dialogo.s,
             dialogo.acimaMiB);
  fmt::print("  jorra / muda: duração do M115 {:.4f}x\n", mudo.s > 0 ? m115.s / mudo.s : 0.0);

  // 2. A hostile camera beside a good one.
  teste::CameraGst gst({.endereco = "127.0.0.52", .audio = "nenhum"});
  if (!gst.pronta()) {
    fmt::print(stderr, "a câmera de teste não subiu:\n{}\n", gst.saida());
    return 1;
  }
  const RodadaRtsp so = rodada(gst, 0, duracao);
  const RodadaRtsp com = rodada(gst, peers.portaDoJorro, duracao);
  fmt::print("RTSP, só a câmera boa:        CPU {:>8.1f} ms em {} s ({} quadros)\n", so.cpuMs, duracao.count(),
             so.quadros);
  fmt::print("RTSP, boa + câmera que jorra: CPU {:>8.1f} ms em {} s ({} quadros); a que jorra acabou em {:.2f} s: {}\n",
             com.cpuMs, duracao.count(), com.quadros, com.hostilS, com.hostilErro);
  fmt::print("  (boa + jorra) / boa: CPU {:.2f}x (meta <= 2x; a que jorra fechada em <= 10 s)\n",
             so.cpuMs > 0 ? com.cpuMs / so.cpuMs : 0.0);

  close(peers.escrever);
  int st = 0;
  waitpid(peers.pid, &st, 0);

  // 3. Hostile printers beside good ones.
  impressorasHostis(30s);
  return 0;
}
