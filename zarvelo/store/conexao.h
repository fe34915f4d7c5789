#pragma once
// The store's small layer over the SQLite C API: values that bind to a
// statement's parameters, the rows a query gives, and the one connection.
// Every statement is bound, stepped to its end and reset inside one call, so
// no statement is left under way between calls and no value is ever pasted
// into SQL. A connection with a `Comandos` keeps its statements prepared
// between calls; without one each is prepared and finalized in its call.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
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

// Statements kept prepared for one connection, by their text: the store runs
// the same few again and again (a farm's cycle writes each of them thousands
// of times), and preparing one cost more than running it. A statement asked
// while its kept one is under way (a query inside the rows of the same
// query) gets one of its own for that call. SQLite prepares a kept statement
// again by itself when the schema changes. They belong to their connection:
// whoever closes it finalizes every statement it has first, then `esquecer`;
// a connection other than the one they were made on finds none.
class Comandos {
 public:
  Comandos() = default;
  Comandos(const Comandos&) = delete;
  Comandos& operator=(const Comandos&) = delete;

  void esquecer() {
    guardados_.clear();
    db_ = nullptr;
  }
  size_t quantos() const { return guardados_.size(); }

 private:
  friend class Conexao;
  struct Guardado {
    sqlite3_stmt* st = nullptr;
    bool emUso = false;
  };
  // Texts made at run time could be without end: past this many, a new text
  // is prepared for its call alone.
  static constexpr size_t maximo = 256;
  sqlite3* db_ = nullptr;  // whose they are
  std::map<std::string, Guardado, std::less<>> guardados_;
};

// The one connection. Reached only through bancoLocal, under the store's lock.
class Conexao {
 public:
  explicit Conexao(sqlite3* db, Comandos* comandos = nullptr) : db_(db), comandos_(comandos) {}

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
  Comandos* comandos_;
};

}  // namespace zarvelo
