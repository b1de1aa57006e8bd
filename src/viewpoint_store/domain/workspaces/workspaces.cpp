// Workspace registry: the `workspaces` table, its record and JSON forms, and the root check.
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::viewpoint_store::domain {

namespace json = core::json;
namespace sql = core::sqlite;
using core::OrderedJson;

namespace {

// The column of that name; `hint` is where a "SELECT *" of the table puts it, tried first because a
// search by name over every column of every row costs more than the rest of reading a listing.
core::Result<int> column(const sql::Statement& row, std::string_view name, int hint) {
  if (hint >= 0 && hint < row.column_count() && row.column_name(hint) == name) return hint;
  return row.column_index(name);
}

core::Result<std::string> text_at(const sql::Statement& row, std::string_view name, int hint = -1) {
  auto index = column(row, name, hint);
  if (!index) return core::fail(index.error());
  return row.get_text(*index);
}

core::Result<std::optional<std::string>> opt_text_at(const sql::Statement& row, std::string_view name, int hint = -1) {
  auto index = column(row, name, hint);
  if (!index) return core::fail(index.error());
  return row.get_opt_text(*index);
}

core::Result<std::int64_t> i64_at(const sql::Statement& row, std::string_view name, int hint = -1) {
  auto index = column(row, name, hint);
  if (!index) return core::fail(index.error());
  return row.get_i64(*index);
}

// A relative root would follow the working directory around; it is fixed once when it is given.
std::string registered_root(std::string_view given) {
  std::string root(core::text::trim(given));
  if (root.empty()) return root;
  std::filesystem::path path(root);
  if (path.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (!ec) return absolute.string();
  }
  return root;
}

// The whole file system as a workspace would be walked file by file and get its `.vessa` folder at
// the top of the disk: refused before anything is written.
core::Status refuse_file_system_root(const std::string& root) {
  if (root.empty()) return {};
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(root, ec);
  if (!ec && resolved == resolved.root_path()) return core::fail("workspace root cannot be the file system root");
  return {};
}

}  // namespace

std::string stamp_order_key(std::string_view column) { return core::timestamp_order_sql(column); }

// ---- JSON forms.
OrderedJson to_json(const DesktopWorkspaceRecord& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["rootPath"] = r.root_path;
  o["kind"] = r.kind;
  o["isActive"] = r.is_active;
  o["defaultClipSubdir"] = r.default_clip_subdir;
  o["defaultAssetSubdir"] = r.default_asset_subdir;
  o["status"] = r.status;
  o["lastScanAt"] = json::or_null(r.last_scan_at);
  o["lastError"] = json::or_null(r.last_error);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceFileRecord& r) {
  OrderedJson o = OrderedJson::object();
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
  o["frontMatter"] = r.front_matter ? OrderedJson::parse(r.front_matter->dump()) : OrderedJson(nullptr);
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

OrderedJson to_json(const DesktopWorkspaceScanResult& r) {
  OrderedJson o = OrderedJson::object();
  o["workspace"] = to_json(r.workspace);
  o["indexed"] = r.indexed;
  o["removed"] = r.removed;
  o["conflicts"] = r.conflicts;
  return o;
}

OrderedJson to_json(const DesktopWorkspacePathActionResult& r) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = r.ok;
  o["message"] = r.message;
  o["path"] = r.path;
  return o;
}

const json::Shape<DesktopWorkspaceInput>& workspace_input_shape() {
  using R = DesktopWorkspaceInput;
  static const json::Shape<R> shape{"DesktopWorkspaceInput",
                                    {
                                        json::text_field("name", &R::name),
                                        json::text_field("rootPath", &R::root_path),
                                        json::opt_text_field("kind", &R::kind),
                                        json::opt_text_field("defaultClipSubdir", &R::default_clip_subdir),
                                        json::opt_text_field("defaultAssetSubdir", &R::default_asset_subdir),
                                    },
                                    true};
  return shape;
}

const json::Shape<DesktopWorkspaceUpdateInput>& workspace_update_input_shape() {
  using R = DesktopWorkspaceUpdateInput;
  static const json::Shape<R> shape{"DesktopWorkspaceUpdateInput",
                                    {
                                        json::opt_text_field("name", &R::name),
                                        json::opt_text_field("rootPath", &R::root_path),
                                        json::opt_text_field("kind", &R::kind),
                                        json::opt_text_field("defaultClipSubdir", &R::default_clip_subdir),
                                        json::opt_text_field("defaultAssetSubdir", &R::default_asset_subdir),
                                    },
                                    true};
  return shape;
}

// ---- Row mappers.
core::Result<DesktopWorkspaceRecord> workspace_from_row(const sql::Statement& row) {
  DesktopWorkspaceRecord r;
  VESSA_TRY(r.id, text_at(row, "id"));
  VESSA_TRY(r.name, text_at(row, "name"));
  VESSA_TRY(r.root_path, text_at(row, "root_path"));
  VESSA_TRY(r.kind, text_at(row, "kind"));
  std::int64_t active = 0;
  VESSA_TRY(active, i64_at(row, "is_active"));
  r.is_active = active == 1;
  VESSA_TRY(r.default_clip_subdir, text_at(row, "default_clip_subdir"));
  VESSA_TRY(r.default_asset_subdir, text_at(row, "default_asset_subdir"));
  VESSA_TRY(r.status, text_at(row, "status"));
  VESSA_TRY(r.last_scan_at, opt_text_at(row, "last_scan_at"));
  VESSA_TRY(r.last_error, opt_text_at(row, "last_error"));
  VESSA_TRY(r.created_at, text_at(row, "created_at"));
  VESSA_TRY(r.updated_at, text_at(row, "updated_at"));
  return r;
}

core::Result<DesktopWorkspaceFileRecord> workspace_file_from_row(const sql::Statement& row) {
  DesktopWorkspaceFileRecord r;
  std::optional<std::string> front_matter_text;
  VESSA_TRY(front_matter_text, opt_text_at(row, "front_matter_json", 11));
  if (front_matter_text) {
    auto parsed = json::parse(*front_matter_text);
    if (parsed) r.front_matter = std::move(*parsed);
  }
  VESSA_TRY(r.id, text_at(row, "id", 0));
  VESSA_TRY(r.workspace_id, text_at(row, "workspace_id", 1));
  VESSA_TRY(r.relative_path, text_at(row, "relative_path", 2));
  VESSA_TRY(r.absolute_path, text_at(row, "absolute_path", 3));
  VESSA_TRY(r.file_name, text_at(row, "file_name", 4));
  VESSA_TRY(r.extension, opt_text_at(row, "extension", 5));
  VESSA_TRY(r.mime_type, opt_text_at(row, "mime_type", 6));
  VESSA_TRY(r.file_kind, text_at(row, "file_kind", 7));
  std::int64_t size = 0;
  VESSA_TRY(size, i64_at(row, "size", 8));
  r.size = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  VESSA_TRY(r.mtime, opt_text_at(row, "mtime", 9));
  VESSA_TRY(r.content_hash, opt_text_at(row, "content_hash", 10));
  VESSA_TRY(r.title, opt_text_at(row, "title", 12));
  VESSA_TRY(r.source_url, opt_text_at(row, "source_url", 13));
  VESSA_TRY(r.vessa_id, opt_text_at(row, "vessa_id", 14));
  VESSA_TRY(r.linked_entity_type, opt_text_at(row, "linked_entity_type", 15));
  VESSA_TRY(r.linked_entity_id, opt_text_at(row, "linked_entity_id", 16));
  VESSA_TRY(r.index_status, text_at(row, "index_status", 17));
  VESSA_TRY(r.conflict_status, opt_text_at(row, "conflict_status", 18));
  VESSA_TRY(r.last_indexed_at, opt_text_at(row, "last_indexed_at", 19));
  VESSA_TRY(r.created_at, text_at(row, "created_at", 20));
  VESSA_TRY(r.updated_at, text_at(row, "updated_at", 21));
  return r;
}

// ---- Root check and subfolders.
core::Result<std::string> validate_workspace_root(const std::string& root_path) {
  struct stat info {};
  if (::stat(root_path.c_str(), &info) != 0) return std::string(kWorkspaceMissing);
  if (!S_ISDIR(info.st_mode)) return core::fail("workspace root must be a directory");

  std::filesystem::path vessa = std::filesystem::path(root_path) / ".vessa";
  if (::mkdir(vessa.c_str(), 0777) != 0) {
    int error = errno;
    struct stat existing {};
    if (!(error == EEXIST && ::stat(vessa.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))) {
      return core::fail(core::files::os_error_text(error));
    }
  }

  std::filesystem::path probe = vessa / ".write-check";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(kWorkspaceNotWritable);
  bool written = ::write(fd, "ok", 2) == 2;
  bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(probe.c_str());
    return std::string(kWorkspaceNotWritable);
  }
  ::unlink(probe.c_str());
  return std::string(kWorkspaceAvailable);
}

