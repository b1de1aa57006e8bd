/*
 * Runs work on the shared task pool and checks that wait_for_tasks returns only after that work
 * has ended. Tasks and threads capture locals by reference, so each test waits before those locals
 * go out of scope. Results are read after the wait.
 */
#include "core/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(TaskPool, WaitCoversTasksPostedByTasks) {
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    vessa::core::post_task([&] {
      vessa::core::post_task([&] {
        // The sleep lets the outer tasks finish first, so the wait must also count a task posted
        // late.
        std::this_thread::sleep_for(1ms);
        vessa::core::post_task([&] { ++done; });
        ++done;
      });
      ++done;
    });
  }
  vessa::core::wait_for_tasks();
  EXPECT_EQ(done.load(), 60);
}

TEST(TaskPool, RunsFourTasksAtOnceAndSurvivesAThrowingTask) {
  vessa::core::post_task([] { throw std::runtime_error("task failed on purpose"); });
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> met{0};
  // Each task waits for the other three; with fewer than four workers none would meet.
  for (int i = 0; i < 4; ++i) {
    vessa::core::post_task([&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 5s, [&] { return arrived == 4; })) ++met;
    });
  }
  vessa::core::wait_for_tasks();
  EXPECT_EQ(met.load(), 4);
}

}  // namespace

namespace {
TEST(TaskPool, WaitCoversWorkOnThreadsOfItsOwn) {
  std::atomic<bool> finished{false};
  // The thread is detached, so the token held in its closure is what the wait can see.
  std::thread([&finished, token = vessa::core::track_background_work()] {
    std::this_thread::sleep_for(100ms);
    finished = true;
  }).detach();
  vessa::core::wait_for_tasks();
  EXPECT_TRUE(finished.load());
}
}  // namespace
