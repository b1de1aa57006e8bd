#pragma once
// Workspaces: registered folders on disk, their file rows and the operations other subsystems build
// on (lookups, the scan, indexing one file, the file queries).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// Root-check words stored in `workspaces.status`.
inline constexpr std::string_view kWorkspaceAvailable = "available";
inline constexpr std::string_view kWorkspaceMissing = "missing";
inline constexpr std::string_view kWorkspaceNotWritable = "notWritable";

// One row of `workspaces`.
struct DesktopWorkspaceRecord {
  std::string id;
  std::string name;
  std::string root_path;
  std::string kind;
  bool is_active = false;
  std::string default_clip_subdir;
  std::string default_asset_subdir;
  std::string status;
  std::optional<std::string> last_scan_at;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceInput {
  std::string name;
  std::string root_path;
  std::optional<std::string> kind;
  std::optional<std::string> default_clip_subdir;
  std::optional<std::string> default_asset_subdir;
};

// Every key optional: an absent or null key keeps the stored value.
struct DesktopWorkspaceUpdateInput {
  std::optional<std::string> name;
  std::optional<std::string> root_path;
  std::optional<std::string> kind;
  std::optional<std::string> default_clip_subdir;
  std::optional<std::string> default_asset_subdir;
};

// One row of `workspace_files`.
struct DesktopWorkspaceFileRecord {
  std::string id;
  std::string workspace_id;
  std::string relative_path;
  std::string absolute_path;
  std::string file_name;
  std::optional<std::string> extension;
  std::optional<std::string> mime_type;
  std::string file_kind;  // "markdown", "pdf", "text", "image", "ebook", "unknown"
  std::uint64_t size = 0;
  std::optional<std::string> mtime;
  std::optional<std::string> content_hash;
  std::optional<core::Json> front_matter;  // parsed `front_matter_json`; null when absent or unreadable
  std::optional<std::string> title;
  std::optional<std::string> source_url;
  std::optional<std::string> vessa_id;
  std::optional<std::string> linked_entity_type;
  std::optional<std::string> linked_entity_id;
  std::string index_status;                   // "indexed", "unsupportedTextExtraction", "conflict", "deleted"
  std::optional<std::string> conflict_status;  // "frontmatter_missing_vessa_id", "path_moved",
                                               // "external_modified", "duplicate_vessa_id", "deleted"
  std::optional<std::string> last_indexed_at;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceScanResult {
  DesktopWorkspaceRecord workspace;
  std::uint64_t indexed = 0;
  std::uint64_t removed = 0;
  std::uint64_t conflicts = 0;
};

struct DesktopWorkspacePathActionResult {
  bool ok = true;
  std::string message;
  std::string path;
};

// ---- Field tables: JSON keys in declaration order, absent values as null; the stored records'
// columns by name. The results are written to JSON only.
const RecordTable<DesktopWorkspaceRecord>& workspace_table();
const RecordTable<DesktopWorkspaceFileRecord>& workspace_file_table();
const RecordTable<DesktopWorkspaceScanResult>& workspace_scan_result_table();
const RecordTable<DesktopWorkspacePathActionResult>& workspace_path_action_result_table();

// ---- JSON forms (the tables' writers) and readers of the two inputs.
core::OrderedJson to_json(const DesktopWorkspaceRecord& record);
core::OrderedJson to_json(const DesktopWorkspaceFileRecord& record);
core::OrderedJson to_json(const DesktopWorkspaceScanResult& result);
core::OrderedJson to_json(const DesktopWorkspacePathActionResult& result);
const core::json::Shape<DesktopWorkspaceInput>& workspace_input_shape();
const core::json::Shape<DesktopWorkspaceUpdateInput>& workspace_update_input_shape();

// ---- Row mappers (the tables'): columns read by name, so callers may also select with "SELECT *".
// `is_active` is true only when it holds 1.
core::Result<DesktopWorkspaceRecord> workspace_from_row(const core::sqlite::Statement& row);
// A `front_matter_json` that does not parse reads as null; a negative `size` as 0.
core::Result<DesktopWorkspaceFileRecord> workspace_file_from_row(const core::sqlite::Statement& row);

// ---- Registry.
// "available", "missing" or "notWritable"; creates the root's ".vessa" folder. Fails with
// "workspace root must be a directory" for a root that is not a folder.
core::Result<std::string> validate_workspace_root(const std::string& root_path);
std::string normalize_subdir(const std::optional<std::string>& value, std::string_view fallback);

// Active first, then the time of `updated_at` newest first, then name.
core::Result<std::vector<DesktopWorkspaceRecord>> list_workspaces(const Database& db);
core::Result<std::optional<DesktopWorkspaceRecord>> get_active_workspace(const Database& db);
// The given id when it holds a non-white-space character (as received: untrimmed, not checked to exist);
// otherwise the active workspace's id, or nothing when no workspace is active.
core::Result<std::optional<std::string>> given_or_active_workspace_id(const Database& db,
                                                                      const std::optional<std::string>& workspace_id);
core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id(const Database& db,
                                                                        const std::string& workspace_id);
core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id(const core::sqlite::Connection& connection,
                                                                        const std::string& workspace_id);
core::Result<DesktopWorkspaceRecord> create_workspace(const Database& db, const DesktopWorkspaceInput& input);
core::Result<DesktopWorkspaceRecord> update_workspace(const Database& db, const std::string& workspace_id,
                                                      const DesktopWorkspaceUpdateInput& input);
core::Result<DesktopWorkspaceRecord> activate_workspace(const Database& db, const std::string& workspace_id);
// Removes the workspace's search rows, file rows and its own row; nothing on disk.
core::Status desktop_delete_workspace(const Database& db, const std::string& workspace_id);

// ---- Scan and conflicts.
// Indexes every file below the root, marks vanished rows deleted and shared `vessa_id`s as
// duplicates, records the scan on the workspace row, then runs the intelligence and research syncs.
core::Result<DesktopWorkspaceScanResult> scan_workspace(const Database& db, const std::string& workspace_id);
// Regular files below the root, skipping ".git", ".vessa" and "node_modules" and every symbolic
// link, sorted component by component. With `skipped`, a folder below the root that cannot be read
// is passed by and named there ("<path>: <reason>"); otherwise it fails the collection.
core::Result<std::vector<std::filesystem::path>> collect_workspace_files(const std::filesystem::path& root,
                                                                        std::vector<std::string>* skipped = nullptr);
// `marked`, when given, receives the ids of the rows it changed.
core::Status mark_duplicate_vessa_ids(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                      std::unordered_set<std::string>* marked = nullptr);
core::Result<std::uint64_t> count_workspace_conflicts(const core::sqlite::Connection& connection,
                                                      const std::string& workspace_id);
core::Result<std::vector<DesktopWorkspaceFileRecord>> desktop_list_workspace_conflicts(
    const Database& db, const std::optional<std::string>& workspace_id, std::optional<std::uint64_t> limit);

// ---- Indexing one file.
// Writes the file's `workspace_files` row and replaces its search row; returns the stored row.
// `detect_external_change` marks a file whose bytes changed since the stored hash (the scan only).
core::Result<std::optional<DesktopWorkspaceFileRecord>> upsert_workspace_file(
    const core::sqlite::Connection& connection, const DesktopWorkspaceRecord& workspace,
    const std::filesystem::path& file_path, bool detect_external_change);
// For a file the program itself has just written into the workspace (never "external_modified").
core::Result<std::optional<DesktopWorkspaceFileRecord>> index_workspace_file_after_write(
    const Database& db, const std::string& workspace_id, const std::filesystem::path& file_path);
core::Result<std::optional<DesktopWorkspaceFileRecord>> get_workspace_file(const core::sqlite::Connection& connection,
                                                                           const std::string& workspace_id,
                                                                           const std::string& relative_path);
core::Result<std::vector<std::string>> list_workspace_file_paths(const core::sqlite::Connection& connection,
                                                                 const std::string& workspace_id);
// The path below the root as stored in `relative_path` ("prefix not found" when not below it).
core::Result<std::string> workspace_relative_path(const std::filesystem::path& root, const std::filesystem::path& file);

// ---- File queries and actions.
core::Result<std::vector<DesktopWorkspaceFileRecord>> desktop_list_workspace_files(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& file_kind,
    std::optional<std::uint64_t> limit);
// The whole text of a file inside the workspace; "path escapes workspace" for anything outside.
core::Result<std::string> desktop_read_workspace_file(const Database& db, const std::string& workspace_id,
                                                      const std::string& relative_path);
core::Result<DesktopWorkspacePathActionResult> desktop_open_workspace_path(const std::string& path);
core::Status link_workspace_file_to_entity(const Database& db, const std::string& workspace_id,
                                           const std::string& relative_path, const std::string& entity_type,
                                           const std::string& entity_id);

// SQL expression that orders an RFC 3339 "Z" stamp column by the time it denotes (the stored form
// trims fraction zeros, so its text order is not time order).
std::string stamp_order_key(std::string_view column);

}  // namespace vessa::viewpoint_store::domain
