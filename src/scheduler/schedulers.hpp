#pragma once
// The two hourly background tasks started by the setup hook.
#include "desktop_shell/base/app_handle.hpp"

namespace vessa::scheduler {
void start_flashcard_scheduler(const lib::AppHandle& app);
void start_feed_scheduler(const lib::AppHandle& app);
}  // namespace vessa::scheduler
