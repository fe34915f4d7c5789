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

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/store/conexao.h"

struct sqlite3;

namespace zarvelo {

// What the store keeps of a reading at a status change: its status word and
// the texts that go into `trocas` and `impressoes`.
struct MudancaDeSinal {
  std::string sinal;
  std::string etapa;
  std::string arquivo;
  std::string erro;
  // Below 0: unknown. A print found open with the same file and no less
  // progress goes on as the same print.
  double progresso = -1;
  // When the reading came, on the monotonic clock; zero: taken as just now.
  // A print's length is measured on it, never on a wall clock that may step.
  Monotono::time_point monotono{};
};

// What a polling cycle writes of its readings after the status changes and
// the watch: spans of time for the hour totals and samples, together at the
// cycle's end.
struct TempoParaSomar {
  std::string chave;
  std::string sinal;
  Parede::time_point inicio{};
  Parede::duration duracao{};
  // The status from the span's end on (that of the reading that ended it):
  // with it the store notes where the printer's totals end. A span of 0 only notes that.
  std::string depois;
};
struct AmostraParaGuardar {
  std::string chave;
  Parede::time_point quando{};
  std::string leituraJson;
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

// Running sums of one temperature within a 5-minute block: values above 0 only.
struct somaTemp {
  int64_t n = 0;
  double soma = 0;
  double soma2 = 0;
  double min = 0;  // both 0 while n is 0
  double max = 0;

  static constexpr auto camposJson() {
    return std::tuple{campo("n", &somaTemp::n), campo("soma", &somaTemp::soma), campo("soma2", &somaTemp::soma2),
                      campo("min", &somaTemp::min), campo("max", &somaTemp::max)};
  }
  bool operator==(const somaTemp&) const = default;
};

// One 5-minute block of one printer. Its start is the row's key, not part of
// the JSON; the status map writes its keys sorted, so one block always gives
// the same text.
struct blocoTemp {
  Parede::time_point inicio{};
  somaTemp Bico, Mesa, Camara;
  double BicoAlvo = 0;
  double MesaAlvo = 0;
  double ForaBicoS = 0;
  double ForaMesaS = 0;
  std::map<std::string, double> Sinais;
  int64_t Alertas = 0;
  std::string UltimoSinal;

  static constexpr auto camposJson() {
    using B = blocoTemp;
    return std::tuple{campo("bico", &B::Bico),
                      campo("mesa", &B::Mesa),
                      campo("camara", &B::Camara),
                      campo("bico_alvo", &B::BicoAlvo),
                      campo("mesa_alvo", &B::MesaAlvo),
                      campo("fora_bico_s", &B::ForaBicoS),
                      campo("fora_mesa_s", &B::ForaMesaS),
                      campo("sinais", &B::Sinais),
                      campo("alertas", &B::Alertas),
                      campo("sinal", &B::UltimoSinal)};
  }
};

// One row of `temperaturas`, its values rounded to 0.1 by the store.
struct TemperaturaDaLinha {
  std::string sinal;
  double bico = 0, bicoAlvo = 0, mesa = 0, mesaAlvo = 0, camara = 0;
};

// How long the printer's recent heat-ups to a similar target took.
struct AquecimentoComum {
  int64_t n = 0;
  double mediana = 0;
};

// A block as the store holds it; `ultimaLeitura` is set only while it is
// still open (kept as it grows), with the time of its last reading.
struct BlocoNoBanco {
  blocoTemp bloco;
  std::optional<Parede::time_point> ultimaLeitura;
  std::string faixas;  // what the watch kept with it, as it gave it
};

// What the telemetry upload reads of the store, as stored.
struct BlocoGuardado {
  std::string chave;
  std::string inicio;
  std::string dados;  // the block's JSON text exactly as read: the mark matches it
};
struct AlertaGuardado {
  int64_t id = 0;
  std::string chave, quando, tipo, texto;
  double valor = 0;
  std::string foto;  // JPEG bytes; empty when none
};
struct ImpressaoGuardada {
  int64_t id = 0;
  std::string chave, arquivo, inicio, fim, resultado;
  int64_t versao = 0;
  std::string foto;
};
// What the portal accepted of one batch.
struct TelemetriaAceita {
  std::vector<BlocoGuardado> blocos;
  std::vector<int64_t> alertas;                         // ids
  std::vector<std::pair<int64_t, int64_t>> impressoes;  // id, versao sent
};

// One point of a temperature curve: Unix seconds of its first row, mean nozzle,
// highest nozzle target, mean bed, highest bed target, mean chamber.
using PontoDaCurva = std::array<double, 6>;

// A lock that serves its waiters in the order they came: a thread that lets go
// and asks again (a long prune, statement by statement) goes to the back of
// the line instead of taking the connection straight back. Each waiter sleeps
// on its own condition, so a release wakes only the next in line, not the
// whole line to find out whose turn it is.
class CAPABILITY("mutex") TravaEmFila {
 public:
  void lock() ACQUIRE();
  void unlock() RELEASE();