std::string normalize_subdir(const std::optional<std::string>& value, std::string_view fallback) {
  std::string text(core::text::trim(value.value_or("")));
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::size_t first = text.find_first_not_of('/');
  if (first == std::string::npos) return std::string(fallback);
  std::size_t last = text.find_last_not_of('/');
  text = std::string(core::text::trim(std::string_view(text).substr(first, last - first + 1)));
  if (text.empty() || text.find("..") != std::string::npos) return std::string(fallback);
  return text;
}

// ---- Lookups.
core::Result<std::vector<DesktopWorkspaceRecord>> list_workspaces_at(const std::optional<std::string>& db_path) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  std::string query =
      "SELECT * FROM workspaces ORDER BY is_active DESC, " + stamp_order_key("updated_at") + " DESC, name ASC";
  return connection->query_all(query, {}, workspace_from_row);
}

core::Result<std::optional<DesktopWorkspaceRecord>> get_active_workspace_at(const std::optional<std::string>& db_path) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  std::string query = "SELECT * FROM workspaces WHERE is_active = 1 ORDER BY " + stamp_order_key("updated_at") +
                      " DESC, rowid ASC LIMIT 1";
  auto rows = connection->query_all(query, {}, workspace_from_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceRecord>{};
  return std::optional<DesktopWorkspaceRecord>(std::move(rows->front()));
}

