/*
 * Pairs this computer with an account and keeps the scale's identity in step with the portal's
 * device list. Asking for a code stores the pairing under way and starts a thread that polls until
 * a usable key arrives, the code lapses or a newer one replaces it. The key is then saved and the
 * device list applied. Callers and polling threads share the state under one mutex, and each
 * thread knows its pairing by the secret.
 */
#include "zarvelo/portal/parear.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/scale/balanca_lida.h"

namespace zarvelo {

namespace {

// The flag is set as the thread's last step and is owned by both sides, so the list can tell which
// waits have finished without joining them.
struct Espera {
  std::jthread fio;
  std::shared_ptr<std::atomic<bool>> acabou;
};

struct EstadoDoPareamento {
  Mutex m;
  Pareando atual GUARDED_BY(m);
  std::vector<Espera> esperas GUARDED_BY(m);
};

EstadoDoPareamento& estado() {
  static EstadoDoPareamento e;
  return e;
}

std::string nomeDoComputador() {
  char nome[256] = {};
  // One byte of the zeroed buffer is held back, so the name stays terminated even if it is cut
  // short.
  if (::gethostname(nome, sizeof nome - 1) != 0) return {};
  return nome;
}

// Clears the pairing under way only while it is still the one of `segredo`:
// a newer code asked for meanwhile stays.
void esquecerCodigo(const std::string& segredo) {
  auto& e = estado();
  Trava g(e.m);
  if (e.atual.segredo == segredo) e.atual = {};
}

void esperarAutorizacao(std::stop_token st, const std::string& segredo) {
  bool avisou = false;
  for (bool primeira = true;; primeira = false) {
    // The first poll goes out at once; later ones follow a two-second pause, which a stop request
    // ends.
    if (!primeira && !dormir(std::chrono::seconds(2), st)) return;
    // An expired code reads as an empty pairing, so this ends the wait both for a lapsed code and
    // for a replaced one.
    if (pareandoAgora().segredo != segredo) return;
    RespostaDoResgate r;
    // The secret goes percent-encoded: the portal's text must not change the query.
    auto status =
        chamar(clienteDoPortal(), "GET", "/brontel/api/resgatar?segredo=" + escaparUrl(segredo), std::nullopt, &r, st);
    // A stop requested during the call discards its answer, even one that brings a key.
    if (st.stop_requested()) return;
    if (status && *status == 404) {
      esquecerCodigo(segredo);
      diz("O código venceu. Clique em Ligar ao portal de novo.");
      return;
    }
    // A failed call, another status or an empty key all count as not authorized yet, and polling
    // goes on.
    if (!status || *status != 200 || r.chave.empty()) continue;
    if (!chaveAceitavel(r.chave)) {
      // Taken as no key yet; the key itself stays out of the log.
      if (!std::exchange(avisou, true))
        anotarErro(fmt::format("o portal mandou uma chave que não serve ({} bytes); o pareamento continua esperando",
                               r.chave.size()));
      continue;
    }
    (void)mudarConfig([&](Config& c) {  // a failed write is logged by the store
      c.chave = r.chave;
      c.nome = r.nome;
      c.conta = r.conta;
    });
    acertarAparelhos(r.aparelhos);
    esquecerCodigo(segredo);
    diz("Ligado à conta " + r.conta + " como \"" + r.nome +
        "\". Pode fechar esta janela: o programa continua rodando.");
    acordarApresentar().acordar();
    return;
  }
}

}  // namespace

bool chaveAceitavel(std::string_view chave) {
  if (chave.empty() || chave.size() > 256) return false;
  // Only visible ASCII passes. Bytes from 0x80 up are refused whether char is signed or not, as
  // they are either negative or above the limit.
  return std::all_of(chave.begin(), chave.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

Feito pedirCodigo() {
  auto achada = balancaAchada();
  // Keys in sorted order, as every map the program sends.
  JsonOrdenado corpo = JsonOrdenado::object();
  // With no scale to report the field is null, not an empty array.
  corpo["achados"] = achada ? JsonOrdenado::array({paraJson(*achada)}) : JsonOrdenado(nullptr);
  corpo["computador"] = nomeDoComputador();
  corpo["sistema"] = "windows";
  corpo["versao"] = std::string(versao);
  RespostaDoCodigo r;
  auto status = chamar(clienteDoPortal(), "POST", "/brontel/api/codigo", corpo, &r);
  if (!status)
    return falha(Erro(status.error().tipo, "sem internet para falar com o portal (" + status.error().texto + ")"));
  if (*status != 200 || r.codigo.empty())
    return falha(Erro::deStatus(*status, fmt::format("o portal não deu um código agora ({} {})", *status, r.erro)));

  // 0 means the usual 15 minutes; anything else is held to a day, so the
  // deadline arithmetic cannot overflow.
  int64_t minutos = r.vale_min == 0 ? 15 : std::clamp<int64_t>(r.vale_min, 1, 1440);
  {
    auto& e = estado();
    Trava g(e.m);
    // Storing the new secret is also what ends an older wait, which finds it changed at its next
    // poll.
    e.atual = Pareando{r.codigo, r.link, r.segredo, monotono() + std::chrono::minutes(minutos)};
    // Only finished waits are dropped: destroying a running one would join it while holding the
    // mutex that it needs to end.
    std::erase_if(e.esperas, [](const Espera& x) { return x.acabou->load(); });
    auto acabou = std::make_shared<std::atomic<bool>>(false);
    e.esperas.push_back({std::jthread([segredo = r.segredo, acabou](std::stop_token st) {
                           esperarAutorizacao(st, segredo);
                           acabou->store(true);
                         }),
                         acabou});
  }
  diz("Código " + r.codigo + ": abra no portal para ligar este computador à conta.");
  return {};
}

Pareando pareandoAgora() {
  auto& e = estado();
  Trava g(e.m);
  if (e.atual.codigo.empty() || monotono() > e.atual.vence) return {};
  return e.atual;
}

std::optional<BalancaAchada> balancaAchada() {
  const BalancaLida b = balancaLida();
  if (b.porta.empty()) return std::nullopt;
  Config c = copiaDaConfig();
  if (c.balanca_tirada) return std::nullopt;
  BalancaAchada r;
  // This is 0 until `acertarAparelhos` stores the id given by the portal.
  r.id = c.balanca_id;
  r.porta = b.porta;
  r.ajuste = b.ajuste;
  r.modelo = b.modo.continuo ? "Balança" : "Toledo Prix 3 Fit";
  return r;
}

void acertarAparelhos(const std::vector<Aparelho>& lista, const std::function<bool()>& aindaVale) {
  const std::string porta = balancaLida().porta;
  // A failed write is logged by the store; the identity is in use either way.
  (void)mudarConfig([&](Config& c) {
    // Asked just before anything is written; false leaves the configuration as it was.
    if (aindaVale && !aindaVale()) return;
    const Aparelho* achado = nullptr;
    for (const auto& a : lista) {
      if (a.tipo != "balanca") continue;
      // With a stored id of 5 only an entry with id 5 matches, whatever its port. With 0, an entry
      // on the port being read is adopted too.
      if (a.id == c.balanca_id || (c.balanca_id == 0 && !porta.empty() && a.porta == porta)) achado = &a;
    }
    if (achado) {
      c.balanca_id = achado->id;
      c.balanca_nome = achado->nome;
      c.balanca_ficha = achado->ficha;
    } else if (c.balanca_id != 0) {
      // Setting the id to 0 also keeps the notice from repeating, since the next list without the
      // scale does not enter this branch.
      c.balanca_id = 0;
      c.balanca_nome.clear();
      c.balanca_ficha.clear();
      c.balanca_tirada = true;
      diz("A balança foi tirada no portal. Para pôr de volta, clique em Procurar a balança de novo.");
    }
  });
}

void reiniciarPareamento() {
  std::vector<Espera> esperas;
  {
    auto& e = estado();
    Trava g(e.m);
    // The waits are moved out so they can be joined without the mutex, which each of them takes
    // while polling.
    esperas = std::move(e.esperas);
    e.esperas.clear();
    e.atual = {};
  }
  esperas.clear();  // each jthread asks its wait to stop and joins it
  acordarApresentar().tentar();
}

}  // namespace zarvelo
