// The workspace watcher: inotify over the available roots, a debounced rescan thread, its status.
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/file_watcher.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A path noted at second 10 keeps its events from starting a rescan until second 15. The window
// has to outlast the write itself plus the delay before its events arrive.
constexpr auto kSelfWriteWindow = std::chrono::seconds(5);

// Process-wide single instances. They are never destroyed: the watcher thread and the rescan thread
// live until the process ends, and no own code runs at exit.
struct WatcherSlot {
  // Held by a start from the test for an existing watcher until the new one is stored, so two
  // starts at once cannot create two.
  std::mutex mutex;
  // Null until a start has succeeded; a later start takes a non-null value as already running.
  std::unique_ptr<platform::FileWatcher> watcher;
  std::string db_path;  // the rescans' database, fixed by the start
};
// The function-local static is built once, on first use, even when several threads get here
// together.
WatcherSlot& watcher_slot() {
  static auto* slot = new WatcherSlot;
  return *slot;
}

// Written by the event handler, the rescan thread and the public calls. Where both locks are
// needed, the watcher slot's mutex is taken before this one; the reverse order could deadlock.
struct StatusSlot {
  std::mutex mutex;
  DesktopWorkspaceWatcherStatus status;
};
StatusSlot& status_slot() {
  static auto* slot = new StatusSlot;
  return *slot;
}

// Empty signals from the event handler to the rescan thread.
struct Signals {
  std::mutex mutex;
  std::condition_variable ready;
  // The rescan thread only tests this for being above zero, so many changes before a pass add up
  // to one pass.
  std::size_t pending = 0;
};

struct SelfWrites {
  std::mutex mutex;
  std::vector<std::pair<fs::path, Clock::time_point>> entries;  // path, valid until
};
SelfWrites& self_writes() {
  static auto* writes = new SelfWrites;
  return *writes;
}

// The change runs with the status mutex held. It must not call this function or read_status,
// because the mutex is not recursive.
template <class F>
void update_watcher_status(F&& change) {
  auto& slot = status_slot();
  std::lock_guard lock(slot.mutex);
  change(slot.status);
}

// A symbolic link to a directory counts too, since stat follows links. A path that cannot be
// examined counts as no folder.
bool is_existing_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The stored status may be older than the disk, so a root must be recorded as available and also
// be a directory right now.
std::vector<std::string> select_roots(const std::vector<DesktopWorkspaceRecord>& workspaces) {
  std::vector<std::string> roots;
  for (const auto& w : workspaces) {
    if (w.status == kWorkspaceAvailable && is_existing_folder(w.root_path)) roots.push_back(w.root_path);
  }
  return roots;
}

// The program's own files: the ".vessa", ".git" and "node_modules" trees, files it announced it
// writes (with their atomic-write temporaries), and the database when it lies inside a root.
bool is_self_caused(const platform::FileChange& change, const std::string& db_path) {
  std::string root = change.root.string();
  std::string path = change.path.string();
  // Only the part below the root is searched, so a root that itself lies under a node_modules
  // folder still reports its files. With root "/w" and path "/w/notes/.git/HEAD", the components
  // are "/", "notes" and ".git", which matches.
  if (path.size() >= root.size() && path.compare(0, root.size(), root) == 0) {
    for (const auto& component : fs::path(path.substr(root.size()))) {
      auto name = component.string();
      if (name == ".vessa" || name == ".git" || name == "node_modules") return true;
    }
  }
  if (!db_path.empty()) {
    // SQLite keeps its rollback journal, write-ahead log and shared memory beside the database
    // under these endings. Without them each rescan's own database writes could start the next
    // rescan.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
      if (path == db_path + suffix) return true;
    }
  }
  auto& writes = self_writes();
  std::lock_guard lock(writes.mutex);
  auto now = Clock::now();
  // Expired notes go here, which keeps the list short. A match does not remove its note, because
  // one write can raise several events.
  std::erase_if(writes.entries, [&](const auto& entry) { return entry.second < now; });
  std::string name = change.path.filename().string();
  for (const auto& [written, until] : writes.entries) {
    if (change.path == written) return true;
    const std::string temp_prefix = core::files::temporary_stem(written.parent_path(), written.filename().string());
    if (change.path.parent_path() == written.parent_path() && name.starts_with(temp_prefix) && name.ends_with(".tmp")) {
      return true;
    }
  }
  return false;
}

