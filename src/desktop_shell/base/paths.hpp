#pragma once
// Showing a path in the file manager and deleting cached paths.
#include <string>
#include <vector>

#include "core/result.hpp"
#include "desktop_shell/base/settings_results.hpp"

namespace vessa::desktop_shell {
// Opens the folder (or the folder holding the file) with xdg-open and waits for it; the file itself is
// never run. An opener that fails answers "当前路径暂时无法打开。".
core::Result<DesktopActionResult> desktop_open_path(const std::string& path);
// Deletes only paths that lie inside the cache folder or the per-user data folder; any other existing
// path refuses the whole call before anything is deleted.
core::Result<DesktopActionResult> desktop_delete_paths(const std::vector<std::string>& paths);
}  // namespace vessa::desktop_shell