 private:
  struct Vez;
  Mutex m_;
  std::deque<Vez*> fila_ GUARDED_BY(m_);  // the waiters in ticket order, each on its own stack
  uint64_t proximo_ GUARDED_BY(m_) = 0;
  uint64_t servindo_ GUARDED_BY(m_) = 0;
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
  // A first reading that finds the printer done ("terminada", "erro",
  // "pronta") closes the print left open, which ended while nothing watched.
  std::optional<int64_t> trocaDeSinal(std::string_view chave, std::string_view anterior, Parede::time_point quando,
                                      const MudancaDeSinal& leitura);
  // The same, giving back a failure (it is also logged), for a caller that
  // keeps the change and writes it again later.
  Resultado<std::optional<int64_t>> gravarTroca(std::string_view chave, std::string_view anterior,
                                                Parede::time_point quando, const MudancaDeSinal& leitura);
  // Adds a span of time to the printer's hour totals of `sinal`, split at the full hours.
  void somarTempo(std::string_view chave, std::string_view sinal, Parede::time_point inicio, Parede::duration duracao);
  // One sample: the reading in its JSON form.
  void amostra(std::string_view chave, Parede::time_point quando, std::string_view leituraJson);
  // Many of both, a slice of them per transaction; a failure is logged and loses its slice.
  void seguimentos(const std::vector<TempoParaSomar>& tempos, const std::vector<AmostraParaGuardar>& amostras);
  // Where the printer's hour totals end, with its status from there on, as
  // the spans with `depois` left them (a program before this one, too).
  std::optional<std::pair<Parede::time_point, std::string>> horasContadasAte(std::string_view chave);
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
  // Grows after every write of the accounts and every opening of the file: an
  // account read while it stood at the same number is still the stored one.
  // Never 0, which a caller may keep for "never read".
  uint64_t versaoDosAcessos() const { return 1 + versaoDosAcessos_.load() + (geracao_.load() << 40); }
  int64_t quantosAcessos();
  // The rounds of the accounts that can log in (the most, when they differ); 0 without any.
  int64_t voltasDosAcessos(int64_t minimo, int64_t maximo);

  // --- temperature watch ---

  // Stores a closed block, to be sent. A block of the same key is replaced
  // when the new one holds all it held (it grew from it) and merged into it
  // otherwise (a clock step brought its slot back), so stored readings are
  // never lost; one stored unchanged keeps its mark of sent.
  void guardarBloco(std::string_view chave, const blocoTemp& bloco);
  // The same for the block still open, as it grows: never sent while open.
  // `faixas` goes with it and comes back with it, never sent.
  void guardarBlocoAberto(std::string_view chave, const blocoTemp& bloco, Parede::time_point ultimaLeitura,
                          std::string_view faixas = {});
  // The stored block of that key, open or closed.
  std::optional<BlocoNoBanco> blocoGuardado(std::string_view chave, Parede::time_point inicio);
  // Closes the stored open blocks that no watch holds any more (the program
  // that kept them stopped), so that they are sent.
  void fecharBlocosLargados(const std::vector<std::pair<std::string, Parede::time_point>>& emUso);
  // One row of `temperaturas` at `quando` (Unix seconds).
  void temperatura(std::string_view chave, Parede::time_point quando, const TemperaturaDaLinha& t);
  // The count and median of the last 10 heat-ups of the printer to a target within 20 °C.
  AquecimentoComum aquecimentoComum(std::string_view chave, double alvo);
  void aquecimento(std::string_view chave, Parede::time_point quando, double de, double para, double segundos);
  // Inserts an alert (its photo not yet taken) and gives its id.
  Resultado<int64_t> guardarAlerta(std::string_view chave, Parede::time_point quando, std::string_view tipo,
                                   std::string_view texto, double valor);
  // The photo step ran: the photo (none: null) goes in and the row is ready to send.
  void fotoDoAlerta(int64_t id, const std::optional<std::string>& foto);
  // The same for a print's end, which is a change of the print record (versao + 1).
  void fotoDaImpressao(int64_t id, const std::optional<std::string>& foto);

