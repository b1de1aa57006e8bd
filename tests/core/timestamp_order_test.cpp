/*
 * Checks that stamps kept as text in SQLite sort by the time they denote. The stamps go into an
 * in-memory table, come back ordered by the expression timestamp_order_sql builds, and are
 * compared as a whole list. The end shows why a plain text sort would not do.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time.hpp"

namespace sql = vessa::core::sqlite;

TEST(TimestampOrder, SortsStoredStampsByTheTimeTheyDenote) {
  // An in-memory database lives only as long as its connection, so this one serves every step.
  auto connection = sql::Connection::open(":memory:");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec_batch("CREATE TABLE t (stamp TEXT)"));
  // Inserted shuffled; both the "Z" form and the "+00:00" form, fractions trimmed as written.
  const std::vector<std::string> shuffled{
      "2026-01-01T10:00:05.3Z",        "2026-01-01T10:00:05Z",       "2026-01-01T10:00:04.999999999Z",
      "2026-01-01T10:00:05.25Z",       "2026-01-01T10:00:05.000000001Z", "2025-12-31T23:59:59.9Z",
      "2026-01-01T10:00:05.3+00:00",   "2026-01-01T10:00:05.1+00:00", "2026-01-01T10:00:06+00:00"};
  for (const auto& stamp : shuffled) ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (?1)", {stamp}));
  // The two spellings of 05.3 are equal in time, so rowid settles them in insertion order, Z form
  // first.
  auto sorted = connection->query_all(
      "SELECT stamp FROM t ORDER BY " + vessa::core::timestamp_order_sql("stamp") + " DESC, rowid ASC", {},
      [](const sql::Statement& row) { return row.get_text(0); });
  ASSERT_TRUE(sorted);
  EXPECT_EQ(*sorted, (std::vector<std::string>{
                         "2026-01-01T10:00:06+00:00", "2026-01-01T10:00:05.3Z", "2026-01-01T10:00:05.3+00:00",
                         "2026-01-01T10:00:05.25Z", "2026-01-01T10:00:05.1+00:00", "2026-01-01T10:00:05.000000001Z",
                         "2026-01-01T10:00:05Z", "2026-01-01T10:00:04.999999999Z", "2025-12-31T23:59:59.9Z"}));
  // What the program writes now sorts after what it wrote a moment ago.
  std::string earlier = vessa::core::format_timestamp_z(vessa::core::Clock::time_point{} + std::chrono::seconds(5));
  std::string later =
      vessa::core::format_timestamp_z(vessa::core::Clock::time_point{} + std::chrono::milliseconds(5300));
  // The texts first differ after the seconds, where '.' has a lower character code than 'Z'.
  EXPECT_LT(later, earlier);  // as text, the wrong way round
}
