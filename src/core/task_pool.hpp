#pragma once
// The async run time's shared pool: a few worker threads running posted tasks.
#include <functional>

namespace vessa::core {
void post_task(std::function<void()> task);
// Waits until every task posted so far (and those they post) has finished. For tools and tests.
void wait_for_tasks();
}  // namespace vessa::core
