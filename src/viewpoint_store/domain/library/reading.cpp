/*
 * Stores reading sessions and activity entries, and sums up the sessions of a recent window. A
 * session is inserted with zero counters, changed by partial updates and given an end time, each
 * step finding its row by the id that the start returned. Statistics read the session rows and not
 * the activity log. Their window start is compared with started_at as text, so both have to keep
 * one time-stamp form whose text order is time order.
 */
#include "viewpoint_store/domain/library/reading.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
using std::chrono::system_clock;

namespace {
constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 as Unix seconds: four-digit years keep text order.
constexpr std::int64_t kEarliest = -62'167'219'200;
constexpr std::int64_t kLatest = 253'402'300'799;

// Rounds toward negative infinity, where C++ division rounds toward zero. For -1 over 86,400 the
// quotient is 0 and the correction makes it -1, so moments before 1970 fall on the day they belong
// to.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Whole seconds and the nanoseconds left over. Flooring keeps the second part within 0 to
// 999,999,999 even for a clock before 1970, the range reading_timestamp_at accepts.
std::pair<std::int64_t, std::int64_t> now_parts() {
  const auto since = system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t seconds = floor_div(ns, 1'000'000'000);
  return {seconds, ns - seconds * 1'000'000'000};
}

std::string now_text() { return core::current_timestamp_offset(); }
}  // namespace

std::optional<std::string> reading_timestamp_at(std::int64_t unix_seconds, std::int64_t nanoseconds) {
  // Checked before any formatting, so the year has four digits and the fraction at most nine.
  if (unix_seconds < kEarliest || unix_seconds > kLatest || nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
    return std::nullopt;
  }
  // With the floored day the remainder is never negative: second -1 is day -1 and second 86,399,
  // which prints as 1969-12-31T23:59:59.
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t second_of_day = unix_seconds - days * kSecondsPerDay;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60));
  std::string text = buffer;
  // The fraction takes the shortest of three, six or nine digits that loses nothing, and a whole
  // second has none: 250,000,000 gives ".250", 1,000 gives ".000001" and 1,500 gives ".000001500".
  if (nanoseconds != 0) {
    char fraction[16];
    if (nanoseconds % 1'000'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(nanoseconds / 1'000'000));
    } else if (nanoseconds % 1'000 == 0) {
      std::snprintf(fraction, sizeof fraction, ".%06lld", static_cast<long long>(nanoseconds / 1'000));
    } else {
      std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanoseconds));
    }
    text += fraction;
  }
  // The varying length does not disturb text order, because "+" sorts before both "." and the
  // digits: "…:05+00:00" comes before "…:05.250+00:00", and that before "…:05.250001+00:00".
  return text + "+00:00";
}

const RecordTable<ReadingStats>& reading_stats_table() {
  using R = ReadingStats;
  namespace json = core::json;
  // Built on the first call and shared by reference from then on. The fields are marked unstored
  // because the figures are computed from session rows.
  static const RecordTable<R> table{"ReadingStats",
                                    {
                                        fields::unstored(json::i64_field("totalSessions", &R::total_sessions)),
                                        fields::unstored(json::i64_field("totalDuration", &R::total_duration)),
                                        fields::unstored(json::f64_field("avgDuration", &R::avg_duration)),
                                        fields::unstored(json::i64_field("totalPageTurns", &R::total_page_turns)),
                                        fields::unstored(json::i64_field("totalAnnotations", &R::total_annotations)),
                                        fields::unstored(json::f64_field("avgScrollDepth", &R::avg_scroll_depth)),
                                    }};
  return table;
}

core::OrderedJson to_json(const ReadingStats& stats) { return reading_stats_table().to_json(stats); }

// One clock reading fills started_at, created_at and updated_at, so the three agree. The counters
// start at 0 rather than NULL, so a session that gets no update still counts in the averages of
// get_reading_stats and lowers them.
core::Result<std::string> start_reading_session(const Database& db, const std::string& target_type,
                                                const std::string& target_id,
                                                const std::optional<std::string>& user_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string id = core::new_ulid();
  const std::string now = now_text();
  auto inserted = connection->execute(
      "INSERT INTO reading_sessions ( id, user_id, target_type, target_id, started_at, duration_seconds, page_turns, "
      "annotation_count, dwell_hotspots_json, scroll_depth, created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, 0, "
      "0, 0, '[]', 0, ?6, ?7)",
      {id, user_id.value_or("local"), target_type, target_id, now, now, now});
  if (!inserted) return core::fail(inserted.error());
  return id;
}

// Builds the SET list from the fields present, numbering placeholders as it goes. With page_turns
// and scroll_depth given, it reads "page_turns = ?1, scroll_depth = ?2, updated_at = ?3 WHERE id =
// ?4".
core::Status update_reading_session(const Database& db, const std::string& session_id,
                                    const ReadingSessionUpdate& update) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string now = now_text();
  std::string assignments;
  std::vector<sql::Param> values;
  auto assign = [&](const char* column, sql::Param value) {
    if (!assignments.empty()) assignments += ", ";
    // The value goes in before the number is taken, since SQLite counts parameters from 1 and the
    // new size is then this value's number. Column names are joined into the text, so they must
    // stay literals as in the calls below.
    values.push_back(std::move(value));
    assignments += std::string(column) + " = ?" + std::to_string(values.size());
  };
  if (update.duration_seconds) assign("duration_seconds", *update.duration_seconds);
  if (update.page_turns) assign("page_turns", *update.page_turns);
  if (update.annotation_count) assign("annotation_count", *update.annotation_count);
  if (update.dwell_hotspots_json) assign("dwell_hotspots_json", *update.dwell_hotspots_json);
  if (update.scroll_depth) assign("scroll_depth", *update.scroll_depth);
  // Assigned whatever else is given, so the SET list is never empty and the statement stays valid
  // for an update without fields.
  assign("updated_at", now);
  // The id goes in after the last assignment; the WHERE clause takes the final size as its number.
  values.push_back(session_id);
  const std::string statement =
      "UPDATE reading_sessions SET " + assignments + " WHERE id = ?" + std::to_string(values.size());
  auto updated = connection->execute(statement, values);
  if (!updated) return core::fail(updated.error());
  return {};
}