core::Result<std::optional<std::string>> given_or_active_workspace_id(const std::optional<std::string>& db_path,
                                                                      const std::optional<std::string>& workspace_id) {
  if (workspace_id && !core::text::is_blank(*workspace_id)) return workspace_id;
  auto active = get_active_workspace_at(db_path);
  if (!active) return core::fail(active.error());
  if (!*active) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*active)->id));
}

core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id_at_connection(const sql::Connection& connection,
                                                                                      const std::string& workspace_id) {
  auto rows = connection.query_all("SELECT * FROM workspaces WHERE id = ?1", {workspace_id}, workspace_from_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceRecord>{};
  return std::optional<DesktopWorkspaceRecord>(std::move(rows->front()));
}

core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id_at(const std::optional<std::string>& db_path,
                                                                           const std::string& workspace_id) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  return get_workspace_by_id_at_connection(*connection, workspace_id);
}

// ---- Changes.
core::Result<DesktopWorkspaceRecord> create_workspace_at(const std::optional<std::string>& db_path,
                                                         const DesktopWorkspaceInput& input) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  if (auto checked = check_path_argument(input.root_path); !checked) return core::fail(checked.error());
  std::string root = registered_root(input.root_path);
  std::string name(core::text::trim(input.name));
  if (name.empty()) return core::fail("workspace name is required");
  if (auto refused = refuse_file_system_root(root); !refused) return core::fail(refused.error());
  auto status = validate_workspace_root(root);
  if (!status) return core::fail(status.error());

  std::string id = "workspace_" + core::new_ulid();
  std::string now = core::current_timestamp();
  auto count = connection->query_row("SELECT COUNT(*) FROM workspaces", {},
                                     [](const sql::Statement& row) { return row.get_i64(0); });
  if (!count) return core::fail(count.error());
  auto inserted = connection->execute(
      "INSERT INTO workspaces (id, name, root_path, kind, is_active, default_clip_subdir, default_asset_subdir, "
      "status, last_scan_at, last_error, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, NULL, ?9, ?9)",
      {id, name, root, input.kind.value_or("local-directory"), sql::param(*count == 0),
       normalize_subdir(input.default_clip_subdir, "clips"), normalize_subdir(input.default_asset_subdir, "assets"),
       *status, now});
  if (!inserted) return core::fail(inserted.error());
  auto stored = get_workspace_by_id_at_connection(*connection, id);
  if (!stored) return core::fail(stored.error());
  if (!*stored) return core::fail("workspace was not created");
  refresh_workspace_watcher_paths(db_path);
  return std::move(**stored);
}

