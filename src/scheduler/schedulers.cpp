#include "scheduler/schedulers.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "scheduler/feed_scheduler.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::scheduler {
namespace {
constexpr auto kFeedTick = std::chrono::seconds(3600);
// The reminder looks at the wall clock every minute: an hourly tick on the steady clock missed the
// preferred hour when the wall clock was set forward. How often it may fire is the check's rule.
constexpr auto kReminderTick = std::chrono::seconds(60);
// However the wall clock moves, two reminders of one process are at least this far apart in real time.
constexpr auto kReminderSpacing = std::chrono::hours(12);

Emit emitter(const lib::AppHandle& app) {
  return [emit = app.emit](std::string_view event, const core::OrderedJson& payload) {
    if (emit) emit(event, payload);
  };
}

// A task of its own for the life of the process: `work` now, then once every tick after the last
// one began, never overlapping; each pass is guarded, so the task goes on after one that threw.
template <class F>
void spawn_ticking(std::chrono::seconds tick, const char* tag, F work) {
  std::thread([tick, tag, work = std::move(work)]() mutable {
    for (;;) {
      auto next = std::chrono::steady_clock::now() + tick;
      run_guarded_pass(tag, work);
      std::this_thread::sleep_until(next);
    }
  }).detach();
}
}  // namespace

bool run_guarded_pass(const char* tag, const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%s] Error: %s\n", tag, e.what());
  } catch (...) {
    std::fprintf(stderr, "[%s] Error: unknown exception\n", tag);
  }
  return false;
}

void start_flashcard_scheduler(const lib::AppHandle& app) {
  if (!viewpoint_store::resolve_database_path(std::nullopt)) return;
  Emit emit = emitter(app);
  spawn_ticking(kReminderTick, "flashcard-reminder",
                [emit, last = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
                  const auto now = std::chrono::steady_clock::now();
                  if (last && now - *last < kReminderSpacing) return;
                  if (check_and_emit_flashcard_reminder(emit)) last = now;
                });
}

void start_feed_scheduler(const lib::AppHandle& app) {
  Emit emit = emitter(app);
  spawn_ticking(kFeedTick, "feed-scheduler", [emit] {
    if (auto pass = fetch_all_local_feeds(emit); !pass) {
      std::fprintf(stderr, "[feed-scheduler] Error: %s\n", pass.error().c_str());
    }
  });
}

}  // namespace vessa::scheduler