// Leaves the duration and counters as the last update stored them; it does not work out a duration
// from the start time. A second call moves the end time, and an unknown id changes no row yet
// still succeeds.
core::Status end_reading_session(const Database& db, const std::string& session_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string now = now_text();
  auto updated = connection->execute("UPDATE reading_sessions SET ended_at = ?1, updated_at = ?2 WHERE id = ?3",
                                     {now, now, session_id});
  if (!updated) return core::fail(updated.error());
  return {};
}

// Adds a row of its own on each call and touches no session. activity_date receives the full time
// stamp, the same text as created_at. An absent duration or metadata goes through sql::param as an
// optional value.
core::Status log_reading_activity(const Database& db, const ReadingActivity& activity) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  const std::string now = now_text();
  auto inserted = connection->execute(
      "INSERT INTO user_activities ( id, user_id, activity_date, action, target_type, target_id, duration_seconds, "
      "metadata_json, created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {core::new_ulid(), activity.user_id.value_or("local"), now, activity.action, activity.target_type,
       activity.target_id, sql::param(activity.duration_seconds), sql::param(activity.metadata_json), now, now});
  if (!inserted) return core::fail(inserted.error());
  return {};
}

// Works out the window start first, so a bad range fails before the database is opened, then goes
// through the matching rows once. Totals and averages are kept apart: for durations of 60, NULL
// and -5 the result is 3 sessions, a total of 60 and an average of 30, because the NULL is left
// out of the divisor and the -5 counts as 0.
core::Result<ReadingStats> get_reading_stats(const Database& db, std::optional<std::int64_t> days,
                                             const std::optional<std::string>& user_id) {
  // 30 days of 86,400 seconds, kept when no day count is given.
  std::int64_t window = 2'592'000;
  // The product can exceed 64 bits for a huge day count, which is reported instead of wrapping
  // into a wrong window.
  if (days && __builtin_mul_overflow(*days, kSecondsPerDay, &window)) return core::fail("Invalid date range");
  auto [now_seconds, now_nanos] = now_parts();
  std::int64_t start_seconds = 0;
  if (__builtin_sub_overflow(now_seconds, window, &start_seconds)) return core::fail("Invalid date range");
  // Fails for a start outside years 0000 to 9999: 1,000,000 days back is some 2,700 years. The
  // current nanoseconds are kept, so the window is exact below the second.
  auto start = reading_timestamp_at(start_seconds, now_nanos);
  if (!start) return core::fail("Invalid date range");

  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Summed here rather than by SQLite: one huge value saturates instead of failing the whole window,
  // and a negative duration or scroll depth counts as 0.
  auto statement = connection->prepare(
      "SELECT duration_seconds, page_turns, annotation_count, scroll_depth FROM reading_sessions "
      "WHERE user_id = ?1 AND started_at >= ?2");
  if (!statement) return core::fail(statement.error());
  if (auto bound = statement->bind_all({user_id.value_or("local"), *start}); !bound) return core::fail(bound.error());
  ReadingStats stats;
  // On overflow the sum is set to the limit on the side of the added value, as both operands then
  // have the same sign: INT64_MAX plus 5 stays INT64_MAX.
  auto add = [](std::int64_t& sum, std::int64_t value) {
    if (__builtin_add_overflow(sum, value, &sum)) sum = value < 0 ? INT64_MIN : INT64_MAX;
  };
  // The averages have their own wide totals, so a saturated integer sum does not distort them, and
  // their own counts of the rows that hold a value.
  long double duration_total = 0, scroll_total = 0;
  std::int64_t durations = 0, scrolls = 0;
  while (true) {
    auto more = statement->step();
    if (!more) return core::fail(more.error());
    if (!*more) break;
    auto duration = statement->get_opt_i64(0);
    auto page_turns = statement->get_opt_i64(1);
    auto annotations = statement->get_opt_i64(2);
    auto scroll = statement->get_opt_f64(3);
    // Two layers to tell apart: a failed read ends the call here, while a NULL column arrives as
    // an empty optional and is skipped below.
    if (!duration) return core::fail(duration.error());
    if (!page_turns) return core::fail(page_turns.error());
    if (!annotations) return core::fail(annotations.error());
    if (!scroll) return core::fail(scroll.error());
    // Counts the row even when its columns are all NULL.
    ++stats.total_sessions;
    if (*duration) {
      const std::int64_t seconds = std::max<std::int64_t>(**duration, 0);
      add(stats.total_duration, seconds);
      duration_total += static_cast<long double>(seconds);
      ++durations;
    }
    // Page turns and annotations are added as stored; unlike durations, a negative value lowers
    // the total.
    if (*page_turns) add(stats.total_page_turns, **page_turns);
    if (*annotations) add(stats.total_annotations, **annotations);
    if (*scroll) {
      // A negative depth adds 0 but still counts in the divisor.
      scroll_total += **scroll > 0 ? static_cast<long double>(**scroll) : 0.0L;
      ++scrolls;
    }
  }
  // A window without usable values answers 0 instead of dividing by zero.
  stats.avg_duration = durations ? static_cast<double>(duration_total / durations) : 0.0;
  stats.avg_scroll_depth = scrolls ? static_cast<double>(scroll_total / scrolls) : 0.0;
  return stats;
}

}  // namespace vessa::viewpoint_store::domain
