#include "core/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vessa::core::sqlite {

namespace {

// The flags every connection of the program is opened with: read-write, create, URI names, and no
// per-connection mutex because a connection never leaves the operation that opened it.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// SQLite counts every allocation of every connection under one process-wide mutex unless told not
// to; the program never reads those counts, and connections working side by side (the search
// query's parts) spent most of their time waiting on it. The setting only takes before SQLite's
// first use, so it is made on the first open.
void configure_library_once() {
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

std::string db_message(sqlite3* db) {
  const char* text = db ? sqlite3_errmsg(db) : nullptr;
  return text ? std::string(text) : std::string("out of memory");
}

// SQLite's result codes that callers act on, and the kind each gives. An extended code is looked up
// first, then its primary code; any other code is an error of kind Other. A row that is already
// there reports its table's key as UNIQUE, PRIMARY KEY or rowid, and is Unique under all three.
struct CodeKind {
  int code;
  ErrorKind kind;
};
constexpr CodeKind kCodeKinds[] = {
    {SQLITE_CONSTRAINT_UNIQUE, ErrorKind::Unique},
    {SQLITE_CONSTRAINT_PRIMARYKEY, ErrorKind::Unique},
    {SQLITE_CONSTRAINT_ROWID, ErrorKind::Unique},
    {SQLITE_CONSTRAINT, ErrorKind::Constraint},
    {SQLITE_BUSY, ErrorKind::Busy},
    {SQLITE_LOCKED, ErrorKind::Busy},
};

ErrorKind kind_of(int rc) {
  for (const auto& entry : kCodeKinds) {
    if (entry.code == rc) return entry.kind;
  }
  for (const auto& entry : kCodeKinds) {
    if (entry.code == (rc & 0xff)) return entry.kind;
  }
  return ErrorKind::Other;
}

std::unexpected<Error> fail_code(int rc, std::string message) { return fail(kind_of(rc), std::move(message)); }

}  // namespace

std::string_view type_name(Type type) {
  switch (type) {
    case Type::Null: return "Null";
    case Type::Integer: return "Integer";
    case Type::Real: return "Real";
    case Type::Text: return "Text";
    case Type::Blob: return "Blob";
  }
  return "Null";
}

Param param(std::optional<std::string> value) {
  if (!value) return nullptr;
  return std::move(*value);
}
Param param(std::optional<std::int64_t> value) {
  if (!value) return nullptr;
  return *value;
}
Param param(bool value) { return std::int64_t{value ? 1 : 0}; }

// ---- Statement ----

// The turns of one database file's writers: first asked, first served. A thread that holds a turn
// and begins on another connection to the same file takes no second turn (SQLite's own lock then
// decides, as without the queue); a turn not given within the busy timeout fails as a busy database.
class WriteQueue {
 public:
  bool take(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    const auto me = std::this_thread::get_id();
    if (holder_ == me) {
      ++depth_;
      return true;
    }
    const auto ticket = waiting_.insert(waiting_.end(), me);
    const bool served = turns_.wait_for(lock, patience, [&] { return depth_ == 0 && waiting_.begin() == ticket; });
    waiting_.erase(ticket);
    if (!served) {
      turns_.notify_all();  // the next in line may be served now
      return false;
    }
    holder_ = me;
    depth_ = 1;
    return true;
  }
  void give_back() {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    holder_ = {};
    turns_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turns_;
  std::list<std::thread::id> waiting_;
  std::thread::id holder_;
  int depth_ = 0;
};

namespace {

// One queue per database file for the process's life (a process opens few files). Never destroyed:
// the watcher's and schedulers' threads may still write while the program exits, after static
// destructors have run.
WriteQueue* write_queue_of(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return nullptr;  // in-memory and temporary databases are one connection's own
  static auto& mutex = *new std::mutex;
  static auto& queues = *new std::map<std::string, std::unique_ptr<WriteQueue>, std::less<>>;
  std::lock_guard lock(mutex);
  if (auto found = queues.find(std::string_view(file)); found != queues.end()) return found->second.get();
  return queues.emplace(file, std::make_unique<WriteQueue>()).first->second.get();
}

}  // namespace

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_), turn_(other.turn_) {
  other.stmt_ = nullptr;
  other.db_ = nullptr;
  other.turn_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    end_turn();
    stmt_ = other.stmt_;
    db_ = other.db_;
    turn_ = other.turn_;
    other.stmt_ = nullptr;
    other.db_ = nullptr;
    other.turn_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
  end_turn();
}

void Statement::end_turn() {
  if (turn_) turn_->give_back();
  turn_ = nullptr;
}

std::string Statement::last_error() const { return db_message(db_); }

Status Statement::bind(int index, const Param& value) {
  if (!stmt_) return fail("Invalid parameter index: " + std::to_string(index));
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    // An empty vector has no data pointer, which SQLite would store as NULL; keep it a blob.
    rc = b->empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                    : sqlite3_bind_blob64(stmt_, index, b->data(), b->size(), SQLITE_TRANSIENT);
  }
  if (rc == SQLITE_RANGE) return fail("Invalid parameter index: " + std::to_string(index));
  if (rc != SQLITE_OK) return fail_code(rc, last_error());
  return {};
}

