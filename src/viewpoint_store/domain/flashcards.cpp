/*
 * Stores flashcards in the library database and schedules their next repetition. Each public
 * operation except the upsert opens a connection of its own, does its work and returns errors as
 * results. A review reads the card, computes the new schedule in memory and writes it back in one
 * step. Inserts share one column list and one parameter builder, so a new card and a restored one
 * are written in the same layout.
 */
#include "viewpoint_store/domain/flashcards.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/library_common.hpp"
#include "viewpoint_store/lookups.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace fs = std::filesystem;

namespace {
// Columns and placeholders are matched by position with card_params. A column added here needs its
// value at the same place there, or values land in the wrong columns.
constexpr std::string_view kColumns =
    "(id, front, back, source, source_type, source_id, level, days_until_review, review_count, last_reviewed_at, "
    "ease, rep, interval, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15)";

// The order must follow kColumns from ?1 to ?15; the optional fields go through sql::param.
std::vector<sql::Param> card_params(const DesktopLocalFlashcardRecord& r) {
  return {r.id,         r.front,      r.back,
          r.source,     sql::param(r.source_type), sql::param(r.source_id),
          r.level,      r.days_until_review,       r.review_count,
          sql::param(r.last_reviewed_at), r.ease, r.rep,
          r.interval,   r.created_at, r.updated_at};
}

// Stored counters come from outside (restores, the bridge); never let a review overflow them.
std::int64_t plus_one(std::int64_t value) {
  return value == std::numeric_limits<std::int64_t>::max() ? value : value + 1;
}

// Rounds to the nearest integer and pins results outside the 64-bit range to its ends, because
// casting such a double is undefined behaviour. NaN becomes 0.
std::int64_t round_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);  // halves away from zero
  // As a double this limit rounds up to 2^63, one past the largest integer, so equality must be
  // caught as well.
  if (rounded >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (rounded <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(rounded);
}

// Changes only the card in memory; the caller stamps the times and stores it. The interval is
// worked out from the old rep and interval but the new ease.
void apply_review(DesktopLocalFlashcardRecord& card, bool remembered) {
  const double x = remembered ? 1.0 : 4.0;
  const double base = std::max(card.ease, 1.3);
  // The ease change is 0.1 - x * (0.08 + x * 0.02). Remembered (x = 1) gives 0.1 - 0.1 = 0, so
  // ease stays; forgotten (x = 4) gives 0.1 - 0.64 = -0.54, so 2.5 drops to 1.96. The result is
  // held at 1.3 or above.
  double t = x * 0.02;
  t = t + 0.08;
  t = x * t;
  const double d = 0.1 - t;
  const double ease = std::max(d + base, 1.3);
  if (!remembered) {
    card.rep = 0;
    card.interval = 1;
    card.days_until_review = 1;
    // Tested before subtracting, so level 1 or lower ends at 1.
    card.level = card.level <= 1 ? 1 : card.level - 1;
  } else {
    std::int64_t interval = 0;
    if (card.rep == 0) {
      interval = 1;
    } else if (card.rep == 1) {
      interval = 6;
    } else {
      // With ease 2.5 the intervals run 1, 6, 15, then 37.5 rounded to 38.
      interval = round_saturating(ease * static_cast<double>(card.interval));
    }
    card.interval = interval;
    card.rep = plus_one(card.rep);
    card.days_until_review = interval;
    // Level 5 is tested before adding, which also avoids overflow; the clamp lifts negative stored
    // levels to 1.
    card.level = std::clamp<std::int64_t>(card.level >= 5 ? 5 : card.level + 1, 1, 5);
  }
  card.ease = ease;
  card.review_count = plus_one(card.review_count);
}
}  // namespace

// Begins no transaction itself, so a caller can group many records into one.
core::Status upsert_flashcard_record(const sql::Connection& connection, const DesktopLocalFlashcardRecord& record) {
  auto written = connection.execute("INSERT OR REPLACE INTO flashcards " + std::string(kColumns), card_params(record));
  if (!written) return core::fail(written.error());
  return {};
}

