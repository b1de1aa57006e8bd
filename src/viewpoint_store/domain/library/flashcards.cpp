/*
 * Keeps flashcards and their review schedule: creation, listing, replacement, reviews and the
 * counts of cards that are due. A review runs the stored ease, rep and interval through
 * apply_review and writes the results back with the review time. count_due_flashcards later adds
 * days_until_review to that time to place the card today, tomorrow or further off. Stored numbers
 * may be extreme and stamps unreadable, so the arithmetic saturates and the stamp parsing has
 * fallbacks.
 */
#include "viewpoint_store/domain/library/flashcards.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library/library_common.hpp"
#include "viewpoint_store/lookups.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {
// Stored counters come from outside (restores, the bridge); never let a review overflow them.
std::int64_t plus_one(std::int64_t value) {
  // At the maximum the value stays put, since signed overflow is undefined behaviour in C++.
  return value == std::numeric_limits<std::int64_t>::max() ? value : value + 1;
}

std::int64_t round_saturating(double value) {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // As a double this literal is 2^63, one more than the largest int64, so >= catches the first
  // value the cast could not hold.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Changes the card in memory only; review_flashcard stores it. ease is the factor by which the
// interval grows and never ends below 1.3.
void apply_review(DesktopLocalFlashcardRecord& card, bool remembered) {
  const double x = remembered ? 1.0 : 4.0;
  const double base = std::max(card.ease, 1.3);
  double t = x * 0.02;
  t = t + 0.08;
  t = x * t;
  // Remembered: t = 1 * (0.02 + 0.08) = 0.1, so d is 0 and the ease stays. Forgotten: t = 4 *
  // (0.08 + 0.08) = 0.64, so d is -0.54 and an ease of 2.5 drops to 1.96.
  const double d = 0.1 - t;
  const double ease = std::max(d + base, 1.3);
  if (!remembered) {
    // Forgetting restarts the interval ladder: the card comes back in one day, and its next
    // remembered review counts as the first again.
    card.rep = 0;
    card.interval = 1;
    card.days_until_review = 1;
    card.level = card.level <= 1 ? 1 : card.level - 1;
  } else {
    // With an ease of 2.5 the remembered intervals run 1, 6, 15, 38 days: 6 * 2.5 = 15, then 15 *
    // 2.5 = 37.5, rounded up.
    std::int64_t interval = 0;
    if (card.rep == 0) {
      interval = 1;
    } else if (card.rep == 1) {
      interval = 6;
    } else {
      interval = round_saturating(ease * static_cast<double>(card.interval));
    }
    card.interval = interval;
    card.rep = plus_one(card.rep);
    card.days_until_review = interval;
    // Testing for 5 before adding avoids overflow on a huge stored level, and the clamp lifts a
    // level stored below 1: -3 becomes -2, then 1.
    card.level = std::clamp<std::int64_t>(card.level >= 5 ? 5 : card.level + 1, 1, 5);
  }
  card.ease = ease;
  card.review_count = plus_one(card.review_count);
}

// Reads "%Y-%m-%d %H:%M:%S" (SQLite's datetime form) as UTC.
std::optional<core::Clock::time_point> parse_sqlite_datetime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // The whole text must match. A stamp with a zone or fraction after the seconds is refused, which
  // lets the caller try RFC 3339.
  if (!end || *end != '\0') return std::nullopt;
  // timegm takes the fields as UTC, where mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::int64_t epoch_ms(core::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

core::Result<FlashcardDueCounts> count_due_flashcards(const sql::Connection& connection,
                                                      std::chrono::system_clock::time_point now) {
  const std::int64_t now_ms = epoch_ms(now);
  constexpr std::int64_t kDay = 86'400'000;
  // Integer division drops the time of day, so days begin at midnight UTC, not local midnight.
  // Exactly at midnight, tomorrow still starts a full day later.
  const std::int64_t tomorrow_start = (now_ms / kDay + 1) * kDay;
  const std::int64_t tomorrow_end = tomorrow_start + kDay;

  struct Ahead {
    std::string id, column, stamp;
  };
  // Cards whose stamp lies after now, kept with the column and the exact text read. They are
  // updated after the block below has closed the statement that scans the same table.
  std::vector<Ahead> ahead;
  FlashcardDueCounts counts;
  {
    auto statement =
        connection.prepare("SELECT id, days_until_review, last_reviewed_at, updated_at, created_at FROM flashcards");
    if (!statement) return core::fail(statement.error());
    for (;;) {
      auto row = statement->step();
      if (!row) return core::fail(row.error());
      if (!*row) break;
      auto id = statement->get_text(0);
      auto days = statement->get_i64(1);
      auto reviewed = statement->get_opt_text(2);
      auto updated = statement->get_text(3);
      auto created = statement->get_text(4);
      if (!id) return core::fail(id.error());
      if (!days) return core::fail(days.error());
      if (!reviewed) return core::fail(reviewed.error());
      if (!updated) return core::fail(updated.error());
      if (!created) return core::fail(created.error());

      // The base is last_reviewed_at if it parses, otherwise updated_at. column and stamp follow
      // that choice, so a later correction hits the column that supplied the base.
      std::optional<core::Clock::time_point> base;
      const char* column = "last_reviewed_at";
      std::string stamp;
      if (*reviewed) {
        base = core::parse_rfc3339(**reviewed);
        stamp = **reviewed;
      }
      // The library writes `updated_at` in RFC 3339; older rows hold SQLite's datetime form.
      if (!base) {
        column = "updated_at";
        stamp = *updated;
        base = parse_sqlite_datetime(*updated);
        if (!base) base = core::parse_rfc3339(*updated);
      }
      // With no readable stamp the card is counted from now, so one with zero days is due at once.
      std::int64_t base_ms = base ? epoch_ms(*base) : now_ms;
      if (base_ms > now_ms) {
        ahead.push_back({*id, column, stamp});
        base_ms = now_ms;
      }
      // Saturating: a stored interval can be anything a restore or the bridge wrote.
      const std::int64_t span = *days > (INT64_MAX - base_ms) / kDay ? INT64_MAX - base_ms
                                : *days < -(base_ms / kDay)         ? -base_ms
                                                                    : *days * kDay;
      // For a base from 1970 on, the span keeps this sum between 0 and INT64_MAX.
      const std::int64_t due = base_ms + span;
      // A card due exactly now is due but not overdue. overdue is a part of due_today, not a
      // separate group.
      if (due <= now_ms) {
        ++counts.total_due;
        ++counts.due_today;
        if (due < now_ms) ++counts.overdue;
      } else if (due <= tomorrow_start) {
        // Later today.
        ++counts.total_due;
        ++counts.due_today;
      } else if (due <= tomorrow_end) {
        // A card due exactly at tomorrow's first instant was already counted as today's; one due
        // after tomorrow_end is in no count.
        ++counts.due_tomorrow;
      }
    }
  }
  // Only a stamp still as read is moved: a review in between wrote a sound one.
  const std::string now_text = core::format_timestamp_z(now);
  // A column name cannot be bound as a parameter, so it is joined into the text; it is one of the
  // two names set in the scan.
  for (const auto& a : ahead) {
    // A stamp that stays ahead is counted from now all the same, and moved on the next count.
    (void)connection.execute("UPDATE flashcards SET " + a.column + " = ?1 WHERE id = ?2 AND " + a.column + " = ?3",
                             {now_text, a.id, a.stamp});
  }
  return counts;
}

// Takes an open connection rather than a Database, so it joins the caller's transaction, as
// promote and replace_flashcards need. A row with the same unique key is replaced.
core::Status upsert_flashcard_record(const sql::Connection& connection, const DesktopLocalFlashcardRecord& record) {
  auto values = flashcard_table().bound_values(record);
  if (!values) return core::fail(values.error());
  auto written = connection.execute("INSERT OR REPLACE INTO flashcards " + flashcard_table().insert_clause, *values);
  if (!written) return core::fail(written.error());
  return {};
}

core::Result<DesktopLocalFlashcardRecord> create_flashcard(const Database& db, const NewFlashcard& given) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  DesktopLocalFlashcardRecord card;
  card.id = core::new_ulid();
  card.front = given.front;
  card.back = given.back;
  card.source = given.source;
  card.source_type = given.source_type;
  card.source_id = given.source_id;
  // Absent or below 2 gives 1. There is no upper limit here: 7 is stored as 7 until a remembered
  // review brings it to 5.
  card.level = given.level && *given.level > 1 ? *given.level : 1;
  card.days_until_review =
      given.days_until_review && *given.days_until_review >= 0 ? *given.days_until_review : 0;
  card.review_count = 0;
  card.last_reviewed_at = std::nullopt;
  card.ease = 2.5;
  card.rep = 0;
  card.interval = 0;
  card.created_at = core::current_timestamp();
  card.updated_at = card.created_at;
  auto values = flashcard_table().bound_values(card);
  if (!values) return core::fail(values.error());
  auto written = connection->execute("INSERT INTO flashcards " + flashcard_table().insert_clause, *values);
  if (!written) return core::fail(written.error());
  return card;
}

