// TEMPORARY stand-ins until the workspaces subsystem is merged.
#include "viewpoint_store/domain/intelligence_workspace.hpp"

#include "viewpoint_store/database.hpp"

namespace vessa::viewpoint_store::domain {
namespace json = core::json;

// Fields are copied one by one, with no table behind them, so a new record member stays out of the
// JSON until it gets a line here. Absent front matter still produces its key, with null as the
// value.
core::OrderedJson to_json(const DesktopWorkspaceFileRecord& r) {
  core::OrderedJson o = core::OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["relativePath"] = r.relative_path;
  o["absolutePath"] = r.absolute_path;
  o["fileName"] = r.file_name;
  o["extension"] = json::or_null(r.extension);
  o["mimeType"] = json::or_null(r.mime_type);
  o["fileKind"] = r.file_kind;
  o["size"] = r.size;
  o["mtime"] = json::or_null(r.mtime);
  o["contentHash"] = json::or_null(r.content_hash);
  // Both branches are built as OrderedJson because the conditional operator needs one common type
  // for the stored value and the null.
  o["frontMatter"] = r.front_matter ? core::OrderedJson(*r.front_matter) : core::OrderedJson(nullptr);
  o["title"] = json::or_null(r.title);
  o["sourceUrl"] = json::or_null(r.source_url);
  o["vessaId"] = json::or_null(r.vessa_id);
  o["linkedEntityType"] = json::or_null(r.linked_entity_type);
  o["linkedEntityId"] = json::or_null(r.linked_entity_id);
  o["indexStatus"] = r.index_status;
  o["conflictStatus"] = json::or_null(r.conflict_status);
  o["lastIndexedAt"] = json::or_null(r.last_indexed_at);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

namespace {
// Reads by position: column 0 is the id and column 1 the root path, so both queries below must
// select them in that order. Other members keep their defaults; is_active, for example, stays
// false even when the row came from the active-workspace query. A column that can't be read as
// text fails the row.
core::Result<DesktopWorkspaceRecord> workspace_row(const core::sqlite::Statement& row) {
  DesktopWorkspaceRecord r;
  auto id = row.get_text(0);
  if (!id) return core::fail(id.error());
  r.id = *id;
  auto root = row.get_text(1);
  if (!root) return core::fail(root.error());
  r.root_path = *root;
  return r;
}
}  // namespace

// Having no active workspace is a success holding an empty optional, while a failed connection or
// query is an error. If several rows are marked active, the one with the greatest updated_at wins,
// and LIMIT 1 drops the others.
core::Result<std::optional<DesktopWorkspaceRecord>> get_active_workspace_at(const std::optional<std::string>& db_path) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  auto rows = connection->query_all(
      "SELECT id, root_path FROM workspaces WHERE is_active = 1 ORDER BY updated_at DESC LIMIT 1", {}, workspace_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceRecord>{};
  return std::optional<DesktopWorkspaceRecord>(rows->front());
}

// Runs on the caller's connection, so inside an open transaction it also sees that transaction's
// uncommitted rows. The id is bound as ?1 rather than joined into the SQL, and an unknown id gives
// an empty optional, not an error.
core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id_at_connection(
    const core::sqlite::Connection& connection, const std::string& workspace_id) {
  auto rows = connection.query_all("SELECT id, root_path FROM workspaces WHERE id = ?1", {workspace_id}, workspace_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceRecord>{};
  return std::optional<DesktopWorkspaceRecord>(rows->front());
}

core::Result<std::string> extract_pdf_text(const std::filesystem::path&) { return core::fail("pdf text extraction unavailable"); }
core::Result<std::string> extract_epub_text(const std::filesystem::path&) { return core::fail("no readable HTML chapters"); }

}  // namespace vessa::viewpoint_store::domain