core::Result<DesktopLocalFlashcardRecord> create_flashcard(const std::string& front, const std::string& back,
                                                           const std::string& source,
                                                           const std::optional<std::string>& source_type,
                                                           const std::optional<std::string>& source_id,
                                                           std::optional<std::int64_t> level,
                                                           std::optional<std::int64_t> days_until_review,
                                                           const std::optional<std::string>& db_path) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  DesktopLocalFlashcardRecord card;
  card.id = core::new_ulid();
  card.front = front;
  card.back = back;
  card.source = source;
  card.source_type = source_type;
  card.source_id = source_id;
  // A missing, zero or negative level becomes 1; there is no upper limit here.
  card.level = level && *level > 1 ? *level : 1;
  card.days_until_review = days_until_review && *days_until_review >= 0 ? *days_until_review : 0;
  card.review_count = 0;
  card.last_reviewed_at = std::nullopt;
  card.ease = 2.5;
  card.rep = 0;
  card.interval = 0;
  card.created_at = core::current_timestamp();
  card.updated_at = card.created_at;
  auto written = connection->execute("INSERT INTO flashcards " + std::string(kColumns), card_params(card));
  if (!written) return core::fail(written.error());
  return card;
}

core::Result<DesktopLocalFlashcardRecord> review_flashcard(const std::string& flashcard_id, bool remembered,
                                                           const std::optional<std::string>& db_path) {
  auto connection = open_library(db_path);
  if (!connection) return core::fail(connection.error());
  // Read and update under one write lock, or two reviews at once would both count from the same state.
  return write_together(*connection, [&]() -> core::Result<DesktopLocalFlashcardRecord> {
    // A failed lookup ends the review before anything is written.
    auto card = flashcard_lookup(*connection, {flashcard_id});
    if (!card) return core::fail(card.error());
    apply_review(*card, remembered);
    const std::string now = core::current_timestamp();
    card->last_reviewed_at = now;
    card->updated_at = now;
    // Writes only the scheduling fields and stamps; the card's text, source and created_at stay as
    // stored.
    auto written = connection->execute(
        "UPDATE flashcards SET level = ?2, days_until_review = ?3, review_count = ?4, last_reviewed_at = ?5, "
        "ease = ?6, rep = ?7, interval = ?8, updated_at = ?9 WHERE id = ?1",
        {card->id, card->level, card->days_until_review, card->review_count, now, card->ease, card->rep,
         card->interval, now});
    if (!written) return core::fail(written.error());
    return std::move(*card);
  });
}

core::Result<std::vector<DesktopLocalFlashcardRecord>> list_flashcards_at(const fs::path& db_path, std::uint64_t limit,
                                                                          std::uint64_t cap) {
  auto connection = open_library_at(db_path);
  if (!connection) return core::fail(connection.error());
  // Newest update first; cards with equal times keep rowid order, so the limit cuts at a
  // repeatable place.
  std::string query = "SELECT " + std::string(kFlashcardColumns) + " FROM flashcards ORDER BY " + core::timestamp_order_sql("updated_at") + " DESC, rowid ASC LIMIT ?1";
  return connection->query_all(query, {clamp_limit(limit, cap)}, row_to_flashcard);
}

// Swaps the whole table for the given records; an empty list leaves it empty.
core::Status replace_flashcards_at(const fs::path& db_path, const std::vector<DesktopLocalFlashcardRecord>& records) {
  auto connection = open_library_at(db_path);
  if (!connection) return core::fail(connection.error());
  // Declared after the connection, so it is destroyed first. Any early return below leaves without
  // a commit, and the old cards remain.
  auto transaction = sql::Transaction::begin(*connection);
  if (!transaction) return core::fail(transaction.error());
  auto cleared = connection->execute("DELETE FROM flashcards");
  if (!cleared) return core::fail(cleared.error());
  for (const auto& record : records) {
    auto written = upsert_flashcard_record(*connection, record);
    if (!written) return core::fail(written.error());
  }
  return transaction->commit();
}

}  // namespace vessa::viewpoint_store::domain
