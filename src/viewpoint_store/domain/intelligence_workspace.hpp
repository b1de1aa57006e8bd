/*
 * Declares two plain records and the functions that produce or consume them. The workspace reads
 * wrap an optional in a Result, so callers check for failure first and for a missing workspace
 * second. One read opens its connection from a database path; the other works on a connection the
 * caller already holds.
 */
#pragma once
// What workspace intelligence takes from the workspaces subsystem: the workspace and file records,
// the workspace reads and the text extractors.
// TEMPORARY: stands in until the workspaces subsystem's own header is merged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"

namespace vessa::viewpoint_store::domain {

// The two reads below fill only id and root_path. In a record they return, an empty name or status
// means the column was not loaded, not that the stored value is empty.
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

struct DesktopWorkspaceFileRecord {
  std::string id;
  std::string workspace_id;
  std::string relative_path;
  std::string absolute_path;
  std::string file_name;
  std::optional<std::string> extension;
  std::optional<std::string> mime_type;
  std::string file_kind;
  std::uint64_t size = 0;
  std::optional<std::string> mtime;
  std::optional<std::string> content_hash;
  // Absent front matter and a present JSON null are different states here, but to_json writes null
  // for both.
  std::optional<core::Json> front_matter;
  std::optional<std::string> title;
  std::optional<std::string> source_url;
  std::optional<std::string> vessa_id;
  std::optional<std::string> linked_entity_type;
  std::optional<std::string> linked_entity_id;
  std::string index_status;
  std::optional<std::string> conflict_status;
  std::optional<std::string> last_indexed_at;
  std::string created_at;
  std::string updated_at;
};

core::OrderedJson to_json(const DesktopWorkspaceFileRecord& record);

core::Result<std::optional<DesktopWorkspaceRecord>> get_active_workspace_at(const std::optional<std::string>& db_path);
// Suits callers in the middle of a transaction, since it opens no second connection.
core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id_at_connection(
    const core::sqlite::Connection& connection, const std::string& workspace_id);
core::Result<std::string> extract_pdf_text(const std::filesystem::path& path);
core::Result<std::string> extract_epub_text(const std::filesystem::path& path);

}  // namespace vessa::viewpoint_store::domain
