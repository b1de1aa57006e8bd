/*
 * Brings the storage section of the settings in line with the disk. A scan expands the paths,
 * creates what must exist, then measures the sizes and fills in buckets, totals and time. The
 * command at the end wraps that scan in a read and a write of the settings under their lock.
 * Sizing skips what it cannot read, whereas a folder or database that cannot be prepared ends the
 * scan with an error, and the command then writes nothing.
 */
#include "desktop_shell/base/storage_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "desktop_shell/base/app_paths.hpp"
#include "viewpoint_store/database.hpp"

namespace vessa::desktop_shell {
namespace fs = std::filesystem;

void normalize_storage_paths(DesktopStorageState& storage) {
  for (std::string* path : {&storage.db_path, &storage.cache_path, &storage.export_path})
    *path = core::text::path_text(normalize_path(*path));
}

std::uint64_t file_size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// Uses a stack of pending paths instead of recursion, so deep trees do not deepen the call stack.
// Only folders are remembered: a 10-byte file with a symlink beside it counts 20.
std::uint64_t dir_size(const fs::path& path) {
  std::uint64_t total = 0;
  std::vector<fs::path> pending{path};
  std::set<std::pair<dev_t, ino_t>> visited;  // folders already walked, so link cycles end
  while (!pending.empty()) {
    fs::path current = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) continue;
    if (!S_ISDIR(info.st_mode)) {
      total += static_cast<std::uint64_t>(info.st_size);
      continue;
    }
    // Device and inode are compared together because inode numbers repeat across file systems.
    if (!visited.insert({info.st_dev, info.st_ino}).second) continue;
    DIR* dir = ::opendir(current.c_str());
    if (dir == nullptr) continue;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      // Following ".." would climb out of the tree and count everything above it.
      if (name == "." || name == "..") continue;
      pending.push_back(current / std::string(name));
    }
    ::closedir(dir);
  }
  return total;
}

namespace {
core::Status create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::files::os_error_text(ec.value()));
  return {};
}
}  // namespace

// Creation comes before measuring, so a database made by this call is already in the totals. The
// export path is only expanded; no folder is made for it.
core::Result<DesktopShellState> scan_storage_impl(DesktopShellState state) {
  normalize_storage_paths(state.storage);
  const fs::path db_path = state.storage.db_path;
  const fs::path cache_path = state.storage.cache_path;
  auto root = app_root_dir();
  if (!root) return core::fail(root.error());
  const fs::path index_path = *root / "local" / "search-index";
  if (db_path.has_parent_path())
    if (auto made = create_folder(db_path.parent_path()); !made) return core::fail(made.error());
  if (auto made = create_folder(cache_path); !made) return core::fail(made.error());
  if (auto made = create_folder(index_path); !made) return core::fail(made.error());
  if (auto ready = viewpoint_store::ensure_local_database(db_path); !ready) return core::fail(ready.error());

  // The qualification is needed: the argument is a std::filesystem::path, so a bare call would
  // also find std::filesystem::file_size and be ambiguous.
  const std::uint64_t database = desktop_shell::file_size(db_path);
  const std::uint64_t index = dir_size(index_path);
  const std::uint64_t cache = dir_size(cache_path);
  state.storage.buckets = storage_buckets(database, index, cache);
  const std::uint64_t used = database + index + cache;
  state.storage.used_bytes = used;
  // What is left of the fixed budget, not free disk space. With 100 GiB used it is 412 GiB; above
  // 512 GiB the unsigned subtraction would wrap, hence the 0.
  state.storage.available_bytes = used > kStorageBudgetBytes ? 0 : kStorageBudgetBytes - used;
  state.storage.last_scanned_at = core::current_timestamp();
  return state;
}

core::Result<DesktopStorageState> desktop_scan_storage(const std::string& db_path, const std::string& cache_path,
                                                       const std::string& export_path) {
  // Held from the read to the write so no other writer's change is lost in between. The lock is
  // re-entrant, so the store calls below can take it again.
  auto lock = lock_shell_state();
  // Without the scan: a stored path that no longer scans is exactly what this command repairs.
  auto state = read_shell_state_unscanned();
  if (!state) return core::fail(state.error());
  state->storage.db_path = db_path;
  state->storage.cache_path = cache_path;
  state->storage.export_path = export_path;
  auto scanned = scan_storage_impl(std::move(*state));
  if (!scanned) return core::fail(scanned.error());
  if (auto written = write_shell_state(*scanned); !written) return core::fail(written.error());
  // This is the section as scanned above; the refresh made by the write itself does not show in
  // it.
  return scanned->storage;
}

}  // namespace vessa::desktop_shell
