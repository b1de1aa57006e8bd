#pragma once
// The async run time's shared pool: a few worker threads running posted tasks.
#include <functional>
#include <memory>

namespace vessa::core {
void post_task(std::function<void()> task);
// Waits until every task posted so far (and those they post) has finished. For tools and tests.
void wait_for_tasks();
// Marks work that runs on a thread of its own (a long background job) as unfinished until the returned
// token is destroyed, so wait_for_tasks also waits for it.
std::shared_ptr<void> track_background_work();
}  // namespace vessa::core