// The database is queried before the status mutex is taken, so other users of the status do not
// wait for it. While running with no watched paths, the count is the number of registered folders
// that exist; a failed listing counts as zero.
DesktopWorkspaceWatcherStatus read_status(const Database& db) {
  if (db.given()) {
    auto listed = list_workspaces(db);
    std::uint64_t existing = 0;
    if (listed) {
      for (const auto& w : *listed) existing += is_existing_folder(w.root_path) ? 1 : 0;
    }
    update_watcher_status([&](DesktopWorkspaceWatcherStatus& s) {
      if (s.running && s.watched_paths.empty()) s.watched_workspace_count = existing;
    });
  }
  auto& slot = status_slot();
  std::lock_guard lock(slot.mutex);
  return slot.status;
}

// The delay runs from the wake-up and later events do not extend it: changes at 0, 200 and 600 ms
// lead to one pass at about 650 ms. The shared pointer keeps the signals alive for this detached
// thread.
void rescan_loop(std::shared_ptr<Signals> signals, std::string db_path) {
  while (true) {
    {
      std::unique_lock lock(signals->mutex);
      signals->ready.wait(lock, [&] { return signals->pending > 0; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kWorkspaceWatcherDebounceMs));
    {
      // Reset before the scan, not after it. A change that arrives during the scan then leaves the
      // count above zero and gets another pass; a later reset would lose it.
      std::lock_guard lock(signals->mutex);
      signals->pending = 0;
    }
    auto pass = scan_registered_workspaces_for_watcher(Database(db_path));
    std::string now = core::current_timestamp();
    update_watcher_status([&](DesktopWorkspaceWatcherStatus& s) {
      s.running = true;
      s.last_event_at = now;
      // A pass that succeeds also clears an error the event handler left here.
      s.last_error = pass ? std::nullopt : std::optional<std::string>(pass.error());
    });
  }
}

}  // namespace

const RecordTable<DesktopWorkspaceWatcherStatus>& workspace_watcher_status_table() {
  using R = DesktopWorkspaceWatcherStatus;
  namespace json = core::json;
  static const RecordTable<R> table{
      "DesktopWorkspaceWatcherStatus",
      {
          fields::unstored(json::flag_field("running", &R::running)),
          fields::unstored(json::u64_field("watchedWorkspaceCount", &R::watched_workspace_count)),
          fields::unstored(json::text_list_field("watchedPaths", &R::watched_paths)),
          fields::unstored(json::opt_text_field("lastEventAt", &R::last_event_at)),
          fields::unstored(json::opt_text_field("lastError", &R::last_error)),
          fields::unstored(json::u64_field("debounceMs", &R::debounce_ms)),
      }};
  return table;
}

core::OrderedJson to_json(const DesktopWorkspaceWatcherStatus& s) {
  return workspace_watcher_status_table().to_json(s);
}

// Call this before the write, or the event may be checked first. Noting a path again adds a second
// entry, and the later deadline then decides.
void note_workspace_self_write(const fs::path& path) {
  auto& writes = self_writes();
  std::lock_guard lock(writes.mutex);
  writes.entries.emplace_back(path, Clock::now() + kSelfWriteWindow);
}

core::Status start_workspace_watcher() {
  auto started = start_workspace_watcher(Database());
  if (!started) return core::fail(started.error());
  return {};
}

