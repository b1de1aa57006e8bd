#include "scheduler/schedulers.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include "scheduler/feed_scheduler.hpp"
#include "scheduler/flashcard_reminder.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::scheduler {
namespace {
constexpr auto kTick = std::chrono::seconds(3600);

Emit emitter(const lib::AppHandle& app) {
  return [emit = app.emit](std::string_view event, const core::OrderedJson& payload) {
    if (emit) emit(event, payload);
  };
}

// A task of its own for the life of the process: `work` now, then once every tick after the last
// one ended, so passes never overlap.
template <class F>
void spawn_hourly(F work) {
  std::thread([work = std::move(work)]() mutable {
    for (;;) {
      auto next = std::chrono::steady_clock::now() + kTick;
      work();
      std::this_thread::sleep_until(next);
    }
  }).detach();
}
}  // namespace

void start_flashcard_scheduler(const lib::AppHandle& app) {
  if (!viewpoint_store::resolve_database_path(std::nullopt)) return;
  Emit emit = emitter(app);
  // The task checks once, then at every tick, the first of which comes at once: two checks right
  // after start-up.
  spawn_hourly([emit, first = true]() mutable {
    if (first) check_and_emit_flashcard_reminder(emit);
    first = false;
    check_and_emit_flashcard_reminder(emit);
  });
}

void start_feed_scheduler(const lib::AppHandle& app) {
  Emit emit = emitter(app);
  spawn_hourly([emit] {
    if (auto pass = fetch_all_local_feeds(emit); !pass) {
      std::fprintf(stderr, "[feed-scheduler] Error: %s\n", pass.error().c_str());
    }
  });
}

}  // namespace vessa::scheduler
