/*
 * Keeps the flashcard reminder's settings in SQLite and decides, one check at a time, whether the
 * reminder event goes out. A check walks from the settings to the UTC hour, the log of the last
 * reminder and the due counts; it stops at the first that says no, and otherwise writes the log
 * before it emits. Nothing is held in memory between calls: what a check must know of an earlier
 * one lies in the database. Settings reads fall back on defaults, while updates and counts can
 * return an error.
 */
#include "scheduler/flashcard_reminder.hpp"

#include <limits>

#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/flashcards.hpp"

namespace vessa::scheduler {
namespace {
using core::sqlite::Connection;
using Ms = std::chrono::milliseconds;

// The range is tested before the cast, which would wrap silently: -1 would become 4294967295 and
// 4294967296 would become 0. A failed read gives nullopt too, so the caller keeps its default.
std::optional<std::uint32_t> as_u32(const core::sqlite::Statement& row, int index) {
  auto value = row.get_i64(index);
  if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::int64_t epoch_ms(TimePoint t) { return std::chrono::duration_cast<Ms>(t.time_since_epoch()).count(); }

// When the last reminder was given (`flashcard_reminder_log`, one row), so that a restart or a clock set
// back gives no second one the same day.
core::Status record_reminder(const Connection& db, TimePoint when) {
  // The first call inserts the row, later ones overwrite its time. SQLite accepts this ON CONFLICT
  // clause only while user_id has a unique or primary key constraint.
  auto written = db.execute(
      "INSERT INTO flashcard_reminder_log (user_id, last_reminded_at) VALUES ('local', ?1) "
      "ON CONFLICT(user_id) DO UPDATE SET last_reminded_at = excluded.last_reminded_at",
      {core::format_timestamp_offset(when)});
  if (!written) return core::fail(written.error());
  return {};
}

}  // namespace

core::OrderedJson to_json(const ReminderConfig& config) {
  core::OrderedJson out = core::OrderedJson::object();
  out["frequency"] = config.frequency;
  out["preferredHour"] = config.preferred_hour;
  out["maxCardsPerSession"] = config.max_cards_per_session;
  out["enabled"] = config.enabled;
  return out;
}

core::OrderedJson to_json(const DueFlashcardsSummary& summary) {
  core::OrderedJson out = core::OrderedJson::object();
  out["totalDue"] = summary.total_due;
  out["overdue"] = summary.overdue;
  out["dueToday"] = summary.due_today;
  out["dueTomorrow"] = summary.due_tomorrow;
  return out;
}

// Starts from the defaults and overwrites them field by field, so one bad value does not discard
// the rest: a stored hour of -1 leaves 9, while the frequency beside it still applies.
ReminderConfig get_reminder_config_at(const std::filesystem::path& db_path) {
  ReminderConfig config;
  auto db = viewpoint_store::local_connection(core::text::path_text(db_path));
  if (!db) return config;
  auto row = db->prepare(
      "SELECT frequency, preferred_hour, max_cards_per_session, enabled FROM flashcard_reminder_config LIMIT 1");
  if (!row) return config;
  auto has = row->step();
  if (!has || !*has) return config;
  if (auto frequency = row->get_text(0)) config.frequency = *frequency;
  if (auto hour = as_u32(*row, 1)) config.preferred_hour = *hour;
  if (auto cards = as_u32(*row, 2)) config.max_cards_per_session = *cards;
  if (auto enabled = row->get_i64(3)) config.enabled = *enabled != 0;
  return config;
}

core::Result<ReminderConfig> update_flashcard_reminder_config(const std::optional<std::string>& frequency,
                                                              std::optional<std::uint32_t> preferred_hour,
                                                              std::optional<std::uint32_t> max_cards_per_session,
                                                              std::optional<bool> enabled,
                                                              const std::optional<std::string>& db_path) {
  auto path = viewpoint_store::resolve_database_path(db_path);
  if (!path) return core::fail(path.error());
  auto db = viewpoint_store::local_connection(core::text::path_text(*path));
  if (!db) return core::fail(db.error());
  // Taken once, so that a new row gets the same created_at and updated_at.
  const std::string now = core::current_timestamp_offset();
  auto count = db->query_row("SELECT COUNT(*) FROM flashcard_reminder_config WHERE user_id = 'local'", {},
                             [](const core::sqlite::Statement& s) { return s.get_i64(0); });
  const bool exists = count && *count > 0;

  // A partial update keeps what it does not name: the stored row's values stand in for them.
  ReminderConfig stored = exists ? get_reminder_config_at(*path) : ReminderConfig{};
  // With weekly, 7, 20 and enabled stored, a call that gives only a preferred hour of 18 writes
  // weekly, 18, 20 and enabled.
  ReminderConfig next{frequency.value_or(stored.frequency), preferred_hour.value_or(stored.preferred_hour),
                      max_cards_per_session.value_or(stored.max_cards_per_session), enabled.value_or(stored.enabled)};
  core::Result<std::int64_t> written;
  if (exists) {
    written = db->execute(
        "UPDATE flashcard_reminder_config SET frequency = ?1, preferred_hour = ?2, max_cards_per_session = ?3, "
        "enabled = ?4, updated_at = ?5 WHERE user_id = 'local'",
        {next.frequency, static_cast<std::int64_t>(next.preferred_hour),
         static_cast<std::int64_t>(next.max_cards_per_session), core::sqlite::param(next.enabled), now});
  } else {
    written = db->execute(
        "INSERT INTO flashcard_reminder_config (id, user_id, frequency, preferred_hour, max_cards_per_session, "
        "enabled, created_at, updated_at) VALUES (?1, 'local', ?2, ?3, ?4, ?5, ?6, ?6)",
        {core::new_ulid(), next.frequency, static_cast<std::int64_t>(next.preferred_hour),
         static_cast<std::int64_t>(next.max_cards_per_session), core::sqlite::param(next.enabled), now});
  }
  if (!written) return core::fail(written.error());
  // Read back from the database rather than returned from `next`.
  return get_reminder_config_at(*path);
}

core::Result<DueFlashcardsSummary> count_due_flashcards_at(const std::filesystem::path& db_path, TimePoint now) {
  auto db = viewpoint_store::local_connection(core::text::path_text(db_path));
  if (!db) return core::fail(db.error());
  auto counts = viewpoint_store::domain::count_due_flashcards(*db, now);
  if (!counts) return core::fail(counts.error());
  return DueFlashcardsSummary{counts->total_due, counts->overdue, counts->due_today, counts->due_tomorrow};
}

// For callers with no instant of their own. The check uses the other overload with its own `now`,
// so that hour, day and counts are judged at one moment.
core::Result<DueFlashcardsSummary> count_due_flashcards_at(const std::filesystem::path& db_path) {
  return count_due_flashcards_at(db_path, std::chrono::system_clock::now());
}

bool check_and_emit_flashcard_reminder_at(const std::filesystem::path& db_path, const Emit& emit, TimePoint now) {
  ReminderConfig config = get_reminder_config_at(db_path);
  if (!config.enabled) return false;
  const std::string frequency = core::text::ascii_lower(config.frequency);
  if (frequency == "off") return false;
  const std::int64_t now_ms = epoch_ms(now);
  constexpr std::int64_t kDay = 86'400'000;
  // Whole hours since the epoch, modulo 24, give the UTC hour: 1,700,000,000,000 ms is hour
  // 472,222, and 472,222 % 24 is 22, so only a preferred hour of 22 passes.
  if ((now_ms / 3'600'000) % 24 != static_cast<std::int64_t>(config.preferred_hour)) return false;

  auto db = viewpoint_store::local_connection(core::text::path_text(db_path));
  if (!db) return false;
  auto last = db->query_row("SELECT last_reminded_at FROM flashcard_reminder_log WHERE user_id = 'local'", {},
                            [](const core::sqlite::Statement& s) { return s.get_text(0); });
  // A stamp that cannot be read or parsed counts as no reminder so far, and the next one given
  // overwrites it.
  if (last) {
    if (auto when = core::parse_rfc3339(*last)) {
      // A reminder stamped ahead of the clock (which was ahead then, or has been set back since)
      // counts as given now: none again today, and the next one a day on rather than when the
      // clock catches up with it.
      if (epoch_ms(*when) > now_ms) {
        // No reminder is given either way; a stamp left ahead is met again, and mended, next check.
        (void)record_reminder(*db, now);
        return false;
      }
      // Daily: once per UTC day; weekly: seven days after the last one. Any other text reads as daily.
      const std::int64_t days_since = now_ms / kDay - epoch_ms(*when) / kDay;
      // Counts UTC midnights crossed, not spans of 24 hours: after a reminder at 09:50 on day 100,
      // a check at 09:05 on day 101 gives 1 and passes for daily, though less than a day went by.
      // Weekly passes from day 107.
      if (days_since < (frequency == "weekly" ? 7 : 1)) return false;
    }
  }
  auto summary = count_due_flashcards_at(db_path, now);
  if (!summary) return false;
  // Cards due tomorrow do not justify a reminder by themselves. Nothing is recorded on this path,
  // so a later check in the same hour can still remind once cards fall due.
  if (summary->overdue == 0 && summary->due_today == 0) return false;
  // Recorded first: a reminder that cannot be recorded is not given, or every check would repeat it.
  if (!record_reminder(*db, now)) return false;
  if (emit) emit("flashcard-reminder-available", to_json(*summary));
  return true;
}

// The scheduler's task calls this on its minute tick: true starts its 12-hour pause, while false,
// which also covers failures, lets the next tick ask again.
bool check_and_emit_flashcard_reminder(const Emit& emit) {
  auto path = viewpoint_store::resolve_database_path(std::nullopt);
  if (!path) return false;
  return check_and_emit_flashcard_reminder_at(*path, emit, std::chrono::system_clock::now());
}

}  // namespace vessa::scheduler
