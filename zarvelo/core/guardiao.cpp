#include "zarvelo/core/guardiao.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "zarvelo/core/canal.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/inicio.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// ---- The pulse -------------------------------------------------------------

namespace {

// Monotonic nanoseconds of the last pulse; 0 before the first. Monotonic so
// that a step of the wall clock never makes a healthy child look hung.
std::atomic<int64_t> ultimoPulso{0};

}  // namespace

void pulso() {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(monotono().time_since_epoch()).count();
  ultimoPulso.store(ns == 0 ? 1 : ns, std::memory_order_relaxed);
}

void esquecerPulso() { ultimoPulso.store(0, std::memory_order_relaxed); }

std::string respostaDoPulso() {
  int64_t p = ultimoPulso.load(std::memory_order_relaxed);
  if (p == 0) return "0";
  auto agoraNs = std::chrono::duration_cast<std::chrono::nanoseconds>(monotono().time_since_epoch()).count();
  int64_t idade = (agoraNs - p) / 1'000'000'000;
  return std::to_string(idade < 0 ? 0 : idade);
}

// ---- What the guardian asks of the child -----------------------------------

long long segundosSemPulso() {
  auto r = pedirATela("/pulso", 3s, 40);
  if (!r) return -1;
  std::string_view t = aparar(*r);
  long long n = 0;
  auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || fim != t.data() + t.size() || t.empty()) return -1;
  return n;
}

const std::string& chaveDasPilhas() {
  static const std::string chave = [] {
    const std::string nome(variavelDasPilhas);
    if (const char* v = std::getenv(nome.c_str())) {
      std::string dada = v;
      ::unsetenv(nome.c_str());
      return dada;
    }
    if (ehFilho()) return std::string();
    // The guardian's own: the kernel's random source, without the sealing's libraries.
    unsigned char b[16];
    for (size_t feitos = 0; feitos < sizeof b;) {
      ssize_t n = ::getrandom(b + feitos, sizeof b - feitos, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string();
      feitos += static_cast<size_t>(n);
    }
    std::string r;
    for (unsigned char c : b) r += fmt::format("{:02x}", c);
    return r;
  }();
  return chave;
}

std::string pilhasDoFilho() {
  if (chaveDasPilhas().empty()) return "(não respondeu às pilhas: sem a chave das pilhas)";
  auto r = pedirATela("/pilhas/" + chaveDasPilhas(), 10s, 400'000);
  if (!r) return "(não respondeu às pilhas: " + r.error().texto + ")";
  return std::move(*r);
}

// ---- The guardian ----------------------------------------------------------

namespace {

// Watches one child until it ends or is killed; its exit result.
Feito vigiar(Filho& filho, Processos& processos, std::stop_token st) {
  Despertador acabou;
  Mutex m;
  std::optional<Feito> fim;
  std::jthread espera([&] {
    Feito r = filho.esperar();
    {
      Trava g(m);
      fim = std::move(r);
    }
    acabou.acordar();
  });
  auto resultado = [&] {
    Trava g(m);
    return *fim;
  };
  auto matarEEsperar = [&]() -> Feito {
    filho.matar();
    while (!acabou.esperar(std::chrono::hours(1))) {
    }
    Feito r = resultado();
    // A killed child always counts as failed, so that it is started again.
    if (r) return falha("travado");
    return r;
  };
  // Asked to end: the child gets the same signal and a few seconds of its own.
  auto terminar = [&]() -> Feito {
    int s = processos.sinalDoFim();
    filho.avisar(s ? s : SIGTERM);
    if (acabou.esperar(prazoDoFim)) return resultado();
    return matarEEsperar();
  };

  const auto inicio = monotono();
  int falhas = 0;
  for (;;) {
    if (acabou.esperar(30s, st)) return resultado();
    if (st.stop_requested()) return terminar();
    // A slow start is never taken for a hang: the first check is the third tick.
    if (monotono() - inicio < 90s) continue;
    if (!processos.vivo()) {
      if (++falhas < 4) continue;
      anotarErro("o programa parou de responder por 2 min: fechei e abri de novo");
      return matarEEsperar();
    }
    falhas = 0;
    long long sem = processos.segundosSemPulso();
    // "0" (never pulsed) and -1 (no answer) are no hang.
    if (sem > 360) {
      anotarErro(fmt::format("o programa travou: {} s sem falar com o portal. Onde cada parte estava:\n{}", sem,
                             processos.pilhas()));
      return matarEEsperar();
    }
  }
}

}  // namespace

void guardarOPrograma(const std::vector<std::string>& argumentos, Processos& processos, std::stop_token st) {
  auto programa = processos.caminhoDoPrograma();
  if (!programa) {
    anotarErro("guardião sem o caminho do programa: " + programa.error().texto);
    return;
  }
  anotarErro("guardião aberto (Windows ligou, tarefa ou alguém abriu o programa)");
  std::vector<std::string> args = argumentos;
  std::deque<Monotono::time_point> quedas;  // restarts of the last 600 s, oldest first
  while (!st.stop_requested()) {
    auto filho = processos.abrir(*programa, args);
    if (!filho) {
      anotarErro("não consegui abrir o programa: " + filho.error().texto);
      dormir(30s, st);
      continue;
    }
    Feito fim = vigiar(**filho, processos, st);
    // A child killed by the terminal's Ctrl-C may be seen ending before the
    // guardian's own signal is: that end is no crash either.
    if (fim || st.stop_requested() || processos.sinalDoFim() != 0) return;
    anotarErro("o programa fechou sozinho (" + fim.error().texto + "): abrindo de novo");
    args = {"--fundo"};
    auto t = monotono();
    quedas.push_back(t);
    while (t - quedas.front() > 600s) quedas.pop_front();
    if (quedas.size() < 5) {
      dormir(3s, st);
    } else {
      anotarErro("caiu 5 vezes em 10 min: espero 5 min antes de tentar de novo");
      dormir(300s, st);
      quedas.clear();
    }
  }
}

}  // namespace zarvelo
