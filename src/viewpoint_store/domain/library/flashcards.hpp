#pragma once
// Flashcards and their spaced review (an SM-2 variant). Cards are not part of the search index.
// Each operation names its library first: a Database, which it opens for itself, or the caller's
// connection or transaction, on which it runs and commits nothing itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// What the caller says of a new card.
struct NewFlashcard {
  std::string front;
  std::string back;
  std::string source;
  std::optional<std::string> source_type;
  std::optional<std::string> source_id;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> days_until_review;
};

// Level below 2 becomes 1; a negative days-until-review becomes 0; a fresh schedule (ease 2.5).
core::Result<DesktopLocalFlashcardRecord> create_flashcard(const Database& db, const NewFlashcard& card);

// One review; returns the card as stored afterwards.
core::Result<DesktopLocalFlashcardRecord> review_flashcard(const Database& db, const std::string& flashcard_id,
                                                           bool remembered);

// The one rule for when a card is due, used by the due counts of the reminder and of the window.
// A card is due `days_until_review` days after its last review (else after its last change). A stamp
// that lies ahead of `now` (written while the clock was ahead) counts as `now` and is stored as such,
// so the card comes due that many days on instead of when the clock catches up with the stamp.
struct FlashcardDueCounts {
  std::int64_t total_due = 0;     // due now or later today
  std::int64_t overdue = 0;       // due strictly before now
  std::int64_t due_today = 0;     // the same cards as total_due
  std::int64_t due_tomorrow = 0;  // due during the next UTC day
};
core::Result<FlashcardDueCounts> count_due_flashcards(const core::sqlite::Connection& connection,
                                                      std::chrono::system_clock::time_point now);

// The front-end's flashcard list stops at this many cards.
inline constexpr std::uint64_t kFlashcardListCap = 100;

// Most recently updated first; the limit counts 0 as 1 and stops at `cap`. The whole-library export
// passes a larger cap so that it reads more than the front-end's list shows.
core::Result<std::vector<DesktopLocalFlashcardRecord>> list_flashcards(const Database& db, std::uint64_t limit,
                                                                       std::uint64_t cap = kFlashcardListCap);

core::Status replace_flashcards(const Database& db, const std::vector<DesktopLocalFlashcardRecord>& records);

// Insert or replace the whole row with the same id.
core::Status upsert_flashcard_record(const core::sqlite::Connection& connection,
                                     const DesktopLocalFlashcardRecord& record);

}  // namespace vessa::viewpoint_store::domain