Status Statement::bind_text_view(int index, std::string_view text) {
  if (!stmt_) return fail("Invalid parameter index: " + std::to_string(index));
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc == SQLITE_RANGE) return fail("Invalid parameter index: " + std::to_string(index));
  if (rc != SQLITE_OK) return fail_code(rc, last_error());
  return {};
}

Status Statement::bind_all(std::initializer_list<Param> values) {
  return bind_all(std::vector<Param>(values));
}

Status Statement::bind_all(const std::vector<Param>& values) {
  // A count mismatch would otherwise leave parameters silently NULL.
  int needed = stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
  if (static_cast<int>(values.size()) != needed) {
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                ", needed " + std::to_string(needed));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (auto bound = bind(static_cast<int>(i) + 1, values[i]); !bound) return bound;
  }
  return {};
}

Result<bool> Statement::step() {
  if (!stmt_) return false;  // empty SQL: nothing to run
  // A write outside a transaction is a transaction of its own: it takes its turn when it starts.
  if (!turn_ && sqlite3_get_autocommit(db_) && !sqlite3_stmt_busy(stmt_) && !sqlite3_stmt_readonly(stmt_)) {
    turn_ = write_queue_of(db_);
    if (turn_ && !turn_->take(std::chrono::milliseconds(kBusyTimeoutMs))) {
      turn_ = nullptr;
      sqlite3_reset(stmt_);
      return fail_code(SQLITE_BUSY, "database is locked");
    }
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  end_turn();
  if (rc == SQLITE_DONE) return false;
  std::string message = last_error();
  sqlite3_reset(stmt_);
  return fail_code(rc, std::move(message));
}

Status Statement::reset() {
  if (!stmt_) return {};
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  end_turn();
  return {};
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int index) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return name ? std::string(name) : std::string();
}

std::string_view Statement::column_name_view(int index) const {
  const char* name = stmt_ ? sqlite3_column_name(stmt_, index) : nullptr;
  return name ? std::string_view(name) : std::string_view();
}

