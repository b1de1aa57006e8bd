// Reminder settings, due counts and the hourly check, with the clock given by the test.
#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "core/task_pool.hpp"
#include "core/time.hpp"
#include "lib/dispatch.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"

namespace {
using namespace vessa;
using namespace std::chrono_literals;
using scheduler::TimePoint;

// Each test works on its own database file by two routes: command() goes through the dispatcher as
// JSON, while the direct scheduler calls take the same path and a time chosen by the test.
class Reminder : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = (dir_ / "cards.sqlite").string();
    ASSERT_TRUE(viewpoint_store::ensure_local_database(db_path_));
  }
  // A rejection comes back as JSON too, as a plain string where these commands otherwise give an
  // object, so callers must tell the two apart. The result is read as soon as dispatch returns, so
  // only a command that answers within the call can be run this way.
  core::Json command(std::string_view name, core::Json args) {
    args["dbPath"] = db_path_;
    core::Json out;
    lib::dispatch(name, args, lib::AppHandle{}, [&](lib::Answer answer) {
      out = core::Json::parse(answer ? answer->dump() : answer.error().dump());
    });
    return out;
  }
  // `updated` fills both created_at and updated_at. No text is checked on the way in, which lets
  // tests store unreadable times such as "x".
  void card(const std::string& id, std::int64_t days, const std::optional<std::string>& reviewed,
            const std::string& updated) {
    auto db = core::sqlite::Connection::open(db_path_);
    ASSERT_TRUE(db->execute("INSERT INTO flashcards (id, front, back, source, days_until_review, last_reviewed_at, "
                            "created_at, updated_at) VALUES (?1, 'f', 'b', 's', ?2, ?3, ?4, ?4)",
                            {id, days, core::sqlite::param(reviewed), updated}));
  }
  // UTC with a space and no zone, as SQLite's own datetime('now') writes it, so that the reader is
  // tried on both this form and RFC 3339.
  static std::string sqlite_form(TimePoint t) {
    std::time_t s = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  vessa::testing::TempDir dir_;
  std::string db_path_;
};

TEST_F(Reminder, SettingsDefaultsAndPartialUpdatesKeepStoredValues) {
  const core::Json defaults = {{"frequency", "daily"}, {"preferredHour", 9}, {"maxCardsPerSession", 20}, {"enabled", true}};
  EXPECT_EQ(command("get_flashcard_reminder_config", core::Json::object()), defaults);
  EXPECT_EQ(command("update_flashcard_reminder_config", core::Json::object()), defaults);
  EXPECT_EQ(command("update_flashcard_reminder_config", {{"preferredHour", 7}, {"frequency", "weekly"}})["preferredHour"], 7);
  const core::Json kept = {{"frequency", "weekly"}, {"preferredHour", 7}, {"maxCardsPerSession", 20}, {"enabled", false}};
  EXPECT_EQ(command("update_flashcard_reminder_config", {{"enabled", false}}), kept);
  EXPECT_EQ(command("get_flashcard_reminder_config", core::Json::object()), kept);
  // An hour past 23 is taken as given, neither refused nor clamped; a negative one is refused
  // below.
  EXPECT_EQ(command("update_flashcard_reminder_config", {{"preferredHour", 25}})["preferredHour"], 25);

  auto db = core::sqlite::Connection::open(db_path_);
  auto rows = db->query_row("SELECT COUNT(*), MIN(created_at) < MAX(updated_at) FROM flashcard_reminder_config", {},
                            [](const core::sqlite::Statement& s) -> core::Result<std::pair<std::int64_t, std::int64_t>> {
                              return std::pair(*s.get_i64(0), *s.get_i64(1));
                            });
  EXPECT_EQ(rows->first, 1);
  // A stored value that cannot be read falls back alone.
  ASSERT_TRUE(db->execute("UPDATE flashcard_reminder_config SET preferred_hour = -3, frequency = 'monthly'"));
  auto config = scheduler::get_reminder_config_at(db_path_);
  // Only the negative hour falls back to 9; unknown frequency text is still readable and stays as
  // stored.
  EXPECT_EQ(config.preferred_hour, 9u);
  EXPECT_EQ(config.frequency, "monthly");
  EXPECT_EQ(command("update_flashcard_reminder_config", {{"preferredHour", -1}}).get<std::string>().find("invalid args"), 0u);
}

