#include "zarvelo/portal/ponte.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/portal/parear.h"
#include "zarvelo/scale/balanca_lida.h"

namespace zarvelo {

namespace {

struct SinalDaBalanca {
  std::string tipo = "balanca";
  int64_t id = 0;
  std::string peso;
  bool estavel = false;
  std::string situacao;
  std::string bruto;
  std::string porta;
  std::string ajuste;
  double idade = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("tipo", &SinalDaBalanca::tipo),         campo("id", &SinalDaBalanca::id),
                      campo("peso", &SinalDaBalanca::peso),         campo("estavel", &SinalDaBalanca::estavel),
                      campo("situacao", &SinalDaBalanca::situacao), campo("bruto", &SinalDaBalanca::bruto),
                      campo("porta", &SinalDaBalanca::porta),       campo("ajuste", &SinalDaBalanca::ajuste),
                      campo("idade", &SinalDaBalanca::idade)};
  }
};

struct Sinal {
  std::string versao;
  std::vector<SinalDaBalanca> aparelhos;
  static constexpr auto camposJson() {
    return std::tuple{campo("versao", &Sinal::versao), campo("aparelhos", &Sinal::aparelhos)};
  }
};

struct EstadoDaPonte {
  Mutex olhar;
  Monotono::time_point olhandoAte GUARDED_BY(olhar){};

  // Counts the presentations taken in. It moves and is compared inside the
  // change functions, under the configuration lock, so that an answer asked
  // for before a presentation cannot take away the scale the portal has just
  // given an id, and no lock of the relay is held while the file is written.
  std::atomic<uint64_t> apresentacoes{0};
};

EstadoDaPonte& estado() {
  static EstadoDaPonte e;
  return e;
}

uint64_t apresentacoes() { return estado().apresentacoes.load(); }

void apresentarUmaVez(std::string& ultimaPorta, std::stop_token st) {
  const Config c = copiaDaConfig();
  if (c.chave.empty()) return;
  const std::optional<BalancaAchada> b = balancaAchada();
  if (!b) return;
  // The portal already knows the scale on this port.
  if (c.balanca_id != 0 && b->porta == ultimaPorta) return;

  Aparelho r;
  auto status = chamar(clienteDoPortal(), "POST", "/brontel/api/aparelho", *b, &r, st);
  if (!status) return;
  if (*status == 401) {
    desligadaNoPortal();
    return;
  }
  if (*status != 200 || r.id == 0) return;

  ultimaPorta = b->porta;
  bool tomou = false;
  // A failed write is logged by the store; the id is in use either way.
  (void)mudarConfig([&](Config& v) {
    // Forgotten (or paired again) while the answer was on its way: it belongs to the old pairing.
    if (v.chave != c.chave) return;
    v.balanca_id = r.id;
    v.balanca_nome = r.nome;
    v.balanca_ficha = r.ficha;
    ++estado().apresentacoes;
    tomou = true;
  });
  if (tomou && c.balanca_id != r.id) diz("A balança entrou no portal como \"" + r.nome + "\".");
}

// One pass of the long poll.
void esperarUmaVez(std::stop_token st) {
  const Config c = copiaDaConfig();
  if (c.chave.empty()) {
    portalDiz("não ligado");
    dormir(2s, st);
    return;
  }
  const uint64_t geracao = apresentacoes();
  std::string texto;
  auto status = chamarPortal(clienteDaEspera(), "GET", "/brontel/api/espera", nullptr, &texto, st);
  if (st.stop_requested()) return;
  // A proxy's page is no answer of the portal: nothing in it may withdraw the
  // scale. A field of the wrong type stays empty, as a missing one.
  RespostaDaEspera r;
  const bool lida = status && *status == 200 && lerObjetoDeTexto(texto, r);
  if (!status || (*status == 200 && !lida)) {
    portalDiz("sem internet (tentando de novo)");
    dormir(5s, st);
    return;
  }
  if (*status == 401) {
    desligadaNoPortal();
    return;
  }
  if (*status != 200) {
    portalDiz(fmt::format("o portal respondeu {}", *status));
    dormir(5s, st);
    return;
  }

  portalDiz("ligado, esperando alguém olhar um aparelho");
  if (!r.nome.empty() && r.nome != copiaDaConfig().nome)
    (void)mudarConfig([&](Config& v) {  // a failed write is logged by the store
      if (v.chave == c.chave) v.nome = r.nome;
    });
  // A list made before the latest presentation cannot know the scale yet.
  acertarAparelhos(r.aparelhos, [geracao] { return apresentacoes() == geracao; });

  if (olhandoMinha(r.olhando)) {
    // No long poll while the scale is watched: the answers to the readings extend the watch.
    olhando(6s);
    while (alguemOlhando())
      if (!dormir(300ms, st)) return;
  } else if (!r.olhando.empty()) {
    dormir(1s, st);
  }
}

