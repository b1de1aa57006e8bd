#pragma once
// Reading sessions, the reading-activity log and the statistics over a recent window. Each operation
// takes the Database it opens first.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

struct ReadingStats {
  std::int64_t total_sessions = 0;
  std::int64_t total_duration = 0;
  double avg_duration = 0;
  std::int64_t total_page_turns = 0;
  std::int64_t total_annotations = 0;
  double avg_scroll_depth = 0;
  bool operator==(const ReadingStats&) const = default;
};
// Written to JSON only: keys in declaration order.
const RecordTable<ReadingStats>& reading_stats_table();
core::OrderedJson to_json(const ReadingStats& stats);

// The new session's id. Without a user id the session belongs to "local".
core::Result<std::string> start_reading_session(const Database& db, const std::string& target_type,
                                                const std::string& target_id,
                                                const std::optional<std::string>& user_id);

// The fields of a session an update may set; an absent one stays as stored.
struct ReadingSessionUpdate {
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::int64_t> page_turns;
  std::optional<std::int64_t> annotation_count;
  std::optional<std::string> dwell_hotspots_json;
  std::optional<double> scroll_depth;
};
// Sets exactly the given fields and the update time; an unknown id changes nothing.
core::Status update_reading_session(const Database& db, const std::string& session_id,
                                    const ReadingSessionUpdate& update);
core::Status end_reading_session(const Database& db, const std::string& session_id);

// One entry of the reading-activity log. Without a user id it belongs to "local".
struct ReadingActivity {
  std::string action;
  std::string target_type;
  std::string target_id;
  std::optional<std::int64_t> duration_seconds;
  std::optional<std::string> metadata_json;
  std::optional<std::string> user_id;
};
core::Status log_reading_activity(const Database& db, const ReadingActivity& activity);
// Sessions started within the last `days` (30 without), compared as time-stamp text.
core::Result<ReadingStats> get_reading_stats(const Database& db, std::optional<std::int64_t> days,
                                             const std::optional<std::string>& user_id);

// The sessions' time-stamp form (that of core::format_timestamp_offset) for seconds and nanoseconds
// since 1970, so that a statistics window may start before what a clock time point holds; nullopt
// outside years 0000-9999.
std::optional<std::string> reading_timestamp_at(std::int64_t unix_seconds, std::int64_t nanoseconds);

}  // namespace vessa::viewpoint_store::domain
