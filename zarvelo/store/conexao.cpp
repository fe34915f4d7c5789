/*
 * Runs SQL on a SQLite connection and turns result codes into the store's error kinds. `exec` and
 * `consultar` both go through `rodar`, which finds or prepares a statement, binds the arguments,
 * steps it to the end and hands each row to the callback as a `Linha`. That `Linha` is only a view
 * of the statement's current row. When there is a `Comandos`, its kept statements and their in-use
 * marks are shared by successive and nested calls. `lote` skips all this and gives its text
 * straight to SQLite.
 */
#include "zarvelo/store/conexao.h"

#include <sqlite3.h>

namespace zarvelo {

namespace {

// Finalizes on every way out of a call.
struct Comando {
  sqlite3_stmt* st = nullptr;
  // Finalizing null does nothing, so this also holds when `st` was never set.
  ~Comando() { sqlite3_finalize(st); }
};

// Extended codes carry the primary one in their low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xff is 5,
// SQLITE_BUSY, hence `ocupado`.
TipoDeErro tipoDoCodigo(int codigo) {
  switch (codigo & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return TipoDeErro::ocupado;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
      return TipoDeErro::proibido;
    case SQLITE_CANTOPEN:
      return TipoDeErro::naoExiste;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return TipoDeErro::formato;
    default:
      return TipoDeErro::outro;
  }
}

}  // namespace

int Linha::colunas() const { return sqlite3_column_count(st_); }
bool Linha::nulo(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
Linha::Tipo Linha::tipo(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_INTEGER:
      return Tipo::inteiro;
    case SQLITE_FLOAT:
      return Tipo::real;
    case SQLITE_TEXT:
      return Tipo::texto;
    case SQLITE_BLOB:
      return Tipo::blob;
    default:
      return Tipo::nulo;
  }
}
bool Linha::inteira() const {
  for (int i = 0, n = colunas(); i < n; i++)
    if (nulo(i)) return false;
  return true;
}
int64_t Linha::inteiro(int i) const { return sqlite3_column_int64(st_, i); }
double Linha::real(int i) const { return sqlite3_column_double(st_, i); }
// The pointer is fetched before the length because the text call may convert the value, and the
// length must be that of the converted form. NULL gives an empty string; `nulo` tells the two
// apart.
std::string Linha::texto(int i) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  return p ? std::string(p, sqlite3_column_bytes(st_, i)) : std::string();
}
std::string Linha::bytes(int i) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  return p ? std::string(p, sqlite3_column_bytes(st_, i)) : std::string();
}

// SQLite's message describes the latest call on the connection, so ask before making another.
Erro Conexao::erro(int codigo) const {
  const char* msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(codigo);
  return Erro(tipoDoCodigo(codigo), msg ? msg : sqlite3_errstr(codigo), codigo);
}

Feito Conexao::rodar(std::string_view sql, const Valores& args, const std::function<void(const Linha&)>* cadaLinha) {
  Comando proprio;  // a statement of this call alone
  Comandos::Guardado* guardado = nullptr;
  if (comandos_) {
    if (comandos_->db_ != db_) {
      // `esquecer` only empties the map, so the statements must be finalized first or they would
      // leak.
      for (auto& [texto, g] : comandos_->guardados_) sqlite3_finalize(g.st);
      comandos_->esquecer();
      comandos_->db_ = db_;
    }
    auto it = comandos_->guardados_.find(sql);
    if (it != comandos_->guardados_.end()) {
      // A kept statement already being stepped leaves `guardado` null, since sharing it would
      // disturb the outer call's rows.
      if (!it->second.emUso) guardado = &it->second;
    } else if (comandos_->guardados_.size() < Comandos::maximo) {
      // Map nodes don't move, so this pointer survives insertions made by nested calls in the
      // callback.
      guardado = &comandos_->guardados_.try_emplace(std::string(sql)).first->second;
    }
  }
  sqlite3_stmt* st = guardado ? guardado->st : nullptr;
  if (!st) {
    // The length is passed because a string_view need not end in a zero byte. Only the first
    // statement of the text is compiled.
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), guardado ? SQLITE_PREPARE_PERSISTENT : 0,
                                &st, nullptr);
    if (rc != SQLITE_OK || !st) {
      // The entry went in before preparing; drop it so no entry is left without a statement.
      if (guardado) comandos_->guardados_.erase(std::string(sql));
      if (rc != SQLITE_OK) return falha(erro(rc));
      return {};  // only white space or a comment
    }
    if (guardado)
      guardado->st = st;
    else
      proprio.st = st;
  }
  // Left as new on every way out: reset, its parameters let go.
  struct EmUso {
    Comandos::Guardado* g;
    ~EmUso() {
      // Null means the statement is this call's own, and `proprio` finalizes it.
      if (!g) return;
      sqlite3_reset(g->st);
      sqlite3_clear_bindings(g->st);
      g->emUso = false;
    }
  } emUso{guardado};
  if (guardado) guardado->emUso = true;

  // SQLite gives the largest parameter index, not the number of marks: `?1` used twice still needs
  // one argument.
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st))
    return falha(Erro(TipoDeErro::outro, "número de argumentos diferente do comando", SQLITE_RANGE));
  for (int i = 0; i < static_cast<int>(args.size()); i++) {
    // SQLite counts parameters from 1, so `args[0]` binds to parameter 1.
    int n = i + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(st, n);
          if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(st, n, v);
          if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(st, n, v);
          if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(st, n, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          if constexpr (std::is_same_v<T, Blob>) {
            // A zero-length blob is still a blob, never a NULL.
            if (v.bytes.empty()) return sqlite3_bind_zeroblob(st, n, 0);
            return sqlite3_bind_blob64(st, n, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        args[i].variante());
    if (rc != SQLITE_OK) return falha(erro(rc));
  }
  Linha linha(st);
  int rc;
  // Rows are stepped even without a callback, so the statement runs to completion. An error can
  // come after some rows were already delivered.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW)
    if (cadaLinha) (*cadaLinha)(linha);
  // The error is built before the destructors reset or finalize the statement, while its message
  // is still current.
  if (rc != SQLITE_DONE) return falha(erro(rc));
  return {};
}

Feito Conexao::exec(std::string_view sql, const Valores& args) { return rodar(sql, args, nullptr); }

Feito Conexao::consultar(std::string_view sql, const Valores& args,
                         const std::function<void(const Linha&)>& cadaLinha) {
  return rodar(sql, args, &cadaLinha);
}

Feito Conexao::lote(const std::string& sql) {
  // Stops at the first failing statement; earlier ones stay applied unless a surrounding
  // transaction is rolled back.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return falha(erro(rc));
  return {};
}

int64_t Conexao::ultimoId() const { return sqlite3_last_insert_rowid(db_); }
int64_t Conexao::mudancas() const { return sqlite3_changes64(db_); }
// Autocommit is off inside a transaction. Some errors make SQLite roll back by itself, so this can
// turn false without a ROLLBACK.
bool Conexao::emTransacao() const { return sqlite3_get_autocommit(db_) == 0; }

}  // namespace zarvelo