core::Result<DesktopLocalFlashcardRecord> review_flashcard(const Database& db, const std::string& flashcard_id,
                                                           bool remembered) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Read and update under one write lock, or two reviews at once would both count from the same state.
  return write_together(*connection, [&]() -> core::Result<DesktopLocalFlashcardRecord> {
    auto card = flashcard_lookup(*connection, {flashcard_id});
    if (!card) return core::fail(card.error());
    apply_review(*card, remembered);
    // One reading serves both stamps and both bound parameters, so the returned card matches the
    // stored row.
    const std::string now = core::current_timestamp();
    card->last_reviewed_at = now;
    card->updated_at = now;
    // Writes just the scheduling columns and the stamps; the card's text and source stay as they
    // are.
    auto written = connection->execute(
        "UPDATE flashcards SET level = ?2, days_until_review = ?3, review_count = ?4, last_reviewed_at = ?5, "
        "ease = ?6, rep = ?7, interval = ?8, updated_at = ?9 WHERE id = ?1",
        {card->id, card->level, card->days_until_review, card->review_count, now, card->ease, card->rep,
         card->interval, now});
    if (!written) return core::fail(written.error());
    return std::move(*card);
  });
}

core::Result<std::vector<DesktopLocalFlashcardRecord>> list_flashcards(const Database& db, std::uint64_t limit,
                                                                       std::uint64_t cap) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Sorted by updated_at, which a review also sets, so a card just reviewed moves to the front.
  std::string query = "SELECT " + std::string(flashcard_table().select_list) + " FROM flashcards ORDER BY " + core::timestamp_order_sql("updated_at") + " DESC, rowid ASC LIMIT ?1";
  return connection->query_all(query, {clamp_limit(limit, cap)}, row_to_flashcard);
}

core::Status replace_flashcards(const Database& db, const std::vector<DesktopLocalFlashcardRecord>& records) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // A failure before the commit undoes the DELETE as well, so the old cards remain. An empty list
  // clears the table.
  auto transaction = sql::Transaction::begin(*connection);
  if (!transaction) return core::fail(transaction.error());
  auto cleared = connection->execute("DELETE FROM flashcards");
  if (!cleared) return core::fail(cleared.error());
  for (const auto& record : records) {
    // Records are written in the order received, so of two with the same unique key the later one
    // stays.
    auto written = upsert_flashcard_record(*connection, record);
    if (!written) return core::fail(written.error());
  }
  return transaction->commit();
}

}  // namespace vessa::viewpoint_store::domain
