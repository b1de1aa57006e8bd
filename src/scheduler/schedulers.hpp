#pragma once
// The two hourly background tasks started by the setup hook.
#include <functional>

#include "desktop_shell/base/app_handle.hpp"

namespace vessa::scheduler {
// One pass of a background task: an exception it throws is logged on stderr with the tag
// ("[tag] Error: what") and goes no further, so it never ends the thread or the program. False when
// the pass threw.
bool run_guarded_pass(const char* tag, const std::function<void()>& work);

void start_flashcard_scheduler(const lib::AppHandle& app);
void start_feed_scheduler(const lib::AppHandle& app);
}  // namespace vessa::scheduler
