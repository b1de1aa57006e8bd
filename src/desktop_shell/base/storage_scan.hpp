#pragma once
// Keeps the storage section of the settings true to the disk: paths expanded, folders and the
// database made to exist, sizes measured.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "desktop_shell/base/settings.hpp"

namespace vessa::desktop_shell {
// The three paths through normalize_path, stored back as text. Cannot fail.
void normalize_storage_paths(DesktopStorageState& storage);
// Bytes of every file below `path`, links followed; each folder is walked once, so a link cycle ends.
// Anything unreadable counts 0.
std::uint64_t dir_size(const std::filesystem::path& path);
// The length of the file (links followed); 0 when it cannot be read.
std::uint64_t file_size(const std::filesystem::path& path);
// Creates the database folder, the cache folder and the search-index folder, prepares the database
// and measures the three buckets.
core::Result<DesktopShellState> scan_storage_impl(DesktopShellState state);
// Stores three new paths and rescans. Paths stored before that no longer scan do not block it.
core::Result<DesktopStorageState> desktop_scan_storage(const std::string& db_path, const std::string& cache_path,
                                                       const std::string& export_path);
}  // namespace vessa::desktop_shell