  // --- telemetry and curves ---

  // Blocks not yet accepted, oldest first.
  std::vector<BlocoGuardado> blocosParaEnviar(int limite);
  // Unsent alerts whose photo step ran or whose time text is below `corte`.
  std::vector<AlertaGuardado> alertasParaEnviar(int limite, std::string_view corte);
  // Prints changed since the portal's last accepted version that are open,
  // have their photo, or ended before `corte`.
  std::vector<ImpressaoGuardada> impressoesParaEnviar(int limite, std::string_view corte);
  // Marks what the portal accepted; a block stored again or a print changed
  // meanwhile does not match and stays to be sent.
  void telemetriaEnviada(const TelemetriaAceita& aceita);
  // The summary of a print over its temperature rows while printing; the
  // empty object when it has none. `fim` empty: the print is open (until now).
  JsonOrdenado resumoDaImpressao(std::string_view chave, std::string_view inicio, std::string_view fim);
  // The printer's curve from `desde` to `ate` (Unix seconds, both included) in
  // about `passos` steps of at least 10 s.
  std::vector<PontoDaCurva> curva(std::string_view chave, int64_t desde, int64_t ate, int64_t passos);

  // Size of the file in MiB, to 0.1.
  double tamanhoMB();

  // Rows per statement of `limpar` (5000; tests make it small).
  void loteDeLimpeza(int64_t n) { lote_ = n; }

 private:
  // `leitorNaMao`: this thread holds travaDoLeitor_. A file found damaged is
  // kept aside with its date and a new one made (`outraVez` once).
  Feito abrirComTrava(bool leitorNaMao = false, bool outraVez = true) REQUIRES(trava_);
  // The prints this program opened, per printer: id, wall and monotonic start.
  struct InicioDaImpressao {
    int64_t id;
    Parede::time_point parede;
    Monotono::time_point monotono;
  };
  std::map<std::string, InicioDaImpressao, std::less<>> inicios_ GUARDED_BY(trava_);
  // A write that did not reach the file: said at once, then at most once a
  // minute with the count of those lost meanwhile.
  void perdeu(const Erro& e);
  // SQLite said the file is damaged: the next opening puts it aside.
  void notarDano(const Erro& e);
  // Runs the query `fazer` on a read-only connection of its own: in WAL mode
  // it reads the last commit without waiting behind a write under way (the
  // polling cycle's transactions, a checkpoint), so the screens' sessions and
  // counts do not wait for a farm's cycle.
  Feito lerAParte(const std::function<Feito(Conexao&)>& fazer);
  void gravarBloco(std::string_view chave, const blocoTemp& bloco, int64_t abertoAte);
  // The writer's connection with its kept statements; closing either
  // connection finalizes its statements first.
  Conexao escritor() REQUIRES(trava_) { return Conexao(db_, &comandos_); }
  void fecharEscritor() REQUIRES(trava_);
  void fecharLeitor() REQUIRES(travaDoLeitor_);
  std::string caminho_;
  TravaEmFila trava_;
  sqlite3* db_ GUARDED_BY(trava_) = nullptr;
  Comandos comandos_ GUARDED_BY(trava_);
  std::string aberto_ GUARDED_BY(trava_);  // the file db_ opened
  // Before trava_, never after it but in a try_lock, which cannot wait (the
  // analysis's order check does not tell it from a lock, so it is not written).
  Mutex travaDoLeitor_;
  sqlite3* leitor_ GUARDED_BY(travaDoLeitor_) = nullptr;
  Comandos comandosDoLeitor_ GUARDED_BY(travaDoLeitor_);
  uint64_t geracaoDoLeitor_ GUARDED_BY(travaDoLeitor_) = 0;
  std::atomic<uint64_t> geracao_{0};           // new at each opening of the writer
  std::atomic<uint64_t> versaoDosAcessos_{0};  // writes of the accounts
  std::atomic<bool> danificado_{false};
  int64_t lote_ = 5000;
  Mutex travaDasPerdas_ ACQUIRED_AFTER(trava_);  // before the log's
  int64_t perdidas_ GUARDED_BY(travaDasPerdas_) = 0;
  bool disse_ GUARDED_BY(travaDasPerdas_) = false;
  Monotono::time_point ultimaFala_ GUARDED_BY(travaDasPerdas_){};
  static constexpr auto entreFalas = std::chrono::seconds(60);
};

// The process's one store.
bancoLocal& banco();

}  // namespace zarvelo
