#pragma once
// The farm's local store: printer history, the material of the telemetry and
// the farm screen's local accounts, in one SQLite file, farm.db, in the data
// folder. It opens on first use and stays open; a failed opening is tried again
// at the next call, and until then every operation does nothing and gives its
// empty result.
//
// One connection, shared by every thread in turn: each operation holds the
// store's lock for its whole run, and a transaction holds it from BEGIN to
// COMMIT or ROLLBACK, so no other thread's statement lands inside it. Callers
// may hold a lock of their own while they call the store (the temperature
// watch's, the sessions'); the store's lock is taken after those, and only the
// log's comes after it. Every value reaches SQL as a bound parameter.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/store/conexao.h"
#include "zarvelo/store/fuso.h"

struct sqlite3;

namespace zarvelo {

// What the store keeps of a reading at a status change: its status word and
// the texts that go into `trocas` and `impressoes`.
struct MudancaDeSinal {
  std::string sinal;
  std::string etapa;
  std::string arquivo;
  std::string erro;
};

// One hour total as the farm sync sends it.
struct HoraParaEnviar {
  std::string chave;
  std::string hora;
  std::string sinal;
  double segundos = 0;
  int64_t versao = 0;

  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &HoraParaEnviar::chave), campo("hora", &HoraParaEnviar::hora),
                      campo("sinal", &HoraParaEnviar::sinal), campo("segundos", &HoraParaEnviar::segundos),
                      campo("versao", &HoraParaEnviar::versao)};
  }
  bool operator==(const HoraParaEnviar&) const = default;
};

// One local account of the farm screen, as the portal issues it.
struct AcessoLocal {
  std::string usuario;
  std::string nome;
  std::string sal;   // hexadecimal
  std::string hash;  // hexadecimal
  int64_t voltas = 0;
  bool pode_configurar = false;
  std::string foto;

  static constexpr auto camposJson() {
    return std::tuple{campo("usuario", &AcessoLocal::usuario), campo("nome", &AcessoLocal::nome),
                      campo("sal", &AcessoLocal::sal),         campo("hash", &AcessoLocal::hash),
                      campo("voltas", &AcessoLocal::voltas),   campo("pode_configurar", &AcessoLocal::pode_configurar),
                      campo("foto", &AcessoLocal::foto)};
  }
  bool operator==(const AcessoLocal&) const = default;
};

// A lock that serves its waiters in the order they came: a thread that lets go
// and asks again (a long prune, statement by statement) goes to the back of
// the line instead of taking the connection straight back.
class TravaEmFila {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t proximo_ = 0, servindo_ = 0;
};

class bancoLocal {
 public:
  // `caminho` empty: farm.db in the data folder, decided at each opening attempt.
  explicit bancoLocal(std::string caminho = {});
  ~bancoLocal();
  bancoLocal(const bancoLocal&) = delete;
  bancoLocal& operator=(const bancoLocal&) = delete;

  // Opens the store once and brings its schema up to date; an error leaves it
  // closed and the next call tries again.
  Feito abrir();

  // One statement; a failure is logged ("Banco local: ...") and otherwise lost.
  void exec(std::string_view sql, const Valores& args = {});

  // Runs `fazer` on the connection under the store's lock (for queries of other
  // subsystems). `fazer` must use only the connection it is given: a call back
  // into the store from inside it would wait for itself.
  Feito usar(const std::function<Feito(Conexao&)>& fazer);
  // The same inside one transaction: committed when `fazer` succeeds, rolled
  // back when it fails or the commit fails. Returns the first error.
  Feito transacao(const std::function<Feito(Conexao&)>& fazer);

  // --- printer history ---

  // A printer's status changed (`anterior` empty at its first reading). Records
  // the change and opens or closes its print record, in one transaction. Gives
  // the id of the print this very change closed as ended (finished, failed,
  // switched off or cancelled), for its end-of-print photo.
  std::optional<int64_t> trocaDeSinal(std::string_view chave, std::string_view anterior, Parede::time_point quando,
                                      const MudancaDeSinal& leitura);
  // Adds a span of time to the printer's hour totals of `sinal`, split at the full hours.
  void somarTempo(std::string_view chave, std::string_view sinal, Parede::time_point inicio, Parede::duration duracao);
  // One sample: the reading in its JSON form.
  void amostra(std::string_view chave, Parede::time_point quando, std::string_view leituraJson);
  // Whole seconds per printer and status since today's midnight in fusoBrasilia.
  std::map<std::string, std::map<std::string, int64_t>> tempoDeHoje();
  // The hour totals the portal has not accepted in their current version, oldest hour first.
  std::vector<HoraParaEnviar> horasParaEnviar(int limite);
  // The portal accepted these; a row changed since it was read stays to be sent.
  void horasEnviadas(const std::vector<HoraParaEnviar>& horas);
  // Prunes the detailed rows older than the configuration's `dias_de_detalhe`
  // (0 keeps everything), a few thousand rows per statement.
  void limpar();
  void limpar(int dias);

  // --- local accounts ---

  // Replaces every account by the list, all or nothing.
  Feito guardarAcessos(const std::vector<AcessoLocal>& acessos);
  std::optional<AcessoLocal> acesso(std::string_view usuario);
  int64_t quantosAcessos();

  // Size of the file in MiB, to 0.1.
  double tamanhoMB();

  // Rows per statement of `limpar` (5000; tests make it small).
  void loteDeLimpeza(int64_t n) { lote_ = n; }

 private:
  Feito abrirComTrava();
  std::string caminho_;
  TravaEmFila trava_;
  sqlite3* db_ = nullptr;
  int64_t lote_ = 5000;
};

// The process's one store.
bancoLocal& banco();

}  // namespace zarvelo
