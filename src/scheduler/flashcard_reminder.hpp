#pragma once
// The flashcard reminder: its settings row, the due counts and the hourly check.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "scheduler/feed_scheduler.hpp"

namespace vessa::scheduler {

struct ReminderConfig {
  std::string frequency = "daily";
  std::uint32_t preferred_hour = 9;
  std::uint32_t max_cards_per_session = 20;
  bool enabled = true;
};

struct DueFlashcardsSummary {
  std::int64_t total_due = 0;
  std::int64_t overdue = 0;
  std::int64_t due_today = 0;
  std::int64_t due_tomorrow = 0;
};

core::OrderedJson to_json(const ReminderConfig& config);
core::OrderedJson to_json(const DueFlashcardsSummary& summary);

// Never fails: unreadable settings give the defaults, an unreadable column its own default.
ReminderConfig get_reminder_config_at(const std::filesystem::path& db_path);

// Arguments not given keep their stored values (the defaults when there is no row yet).
core::Result<ReminderConfig> update_flashcard_reminder_config(const std::optional<std::string>& frequency,
                                                              std::optional<std::uint32_t> preferred_hour,
                                                              std::optional<std::uint32_t> max_cards_per_session,
                                                              std::optional<bool> enabled,
                                                              const std::optional<std::string>& db_path);

using TimePoint = std::chrono::system_clock::time_point;
core::Result<DueFlashcardsSummary> count_due_flashcards_at(const std::filesystem::path& db_path, TimePoint now);
core::Result<DueFlashcardsSummary> count_due_flashcards_at(const std::filesystem::path& db_path);

// One check on the database at the path, at `now`: emits only when enabled and not "off", in the
// preferred UTC hour, with overdue or today's cards, and only once a UTC day ("weekly": once in seven
// days) whatever the clock did since the last reminder. True when it emitted.
bool check_and_emit_flashcard_reminder_at(const std::filesystem::path& db_path, const Emit& emit, TimePoint now);
bool check_and_emit_flashcard_reminder(const Emit& emit);

}  // namespace vessa::scheduler