core::Result<DesktopWorkspaceWatcherStatus> start_workspace_watcher(const Database& db) {
  auto resolved = db.path();
  if (!resolved) return core::fail(resolved.error());
  std::string db_text = core::text::lossy_utf8(resolved->string());

  auto& slot = watcher_slot();
  std::unique_lock lock(slot.mutex);
  if (slot.watcher) return read_status(Database(db_text));

  // A failed listing does not stop the start: the watcher runs without roots, and a later refresh
  // can add them.
  auto listed = list_workspaces(Database(db_text));
  std::vector<std::string> roots = select_roots(listed ? *listed : std::vector<DesktopWorkspaceRecord>{});

  auto signals = std::make_shared<Signals>();
  // is_self_caused compares this as text with the path of a change, so a relative path or one with
  // "." steps would not match.
  std::string absolute_db = fs::absolute(*resolved).lexically_normal().string();
  auto watcher = platform::FileWatcher::create(
      [signals, absolute_db](const core::Result<platform::FileChange>& change) {
        if (!change) {
          update_watcher_status([&](DesktopWorkspaceWatcherStatus& s) { s.last_error = change.error(); });
          return;
        }
        // An overflow skips the filter and leads to a rescan, since a full pass makes up for
        // events that were dropped.
        if (!change->overflow && is_self_caused(*change, absolute_db)) return;
        {
          // Counting under the mutex closes the gap between the rescan thread's test and its
          // sleep, in which a notification would be lost.
          std::lock_guard signal_lock(signals->mutex);
          ++signals->pending;
        }
        signals->ready.notify_one();
      },
      {".git", ".vessa", "node_modules"});
  if (!watcher) return core::fail(watcher.error());
  // A root that cannot be watched is passed over, so the others still are.
  for (const auto& root : roots) (void)(*watcher)->add_recursive(root);

  try {
    // The slot is filled only after the thread exists. If the thread cannot be created, the local
    // watcher is dropped, the slot stays empty and a later start can try again.
    std::thread(rescan_loop, signals, db_text).detach();
  } catch (const std::exception& e) {
    return core::fail(std::string("failed to start the workspace rescan thread: ") + e.what());
  }
  slot.watcher = std::move(*watcher);
  slot.db_path = db_text;
  lock.unlock();

  update_watcher_status([&](DesktopWorkspaceWatcherStatus& s) {
    s.running = true;
    s.watched_workspace_count = roots.size();
    s.watched_paths = roots;
    s.last_error.reset();
  });
  return read_status(Database(db_text));
}

void refresh_workspace_watcher_paths(const Database& db) {
  auto resolved = db.path();
  if (!resolved) return;
  auto listed = list_workspaces(Database(core::text::lossy_utf8(resolved->string())));
  if (!listed) return;
  std::vector<std::string> roots = select_roots(*listed);
  {
    auto& slot = watcher_slot();
    std::lock_guard lock(slot.mutex);
    // Without a watcher there is nothing to extend; a later start reads the list of roots itself.
    if (slot.watcher) {
      for (const auto& root : roots) {
        bool listed_already = false;
        {
          auto& status = status_slot();
          // The status lock covers only the lookup and is released before add_recursive, so
          // readers of the status do not wait while a tree is added.
          std::lock_guard status_lock(status.mutex);
          auto& paths = status.status.watched_paths;
          listed_already = std::find(paths.begin(), paths.end(), root) != paths.end();
        }
        if (!listed_already) (void)slot.watcher->add_recursive(root);
      }
    }
  }
  update_watcher_status([&](DesktopWorkspaceWatcherStatus& s) {
    if (!s.running) return;
    s.watched_workspace_count = roots.size();
    s.watched_paths = roots;
  });
}

core::Result<DesktopWorkspaceWatcherStatus> desktop_workspace_watcher_status(const Database& db) {
  return read_status(db);
}

// Only a failed listing is returned, and it ends up as the watcher's last error. The result of
// each single scan is dropped so that one bad workspace does not keep the rest from being scanned.
core::Status scan_registered_workspaces_for_watcher(const Database& db) {
  auto listed = list_workspaces(db);
  if (!listed) return core::fail(listed.error());
  for (const auto& workspace : *listed) {
    struct stat info {};
    if (::stat(workspace.root_path.c_str(), &info) != 0) continue;
    (void)scan_workspace(db, workspace.id);
  }
  return {};
}

}  // namespace vessa::viewpoint_store::domain