// A card is due at its base time plus days_until_review days. The base is last_reviewed_at, or
// updated_at when the card was never reviewed, or the given time when that text cannot be read.
TEST_F(Reminder, DueCountsByBaseTimeAndInterval) {
  // 2026-03-10T15:30:00Z
  const TimePoint now = *core::parse_rfc3339("2026-03-10T15:30:00Z");
  // Due 9 March 15:30, a day overdue; the unreadable "x" does no harm because the review time
  // comes first.
  card("reviewed-3-days-ago", 2, core::format_timestamp_offset(now - 72h), "x");
  card("sqlite-updated-hour-ago", 0, std::nullopt, sqlite_form(now - 1h));
  card("rfc-updated-hour-ago", 0, std::nullopt, core::format_timestamp_z(now - 1h));
  // Due 13 March 14:30, past tomorrow, so in none of the counts.
  card("rfc-updated-3-days", 3, std::nullopt, core::format_timestamp_z(now - 1h));
  card("unreadable-base", 0, std::nullopt, "yesterday-ish");
  // Due 11 March 10:00, less than a day away but counted by date as tomorrow.
  card("tomorrow", 1, core::format_timestamp_z(*core::parse_rfc3339("2026-03-10T10:00:00Z")), "x");
  card("later-today", 0, core::format_timestamp_z(now + 2h), "x");
  card("next-week", 7, core::format_timestamp_z(now), "x");
  auto summary = scheduler::count_due_flashcards_at(db_path_, now);
  ASSERT_TRUE(summary) << summary.error();
  // Overdue: the reviewed card and both never-reviewed cards updated an hour ago. Due now exactly:
  // the one without a readable base time. Later today counts as due today.
  EXPECT_EQ(summary->overdue, 3);
  // Three overdue, the unreadable one due at exactly 15:30 and the one due at 17:30: overdue cards
  // are part of today's count.
  EXPECT_EQ(summary->due_today, 5);
  EXPECT_EQ(summary->total_due, 5);
  EXPECT_EQ(summary->due_tomorrow, 1);

  auto db = core::sqlite::Connection::open(db_path_);
  // Text where a number of days belongs must fail the whole count, not just drop the card.
  ASSERT_TRUE(db->execute("INSERT INTO flashcards (id, front, back, source, days_until_review, created_at, updated_at) "
                          "VALUES ('bad', 'f', 'b', 's', 'many', 'c', 'u')"));
  EXPECT_FALSE(scheduler::count_due_flashcards_at(db_path_, now));
}

TEST_F(Reminder, CheckEmitsOnlyInThePreferredHourWithDueCards) {
  const TimePoint nine = *core::parse_rfc3339("2026-03-10T09:15:00Z");
  std::vector<std::string> events;
  auto emit = [&](std::string_view name, const core::OrderedJson& payload) {
    events.push_back(std::string(name) + " " + payload.dump());
  };
  scheduler::check_and_emit_flashcard_reminder_at(db_path_, emit, nine);
  EXPECT_TRUE(events.empty()) << "no cards";
  card("due", 0, core::format_timestamp_z(nine - 48h), "x");
  scheduler::check_and_emit_flashcard_reminder_at(db_path_, emit, nine + 1h);
  EXPECT_TRUE(events.empty()) << "another hour";
  // The two silent checks above must not use up the day, or this one would stay silent.
  EXPECT_TRUE(scheduler::check_and_emit_flashcard_reminder_at(db_path_, emit, nine));
  EXPECT_FALSE(scheduler::check_and_emit_flashcard_reminder_at(db_path_, emit, nine + 30min)) << "once a day";
  ASSERT_EQ(events.size(), 1u);
  // Compared as text, so the key order counts too. A card due two days ago is in three of the four
  // numbers.
  EXPECT_EQ(events[0], R"(flashcard-reminder-available {"totalDue":1,"overdue":1,"dueToday":1,"dueTomorrow":0})");
  ASSERT_TRUE(scheduler::update_flashcard_reminder_config(std::nullopt, std::nullopt, std::nullopt, false, db_path_));
  // A new day at the right hour with a due card: only the disabled setting holds the reminder
  // back.
  scheduler::check_and_emit_flashcard_reminder_at(db_path_, emit, nine + 24h);
  EXPECT_EQ(events.size(), 1u) << "disabled";
}

