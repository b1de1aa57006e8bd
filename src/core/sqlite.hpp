#pragma once
// SQLite access: connections, statements, bound parameters only, typed column reads with the
// program's failure texts. SQLite's own messages pass on unchanged, with the kind their result code
// gives (busy or locked: Busy; a key already there: Unique; another constraint: Constraint).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vessa::core::sqlite {

enum class Type { Null, Integer, Real, Text, Blob };
std::string_view type_name(Type type);  // "Null", "Integer", "Real", "Text", "Blob"

using Blob = std::vector<std::uint8_t>;
// A bound parameter. std::optional<std::string> / std::optional<std::int64_t> bind NULL when empty.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;
Param param(std::optional<std::string> value);
Param param(std::optional<std::int64_t> value);
Param param(bool value);  // 0 / 1

// Writers of one database file in this process take their turns in the order they asked (SQLite's
// busy handler only polls, so a writer that commits and begins again at once could keep another
// out past its busy timeout); other processes still meet the busy timeout. A turn is held by a
// write transaction (see Transaction), or by a write statement run outside one until it is done.
class WriteQueue;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, const Param& value);  // 1-based
  Status bind_all(std::initializer_list<Param> values);
  Status bind_all(const std::vector<Param>& values);
  // A text bound without a copy, for rows written in bulk: it must stay as it is until the
  // statement's next step has run.
  Status bind_text_view(int index, std::string_view text);
  Result<bool> step();  // true while a row is ready
  Status reset();       // also clears bindings

  int column_count() const;
  std::string column_name(int index) const;
  // The same without a copy; valid while the statement lives.
  std::string_view column_name_view(int index) const;
  Type column_type(int index) const;
  Result<int> column_index(std::string_view name) const;  // "Invalid column name: {name}"

  // A value of another storage class fails with "Invalid column type {T} at index: {i}, name: {n}".
  Result<std::int64_t> get_i64(int index) const;
  Result<bool> get_bool(int index) const;  // Integer, nonzero is true
  Result<double> get_f64(int index) const;  // Real or Integer
  Result<std::string> get_text(int index) const;
  Result<std::optional<std::string>> get_opt_text(int index) const;
  Result<std::optional<std::int64_t>> get_opt_i64(int index) const;
  Result<std::optional<double>> get_opt_f64(int index) const;
  Result<Blob> get_blob(int index) const;
  // A text's or blob's bytes without a copy (empty for other classes); valid until the next step.
  std::string_view bytes_view(int index) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  std::string last_error() const;
  void end_turn();
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  WriteQueue* turn_ = nullptr;  // held while a write outside a transaction runs
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens read-write, creating the file when missing.
  static Result<Connection> open(const std::filesystem::path& path);
  static Result<Connection> open_read_only(const std::filesystem::path& path);

  Status exec_batch(std::string_view sql);  // several statements, no parameters
  Result<Statement> prepare(std::string_view sql) const;
  // Runs one statement to the end; returns the number of changed rows.
  Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Param> params = {}) const;
  Result<std::int64_t> execute(std::string_view sql, const std::vector<Param>& params) const;

  // The first row through `map` (Result<T>(const Statement&)); no row: "Query returned no rows",
  // of kind NotFound.
  template <class F>
  auto query_row(std::string_view sql, std::initializer_list<Param> params, F&& map) const
      -> decltype(map(std::declval<const Statement&>()));
  // Every row through `map`; the first failing row fails the whole query.
  template <class F>
  auto query_all(std::string_view sql, std::initializer_list<Param> params, F&& map) const
      -> Result<std::vector<typename decltype(map(std::declval<const Statement&>()))::value_type>>;

  Status busy_timeout(int milliseconds);
  Status load_extension(const std::filesystem::path& path, const char* entry_point = nullptr);
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool table_exists(std::string_view table) const;
  // Column names of a table, in order (PRAGMA table_info).
  Result<std::vector<std::string>> table_columns(std::string_view table) const;

  sqlite3* raw() const { return db_; }
  std::string last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// The one write guard of the program. Outside a transaction begin() starts one (IMMEDIATE by default:
// the write lock is taken at once, so a read-then-update cannot lose to another writer, and the busy
// timeout applies to the start rather than failing half way); inside a caller's transaction it opens
// a savepoint, so a helper's work commits or rolls back with the caller's. Rolled back unless committed.
class Transaction {
 public:
  enum class Mode { Immediate, Deferred };
  static Result<Transaction> begin(const Connection& connection, Mode mode = Mode::Immediate);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();
  // True when this guard is a savepoint inside a transaction the caller began.
  bool nested() const { return nested_; }

 private:
  Transaction(const Connection* connection, bool nested, WriteQueue* turn)
      : connection_(connection), nested_(nested), turn_(turn) {}
  void end_turn();
  const Connection* connection_ = nullptr;
  bool nested_ = false;
  WriteQueue* turn_ = nullptr;  // the queue whose turn this transaction holds, if any
};

// True while the connection is inside a transaction (its own or a caller's).
bool in_transaction(const Connection& connection);

// ---- Records through declared column tables: one entry per stored column gives its name, how a row's
// value is read into the record and what is bound for it on a write.
template <class R>
struct Column {
  std::string_view name;
  // `index` is where the select list has the column, or the error of its absence.
  std::function<Status(R&, const Statement& row, const Result<int>& index)> read;
  std::function<Result<Param>(const R&)> bind;
};

// "a, b, c": the select list, and the column list of an insert, in table order.
template <class R>
std::string column_list(const std::vector<Column<R>>& columns);
// "?1, ?2, ..., ?N".
inline std::string placeholders(std::size_t count);
// Each column found by its name in the row (not by position), read in table order; the first failing
// read fails the row.
template <class R>
Result<R> read_row(const Statement& row, const std::vector<Column<R>>& columns);
// The values to bind, in table order (matching column_list and placeholders).
template <class R>
Result<std::vector<Param>> bound_values(const R& record, const std::vector<Column<R>>& columns);

// Column helpers over data members; a wrong storage class fails with the Statement getter's text and a
// column missing from the row with column_index's.
template <class R>
Column<R> text_column(std::string_view name, std::string R::*member);
template <class R>
Column<R> opt_text_column(std::string_view name, std::optional<std::string> R::*member);
template <class R>
Column<R> i64_column(std::string_view name, std::int64_t R::*member);
template <class R>
Column<R> bool_column(std::string_view name, bool R::*member);  // bound as 0 / 1
template <class R>
Column<R> f64_column(std::string_view name, double R::*member);
// A text column that older tables let hold NULL: NULL reads as empty text.
template <class R>
Column<R> text_or_empty_column(std::string_view name, std::string R::*member);
// The same column with a lenient read: a missing or unreadable value leaves the member's current value.
template <class R>
Column<R> keep_when_unreadable(Column<R> column);

}  // namespace vessa::core::sqlite

#include "core/sqlite_query.inl"
