/*
 * Records reading sessions and user activities in the library database and computes totals over a
 * recent window of sessions. A session is inserted with zeroed counters under a fresh ULID; that
 * id then selects the row for later updates and for ending it, and the statistics aggregate the
 * stored counters by user and start time. The database functions open their own connection through
 * open_library. Times are stored as text, so the start of the window is formatted as text too and
 * compared in SQL.
 */
#include "viewpoint_store/domain/reading.hpp"

#include <cstdio>
#include <vector>

#include "core/sqlite.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/domain/library_common.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
using std::chrono::system_clock;

namespace {
constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59 as Unix seconds: four-digit years keep text order.
constexpr std::int64_t kEarliest = -62'167'219'200;
constexpr std::int64_t kLatest = 253'402'300'799;

// Rounds toward negative infinity, where C++ division truncates toward zero: floor_div(-1, 86400)
// is -1, not 0. The correction applies only when there is a remainder and the signs differ. The
// divisor must not be zero; the callers here pass positive constants.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Because the seconds are floored, the nanosecond part stays within 0 to 999,999,999 even for a
// clock before 1970: -1 ns becomes second -1 plus 999,999,999 ns. That is the range
// reading_timestamp_at accepts.
std::pair<std::int64_t, std::int64_t> now_parts() {
  const auto since = system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::int64_t seconds = floor_div(ns, 1'000'000'000);
  return {seconds, ns - seconds * 1'000'000'000};
}

// Supplies the started_at text that get_reading_stats later compares with the output of
// reading_timestamp_at, so the two formats must keep sorting together.
std::string now_text() { return core::current_timestamp_offset(); }
}  // namespace

// Formats a UTC instant, or answers nullopt when the year would not fit four digits or the
// nanoseconds are not a proper fraction of a second. For example, second -1 with 0 ns gives day -1
// and second 86,399 of that day, hence "1969-12-31T23:59:59+00:00".
std::optional<std::string> reading_timestamp_at(std::int64_t unix_seconds, std::int64_t nanoseconds) {
  if (unix_seconds < kEarliest || unix_seconds > kLatest || nanoseconds < 0 || nanoseconds >= 1'000'000'000) {
    return std::nullopt;
  }
  // Flooring keeps second_of_day between 0 and 86,399 for times before 1970; truncation would make
  // it negative and spoil the clock fields.
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t second_of_day = unix_seconds - days * kSecondsPerDay;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                static_cast<long long>(second_of_day % 60));
  std::string text = buffer;
  // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing, and is left out when
  // zero: 500,000,000 gives ".500", 250,000 gives ".000250" and 1,500 gives ".000001500".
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
  return text + "+00:00";
}

// The keys are spelled out by hand, so a field added to ReadingStats does not reach the JSON until
// it is added here.
core::OrderedJson to_json(const ReadingStats& stats) {
  core::OrderedJson out = core::OrderedJson::object();
  out["totalSessions"] = stats.total_sessions;
  out["totalDuration"] = stats.total_duration;
  out["avgDuration"] = stats.avg_duration;
  out["totalPageTurns"] = stats.total_page_turns;
  out["totalAnnotations"] = stats.total_annotations;
  out["avgScrollDepth"] = stats.avg_scroll_depth;
  return out;
}

// Answers the new session's id, which the caller needs for update_reading_session and
// end_reading_session. An absent user is stored as "local", the same fallback get_reading_stats
// uses, so such sessions are found again.
core::Result<std::string> start_reading_session(const std::string& target_type, const std::string& target_id,
                                                const std::optional<std::string>& db_path,
                                                const std::optional<std::string>& user_id) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  const std::string id = core::new_ulid();
  // Read once, so started_at, created_at and updated_at of the new row are identical.
  const std::string now = now_text();
  auto inserted = connection->execute(
      "INSERT INTO reading_sessions ( id, user_id, target_type, target_id, started_at, duration_seconds, page_turns, "
      "annotation_count, dwell_hotspots_json, scroll_depth, created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, 0, "
      "0, 0, '[]', 0, ?6, ?7)",
      {id, user_id.value_or("local"), target_type, target_id, now, now, now});
  if (!inserted) return core::fail(inserted.error());
  return id;
}

// Absent arguments leave their columns untouched, and present ones overwrite the stored value
// instead of adding to it, so callers pass running totals. An unknown session id matches no row
// and still counts as success.
core::Status update_reading_session(const std::string& session_id, std::optional<std::int64_t> duration_seconds,
                                    std::optional<std::int64_t> page_turns, std::optional<std::int64_t> annotation_count,
                                    const std::optional<std::string>& dwell_hotspots_json,
                                    std::optional<double> scroll_depth, const std::optional<std::string>& db_path) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  const std::string now = now_text();
  std::string assignments;
  std::vector<sql::Param> values;
  // The value is pushed first, so the vector's size is its 1-based placeholder number. With
  // page_turns and scroll_depth given, the text becomes "page_turns = ?1, scroll_depth = ?2,
  // updated_at = ?3", and the id is then bound as ?4. Column names go into the SQL as they are, so
  // they must stay literals.
  auto assign = [&](const char* column, sql::Param value) {
    if (!assignments.empty()) assignments += ", ";
    values.push_back(std::move(value));
    assignments += std::string(column) + " = ?" + std::to_string(values.size());
  };
  if (duration_seconds) assign("duration_seconds", *duration_seconds);
  if (page_turns) assign("page_turns", *page_turns);
  if (annotation_count) assign("annotation_count", *annotation_count);
  if (dwell_hotspots_json) assign("dwell_hotspots_json", *dwell_hotspots_json);
  if (scroll_depth) assign("scroll_depth", *scroll_depth);
  // Assigned unconditionally, which also keeps the SET list from being empty when no optional
  // argument is given.
  assign("updated_at", now);
  values.push_back(session_id);
  const std::string statement =
      "UPDATE reading_sessions SET " + assignments + " WHERE id = ?" + std::to_string(values.size());
  auto updated = connection->execute(statement, values);
  if (!updated) return core::fail(updated.error());
  return {};
}