Type Statement::column_type(int index) const {
  if (!stmt_) return Type::Null;
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Real;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

Result<int> Statement::column_index(std::string_view name) const {
  for (int i = 0; i < column_count(); ++i) {
    if (column_name_view(i) == name) return i;
  }
  return fail("Invalid column name: " + std::string(name));
}

namespace {

std::string type_error(const Statement& stmt, int index, Type found) {
  return "Invalid column type " + std::string(type_name(found)) + " at index: " + std::to_string(index) +
         ", name: " + stmt.column_name(index);
}

Status check_index(const Statement& stmt, int index) {
  if (index < 0 || index >= stmt.column_count()) return fail("Invalid column index: " + std::to_string(index));
  return {};
}

}  // namespace

Result<std::int64_t> Statement::get_i64(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  Type t = column_type(index);
  if (t != Type::Integer) return fail(type_error(*this, index, t));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<bool> Statement::get_bool(int index) const {
  auto v = get_i64(index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<double> Statement::get_f64(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  Type t = column_type(index);
  if (t == Type::Real) return sqlite3_column_double(stmt_, index);
  if (t == Type::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return fail(type_error(*this, index, t));
}

Result<std::string> Statement::get_text(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  Type t = column_type(index);
  if (t != Type::Text) return fail(type_error(*this, index, t));
  const unsigned char* data = sqlite3_column_text(stmt_, index);
  int size = sqlite3_column_bytes(stmt_, index);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

std::string_view Statement::bytes_view(int index) const {
  const Type t = column_type(index);
  const void* data = t == Type::Text ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                     : t == Type::Blob ? sqlite3_column_blob(stmt_, index)
                                       : nullptr;
  if (data == nullptr) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))};
}

Result<std::optional<std::string>> Statement::get_opt_text(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  if (column_type(index) == Type::Null) return std::optional<std::string>();
  auto v = get_text(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

Result<std::optional<std::int64_t>> Statement::get_opt_i64(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  if (column_type(index) == Type::Null) return std::optional<std::int64_t>();
  auto v = get_i64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<std::optional<double>> Statement::get_opt_f64(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  if (column_type(index) == Type::Null) return std::optional<double>();
  auto v = get_f64(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

Result<Blob> Statement::get_blob(int index) const {
  if (auto ok = check_index(*this, index); !ok) return std::unexpected(ok.error());
  Type t = column_type(index);
  if (t != Type::Blob) return fail(type_error(*this, index, t));
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (!data || size <= 0) return Blob{};
  return Blob(data, data + size);
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

// close_v2 defers the close until every statement of the connection is finalized.
Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Connection> Connection::open(const std::filesystem::path& path) {
  configure_library_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_message(db);
    sqlite3_close_v2(db);
    return fail_code(rc, std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

Result<Connection> Connection::open_read_only(const std::filesystem::path& path) {
  configure_library_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_message(db);
    sqlite3_close_v2(db);
    return fail_code(rc, std::move(message));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(db);
}

std::string Connection::last_error() const { return db_message(db_); }

// Statement by statement through step(), so that each write among them takes its turn.
Status Connection::exec_batch(std::string_view sql) {
  if (!db_) return fail("Connection is closed");
  const char* at = sql.data();
  const char* const end = sql.data() + sql.size();
  while (at < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &stmt, &tail); rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail_code(rc, last_error());
    }
    at = tail ? tail : end;
    if (!stmt) continue;  // only blanks or a comment
    Statement statement(stmt, db_);
    for (;;) {
      auto row = statement.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
    }
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  if (!db_) return fail("Connection is closed");
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail_code(rc, last_error());
  }
  Statement statement(stmt, db_);
  // A second statement in the text would otherwise be dropped without a word.
  if (tail && tail < sql.data() + sql.size()) {
    sqlite3_stmt* rest = nullptr;
    int rest_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.data() + sql.size() - tail), &rest, nullptr);
    bool more = rest_rc != SQLITE_OK || rest != nullptr;
    sqlite3_finalize(rest);
    if (more) return fail("Multiple statements provided");
  }
  return statement;
}

Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Param> params) const {
  return execute(sql, std::vector<Param>(params));
}

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<Param>& params) const {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_all(params); !bound) return std::unexpected(bound.error());
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return changes();
}

Status Connection::busy_timeout(int milliseconds) {
  if (!db_) return fail("Connection is closed");
  if (int rc = sqlite3_busy_timeout(db_, milliseconds); rc != SQLITE_OK) return fail_code(rc, last_error());
  return {};
}

Status Connection::load_extension(const std::filesystem::path& path, const char* entry_point) {
  if (!db_) return fail("Connection is closed");
  // Only the C interface is enabled, and only for this call, so SQL text can never load a library.
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) {
    return fail(last_error());
  }
  char* error = nullptr;
  int rc = sqlite3_load_extension(db_, path.c_str(), entry_point, &error);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = error ? std::string(error) : last_error();
    sqlite3_free(error);
    return fail_code(rc, std::move(message));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

bool Connection::table_exists(std::string_view table) const {
  auto found = query_row("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                         {std::string(table)}, [](const Statement&) -> Result<bool> { return true; });
  return found.has_value();
}

Result<std::vector<std::string>> Connection::table_columns(std::string_view table) const {
  return query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {std::string(table)},
                   [](const Statement& row) { return row.get_text(0); });
}

// ---- Transaction ----

namespace {

// Savepoints of nested guards share one name: ROLLBACK TO and RELEASE act on the newest of that name,
// which is always the innermost live guard.
constexpr const char* kSavepoint = "SAVEPOINT vessa_guard";
constexpr const char* kRollbackSavepoint = "ROLLBACK TO vessa_guard";
constexpr const char* kReleaseSavepoint = "RELEASE vessa_guard";

Status exec_plain(const Connection& connection, const char* sql) {
  char* error = nullptr;
  if (int rc = sqlite3_exec(connection.raw(), sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
    std::string message = error ? std::string(error) : connection.last_error();
    sqlite3_free(error);
    return fail_code(rc, std::move(message));
  }
  return {};
}

}  // namespace

bool in_transaction(const Connection& connection) {
  return connection.raw() != nullptr && sqlite3_get_autocommit(connection.raw()) == 0;
}

Result<Transaction> Transaction::begin(const Connection& connection, Mode mode) {
  if (!connection.raw()) return fail("Connection is closed");
  const bool nested = in_transaction(connection);
  const char* sql = nested ? kSavepoint : mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
  WriteQueue* turn = !nested && mode == Mode::Immediate ? write_queue_of(connection.raw()) : nullptr;
  if (turn && !turn->take(std::chrono::milliseconds(kBusyTimeoutMs))) {
    return fail_code(SQLITE_BUSY, "database is locked");
  }
  if (auto begun = exec_plain(connection, sql); !begun) {
    if (turn) turn->give_back();
    return std::unexpected(begun.error());
  }
  return Transaction(&connection, nested, turn);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), nested_(other.nested_), turn_(other.turn_) {
  other.connection_ = nullptr;
  other.turn_ = nullptr;
}

void Transaction::end_turn() {
  if (turn_) turn_->give_back();
  turn_ = nullptr;
}

Transaction::~Transaction() {
  if (connection_ && connection_->raw() && in_transaction(*connection_)) {
    // SQLite may already have rolled back on its own (e.g. after a full disk); then there is nothing
    // to undo.
    if (nested_) {
      sqlite3_exec(connection_->raw(), kRollbackSavepoint, nullptr, nullptr, nullptr);
      sqlite3_exec(connection_->raw(), kReleaseSavepoint, nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(connection_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  end_turn();
}

Status Transaction::commit() {
  if (!connection_ || !connection_->raw()) return fail("Transaction is already finished");
  // Still open on failure: the destructor rolls it back.
  if (auto done = exec_plain(*connection_, nested_ ? kReleaseSavepoint : "COMMIT"); !done) return done;
  connection_ = nullptr;
  end_turn();
  return {};
}

}  // namespace vessa::core::sqlite
