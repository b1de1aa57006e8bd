/*
 * Runs posted closures on four detached threads that share one queue, one mutex and one counter of
 * unfinished work. Posting queues a task and raises the counter under the same lock; a worker pops
 * it, runs it unlocked and lowers the counter afterwards. Work on other threads moves the same
 * counter through a token, so a waiter is released only when both kinds reach zero.
 */
#include "core/task_pool.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace vessa::core {

namespace {

class Pool {
 public:
  static Pool& instance() {
    // Never destroyed: workers may still be parked on it while the program exits.
    static Pool* pool = new Pool();
    return *pool;
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      // Counted under the lock that queues it, so a waiter cannot see zero while the task is still
      // pending.
      ++unfinished_;
    }
    work_ready_.notify_one();
  }

  void begin_outside() {
    std::lock_guard lock(mutex_);
    ++unfinished_;
  }
  void end_outside() {
    bool idle;
    {
      std::lock_guard lock(mutex_);
      idle = --unfinished_ == 0;
    }
    if (idle) all_done_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    // A pooled task must not wait here: its own count is lowered only after it returns.
    all_done_.wait(lock, [&] { return unfinished_ == 0; });
  }

 private:
  static constexpr int kWorkers = 4;

  Pool() {
    for (int i = 0; i < kWorkers; ++i) std::thread([this] { work(); }).detach();
  }

  void work() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        work_ready_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // A failing task must not take the worker, and with it the pool, down.
      try {
        if (task) task();
      } catch (const std::exception& error) {
        std::fprintf(stderr, "[task-pool] Error: %s\n", error.what());
      } catch (...) {
        std::fputs("[task-pool] Error: unknown exception\n", stderr);
      }
      task = nullptr;  // captured state is released before the task counts as finished
      bool idle;
      {
        std::lock_guard lock(mutex_);
        idle = --unfinished_ == 0;
      }
      if (idle) all_done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t unfinished_ = 0;  // queued plus running
};

}  // namespace

void post_task(std::function<void()> task) { Pool::instance().post(std::move(task)); }

void wait_for_tasks() { Pool::instance().wait(); }

std::shared_ptr<void> track_background_work() {
  Pool::instance().begin_outside();
  // The pointer is null, yet the deleter still runs, once, when the last copy goes.
  return std::shared_ptr<void>(nullptr, [](void*) { Pool::instance().end_outside(); });
}

}  // namespace vessa::core