struct UltimoPost {
  Parede::time_point parede{};
  Monotono::time_point monotono{};
};

void enviarUmaVez(UltimoPost& ultimo, std::stop_token st) {
  const Config c = copiaDaConfig();
  if (c.chave.empty() || c.balanca_id == 0 || !alguemOlhando()) return;
  const BalancaLida p = balancaLida();
  if (p.quando == Parede::time_point{}) return;
  // A new reading goes at the next tick; an unchanged one once a second. The
  // age runs on the monotonic clock, so a step of the wall clock cannot stop the posts.
  if (p.quando <= ultimo.parede && monotono() - ultimo.monotono < 1s) return;
  ultimo = {agora(), monotono()};

  SinalDaBalanca s;
  s.id = c.balanca_id;
  s.peso = fmt::format("{:.4f}", p.peso);  // fmt ignores the locale: always a point
  s.estavel = p.estavel;
  s.situacao = p.situacao.empty() ? "sem_resposta" : p.situacao;
  s.bruto = p.bruto;
  s.porta = p.porta;
  s.ajuste = p.ajuste;
  s.idade = std::chrono::duration<double>(agora() - p.quando).count();
  Sinal corpo{std::string(versao), {std::move(s)}};

  RespostaDoSinal r;
  auto status = chamar(clienteDoPortal(), "POST", "/brontel/api/sinal", corpo, &r, st);
  if (!status) return;
  if (*status == 401) {
    desligadaNoPortal();
    return;
  }
  portalDiz("ligado, mandando o peso agora");
  if (olhandoMinha(r.olhando)) olhando(3s);
}

}  // namespace

void olhando(std::chrono::nanoseconds d) {
  {
    auto& e = estado();
    Trava g(e.olhar);
    e.olhandoAte = std::max(e.olhandoAte, monotono() + d);
  }
  lerRapido(d);
}

bool alguemOlhando() {
  auto& e = estado();
  Trava g(e.olhar);
  return monotono() < e.olhandoAte;
}

bool olhandoMinha(const std::vector<int64_t>& ids) {
  const int64_t minha = copiaDaConfig().balanca_id;
  return std::any_of(ids.begin(), ids.end(), [&](int64_t id) { return id != 0 && id == minha; });
}

void apresentar(std::stop_token st) {
  std::string ultimaPorta;  // of the last presentation in this process
  while (!st.stop_requested()) {
    acordarApresentar().esperar(20s, st);
    if (st.stop_requested()) return;
    apresentarUmaVez(ultimaPorta, st);
  }
}

void enviar(std::stop_token st) {
  UltimoPost ultimo;
  while (dormir(300ms, st)) enviarUmaVez(ultimo, st);
}

void ponte(std::stop_token st) {
  // Stopped and joined when the poll ends, in the reverse order.
  std::jthread envio(enviar);
  std::jthread apresentacao(apresentar);
  while (!st.stop_requested()) esperarUmaVez(st);
}

void reiniciarPonte() {
  auto& e = estado();
  {
    Trava g(e.olhar);
    e.olhandoAte = {};
  }
  e.apresentacoes = 0;
}

}  // namespace zarvelo
