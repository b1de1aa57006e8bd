#pragma once
// The process-wide workspace watcher: one file-system watcher over the available roots, and a rescan
// thread that scans every registered workspace after a quiet period.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

inline constexpr std::uint64_t kWorkspaceWatcherDebounceMs = 650;

struct DesktopWorkspaceWatcherStatus {
  bool running = false;
  std::uint64_t watched_workspace_count = 0;
  std::vector<std::string> watched_paths;
  std::optional<std::string> last_event_at;
  std::optional<std::string> last_error;
  std::uint64_t debounce_ms = kWorkspaceWatcherDebounceMs;
};
// Written to JSON only: keys in declaration order, absent values as null.
const RecordTable<DesktopWorkspaceWatcherStatus>& workspace_watcher_status_table();
core::OrderedJson to_json(const DesktopWorkspaceWatcherStatus& status);

// Starts watching the default database's available roots (the setup hook's call; result ignored).
core::Status start_workspace_watcher();
core::Result<DesktopWorkspaceWatcherStatus> start_workspace_watcher(const Database& db);
// Adds newly available roots of that database to a running watcher; never fails.
void refresh_workspace_watcher_paths(const Database& db);
core::Result<DesktopWorkspaceWatcherStatus> desktop_workspace_watcher_status(const Database& db);
// One rescan pass: every registered workspace whose root exists.
core::Status scan_registered_workspaces_for_watcher(const Database& db);

// Tells the watcher that the program itself is about to write this file inside a workspace, so the
// change starts no rescan (its atomic-write temporary included). Lasts a few seconds.
void note_workspace_self_write(const std::filesystem::path& path);

}  // namespace vessa::viewpoint_store::domain
