/*
 * Covers reading sessions from start to end, the statistics drawn from them, and the activity log.
 * Sessions are selected by user and by a window of days counted back from now, so started_at has
 * to be stored in one fixed text form, which the first test pins down. The statistics tests insert
 * rows directly to control age and values, while the lifecycle test goes through start, update and
 * end. Sums are expected to stop at the largest integer instead of overflowing.
 */
#include "viewpoint_store/domain/library/reading.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "core/time.hpp"
#include "../library_fixture.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using OS = std::optional<std::string>;
using Reading = testing::LibraryDb;
using std::chrono::system_clock;

TEST(ReadingTimestamp, OffsetFormWithShortestFraction) {
  struct Case {
    std::int64_t seconds, nanos;
    OS want;
  };
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: half a second
  // is .500 and one nanosecond takes all nine. Times before 1970 work too. The last case is one
  // second past the end of year 9999 and has no text form.
  const Case cases[] = {
      {0, 0, OS("1970-01-01T00:00:00+00:00")},
      {1772352930, 123456000, OS("2026-03-01T08:15:30.123456+00:00")},
      {1772352930, 500000000, OS("2026-03-01T08:15:30.500+00:00")},
      {1772352930, 1, OS("2026-03-01T08:15:30.000000001+00:00")},
      {951825600, 0, OS("2000-02-29T12:00:00+00:00")},
      {-1, 0, OS("1969-12-31T23:59:59+00:00")},
      {253402300799, 0, OS("9999-12-31T23:59:59+00:00")},
      {253402300800, 0, std::nullopt},
  };
  for (const auto& tc : cases) EXPECT_EQ(reading_timestamp_at(tc.seconds, tc.nanos), tc.want) << tc.seconds;
}

class ReadingStatsDb : public Reading {
 protected:
  void session(const std::string& user, std::chrono::seconds ago, std::int64_t duration, OS scroll) {
    // Start times are relative to the current clock, so the windows do not depend on the date of
    // the run. Each row also gets 2 page turns and 1 annotation, which the expected totals build
    // on.
    const std::string started = core::format_timestamp_offset(system_clock::now() - ago);
    // scroll is pasted in as SQL text, so a missing value becomes a real NULL.
    exec("INSERT INTO reading_sessions (id, user_id, target_type, target_id, started_at, duration_seconds, page_turns, "
         "annotation_count, scroll_depth, created_at, updated_at) VALUES ('" + std::to_string(next_++) + "', '" + user +
         "', 'PAPER', 'p', '" + started + "', " + std::to_string(duration) + ", 2, 1, " + scroll.value_or("NULL") +
         ", 't', 't');");
  }
  int next_ = 0;
};

TEST_F(ReadingStatsDb, WindowUserAndAverages) {
  using namespace std::chrono_literals;
  auto empty = get_reading_stats(Database(db), std::nullopt, std::nullopt);
  ASSERT_TRUE(empty) << empty.error();
  // Without sessions the averages must come out as the default values, not as a division by zero.
  EXPECT_EQ(*empty, ReadingStats{});

  // Placed on both sides of the default window: 29 days ago counts, 31 days ago does not. The last
  // row belongs to another user and is left out when no user is given.
  session("local", 24h * 29, 100, OS("0.5"));
  session("local", 24h * 31, 1000, OS("1.0"));
  session("local", 1h, 50, std::nullopt);
  session("someone", 1h, 7, OS("0.9"));

  auto stats = get_reading_stats(Database(db), std::nullopt, std::nullopt);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->total_sessions, 2);
  // The two sessions that count give 100 + 50 = 150, an average of 75, and 2 * 2 = 4 page turns.
  EXPECT_EQ(stats->total_duration, 150);
  EXPECT_DOUBLE_EQ(stats->avg_duration, 75.0);
  EXPECT_EQ(stats->total_page_turns, 4);
  EXPECT_EQ(stats->total_annotations, 2);
  EXPECT_DOUBLE_EQ(stats->avg_scroll_depth, 0.5);  // NULL depths are left out of the average

  // 40 days also takes in the session from 31 days ago. Zero and negative windows begin now or in
  // the future, so they find nothing but are not errors.
  const std::pair<std::optional<std::int64_t>, std::int64_t> windows[] = {{40, 3}, {1, 1}, {0, 0}, {-1, 0}};
  for (auto [days, want] : windows) {
    auto got = get_reading_stats(Database(db), days, std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->total_sessions, want) << "days " << *days;
  }
  EXPECT_EQ(get_reading_stats(Database(db), std::nullopt, OS("someone"))->total_sessions, 1);
}