core::Result<DesktopWorkspaceRecord> update_workspace_at(const std::optional<std::string>& db_path,
                                                         const std::string& workspace_id,
                                                         const DesktopWorkspaceUpdateInput& input) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  auto existing = get_workspace_by_id_at_connection(*connection, workspace_id);
  if (!existing) return core::fail(existing.error());
  if (!*existing) return core::fail("workspace not found");
  const DesktopWorkspaceRecord& current = **existing;

  if (input.root_path) {
    if (auto checked = check_path_argument(*input.root_path); !checked) return core::fail(checked.error());
  }
  std::string root = input.root_path ? registered_root(*input.root_path)
                                     : std::string(core::text::trim(current.root_path));
  if (input.root_path) {
    if (auto refused = refuse_file_system_root(root); !refused) return core::fail(refused.error());
  }
  auto status = validate_workspace_root(root);
  if (!status) return core::fail(status.error());
  std::string now = core::current_timestamp();
  auto updated = connection->execute(
      "UPDATE workspaces SET name = ?2, root_path = ?3, kind = ?4, default_clip_subdir = ?5, "
      "default_asset_subdir = ?6, status = ?7, last_error = NULL, updated_at = ?8 WHERE id = ?1",
      {workspace_id, input.name.value_or(current.name), root, input.kind.value_or(current.kind),
       normalize_subdir(input.default_clip_subdir ? input.default_clip_subdir : current.default_clip_subdir, "clips"),
       normalize_subdir(input.default_asset_subdir ? input.default_asset_subdir : current.default_asset_subdir,
                        "assets"),
       *status, now});
  if (!updated) return core::fail(updated.error());
  auto stored = get_workspace_by_id_at_connection(*connection, workspace_id);
  if (!stored) return core::fail(stored.error());
  if (!*stored) return core::fail("workspace not found");
  refresh_workspace_watcher_paths(db_path);
  return std::move(**stored);
}

core::Result<DesktopWorkspaceRecord> activate_workspace_at(const std::optional<std::string>& db_path,
                                                           const std::string& workspace_id) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  auto existing = get_workspace_by_id_at_connection(*connection, workspace_id);
  if (!existing) return core::fail(existing.error());
  if (!*existing) return core::fail("workspace not found");
  auto status = validate_workspace_root((*existing)->root_path);
  if (!status) return core::fail(status.error());
  std::string now = core::current_timestamp();
  if (auto cleared = connection->execute("UPDATE workspaces SET is_active = 0"); !cleared) {
    return core::fail(cleared.error());
  }
  auto set = connection->execute("UPDATE workspaces SET is_active = 1, status = ?2, updated_at = ?3 WHERE id = ?1",
                                 {workspace_id, *status, now});
  if (!set) return core::fail(set.error());
  auto stored = get_workspace_by_id_at_connection(*connection, workspace_id);
  if (!stored) return core::fail(stored.error());
  if (!*stored) return core::fail("workspace not found");
  refresh_workspace_watcher_paths(db_path);
  return std::move(**stored);
}

core::Status desktop_delete_workspace(const std::optional<std::string>& db_path, const std::string& workspace_id) {
  auto connection = local_connection(db_path);
  if (!connection) return core::fail(connection.error());
  for (const char* statement : {"DELETE FROM rag_workspace_files_fts WHERE workspace_id = ?1",
                                "DELETE FROM workspace_files WHERE workspace_id = ?1",
                                "DELETE FROM workspaces WHERE id = ?1"}) {
    if (auto done = connection->execute(statement, {workspace_id}); !done) return core::fail(done.error());
  }
  // The indexer's own notes on the deleted rows (kept beside the search rows) go with them.
  if (connection->table_exists("workspace_file_index_state")) {
    (void)connection->execute("DELETE FROM workspace_file_index_state WHERE workspace_id = ?1", {workspace_id});
  }
  if (connection->table_exists("workspace_research_sync_state")) {
    (void)connection->execute("DELETE FROM workspace_research_sync_state WHERE workspace_id = ?1", {workspace_id});
  }
  return {};
}

}  // namespace vessa::viewpoint_store::domain
