#include "scheduler/schedulers.hpp"

namespace vessa::scheduler {
void start_flashcard_scheduler(const lib::AppHandle&) {}
void start_feed_scheduler(const lib::AppHandle&) {}
}  // namespace vessa::scheduler
