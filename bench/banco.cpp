// The farm's local store against plain SQLite, measured in the same run.
//
// 1. One simulated day of the printers' writes (a reading every 5 s: its hour
//    total; a temperature row every 10 s, a sample every 30 s, a block every
//    5 min, a print of 2 h every 2.5 h) through the store, and the same rows
//    through one plain connection with its statements prepared once, each row
//    committed on its own. Prints the time ratio store / plain and the growth
//    of each file per printer-day, table by table.
// 2. `limpar` of 30 days on a file of 20 printers and 60 days of detail,
//    against one plain DELETE per table on a copy of the same file. Prints the
//    time ratio limpar / plain DELETE, and how long another store write waited
//    at most while limpar ran, next to the longest single plain DELETE (what
//    that write would wait without the chunks).
//
// Run: scripts/build && build/bench/bench_banco [printers-of-the-day=1] [printers-of-the-file=20] [days=60]
// (0 printers skips that half)
// The 60-day file takes about 3 GB of the temporary folder for a few minutes.

#include "zarvelo/store/banco.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/exigir.h"
#include "zarvelo/core/pastas.h"

using namespace zarvelo;
using namespace std::chrono;
using Cronometro = steady_clock;
namespace fs = std::filesystem;

namespace {

double segundos(Cronometro::duration d) { return duration<double>(d).count(); }

// A fixed reading stored as it is in every sample row, so both writers and the bulk fill store the
// same bytes and the file sizes compare. `encher` binds it without a copy, so it has to outlive
// those statements.
const std::string leituraJson =
    R"({"sinal":"imprimindo","etapa":"Imprimindo","progresso":42.5,"restante_s":3120,"decorrido_s":2280,)"
    R"("arquivo":"suporte_de_camera_v3_0.2mm_PLA_2h10m.gcode","bico":215.3,"bico_alvo":215,"mesa":60.1,)"
    R"("mesa_alvo":60,"camara":31.4,"camada":87,"camadas":205,"erro":"","modelo":"K1 Max","tem_peca":true,)"
    R"("tem_camera":true,"luz":true,"rolos":null})";
const std::string blocoJson =
    R"({"inicio":"2025-03-05T14:05","leituras":60,"sinais":{"imprimindo":300},"bico":{"soma":12918.0,)"
    R"("min":214.1,"max":216.0},"mesa":{"soma":3606.0,"min":59.8,"max":60.3},"camara":{"soma":1884.0,)"
    R"("min":31.0,"max":31.6},"progresso":{"de":40.1,"ate":42.5},"camada":{"de":83,"ate":87}})";

// The status of printer `p` at second `s` of the day: a 2 h print every 2.5 h.
std::string sinalEm(int p, int64_t s) {
  // The 1111 s offset per printer keeps them from changing status all at once. Printer 0 prints
  // from second 0, is `terminada` at 7200, `pronta` at 7800 and prints again at 9000; printer 7
  // starts the day at phase 7777, already `terminada`.
  int64_t fase = (s + p * 1111) % 9000;
  return fase < 7200 ? "imprimindo" : fase < 7800 ? "terminada" : "pronta";
}

// The writes of a day, given to either writer.
struct Escritor {
  virtual ~Escritor() = default;
  // `de` is empty on a printer's first change of the day, when no earlier status is known.
  virtual void troca(const std::string& chave, const std::string& de, Parede::time_point t,
                     const std::string& para) = 0;
  virtual void soma(const std::string& chave, const std::string& sinal, Parede::time_point t) = 0;  // 5 s up to t
  virtual void amostra(const std::string& chave, Parede::time_point t) = 0;
  virtual void temperatura(const std::string& chave, Parede::time_point t, const std::string& sinal) = 0;
  virtual void bloco(const std::string& chave, Parede::time_point t) = 0;
};

// Drives either writer through the same calls in the same order, so a difference in time comes
// from the writer. Per printer, a day is 17280 steps of 5 s: 17279 calls of `soma`, 8640 of
// `temperatura`, 2880 of `amostra` and 288 of `bloco`.
void simularDia(Escritor& e, int impressoras, Parede::time_point dia) {
  std::vector<std::string> antes(impressoras);
  for (int64_t s = 0; s < 86400; s += 5) {
    auto t = dia + seconds(s);
    for (int p = 0; p < impressoras; p++) {
      // Sixteen hex digits padded with zeros: printer 1 is `0000000000fa0001`. `encher` builds its
      // keys the same way.
      std::string chave = fmt::format("{:016x}", 0xfa0000 + p);
      std::string sinal = sinalEm(p, s);
      if (sinal != antes[p]) e.troca(chave, antes[p], t, sinal);
      // The 5 s that end at `t` belong to the status held until then, so this takes `antes[p]` and
      // has to run before it is updated below. For printer 0 at second 7200, the last slice still
      // counts as `imprimindo`. At second 0 there is no earlier status, so nothing is added.
      if (!antes[p].empty()) e.soma(chave, antes[p], t);
      if (s % 10 == 0) e.temperatura(chave, t, sinal);
      if (s % 30 == 0) e.amostra(chave, t);
      if (s % 300 == 0) e.bloco(chave, t);
      antes[p] = sinal;
    }
  }
}

// Holds the store by reference, so the store must be open and must outlive this writer.
struct PelaLoja : Escritor {
  bancoLocal& b;
  explicit PelaLoja(bancoLocal& b) : b(b) {}
  void troca(const std::string& chave, const std::string& de, Parede::time_point t, const std::string& para) override {
    b.trocaDeSinal(chave, de, t, {para, "Etapa", "suporte.gcode", ""});
  }
  void soma(const std::string& chave, const std::string& sinal, Parede::time_point t) override {
    // The store takes the start of the interval and its length, while `soma` receives its end.
    b.somarTempo(chave, sinal, t - 5s, 5s);
  }
  void amostra(const std::string& chave, Parede::time_point t) override { b.amostra(chave, t, leituraJson); }
  void temperatura(const std::string& chave, Parede::time_point t, const std::string& sinal) override {
    // The INSERT names no columns, so the eight values must follow the table's column order; the
    // time goes in as whole Unix seconds. It is the same statement `Simples` prepares, which keeps
    // the comparison on the path to SQLite.
    b.exec("INSERT INTO temperaturas VALUES (?,?,?,?,?,?,?,?)",
           {chave, floor<seconds>(t).time_since_epoch().count(), sinal, 215.3, 215.0, 60.1, 60.0, 31.4});
  }
  void bloco(const std::string& chave, Parede::time_point t) override {
    // The first 16 characters cut the time at the minute, the form of `inicio` in `blocoJson`. A
    // second block with the same unique key replaces the first instead of failing.
    b.exec("INSERT OR REPLACE INTO blocos (chave, inicio, dados) VALUES (?,?,?)",
           {chave, quando(t).substr(0, 16), blocoJson});
  }
};

// Plain SQLite: one connection, each statement prepared once and reset after each row.
class Simples : public Escritor {
 public:
  // The tables must already exist, because preparing a statement against a missing table fails and
  // aborts the run; `umDia` calls `criarEsquema` on this file first. No transaction is opened
  // here, so each row commits on its own.
  explicit Simples(const std::string& caminho) {
    if (sqlite3_open(caminho.c_str(), &db_) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(db_, 5000);
    rodar("PRAGMA journal_mode = WAL");
    troca_ = preparar("INSERT INTO trocas (chave, quando, de, para, etapa, arquivo, erro) VALUES (?,?,?,?,?,?,?)");
    abre_ = preparar("INSERT INTO impressoes (chave, arquivo, inicio) VALUES (?,?,?)");
    fecha_ = preparar("UPDATE impressoes SET fim = ?, resultado = ?, versao = versao + 1 WHERE chave = ? AND fim = ''");
    // One row per printer, hour and status: the first 5 s insert it and later ones add to it. A
    // full hour of printing is 720 calls that leave one row with 3600 s, its `versao` raised 719
    // times.
    soma_ = preparar(
        "INSERT INTO horas (chave, hora, sinal, segundos) VALUES (?,?,?,?) ON CONFLICT (chave, hora, sinal) "
        "DO UPDATE SET segundos = segundos + excluded.segundos, versao = versao + 1");
    amostra_ = preparar("INSERT INTO amostras (chave, quando, leitura) VALUES (?,?,?)");
    temperatura_ = preparar("INSERT INTO temperaturas VALUES (?,?,?,?,?,?,?,?)");
    bloco_ = preparar("INSERT OR REPLACE INTO blocos (chave, inicio, dados) VALUES (?,?,?)");
  }
  ~Simples() override {
    // Statements go before the connection: `sqlite3_close` refuses to close while any of them is
    // still open.
    for (auto* st : {troca_, abre_, fecha_, soma_, amostra_, temperatura_, bloco_}) sqlite3_finalize(st);
    sqlite3_close(db_);
  }
  void rodar(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  void troca(const std::string& chave, const std::string& de, Parede::time_point t, const std::string& para) override {
    std::string q = quando(t);
    passo(troca_, chave, q, de, para, "Etapa", "suporte.gcode", "");
    // Entering `imprimindo` opens a print and leaving it closes the one whose `fim` is still
    // empty, with the new status as its result. `simularDia` reports a change only when the two
    // statuses differ, so one call does not do both.
    if (para == "imprimindo") passo(abre_, chave, "suporte.gcode", q);
    if (de == "imprimindo") passo(fecha_, q, para, chave);
  }
  void soma(const std::string& chave, const std::string& sinal, Parede::time_point t) override {
    // The hour is that of the start of the slice: the 5 s ending at 14:00:00 count towards 13 h.
    passo(soma_, chave, horaDoFuso(t - 5s), sinal, 5.0);
  }
  void amostra(const std::string& chave, Parede::time_point t) override {
    passo(amostra_, chave, quando(t), leituraJson);
  }
  void temperatura(const std::string& chave, Parede::time_point t, const std::string& sinal) override {
    passo(temperatura_, chave, floor<seconds>(t).time_since_epoch().count(), sinal, 215.3, 215.0, 60.1, 60.0, 31.4);
  }
  void bloco(const std::string& chave, Parede::time_point t) override {
    passo(bloco_, chave, quando(t).substr(0, 16), blocoJson);
  }

 private:
  sqlite3_stmt* preparar(const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  }
  // SQLite takes its own copy of the text, so the binding does not depend on how long the caller's
  // string lives.
  static void ligar(sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
  }
  static void ligar(sqlite3_stmt* st, int i, const char* v) { sqlite3_bind_text(st, i, v, -1, SQLITE_TRANSIENT); }
  // Integers must arrive as `int64_t`: a plain `int` converts equally well to this overload and to
  // the `double` one, and the call would not compile.
  static void ligar(sqlite3_stmt* st, int i, int64_t v) { sqlite3_bind_int64(st, i, v); }
  static void ligar(sqlite3_stmt* st, int i, double v) { sqlite3_bind_double(st, i, v); }
  template <class... A>
  void passo(sqlite3_stmt* st, const A&... a) {
    // The fold runs left to right, so the arguments bind to placeholders 1, 2, 3 and on. Give one
    // argument per placeholder: a reset keeps old bindings, and a forgotten one would silently
    // repeat the previous row's value.
    int i = 0;
    (ligar(st, ++i, a), ...);
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }

  sqlite3* db_ = nullptr;
  // These have no initial value; the constructor sets them all. A new statement needs its
  // `preparar` there and its place in the destructor's list.
  sqlite3_stmt *troca_, *abre_, *fecha_, *soma_, *amostra_, *temperatura_, *bloco_;
};

// Folds the write-ahead log into the file, so its size is the data's.
void dobrar(const std::string& caminho) {
  sqlite3* db = nullptr;
  sqlite3_open(caminho.c_str(), &db);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// `dbstat` gives a row per page, so the sums are whole pages, free space included, and indexes
// appear under their own names. If SQLite was built without it, the statement stays null and the
// map comes back empty.
std::map<std::string, int64_t> bytesPorTabela(const std::string& caminho) {
  std::map<std::string, int64_t> r;
  sqlite3* db = nullptr;
  sqlite3_open(caminho.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW)
    r[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return r;
}

// Opens the store once and lets it go, leaving a file whose tables plain SQLite statements can be
// prepared against.
void criarEsquema(const std::string& caminho) {
  bancoLocal b(caminho);
  if (!b.abrir()) std::abort();
}

void umDia(const std::string& pasta, int impressoras) {
  const std::string loja = pasta + "/dia-loja.db", simples = pasta + "/dia-simples.db";
  criarEsquema(simples);
  // Yesterday's midnight in UTC plus three hours is midnight at UTC-3, so the simulated day covers
  // 24 whole local hours in the hour totals.
  auto dia = floor<days>(Parede::now()) - days(1) + hours(3);  // a Brasília midnight

  Cronometro::duration tLoja, tSimples;
  {
    // The clock starts after opening, and the block ends the store's life before `dobrar` folds
    // the file, which needs the log free of other users.
    bancoLocal b(loja);
    teste::exigir(b.abrir(), "o banco não abriu");
    PelaLoja e(b);
    auto t0 = Cronometro::now();
    simularDia(e, impressoras, dia);
    tLoja = Cronometro::now() - t0;
  }
  {
    Simples e(simples);
    auto t0 = Cronometro::now();
    simularDia(e, impressoras, dia);
    tSimples = Cronometro::now() - t0;
  }
  dobrar(loja);
  dobrar(simples);
  double mbLoja = double(fs::file_size(loja)) / 1048576 / impressoras;
  double mbSimples = double(fs::file_size(simples)) / 1048576 / impressoras;

  std::printf("== um dia de %d impressoras\n", impressoras);
  std::printf("pelo banco:        %8.2f s\n", segundos(tLoja));
  std::printf("SQLite simples:    %8.2f s\n", segundos(tSimples));
  std::printf("razão banco / SQLite simples: %.2f\n", segundos(tLoja) / segundos(tSimples));
  std::printf("crescimento por impressora-dia: banco %.2f MB, SQLite simples %.2f MB (razão %.2f)\n", mbLoja, mbSimples,
              mbLoja / mbSimples);
  // The threshold applies to the total of all printers, before the division.
  for (auto [nome, bytes] : bytesPorTabela(loja))
    if (bytes > 8192)
      std::printf("  %-28s %8.2f MB por impressora-dia\n", nome.c_str(), double(bytes) / 1048576 / impressoras);
  std::printf("  tempo de escrita por impressora-dia pelo banco: %.2f s\n", segundos(tLoja) / impressoras);
}

// A file of `impressoras` printers and `dias` days of detail, written fast (not what is measured).
void encher(const std::string& caminho, int impressoras, int dias) {
  criarEsquema(caminho);
  sqlite3* db = nullptr;
  sqlite3_open(caminho.c_str(), &db);
  // Speed comes from not waiting for the disk and from one transaction per simulated day.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
  auto preparar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
    return st;
  };
  auto* troca = preparar("INSERT INTO trocas (chave, quando, de, para) VALUES (?1, ?2, 'pronta', 'imprimindo')");
  auto* amostra = preparar("INSERT INTO amostras VALUES (?1, ?2, ?3)");
  auto* temperatura = preparar("INSERT INTO temperaturas VALUES (?1, ?4, 'imprimindo', 215.3, 215, 60.1, 60, 31.4)");
  auto* bloco = preparar("INSERT INTO blocos VALUES (?1, substr(?2, 1, 16), ?3, ?5)");
  auto inicio = floor<seconds>(Parede::now()) - days(dias);
  for (int d = 0; d < dias; d++) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t s = 0; s < 86400; s += 10) {
      auto t = inicio + days(d) + seconds(s);
      std::string q = quando(t);
      int64_t unix = t.time_since_epoch().count();
      for (int p = 0; p < impressoras; p++) {
        std::string chave = fmt::format("{:016x}", 0xfa0000 + p);
        auto rodar = [&](sqlite3_stmt* st) {
          sqlite3_bind_text(st, 1, chave.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(st, 2, q.c_str(), -1, SQLITE_TRANSIENT);
          // For numbered parameters the count is the highest number used, not how many appear.
          // `temperatura` uses ?1 and ?4 and reports 4, so ?2 and ?3 are bound too and ignored;
          // `bloco` reports 5. This lets one lambda serve all four statements.
          if (sqlite3_bind_parameter_count(st) >= 3)
            sqlite3_bind_text(st, 3, st == bloco ? blocoJson.c_str() : leituraJson.c_str(), -1, SQLITE_STATIC);
          if (sqlite3_bind_parameter_count(st) >= 4) sqlite3_bind_int64(st, 4, unix);
          // Blocks come every 300 s, so one in four is marked unsent: seconds 0 and 1200 give 0,
          // while 300, 600 and 900 give 1. The plain DELETE leaves the unsent ones in place.
          if (sqlite3_bind_parameter_count(st) >= 5) sqlite3_bind_int(st, 5, (s / 300) % 4 != 0);  // most sent
          if (sqlite3_step(st) != SQLITE_DONE) std::abort();
          sqlite3_reset(st);
        };
        rodar(temperatura);
        if (s % 30 == 0) rodar(amostra);
        if (s % 300 == 0) rodar(bloco);
        if ((s + p * 1111) % 9000 == 0) rodar(troca);
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  for (auto* st : {troca, amostra, temperatura, bloco}) sqlite3_finalize(st);
  sqlite3_close(db);
  dobrar(caminho);
}

void limparArquivo(const std::string& pasta, int impressoras, int dias) {
  const std::string loja = pasta + "/farm-loja.db", simples = pasta + "/farm-simples.db";
  auto t0 = Cronometro::now();
  encher(loja, impressoras, dias);
  // Copies the main file alone, which holds everything because `encher` ends by folding the log
  // into it. The copy must come before `limpar` changes the original.
  fs::copy_file(loja, simples);
  std::printf("== limpar 30 de %d dias de %d impressoras (arquivo de %.0f MB, feito em %.0f s)\n", dias, impressoras,
              double(fs::file_size(loja)) / 1048576, segundos(Cronometro::now() - t0));

  const int corte = 30;
  Cronometro::duration tLoja;
  // Filled by the writing thread alone and read after `join`, so it needs no lock.
  std::vector<double> esperas;
  {
    bancoLocal b(loja);
    teste::exigir(b.abrir(), "o banco não abriu");
    std::atomic<bool> fim{false};
    // Another thread keeps writing, as the polling tasks would.
    std::thread outra([&] {
      while (!fim) {
        auto a = Cronometro::now();
        // As text, '9999' sorts after the cutoff date, so a `quando < cutoff` test does not pick
        // these rows.
        b.exec("INSERT INTO trocas (chave, quando, de, para) VALUES ('outra', '9999', '', 'pronta')");
        esperas.push_back(duration<double, std::milli>(Cronometro::now() - a).count());
        std::this_thread::sleep_for(10ms);
      }
    });
    auto a = Cronometro::now();
    b.limpar(corte);
    tLoja = Cronometro::now() - a;
    fim = true;
    outra.join();
  }

  Cronometro::duration tSimples{}, maisLonga{};
  {
    sqlite3* db = nullptr;
    sqlite3_open(simples.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    // Both forms of the cutoff come from one instant, so the four tables are cut at the same
    // moment.
    auto c = Parede::now() - days(corte);
    std::string texto = quando(c);
    int64_t unix = floor<seconds>(c).time_since_epoch().count();
    const char* comandos[] = {
        "DELETE FROM trocas WHERE quando < ?",
        "DELETE FROM amostras WHERE quando < ?",
        "DELETE FROM temperaturas WHERE t < ?",
        "DELETE FROM blocos WHERE enviado = 1 AND inicio < ?",
    };
    for (const char* sql : comandos) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
      // The leading space matters: " t <" matches the `temperaturas` command and not `quando <` or
      // `inicio <`. That table keeps Unix seconds, the others compare date text.
      if (std::string_view(sql).find(" t <") != std::string_view::npos)
        sqlite3_bind_int64(st, 1, unix);
      else
        sqlite3_bind_text(st, 1, texto.c_str(), -1, SQLITE_TRANSIENT);
      // Each DELETE commits within its single step, so the time includes the commit but not the
      // preparation.
      auto a = Cronometro::now();
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      auto d = Cronometro::now() - a;
      sqlite3_finalize(st);
      tSimples += d;
      maisLonga = std::max(maisLonga, d);
    }
    sqlite3_close(db);
  }
  // The p99 and the maximum below are read by position. With 250 writes the p99 is element 247;
  // with one write it is element 0.
  std::sort(esperas.begin(), esperas.end());
  std::printf("limpar pelo banco:        %8.2f s\n", segundos(tLoja));
  std::printf("DELETE simples:           %8.2f s\n", segundos(tSimples));
  std::printf("razão limpar / DELETE simples: %.2f\n", segundos(tLoja) / segundos(tSimples));
  if (!esperas.empty())
    std::printf(
        "outra escrita durante o limpar: p99 %.1f ms, máxima %.1f ms (%zu escritas); "
        "o DELETE simples mais longo segura a conexão %.0f ms\n",
        esperas[esperas.size() * 99 / 100], esperas.back(), esperas.size(),
        duration<double, std::milli>(maisLonga).count());
  fs::remove(loja);
  fs::remove(simples);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, which skips that half just as an explicit 0 does.
  const int doDia = argc > 1 ? std::atoi(argv[1]) : 1;
  const int doArquivo = argc > 2 ? std::atoi(argv[2]) : 20;
  const int dias = argc > 3 ? std::atoi(argv[3]) : 60;
  teste::Ambiente amb;
  std::string pasta = pastaDados();
  criarPastas(pasta);
  if (doDia > 0) umDia(pasta, doDia);
  if (doArquivo > 0 && dias > 0) limparArquivo(pasta, doArquivo, dias);
  return 0;
}
