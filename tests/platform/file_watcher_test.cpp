/*
 * Runs a real FileWatcher over a temporary tree and checks which paths reach its handler. The
 * handler appends successful changes to a Recorder, and the test blocks in saw() until the path it
 * expects turns up. The mutex guards that list, because the watcher delivers while the test reads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_dir.hpp"
#include "platform/file_watcher.hpp"

namespace fs = std::filesystem;
using vessa::platform::FileChange;
using vessa::platform::FileWatcher;

namespace {

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FileChange> changes;

  FileWatcher::Handler handler() {
    // The lambda holds a bare pointer to the Recorder, so the Recorder has to outlive the watcher;
    // the test declares it first.
    return [this](const vessa::core::Result<FileChange>& change) {
      // Errors are dropped, so a failing watch shows up only as saw() timing out.
      if (!change) return;
      std::lock_guard lock(mutex);
      changes.push_back(*change);
      changed.notify_all();
    };
  }
  // Waits (at most two seconds) for a change of exactly this path.
  bool saw(const fs::path& path) {
    std::unique_lock lock(mutex);
    // The whole history is scanned on each wake-up, so a change that arrived before the call
    // counts at once.
    return changed.wait_for(lock, std::chrono::seconds(2), [&] {
      for (const auto& c : changes) {
        if (c.path == path) return true;
      }
      return false;
    });
  }
  bool saw_below(const fs::path& folder) {
    std::lock_guard lock(mutex);
    for (const auto& c : changes) {
      auto text = c.path.string();
      // The added slash leaves out the folder's own entry and siblings such as "node_modules2".
      if (text.starts_with(folder.string() + "/")) return true;
    }
    return false;
  }
};

}  // namespace

TEST(FileWatcher, WatchesWholeTreesIncludingFoldersMadeLater) {
  vessa::testing::TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "existing");
  Recorder recorder;
  auto watcher = FileWatcher::create(recorder.handler(), {"node_modules"});
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE((*watcher)->add_recursive(root));

  vessa::testing::write_text(root / "existing" / "a.md", "a");
  EXPECT_TRUE(recorder.saw(root / "existing" / "a.md"));

  // A folder made after the start is watched as soon as it appears.
  fs::create_directories(root / "new");
  ASSERT_TRUE(recorder.saw(root / "new"));
  vessa::testing::write_text(root / "new" / "b.md", "b");
  EXPECT_TRUE(recorder.saw(root / "new" / "b.md"));

  // A skipped folder's own creation is reported; what happens inside it is not.
  fs::create_directories(root / "node_modules");
  ASSERT_TRUE(recorder.saw(root / "node_modules"));
  vessa::testing::write_text(root / "node_modules" / "m.js", "m");
  fs::remove(root / "existing" / "a.md");
  ASSERT_TRUE(recorder.saw(root / "existing" / "a.md"));
  EXPECT_FALSE(recorder.saw_below(root / "node_modules"));
  {
    // The watcher is still running here and may append while the loop reads.
    std::lock_guard lock(recorder.mutex);
    for (const auto& c : recorder.changes) EXPECT_EQ(c.root, root);
  }

  EXPECT_FALSE((*watcher)->add_recursive(dir / "absent"));
  vessa::testing::write_text(dir / "file", "x");
  EXPECT_FALSE((*watcher)->add_recursive(dir / "file"));
  watcher->reset();  // stops its thread and every watch
}
