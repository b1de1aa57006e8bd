#pragma once
// The whole-library snapshot ("snapshots/export-bundle.json" of a library export folder) and the
// restore that puts an export folder back into the library and the settings.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "desktop_shell/base/settings.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::desktop_shell {

struct DesktopExportSnapshot {
  DesktopPreferences preferences;
  std::vector<viewpoint_store::DesktopViewpointRecord> viewpoints;
  std::vector<viewpoint_store::DesktopLocalAnnotationRecord> annotations;
  std::vector<viewpoint_store::DesktopLocalFlashcardRecord> flashcards;
  std::vector<viewpoint_store::DesktopLocalPaperRecord> papers;
  std::vector<viewpoint_store::DesktopLocalBookRecord> books;
  std::vector<viewpoint_store::DesktopLocalArticleRecord> articles;
};

// The seven keys in order, each list in its records' JSON form.
core::OrderedJson to_json(const DesktopExportSnapshot& snapshot);
// Keys in any order, unknown keys skipped, a repeated key an error; a missing key takes its default.
const core::json::Shape<DesktopExportSnapshot>& export_snapshot_shape();

// Every record of every kind in the database (no list cap), in the library's list orders.
core::Result<DesktopExportSnapshot> read_library_snapshot(const std::filesystem::path& db_path,
                                                          DesktopPreferences preferences);

// The exported preferences without the credentials: tokens and webhook addresses written empty.
DesktopPreferences preferences_without_credentials(DesktopPreferences preferences);

struct DesktopRestoreCounts {
  std::uint64_t viewpoints = 0;
  std::uint64_t annotations = 0;
  std::uint64_t flashcards = 0;
  std::uint64_t papers = 0;
  std::uint64_t books = 0;
  std::uint64_t articles = 0;
};

struct DesktopRestoreResult {
  bool ok = true;
  std::string message;
  std::string path;
  DesktopRestoreCounts restored;
};
core::OrderedJson to_json(const DesktopRestoreResult& result);

// Reads the bundle, or the manifest and the per-kind files, whole before anything is replaced; then
// replaces each kind in the database the settings name, then the preferences.
core::Result<DesktopRestoreResult> desktop_restore_markdown(const std::string& import_path);

}  // namespace vessa::desktop_shell