// One session of the largest duration must not fail every window holding it; negative values count as 0.
TEST_F(ReadingStatsDb, SumsSaturateAndNegativesCountAsZero) {
  using namespace std::chrono_literals;
  // The largest value plus 10 does not fit in 64 bits, which is what forces the sum to stop at the
  // maximum.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  session("local", 1h, max, OS("0.8"));
  session("local", 2h, 10, OS("-5"));
  session("local", 3h, -20, OS("0.4"));
  auto stats = get_reading_stats(Database(db), std::nullopt, std::nullopt);
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->total_sessions, 3);
  EXPECT_EQ(stats->total_duration, max);
  // The average is worked out in floating point from the separate durations, with -20 taken as 0,
  // and not from the capped total.
  EXPECT_DOUBLE_EQ(stats->avg_duration, (static_cast<double>(max) + 10.0) / 3.0);
  // A negative depth becomes 0 but still counts as a session, so the divisor is 3. A NULL depth
  // would not be counted.
  EXPECT_DOUBLE_EQ(stats->avg_scroll_depth, (0.8 + 0.0 + 0.4) / 3.0);
  EXPECT_EQ(stats->total_page_turns, 6);
  exec("UPDATE reading_sessions SET page_turns = " + std::to_string(max));
  EXPECT_EQ(get_reading_stats(Database(db), std::nullopt, std::nullopt)->total_page_turns, max);
}

TEST_F(Reading, UnrepresentableWindowIsRejected) {
  // The two extremes would overflow when turned into seconds. Four million days is almost 11,000
  // years, which fits in the integer but leaves the range of dates that can be written, in either
  // direction.
  for (std::int64_t days : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                            std::int64_t{4'000'000}, std::int64_t{-4'000'000}}) {
    auto stats = get_reading_stats(Database(db), days, std::nullopt);
    ASSERT_FALSE(stats) << days;
    EXPECT_EQ(stats.error(), "Invalid date range");
  }
}

TEST_F(Reading, SessionLifecycle) {
  auto id = start_reading_session(Database(db), "PAPER", "p1", std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 26u);
  // A new session belongs to "local" when no user is given, and starts with an empty list of
  // hotspots and a duration of 0.
  EXPECT_EQ(texts("SELECT user_id || '|' || dwell_hotspots_json || '|' || duration_seconds FROM reading_sessions"),
            std::vector<std::string>{"local|[]|0"});
  const std::string started = texts("SELECT started_at FROM reading_sessions").front();
  EXPECT_TRUE(started.ends_with("+00:00")) << started;
  EXPECT_EQ(texts("SELECT created_at FROM reading_sessions").front(), started);

  // The two updates set different fields, in the order duration, page turns, annotations,
  // hotspots, scroll depth. The row must end up with both sets, so a field left out keeps its
  // stored value and is not reset to NULL.
  ASSERT_TRUE(update_reading_session(Database(db), *id, {std::nullopt, 12, std::nullopt, std::nullopt, 0.75}));
  ASSERT_TRUE(update_reading_session(Database(db), *id, {30, std::nullopt, 2, OS("[{\"y\":1}]"), std::nullopt}));
  EXPECT_EQ(texts("SELECT duration_seconds || '|' || page_turns || '|' || annotation_count || '|' || "
                  "dwell_hotspots_json || '|' || scroll_depth FROM reading_sessions"),
            std::vector<std::string>{"30|12|2|[{\"y\":1}]|0.75"});
  // Only the update time changes without fields.
  ASSERT_TRUE(update_reading_session(Database(db), *id, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // Updating does not end the session, and the 12 page turns survive an update that carries no
  // fields.
  EXPECT_EQ(count("SELECT COUNT(*) FROM reading_sessions WHERE ended_at IS NULL AND page_turns = 12"), 1);

  ASSERT_TRUE(end_reading_session(Database(db), *id));
  const auto ended = texts("SELECT ended_at FROM reading_sessions");
  EXPECT_TRUE(ended.front().ends_with("+00:00"));
  // Ending writes one and the same time to both columns.
  EXPECT_EQ(texts("SELECT updated_at FROM reading_sessions"), ended);

  // Ending or updating an unknown session succeeds without effect, and the row count shows that
  // none was added.
  EXPECT_TRUE(end_reading_session(Database(db), "missing"));
  EXPECT_TRUE(update_reading_session(Database(db), "missing", {1, 1, 1, OS("[]"), 1.0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM reading_sessions"), 1);
}

TEST_F(Reading, ActivityRow) {
  ASSERT_TRUE(log_reading_activity(Database(db), {"open", "PAPER", "p1", std::nullopt, std::nullopt, std::nullopt}));
  ASSERT_TRUE(log_reading_activity(Database(db), {"read", "BOOK", "b1", 45, OS("{\"k\":1}"), OS("u2")}));
  // A missing user becomes "local", while a missing duration or metadata stays NULL in the row.
  // COALESCE makes those visible, since a NULL would blank the whole joined text.
  EXPECT_EQ(texts("SELECT user_id || '|' || action || '|' || COALESCE(duration_seconds, 'null') || '|' || "
                  "COALESCE(metadata_json, 'null') FROM user_activities ORDER BY action"),
            (std::vector<std::string>{"local|open|null|null", "u2|read|45|{\"k\":1}"}));
  // All three times of an entry must be the same text, so they come from a single reading of the
  // clock, in the offset form that sessions use.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_activities WHERE activity_date = created_at AND created_at = updated_at "
                  "AND activity_date LIKE '%+00:00'"),
            2);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
