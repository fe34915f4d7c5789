#pragma once
// The store's small layer over the SQLite C API: values that bind to a
// statement's parameters, the rows a query gives, and the one connection.
// Every statement is prepared, bound, stepped and finalized inside one call,
// so nothing prepared outlives the call and no value is ever pasted into SQL.

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zarvelo/core/erro.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarvelo {

// Bytes that bind as a BLOB (a std::string binds as TEXT).
struct Blob {
  std::string bytes;
};

// One bound parameter: null, integer, real, text or blob.
class Valor {
 public:
  Valor() = default;
  Valor(std::nullptr_t) {}
  template <std::integral I>
  Valor(I v) : v_(static_cast<int64_t>(v)) {}
  template <std::floating_point F>
  Valor(F v) : v_(static_cast<double>(v)) {}
  Valor(std::string v) : v_(std::move(v)) {}
  Valor(std::string_view v) : v_(std::string(v)) {}
  Valor(const char* v) : v_(std::string(v)) {}
  Valor(Blob v) : v_(std::move(v)) {}

  const auto& variante() const { return v_; }

 private:
  std::variant<std::monostate, int64_t, double, std::string, Blob> v_;
};

using Valores = std::vector<Valor>;

// One row of a query, valid only inside the callback that receives it.
class Linha {
 public:
  explicit Linha(sqlite3_stmt* st) : st_(st) {}
  enum class Tipo { nulo, inteiro, real, texto, blob };
  int colunas() const;
  bool nulo(int i) const;
  Tipo tipo(int i) const;
  // True when no column of the row is NULL: rows with a hole are skipped by the listings.
  bool inteira() const;
  int64_t inteiro(int i) const;
  double real(int i) const;
  std::string texto(int i) const;
  std::string bytes(int i) const;

 private:
  sqlite3_stmt* st_;
};

// The one connection. Reached only through bancoLocal, under the store's lock.
class Conexao {
 public:
  explicit Conexao(sqlite3* db) : db_(db) {}

  // One statement; any rows it gives are read to the end and dropped.
  Feito exec(std::string_view sql, const Valores& args = {});
  // One query; `cadaLinha` sees every row in turn.
  Feito consultar(std::string_view sql, const Valores& args, const std::function<void(const Linha&)>& cadaLinha);
  // Several statements without parameters (the schema).
  Feito lote(const std::string& sql);

  int64_t ultimoId() const;  // rowid of the last insert
  bool emTransacao() const;  // a BEGIN not yet committed or rolled back
  int64_t mudancas() const;  // rows changed by the last statement

  // The error of the connection's last call, with `codigo` the SQLite result code.
  Erro erro(int codigo) const;

 private:
  Feito rodar(std::string_view sql, const Valores& args, const std::function<void(const Linha&)>* cadaLinha);
  sqlite3* db_;
};

}  // namespace zarvelo
