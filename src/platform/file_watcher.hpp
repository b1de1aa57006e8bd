#pragma once
// A recursive file-system change watcher on inotify: every folder below a watched root gets its own
// watch, folders that appear later are added as they appear, and a queue overflow is reported as a
// change.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vessa::platform {

struct FileChange {
  std::filesystem::path root;  // the watched root the change lies below (empty after an overflow)
  std::filesystem::path path;  // the changed entry (empty after an overflow)
  bool overflow = false;       // events were lost: treat as "something changed"
};

class FileWatcher {
 public:
  // Either a change or an error text. Changes come on the watcher's thread; an error can also come
  // from a thread that adds a tree, so the handler must be safe to call from both.
  using Handler = std::function<void(const core::Result<FileChange>&)>;

  // Folder names that are never descended into (their own creation is still reported).
  static core::Result<std::unique_ptr<FileWatcher>> create(Handler handler,
                                                           std::vector<std::string> skipped_folder_names = {});
  ~FileWatcher();  // stops the thread and every watch
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  core::Status add_recursive(const std::filesystem::path& root);

  struct State;

 private:
  explicit FileWatcher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vessa::platform