// Sets only the end time; duration_seconds is not derived from it and has to be sent through
// update_reading_session. Ending a session again overwrites the earlier end time, and an unknown
// id succeeds without changing anything.
core::Status end_reading_session(const std::string& session_id, const std::optional<std::string>& db_path) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  const std::string now = now_text();
  auto updated = connection->execute("UPDATE reading_sessions SET ended_at = ?1, updated_at = ?2 WHERE id = ?3",
                                     {now, now, session_id});
  if (!updated) return core::fail(updated.error());
  return {};
}

// Appends a separate row per call and does not touch reading_sessions, so durations logged here do
// not enter get_reading_stats.
core::Status log_reading_activity(const std::string& action, const std::string& target_type,
                                  const std::string& target_id, std::optional<std::int64_t> duration_seconds,
                                  const std::optional<std::string>& metadata_json,
                                  const std::optional<std::string>& db_path, const std::optional<std::string>& user_id) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  const std::string now = now_text();
  auto inserted = connection->execute(
      "INSERT INTO user_activities ( id, user_id, activity_date, action, target_type, target_id, duration_seconds, "
      "metadata_json, created_at, updated_at ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      {core::new_ulid(), user_id.value_or("local"), now, action, target_type, target_id, sql::param(duration_seconds),
       sql::param(metadata_json), now, now});
  if (!inserted) return core::fail(inserted.error());
  return {};
}

core::Result<ReadingStats> get_reading_stats(std::optional<std::int64_t> days, const std::optional<std::string>& db_path,
                                             const std::optional<std::string>& user_id) {
  // The default window is 30 days of 86,400 seconds. The overflow check below writes into this
  // variable only when days is given: 7 days gives 604,800. A negative count puts the start in the
  // future.
  std::int64_t window = 2'592'000;
  if (days && __builtin_mul_overflow(*days, kSecondsPerDay, &window)) return core::fail("Invalid date range");
  auto [now_seconds, now_nanos] = now_parts();
  std::int64_t start_seconds = 0;
  if (__builtin_sub_overflow(now_seconds, window, &start_seconds)) return core::fail("Invalid date range");
  auto start = reading_timestamp_at(start_seconds, now_nanos);
  // Catches windows that fit in 64 bits but start before year 0, such as 1,000,000 days. The range
  // is settled before the database is opened.
  if (!start) return core::fail("Invalid date range");

  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  // Without GROUP BY the aggregates yield exactly one row even when no session matches; SUM and
  // AVG are NULL then, and COALESCE turns them into 0. Sessions not yet ended count too, with
  // whatever counters they hold so far.
  return connection->query_row(
      "SELECT COUNT(*) as total_sessions, COALESCE(SUM(duration_seconds), 0) as total_duration, "
      "COALESCE(AVG(duration_seconds), 0) as avg_duration, COALESCE(SUM(page_turns), 0) as total_page_turns, "
      "COALESCE(SUM(annotation_count), 0) as total_annotations, COALESCE(AVG(scroll_depth), 0) as avg_scroll_depth "
      "FROM reading_sessions WHERE user_id = ?1 AND started_at >= ?2",
      {user_id.value_or("local"), *start}, [](const sql::Statement& row) -> core::Result<ReadingStats> {
        ReadingStats stats;
        // The indexes follow the order of the SELECT list, so the two must be changed together.
        auto sessions = row.get_i64(0);
        auto duration = row.get_i64(1);
        auto avg_duration = row.get_f64(2);
        auto page_turns = row.get_i64(3);
        auto annotations = row.get_i64(4);
        auto avg_scroll = row.get_f64(5);
        // Collects a pointer to each column's error, null where the read succeeded, and fails with
        // the first one in column order. This has to come before the values are dereferenced
        // below.
        for (const auto* failed : {sessions.has_value() ? nullptr : &sessions.error(),
                                   duration.has_value() ? nullptr : &duration.error(),
                                   avg_duration.has_value() ? nullptr : &avg_duration.error(),
                                   page_turns.has_value() ? nullptr : &page_turns.error(),
                                   annotations.has_value() ? nullptr : &annotations.error(),
                                   avg_scroll.has_value() ? nullptr : &avg_scroll.error()}) {
          if (failed != nullptr) return core::fail(*failed);
        }
        stats.total_sessions = *sessions;
        stats.total_duration = *duration;
        stats.avg_duration = *avg_duration;
        stats.total_page_turns = *page_turns;
        stats.total_annotations = *annotations;
        stats.avg_scroll_depth = *avg_scroll;
        return stats;
      });
}

}  // namespace vessa::viewpoint_store::domain
