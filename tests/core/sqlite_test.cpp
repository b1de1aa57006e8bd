/*
 * Drives the SQLite wrapper against real database files and checks values, error kinds and message
 * texts. The fixture gives each test a new file whose table t has one filled row and one row of
 * NULLs. Tests reach it through the one-shot calls execute, query_row and query_all, or through a
 * prepared Statement that is bound, stepped and reset. The locking tests open more connections to
 * the same file, because SQLite's write lock stands between connections. Transaction guards work
 * by scope: one that leaves its block without commit() undoes its work.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using namespace vessa::core::sqlite;

namespace vessa::core {
// Failure messages name the kind rather than dumping its bytes.
static void PrintTo(ErrorKind kind, std::ostream* out) { *out << "ErrorKind(" << static_cast<int>(kind) << ")"; }
}  // namespace vessa::core

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vessa-sqlite-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    auto opened = Connection::open(dir_ / "test.sqlite");
    ASSERT_TRUE(opened) << opened.error();
    db_ = std::move(*opened);
    // Later tests lean on these two rows: 'a' holds a value of every storage class but NULL and
    // sorts before 'nulls'. A TEXT primary key does not replace the rowid, so the rows also take
    // rowids 1 and 2.
    ASSERT_TRUE(db_.exec_batch(
        "CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER, r REAL, s TEXT, b BLOB);"
        "INSERT INTO t VALUES ('a', 7, 2.5, 'x', x'0102');"
        "INSERT INTO t VALUES ('nulls', NULL, NULL, NULL, NULL);"));
  }
  void TearDown() override {
    // Lets go of the fixture's connection first, so the database is not open here while its folder
    // is deleted.
    db_ = Connection();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  Connection db_;
};

TEST_F(SqliteTest, SqliteMessagesPassThroughUnchanged) {
  auto missing = db_.execute("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no such table: nowhere");

  auto dup = db_.execute("INSERT INTO t (id) VALUES (?1)", {std::string("a")});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "UNIQUE constraint failed: t.id");

  // No transaction wraps the batch, so each statement commits on its own and the failure in the
  // middle undoes nothing before it.
  auto batch = db_.exec_batch("CREATE TABLE u (x); INSERT INTO nowhere VALUES (1); CREATE TABLE v (x);");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error(), "no such table: nowhere");
  EXPECT_TRUE(db_.table_exists("u"));   // statements before the failure stay
  EXPECT_FALSE(db_.table_exists("v"));  // the rest never runs
}

TEST_F(SqliteTest, QueryRowWithoutRowsSaysSo) {
  auto row = db_.query_row("SELECT n FROM t WHERE id = ?1", {std::string("none")},
                           [](const Statement& s) { return s.get_i64(0); });
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error(), "Query returned no rows");
}

// Each getter against each stored class: the value, or the type error naming index and column.
// Callers branch on an error's kind, never its wording; each case fails one way on a real file and
// must give both the kind callers test and SQLite's (or our) text unchanged.
TEST_F(SqliteTest, FailuresCarryTheKindOfTheirResultCode) {
  using vessa::core::ErrorKind;
  // Each constraint sits on its own column so that a case can break exactly one. Inserting u
  // 'taken' with c 1 gets a fresh n and the default v, and only u collides; inserting n 1 leaves u
  // NULL, which never collides in a UNIQUE column.
  ASSERT_TRUE(db_.exec_batch(
      "CREATE TABLE k (n INTEGER PRIMARY KEY, u TEXT UNIQUE, v TEXT NOT NULL DEFAULT '', c INTEGER CHECK (c > 0));"
      "INSERT INTO k (n, u, c) VALUES (1, 'taken', 1);"));
  auto holder = Connection::open(dir_ / "test.sqlite");
  ASSERT_TRUE(holder);
  auto waiter = Connection::open(dir_ / "test.sqlite");
  ASSERT_TRUE(waiter);
  // Makes the busy cases give up after about 20 ms. The holder needs no such setting, as nothing
  // else has the lock when it begins.
  ASSERT_TRUE(waiter->busy_timeout(20));

  struct Case {
    const char* name;
    std::function<vessa::core::Status()> run;
    ErrorKind kind;
    std::string text;
  };
  auto run_sql = [](const Connection& c, std::string sql, std::vector<Param> params = {}) {
    // The SQL and parameters are copied because the returned function runs long after this call.
    // The connection is held by reference, so it must outlive the case table.
    return [&c, sql, params]() -> vessa::core::Status {
      auto done = c.execute(sql, params);
      if (!done) return vessa::core::fail(done.error());
      return {};
    };
  };
  // Runs `step` while the second connection holds the write lock.
  auto while_held = [&](std::function<vessa::core::Status()> step) {
    // The step is copied for the same reason, while the holder is captured by reference. The guard
    // lives until the step has returned, then rolls back and frees the lock for the next case. If
    // the holder cannot get the lock, the text differs from every expected one, so that failure
    // cannot pass for the busy error under test.
    return [&, step]() -> vessa::core::Status {
      auto held = Transaction::begin(*holder);
      if (!held) return vessa::core::fail("the holder could not take the lock: " + held.error());
      return step();
    };
  };
  const std::vector<Case> cases = {
      {"unique column", run_sql(db_, "INSERT INTO k (u, c) VALUES ('taken', 1)"), ErrorKind::Unique,
       "UNIQUE constraint failed: k.u"},
      {"text primary key", run_sql(db_, "INSERT INTO t (id) VALUES (?1)", {std::string("a")}), ErrorKind::Unique,
       "UNIQUE constraint failed: t.id"},
      {"integer primary key", run_sql(db_, "INSERT INTO k (n, c) VALUES (1, 1)"), ErrorKind::Unique,
       "UNIQUE constraint failed: k.n"},
      {"not null", run_sql(db_, "INSERT INTO k (v, c) VALUES (NULL, 1)"), ErrorKind::Constraint,
       "NOT NULL constraint failed: k.v"},
      {"check", run_sql(db_, "INSERT INTO k (c) VALUES (0)"), ErrorKind::Constraint, "CHECK constraint failed: c > 0"},
      {"unique in a batch", [&] { return db_.exec_batch("INSERT INTO k (u, c) VALUES ('taken', 2);"); },
       ErrorKind::Unique, "UNIQUE constraint failed: k.u"},
      {"busy write", while_held(run_sql(*waiter, "INSERT INTO t (id) VALUES ('w')")), ErrorKind::Busy,
       "database is locked"},
      {"busy begin", while_held([&]() -> vessa::core::Status {
         auto tx = Transaction::begin(*waiter);
         if (!tx) return vessa::core::fail(tx.error());
         return {};
       }),
       ErrorKind::Busy, "database is locked"},
      {"table in use by the same connection",
       [&]() -> vessa::core::Status {
         // A statement stepped onto a row and not yet reset keeps its read open, and SQLite
         // refuses to drop a table that is being read. This is a different result code from a lock
         // held by another connection, yet callers see the same kind, Busy.
         VESSA_TRY(auto reading, db_.prepare("SELECT n FROM k"));
         VESSA_TRY(bool row, reading.step());
         if (!row) return vessa::core::fail("k has no row to hold open");
         return db_.exec_batch("DROP TABLE k");
       },
       ErrorKind::Busy, "database table is locked"},
      {"no row",
       [&]() -> vessa::core::Status {
         VESSA_TRY(auto n, db_.query_row("SELECT n FROM k WHERE u = ?1", {std::string("absent")},
                                         [](const Statement& s) { return s.get_i64(0); }));
         (void)n;
         return {};
       },
       ErrorKind::NotFound, "Query returned no rows"},
      {"no such table", run_sql(db_, "SELECT * FROM nowhere"), ErrorKind::Other, "no such table: nowhere"},
      {"our own text", run_sql(db_, "SELECT ?1, ?2", {std::int64_t{1}}), ErrorKind::Other,
       "Wrong number of parameters passed to query. Got 1, needed 2"},
  };
  // Every case fails and leaves the tables as they were, so the cases do not depend on their
  // order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = c.run();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_EQ(failed.error().text(), c.text);
  }

  // With the lock let go the same write goes through: Busy meant "try again", not "broken".
  EXPECT_TRUE(waiter->execute("INSERT INTO t (id) VALUES ('w')"));
}

// The kind survives being passed on: through fail(), both unwrap macros and a plain text wrapper.
TEST(ErrorKindTest, PassingAnErrorOnKeepsItsKind) {
  using vessa::core::Error;
  using vessa::core::ErrorKind;
  using vessa::core::Result;
  using vessa::core::Status;
  // The error travels from here through via_assign, via_check and via_fail, changing its carrier
  // from Result<int> to Status to Result<bool>. A step that passed on only the text would turn
  // Busy into Other.
  auto source = []() -> Result<int> { return vessa::core::fail(ErrorKind::Busy, "database is locked"); };
  auto via_try = [&]() -> Result<std::string> {
    VESSA_TRY(auto n, source());
    return std::to_string(n);
  };
  auto via_assign = [&]() -> Status {
    int target = 0;
    // The macro takes an existing variable as well as a declaration, which via_try uses.
    VESSA_TRY(target, source());
    (void)target;
    return {};
  };
  auto via_check = [&]() -> Status {
    VESSA_CHECK(via_assign());
    return {};
  };
  auto via_fail = [&]() -> Result<bool> {
    auto r = via_check();
    if (!r) return vessa::core::fail(r.error());
    return true;
  };
  auto out = via_fail();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(ErrorKind::Busy));
  EXPECT_EQ(out.error(), "database is locked");
  ASSERT_FALSE(via_try());
  EXPECT_TRUE(via_try().error().is(ErrorKind::Busy));

  // A plain text is an error of kind Other, whatever its words say.
  Result<int> plain = vessa::core::fail("Query returned no rows");
  EXPECT_EQ(plain.error().kind, ErrorKind::Other);
  // The words are SQLite's own for a unique violation, but the kind is not worked out from the
  // text.
  Error from_string = std::string("UNIQUE constraint failed: t.id");
  EXPECT_FALSE(from_string.is(ErrorKind::Unique));
}

TEST_F(SqliteTest, TypedGettersAcceptOnlyTheirStorageClass) {
  // Flattens the result of any getter into one string, so that a single table can hold values and
  // errors alike. The branches need if constexpr: the ones not chosen would not compile, such as
  // std::to_string on a Blob.
  auto show = [](auto result) -> std::string {
    if (!result) return "error: " + result.error();
    using V = std::decay_t<decltype(*result)>;
    if constexpr (std::is_same_v<V, std::string>) return *result;
    else if constexpr (std::is_same_v<V, std::optional<std::string>>) return *result ? **result : "none";
    else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) return *result ? std::to_string(**result) : "none";
    else if constexpr (std::is_same_v<V, std::optional<double>>) return *result ? std::to_string(**result) : "none";
    else if constexpr (std::is_same_v<V, Blob>) return std::to_string(result->size()) + " bytes";
    else return std::to_string(*result);
  };
  struct Row {
    const char* id;
    int index;
    const char* getter;
    std::string expected;
  };
  // The index counts from 0 over the five columns selected below, so 2 is r and 9 is out of range.
  // For row 'a', get_i64 on r finds the real 2.5 and reports the type instead of cutting it to 2.
  // Only the optional getters take NULL, and they still refuse a wrong class.
  const Row rows[] = {
      {"a", 1, "i64", "7"},
      {"a", 1, "f64", "7.000000"},  // an integer reads as a real
      {"a", 2, "f64", "2.500000"},
      {"a", 2, "i64", "error: Invalid column type Real at index: 2, name: r"},
      {"a", 3, "text", "x"},
      {"a", 1, "text", "error: Invalid column type Integer at index: 1, name: n"},
      {"a", 4, "blob", "2 bytes"},
      {"a", 3, "blob", "error: Invalid column type Text at index: 3, name: s"},
      {"a", 4, "text", "error: Invalid column type Blob at index: 4, name: b"},
      {"nulls", 3, "text", "error: Invalid column type Null at index: 3, name: s"},
      {"nulls", 1, "i64", "error: Invalid column type Null at index: 1, name: n"},
      {"nulls", 3, "opt_text", "none"},
      {"nulls", 1, "opt_i64", "none"},
      {"nulls", 2, "opt_f64", "none"},
      {"a", 3, "opt_text", "x"},
      {"a", 3, "opt_i64", "error: Invalid column type Text at index: 3, name: s"},
      {"a", 1, "bool", "1"},
      {"a", 9, "i64", "error: Invalid column index: 9"},
  };
  for (const auto& row : rows) {
    // The mapper hands back a getter's error as ordinary text, so query_row itself succeeds and
    // the ASSERT below fails only when the query does.
    auto got = db_.query_row("SELECT id, n, r, s, b FROM t WHERE id = ?1", {std::string(row.id)},
                             [&](const Statement& s) -> vessa::core::Result<std::string> {
                               std::string g = row.getter;
                               if (g == "i64") return show(s.get_i64(row.index));
                               if (g == "f64") return show(s.get_f64(row.index));
                               if (g == "text") return show(s.get_text(row.index));
                               if (g == "blob") return show(s.get_blob(row.index));
                               if (g == "bool") return show(s.get_bool(row.index));
                               if (g == "opt_text") return show(s.get_opt_text(row.index));
                               if (g == "opt_i64") return show(s.get_opt_i64(row.index));
                               // Any name not matched above lands here, so a new getter in the
                               // table needs its own line before this one.
                               return show(s.get_opt_f64(row.index));
                             });
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.expected) << row.id << " column " << row.index << " via " << row.getter;
  }
}

TEST_F(SqliteTest, QueryAllFailsOnTheFirstBadRow) {
  // Row 'a' comes first and reads fine as 'x'; the NULL in the second row then fails the whole
  // call, and the value already read is not returned.
  auto all = db_.query_all("SELECT s FROM t ORDER BY id", {}, [](const Statement& s) { return s.get_text(0); });
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), "Invalid column type Null at index: 0, name: s");

  auto ids = db_.query_all("SELECT id FROM t ORDER BY id", {}, [](const Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "nulls"}));
}

TEST_F(SqliteTest, BoundTextIsStoredVerbatim) {
  // Pasted into SQL text, a single quote would end the literal early, and the third value would go
  // on to drop the table. The empty text must come back as text, since get_text would refuse a
  // NULL.
  const std::string tricky[] = {"it's", "\"quoted\"", "'); DROP TABLE t; --", "多字节 ✓", ""};
  for (const auto& value : tricky) {
    // The suffix keeps the key apart from the fixture's ids and nonempty even for the empty value,
    // whose id is "#id".
    auto changed = db_.execute("INSERT INTO t (id, s) VALUES (?1, ?2)", {value + "#id", value});
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ(*changed, 1);
    auto back = db_.query_row("SELECT s FROM t WHERE id = ?1", {value + "#id"},
                              [](const Statement& s) { return s.get_text(0); });
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value);
  }
  EXPECT_TRUE(db_.table_exists("t"));

  // Optional and boolean helpers bind NULL and 0/1; an empty blob stays a blob.
  ASSERT_TRUE(db_.execute("INSERT INTO t (id, s, n, b) VALUES (?1, ?2, ?3, ?4)",
                          {std::string("p"), param(std::optional<std::string>()), param(true), Blob{}}));
  auto kinds = db_.query_row("SELECT typeof(s), n, typeof(b) FROM t WHERE id = 'p'", {},
                             [](const Statement& s) -> vessa::core::Result<std::string> {
                               // typeof() reports the storage class as text, so the NULL in s can
                               // be checked without a getter that would refuse it.
                               return *s.get_text(0) + " " + std::to_string(*s.get_i64(1)) + " " + *s.get_text(2);
                             });
  ASSERT_TRUE(kinds) << kinds.error();
  EXPECT_EQ(*kinds, "null 1 blob");
}

// Texts bound and read without a copy hold the same bytes as copied ones: embedded NULs, non-ASCII
// text and the empty text stay text; a blob's bytes read alike, other classes read empty.
TEST_F(SqliteTest, TextViewsBindAndReadTheSameBytesAsCopies) {
  auto insert = db_.prepare("INSERT INTO t (id, s) VALUES (?1, ?2)");
  ASSERT_TRUE(insert) << insert.error();
  // The length is given because building the string from the literal alone would stop at the NUL
  // and keep just "a".
  const std::string values[] = {std::string("a\0b", 3), "多字节 ✓", ""};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const std::string id = "v" + std::to_string(i);
    // A view is bound without a copy, so the bytes must stay alive and unchanged until step() has
    // run. That is why id is a named variable and not a temporary in the call.
    ASSERT_TRUE(insert->bind_text_view(1, id));
    ASSERT_TRUE(insert->bind_text_view(2, values[i]));
    ASSERT_TRUE(insert->step());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    ASSERT_TRUE(insert->reset());
    auto back = db_.query_row("SELECT s, typeof(s) FROM t WHERE id = ?1", {id},
                              [](const Statement& s) -> vessa::core::Result<std::string> {
                                // The view points into memory owned by the statement, so the bytes
                                // are copied out before the mapper returns.
                                return std::string(s.bytes_view(0)) + "|" + *s.get_text(1);
                              });
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, values[i] + "|text");
  }
  EXPECT_EQ(insert->bind_text_view(3, "x").error(), "Invalid parameter index: 3");
  // The blob gives its two bytes and s gives "x", while n and r give nothing between their
  // separators, which makes the three bars in a row.
  auto others = db_.query_row("SELECT b, n, r, s FROM t WHERE id = 'a'", {}, [](const Statement& s) -> vessa::core::Result<std::string> {
    return std::string(s.bytes_view(0)) + "|" + std::string(s.bytes_view(1)) + "|" + std::string(s.bytes_view(2)) + "|" +
           std::string(s.bytes_view(3));
  });
  ASSERT_TRUE(others) << others.error();
  EXPECT_EQ(*others, "\x01\x02|||x");
}

TEST_F(SqliteTest, ParameterCountAndExtraStatementsAreRefused) {
  // SQLite itself would read an unbound ?2 as NULL and insert the row, so the count has to be
  // checked before the statement runs.
  auto too_few = db_.execute("INSERT INTO t (id, s) VALUES (?1, ?2)", {std::string("q")});
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error(), "Wrong number of parameters passed to query. Got 1, needed 2");

  auto two = db_.execute("INSERT INTO t (id) VALUES ('q1'); INSERT INTO t (id) VALUES ('q2')");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Multiple statements provided");
  // A trailing semicolon, space or comment is not a second statement.
  EXPECT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('q3');  -- done\n"));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // The guard is never committed, so the end of this block rolls the insert back.
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('dropped')"));
  }
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx) << tx.error();
    ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  auto ids = db_.query_all("SELECT id FROM t ORDER BY id", {}, [](const Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "kept", "nulls"}));

  // BEGIN IMMEDIATE takes the write lock at once: a second connection cannot begin while one is open.
  auto other = Connection::open(dir_ / "test.sqlite");
  ASSERT_TRUE(other);
  // With no waiting time, the begin below fails at once instead of waiting for a lock that this
  // same thread holds.
  ASSERT_TRUE(other->busy_timeout(0));
  auto first = Transaction::begin(db_);
  ASSERT_TRUE(first);
  auto second = Transaction::begin(*other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "database is locked");
}

TEST_F(SqliteTest, NestedGuardIsASavepointOfTheCallersTransaction) {
  // The pattern also matches the fixture's row 'nulls', which is why it ends every list expected
  // below.
  auto ids = [&] {
    return *db_.query_all("SELECT id FROM t WHERE id LIKE 'n%' ORDER BY id", {},
                          [](const Statement& s) { return s.get_text(0); });
  };
  {
    // Four rows go in at three depths. n1 belongs to the outer guard and n2 to a committed inner
    // one, so both stay. n3 and n4 belong to guards that are dropped, and each takes only its own
    // row with it.
    auto outer = Transaction::begin(db_);
    ASSERT_TRUE(outer) << outer.error();
    EXPECT_FALSE(outer->nested());
    ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('n1')"));
    {
      // SQLite does not allow a BEGIN inside an open transaction, so the same call has to make a
      // savepoint here.
      auto inner = Transaction::begin(db_);
      ASSERT_TRUE(inner) << inner.error();
      EXPECT_TRUE(inner->nested());
      ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('n2')"));
      {
        auto innermost = Transaction::begin(db_);
        ASSERT_TRUE(innermost);
        ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('n3')"));
      }  // dropped: only its own row goes
      ASSERT_TRUE(inner->commit());
    }
    {
      auto dropped = Transaction::begin(db_);
      ASSERT_TRUE(dropped);
      ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('n4')"));
    }
    EXPECT_TRUE(in_transaction(db_));  // the caller's transaction is still open
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_FALSE(in_transaction(db_));
  EXPECT_EQ(ids(), (std::vector<std::string>{"n1", "n2", "nulls"}));

  // A committed savepoint still goes when the caller's transaction rolls back.
  {
    // The guards are destroyed in reverse order: the inner one is already committed and has
    // nothing left to undo, then the outer one rolls back and takes n5 with it.
    auto outer = Transaction::begin(db_);
    ASSERT_TRUE(outer);
    auto inner = Transaction::begin(db_);
    ASSERT_TRUE(inner);
    ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('n5')"));
    ASSERT_TRUE(inner->commit());
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"n1", "n2", "nulls"}));
}

// A writer that commits and begins again at once, on its own thread, never keeps another thread's
// writer out, whether that one writes in a transaction or with a lone statement: SQLite's busy
// handler alone only polls, and misses the moment between two turns.
TEST_F(SqliteTest, WritersOfOneFileTakeTurnsInTheOrderTheyAsked) {
  std::atomic<bool> victim_done{false};
  std::atomic<int> hammer_turns{0};
  // A plain string shared with the thread: the hammer alone writes it, and the test reads it only
  // after join(), so it needs no lock. The two values read while both threads run are atomic.
  std::string hammer_error;
  std::thread hammer([&] {
    auto connection = Connection::open(dir_ / "test.sqlite");
    if (!connection) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!victim_done && std::chrono::steady_clock::now() < until) {
      auto tx = Transaction::begin(*connection);
      if (!tx) {
        hammer_error = tx.error();
        return;
      }
      (void)connection->execute("UPDATE t SET n = n + 1 WHERE id = 'a'");
      // Sleeping inside the open transaction keeps the lock held for nearly the whole turn; it is
      // free only for the instant between commit() and the next begin().
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto done = tx->commit(); !done) hammer_error = done.error();
      ++hammer_turns;
    }
  });
  while (hammer_turns == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The hammer has finished a turn by now, so the victim meets a writer already at work.
  auto victim = Connection::open(dir_ / "test.sqlite");
  ASSERT_TRUE(victim);
  // At about 20 ms a turn, the hammer could still go round some 50 times before the victim gives
  // up.
  ASSERT_TRUE(victim->busy_timeout(1000));  // short, so a starved writer fails quickly
  // Its turns alternate between a transaction and a write statement run on its own.
  for (int i = 0; i < 20; ++i) {
    const std::string id = "v" + std::to_string(i);
    if (i % 2 == 0) {
      auto tx = Transaction::begin(*victim);
      ASSERT_TRUE(tx) << "turn " << i << ": " << tx.error();
      ASSERT_TRUE(victim->execute("INSERT INTO t (id) VALUES (?1)", {id}));
      ASSERT_TRUE(tx->commit());
    } else {
      auto lone = victim->execute("INSERT INTO t (id) VALUES (?1)", {id});
      ASSERT_TRUE(lone) << "turn " << i << ": " << lone.error();
    }
  }
  // The victim's ids run from v0 to v19 and no fixture row starts with v. A failed query gives -1,
  // which cannot be mistaken for a count.
  EXPECT_EQ(victim->query_row("SELECT COUNT(*) FROM t WHERE id LIKE 'v%'", {},
                              [](const Statement& row) { return row.get_i64(0); }).value_or(-1),
            20);
  // Read before the flag is set, so turns the hammer takes after the victim has finished do not
  // count.
  const int turns_meanwhile = hammer_turns;
  victim_done = true;
  hammer.join();
  EXPECT_EQ(hammer_error, "");
  // The victim writes 20 times, so taking turns should give the hammer about as many; asking for
  // half leaves room for uneven scheduling.
  EXPECT_GE(turns_meanwhile, 10) << "the two writers alternated";
}

TEST_F(SqliteTest, DeferredGuardTakesNoLockUntilItWrites) {
  auto other = Connection::open(dir_ / "test.sqlite");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->busy_timeout(0));
  // A deferred BEGIN takes no lock until the first statement touches the database, so the other
  // connection can begin and commit with no waiting time while this guard is open.
  auto deferred = Transaction::begin(db_, Transaction::Mode::Deferred);
  ASSERT_TRUE(deferred) << deferred.error();
  auto writer = Transaction::begin(*other);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->commit());
  EXPECT_TRUE(deferred->commit());
  // The first commit ended the transaction, so a second one on the same guard is an error and not
  // a silent success.
  EXPECT_FALSE(deferred->commit());
}

TEST_F(SqliteTest, StatementOutlivesMovedConnection) {
  auto stmt = db_.prepare("SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(stmt);
  // The statement was prepared through db_, and the database must stay open under it once another
  // Connection object owns it. From here on db_ is only assigned to, in TearDown.
  Connection moved = std::move(db_);
  auto row = stmt->step();
  // The first test is for a call that succeeded, the second for a row being there.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(*stmt->get_text(0), "a");
  EXPECT_EQ(*stmt->column_index("id"), 0);
  EXPECT_EQ(stmt->column_index("nope").error(), "Invalid column name: nope");
}

TEST_F(SqliteTest, SchemaHelpers) {
  auto cols = db_.table_columns("t");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "n", "r", "s", "b"}));
  // Taken as a value, this is just an odd name that no table has. Spliced into the query, its
  // quotes would add a condition that is true for every row.
  EXPECT_FALSE(db_.table_exists("t' OR '1'='1"));
  ASSERT_TRUE(db_.execute("INSERT INTO t (id) VALUES ('r1')"));
  EXPECT_EQ(db_.changes(), 1);
  // The fixture's two rows hold rowids 1 and 2, so the new one gets 3.
  EXPECT_EQ(db_.last_insert_rowid(), 3);
}

TEST_F(SqliteTest, OpenAcceptsUriNamesAndReportsFailures) {
  // The mode in the name asks SQLite to create the file, which does not exist yet.
  auto uri = Connection::open("file:" + (dir_ / "uri.sqlite").string() + "?mode=rwc");
  ASSERT_TRUE(uri) << uri.error();
  EXPECT_TRUE(fs::exists(dir_ / "uri.sqlite"));

  // SQLite creates a missing file but not a missing folder.
  auto bad = Connection::open(dir_ / "missing-folder" / "x.sqlite");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "unable to open database file");

  // Opening succeeds on an existing file; the refusal comes with the first write.
  auto ro = Connection::open_read_only(dir_ / "test.sqlite");
  ASSERT_TRUE(ro);
  auto write = ro->execute("INSERT INTO t (id) VALUES ('ro')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "attempt to write a readonly database");
}

TEST_F(SqliteTest, LoadsTheVectorExtension) {
  fs::path vec = fs::path(VESSA_DEPS_DIR) / "vec0.so";
  if (!fs::exists(vec)) GTEST_SKIP() << "sqlite-vec not fetched";
  auto loaded = db_.load_extension(vec, "sqlite3_vec_init");
  ASSERT_TRUE(loaded) << loaded.error();
  // The function exists only once the extension has registered it, so an answer shows that the
  // entry point ran.
  auto version = db_.query_row("SELECT vec_version()", {}, [](const Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(version) << version.error();
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(version->rfind("v0.", 0), 0u) << *version;

  auto missing = db_.load_extension(dir_ / "nothing.so");
  ASSERT_FALSE(missing);
  // The rest of the message comes from the system's loader and may vary, so only the file name is
  // checked.
  EXPECT_NE(missing.error().find("nothing.so"), std::string::npos) << missing.error();
  // Loading stays closed to SQL text.
  EXPECT_FALSE(db_.execute("SELECT load_extension(?1)", {vec.string()}));
}

}  // namespace