TEST_F(Reminder, AtMostOnceADayWhateverTheClockDoes) {
  const TimePoint day = *core::parse_rfc3339("2026-03-10T09:00:00Z");
  card("due", 0, core::format_timestamp_z(day - 48h), "x");
  struct Step {
    const char* what;
    TimePoint at;
    bool emits;
  };
  // The steps share one log, so their order matters. The first reminder goes out at 09:10 and the
  // next day's at 09:00, so a full 24 hours between them is not required. The 400-day jump leaves
  // a stamp in the future; on day 3 it counts as that day's, which keeps day 3 silent and lets day
  // 4 remind again.
  const Step steps[] = {
      {"first check of the hour", day + 10min, true},
      {"later that hour", day + 40min, false},
      {"clock set back within the day", day + 5min, false},
      {"clock set back a day", day - 24h + 30min, false},
      {"the next real day, the clock right again", day + 24h, true},
      {"the day after", day + 48h + 59min, true},
      {"clock a year ahead", day + 24h * 400, true},
      {"clock put right: the year-ahead stamp counts as now", day + 24h * 3, false},
      {"a day later a reminder again", day + 24h * 4, true},
  };
  std::vector<std::string> events;
  auto emit = [&](std::string_view name, const core::OrderedJson&) { events.emplace_back(name); };
  for (const auto& step : steps) {
    EXPECT_EQ(scheduler::check_and_emit_flashcard_reminder_at(db_path_, emit, step.at), step.emits) << step.what;
  }
  EXPECT_EQ(events.size(), 5u);
}

TEST_F(Reminder, FrequenciesOffDailyWeekly) {
  const TimePoint day = *core::parse_rfc3339("2026-03-10T09:00:00Z");
  card("due", 0, core::format_timestamp_z(day - 48h), "x");
  struct Case {
    const char* frequency;
    std::vector<int> emitting_days;  // of days 0..14 at 09:30
  };
  const Case cases[] = {
      {"off", {}},
      {"daily", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
      {"weekly", {0, 7, 14}},
      {"monthly", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},  // unknown text: the default
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(command("update_flashcard_reminder_config", {{"frequency", c.frequency}}).is_object());
    // Without an emptied log, day 14 of one case would block day 0 of the next.
    auto db = core::sqlite::Connection::open(db_path_);
    (void)db->execute("DELETE FROM flashcard_reminder_log");
    std::vector<int> emitted;
    for (int d = 0; d <= 14; ++d) {
      // No callback is given: the return value alone tells whether a reminder went out.
      if (scheduler::check_and_emit_flashcard_reminder_at(db_path_, {}, day + 24h * d + 30min)) emitted.push_back(d);
    }
    EXPECT_EQ(emitted, c.emitting_days) << c.frequency;
  }
}

// The summary command takes no time argument, so the real clock is used. The "in-a-day" card is
// due an hour from now, today or tomorrow depending on when the test runs, so the two results are
// compared with each other and not with fixed numbers.
TEST_F(Reminder, TheWindowsSummaryAndTheReminderCountAlike) {
  const TimePoint now = std::chrono::system_clock::now();
  card("overdue", 1, core::format_timestamp_z(now - 72h), "x");
  card("in-a-day", 1, core::format_timestamp_z(now - 23h), "x");
  card("tomorrow", 1, core::format_timestamp_z(now), "x");
  card("sqlite-form", 0, std::nullopt, sqlite_form(now - 2h));
  // Hours since the epoch modulo 24 give the current UTC hour; storing it as the preferred hour
  // lets the check fire now.
  const std::int64_t hour = std::chrono::duration_cast<std::chrono::hours>(now.time_since_epoch()).count() % 24;
  ASSERT_TRUE(command("update_flashcard_reminder_config", {{"preferredHour", hour}}).is_object());
  std::string event;
  ASSERT_TRUE(scheduler::check_and_emit_flashcard_reminder_at(
      db_path_, [&](std::string_view, const core::OrderedJson& payload) { event = payload.dump(); }, now));
  EXPECT_EQ(core::Json::parse(event), command("get_due_flashcards_summary", core::Json::object()));
}

}  // namespace
