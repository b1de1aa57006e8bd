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
using namespace viewpoint_store::fields;

namespace {

// A relative root would follow the working directory around; it is fixed once when it is given.
std::string registered_root(std::string_view given) {
  // With the working directory "/home/u", " notes " is stored as "/home/u/notes". If the absolute
  // form cannot be worked out, the trimmed text is kept.
  std::string root(core::text::trim(given));
  // An empty root goes back unchanged, so it cannot come to mean the working directory.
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
  // Links and ".." steps are resolved first, so "/home/.." is refused as "/" while "/home/u"
  // passes. The weak form also accepts a path whose last parts do not exist yet, which matters
  // because a missing root may be registered. If resolving fails, the decision is left to the root
  // check.
  auto resolved = std::filesystem::weakly_canonical(root, ec);
  if (!ec && resolved == resolved.root_path()) return core::fail("workspace root cannot be the file system root");
  return {};
}

}  // namespace

// Sorting goes through this expression rather than the bare column, so the queries that order by a
// stamp share one rule.
std::string stamp_order_key(std::string_view column) { return core::timestamp_order_sql(column); }

// ---- Field tables.
namespace {

// Only 1 marks the active workspace; any other stored value reads as inactive.
sql::Column<DesktopWorkspaceRecord> active_column() {
  using R = DesktopWorkspaceRecord;
  // The first function reads the column and the second binds it. A column absent from the row
  // arrives as a failed index and is passed on as an error instead of reading as inactive.
  return {"is_active",
          [](R& record, const sql::Statement& row, const core::Result<int>& index) -> core::Status {
            if (!index) return core::fail(index.error());
            auto value = row.get_i64(*index);
            if (!value) return core::fail(value.error());
            record.is_active = *value == 1;
            return {};
          },
          [](const R& record) -> core::Result<sql::Param> { return sql::param(record.is_active); }};
}

}  // namespace

// This one table yields the select list, the insert clause, the bound values, the row reader and
// the JSON form. Each entry gives the JSON key and then the column, so a new field is added here
// and in the database schema. The active flag is a plain flag in JSON, while its stored form comes
// from active_column.
const RecordTable<DesktopWorkspaceRecord>& workspace_table() {
  using R = DesktopWorkspaceRecord;
  static const RecordTable<R> table{
      "DesktopWorkspaceRecord",
      {
          text("id", "id", &R::id),
          text("name", "name", &R::name),
          text("rootPath", "root_path", &R::root_path),
          text("kind", "kind", &R::kind),
          stored_as(flag("isActive", "is_active", &R::is_active), active_column()),
          text("defaultClipSubdir", "default_clip_subdir", &R::default_clip_subdir),
          text("defaultAssetSubdir", "default_asset_subdir", &R::default_asset_subdir),
          text("status", "status", &R::status),
          opt_text("lastScanAt", "last_scan_at", &R::last_scan_at),
          opt_text("lastError", "last_error", &R::last_error),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
      }};
  return table;
}

// The front matter is the one field kept as a JSON value: it is an object under "frontMatter" in
// the output and sits in the front_matter_json column. The fields declared as optional may be
// empty, for instance for a file without a title.
const RecordTable<DesktopWorkspaceFileRecord>& workspace_file_table() {
  using R = DesktopWorkspaceFileRecord;
  static const RecordTable<R> table{
      "DesktopWorkspaceFileRecord",
      {
          text("id", "id", &R::id),
          text("workspaceId", "workspace_id", &R::workspace_id),
          text("relativePath", "relative_path", &R::relative_path),
          text("absolutePath", "absolute_path", &R::absolute_path),
          text("fileName", "file_name", &R::file_name),
          opt_text("extension", "extension", &R::extension),
          opt_text("mimeType", "mime_type", &R::mime_type),
          text("fileKind", "file_kind", &R::file_kind),
          u64("size", "size", &R::size),
          opt_text("mtime", "mtime", &R::mtime),
          opt_text("contentHash", "content_hash", &R::content_hash),
          opt_json_value("frontMatter", "front_matter_json", &R::front_matter),
          opt_text("title", "title", &R::title),
          opt_text("sourceUrl", "source_url", &R::source_url),
          opt_text("vessaId", "vessa_id", &R::vessa_id),
          opt_text("linkedEntityType", "linked_entity_type", &R::linked_entity_type),
          opt_text("linkedEntityId", "linked_entity_id", &R::linked_entity_id),
          text("indexStatus", "index_status", &R::index_status),
          opt_text("conflictStatus", "conflict_status", &R::conflict_status),
          opt_text("lastIndexedAt", "last_indexed_at", &R::last_indexed_at),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
      }};
  return table;
}

// The workspace is nested through the same table that writes it on its own, so both outputs keep
// the same keys. None of these fields has a column.
const RecordTable<DesktopWorkspaceScanResult>& workspace_scan_result_table() {
  using R = DesktopWorkspaceScanResult;
  static const RecordTable<R> table{
      "DesktopWorkspaceScanResult",
      {
          unstored(json::record_field("workspace", &R::workspace, &shape_of<DesktopWorkspaceRecord, workspace_table>)),
          unstored(json::u64_field("indexed", &R::indexed)),
          unstored(json::u64_field("removed", &R::removed)),
          unstored(json::u64_field("conflicts", &R::conflicts)),
      }};
  return table;
}

const RecordTable<DesktopWorkspacePathActionResult>& workspace_path_action_result_table() {
  using R = DesktopWorkspacePathActionResult;
  static const RecordTable<R> table{"DesktopWorkspacePathActionResult",
                                    {
                                        unstored(json::flag_field("ok", &R::ok)),
                                        unstored(json::text_field("message", &R::message)),
                                        unstored(json::text_field("path", &R::path)),
                                    }};
  return table;
}

OrderedJson to_json(const DesktopWorkspaceRecord& r) { return workspace_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceFileRecord& r) { return workspace_file_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceScanResult& r) { return workspace_scan_result_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspacePathActionResult& r) {
  return workspace_path_action_result_table().to_json(r);
}

// Name and root path are required fields here. The others may be left out, and create_workspace
// then fills in "local-directory", "clips" and "assets".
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

// Each field is optional because update_workspace reads an absent one as "keep the stored value".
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
  // The row must come from a query built with this table's select list, as the lookups below do.
  return workspace_table().read_row(row);
}

core::Result<DesktopWorkspaceFileRecord> workspace_file_from_row(const sql::Statement& row) {
  return workspace_file_table().read_row(row);
}

// ---- Root check and subfolders.
core::Result<std::string> validate_workspace_root(const std::string& root_path) {
  // The outcome has two levels. A missing, unwritable or available root is a status to be stored
  // with the workspace; a failure means the calling change must stop, as when the root is a file
  // or `.vessa` cannot be made.
  struct stat info {};
  // A root that cannot be reached is reported as missing, not as an error, so a workspace on a
  // detached disk can still be created, edited or activated.
  if (::stat(root_path.c_str(), &info) != 0) return std::string(kWorkspaceMissing);
  if (!S_ISDIR(info.st_mode)) return core::fail("workspace root must be a directory");

  // The check changes the disk: it makes the `.vessa` folder in the root. Callers must therefore
  // refuse an unwanted root before they call it.
  std::filesystem::path vessa = std::filesystem::path(root_path) / ".vessa";
  if (::mkdir(vessa.c_str(), 0777) != 0) {
    // Saved at once, because the stat call below may overwrite errno.
    int error = errno;
    struct stat existing {};
    // An existing `.vessa` is fine if it is a directory or a link to one. A plain file of that
    // name makes the check fail with the text for the mkdir error.
    if (!(error == EEXIST && ::stat(vessa.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))) {
      return core::fail(core::files::os_error_text(error));
    }
  }

  std::filesystem::path probe = vessa / ".write-check";
  // An actual write shows what permission bits do not, such as a read-only mount or a full disk.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(kWorkspaceNotWritable);
  // Writing only one of the two bytes counts as not writable.
  bool written = ::write(fd, "ok", 2) == 2;
  // The result of close matters as well, since some file systems, network ones among them, report
  // a failed write only there.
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
  // An absent, blank or slash-only value has no other character and gives the fallback; "//"
  // becomes "clips" when that is the fallback.
  if (first == std::string::npos) return std::string(fallback);
  std::size_t last = text.find_last_not_of('/');
  // The second trim removes spaces that stood inside the outer slashes: "/ clips /" becomes
  // "clips".
  text = std::string(core::text::trim(std::string_view(text).substr(first, last - first + 1)));
  // The test is on the text and not on path components, so "../x" falls back and so does a name
  // like "a..b".
  if (text.empty() || text.find("..") != std::string::npos) return std::string(fallback);
  return text;
}

// ---- Lookups.
core::Result<std::vector<DesktopWorkspaceRecord>> list_workspaces(const Database& db) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The active workspace comes first, then the most recently updated; the name settles equal
  // stamps so that the order stays steady.
  std::string query = "SELECT " + workspace_table().select_list + " FROM workspaces ORDER BY is_active DESC, " +
                      stamp_order_key("updated_at") + " DESC, name ASC";
  return connection->query_all(query, {}, workspace_from_row);
}

// Having no active workspace is a normal result, returned as an empty optional. Should several
// rows be marked active, the latest updated one is taken, and the lowest rowid among equal stamps.
core::Result<std::optional<DesktopWorkspaceRecord>> get_active_workspace(const Database& db) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  std::string query = "SELECT " + workspace_table().select_list + " FROM workspaces WHERE is_active = 1 ORDER BY " +
                      stamp_order_key("updated_at") + " DESC, rowid ASC LIMIT 1";
  auto rows = connection->query_all(query, {}, workspace_from_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceRecord>{};
  return std::optional<DesktopWorkspaceRecord>(std::move(rows->front()));
}

core::Result<std::optional<std::string>> given_or_active_workspace_id(const Database& db,
                                                                      const std::optional<std::string>& workspace_id) {
  // A blank id counts as not given. Any other id is handed back as it is, without a lookup, so the
  // caller must still deal with an id that has no row.
  if (workspace_id && !core::text::is_blank(*workspace_id)) return workspace_id;
  auto active = get_active_workspace(db);
  if (!active) return core::fail(active.error());
  if (!*active) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*active)->id));
}

// Takes an open connection so that the changes below can read a row before and after writing it
// without opening another one. An unknown id gives an empty optional, not an error.
core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id(const sql::Connection& connection,
                                                                        const std::string& workspace_id) {
  auto rows = connection.query_all("SELECT " + workspace_table().select_list + " FROM workspaces WHERE id = ?1",
                                   {workspace_id}, workspace_from_row);
  if (!rows) return core::fail(rows.error());
  if (rows->empty()) return std::optional<DesktopWorkspaceRecord>{};
  return std::optional<DesktopWorkspaceRecord>(std::move(rows->front()));
}

core::Result<std::optional<DesktopWorkspaceRecord>> get_workspace_by_id(const Database& db,
                                                                        const std::string& workspace_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  return get_workspace_by_id(*connection, workspace_id);
}

// ---- Changes.
core::Result<DesktopWorkspaceRecord> create_workspace(const Database& db, const DesktopWorkspaceInput& input) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The path is checked as it was given, before registered_root trims it and makes it absolute.
  if (auto checked = check_path_argument(input.root_path); !checked) return core::fail(checked.error());
  std::string root = registered_root(input.root_path);
  // The trimmed name is what gets stored, so a name made of spaces is refused as empty.
  std::string name(core::text::trim(input.name));
  if (name.empty()) return core::fail("workspace name is required");
  // This has to come before validate_workspace_root, which would already create `.vessa` at the
  // top of the disk.
  if (auto refused = refuse_file_system_root(root); !refused) return core::fail(refused.error());
  // A missing or unwritable root does not stop the creation; the row is stored with that status.
  auto status = validate_workspace_root(root);
  if (!status) return core::fail(status.error());

  std::string id = "workspace_" + core::new_ulid();
  std::string now = core::current_timestamp();
  // The first workspace in an empty table becomes the active one; with one or more rows present,
  // the new one starts inactive.
  auto count = connection->query_row("SELECT COUNT(*) FROM workspaces", {},
                                     [](const sql::Statement& row) { return row.get_i64(0); });
  if (!count) return core::fail(count.error());
  // The values are positional and must follow the member order of the record. The two empty ones
  // are the last scan and the last error, and both stamps share one time.
  const DesktopWorkspaceRecord row{id,
                                   name,
                                   root,
                                   input.kind.value_or("local-directory"),
                                   *count == 0,
                                   normalize_subdir(input.default_clip_subdir, "clips"),
                                   normalize_subdir(input.default_asset_subdir, "assets"),
                                   *status,
                                   std::nullopt,
                                   std::nullopt,
                                   now,
                                   now};
  // Values and insert clause come from the same table, which keeps their order in step.
  auto values = workspace_table().bound_values(row);
  if (!values) return core::fail(values.error());
  auto inserted = connection->execute("INSERT INTO workspaces " + workspace_table().insert_clause, *values);
  if (!inserted) return core::fail(inserted.error());
  // The row is read back so that the caller gets what the database holds, in the form later
  // lookups will return.
  auto stored = get_workspace_by_id(*connection, id);
  if (!stored) return core::fail(stored.error());
  if (!*stored) return core::fail("workspace was not created");
  // Comes after the insert because the refresh reads its roots from the database. It reports no
  // error, so a watcher problem cannot undo a finished creation.
  refresh_workspace_watcher_paths(db);
  return std::move(**stored);
}

core::Result<DesktopWorkspaceRecord> update_workspace(const Database& db, const std::string& workspace_id,
                                                      const DesktopWorkspaceUpdateInput& input) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The stored row supplies the value for each field the input leaves out.
  auto existing = get_workspace_by_id(*connection, workspace_id);
  if (!existing) return core::fail(existing.error());
  if (!*existing) return core::fail("workspace not found");
  // Refers into the lookup result above, which must stay alive and unmoved until the update has
  // been bound.
  const DesktopWorkspaceRecord& current = **existing;

  if (input.root_path) {
    if (auto checked = check_path_argument(*input.root_path); !checked) return core::fail(checked.error());
  }
  // Only a newly given root is made absolute. A stored one is just trimmed, so an edit of other
  // fields does not tie it to the current working directory.
  std::string root = input.root_path ? registered_root(*input.root_path)
                                     : std::string(core::text::trim(current.root_path));
  if (input.root_path) {
    if (auto refused = refuse_file_system_root(root); !refused) return core::fail(refused.error());
  }
  // The root is checked even when it did not change, so renaming a workspace also refreshes its
  // status: if the folder has gone since, the row is now marked missing. A failed check leaves the
  // row as it was.
  auto status = validate_workspace_root(root);
  if (!status) return core::fail(status.error());
  std::string now = core::current_timestamp();
  // The numbered parameters follow the value list, not their place in the text: the id is ?1
  // although it stands last. The old error is cleared because the status has just been worked out
  // anew. A blank subfolder in the input resets it to "clips" or "assets"; only an absent one
  // keeps the stored value.
  auto updated = connection->execute(
      "UPDATE workspaces SET name = ?2, root_path = ?3, kind = ?4, default_clip_subdir = ?5, "
      "default_asset_subdir = ?6, status = ?7, last_error = NULL, updated_at = ?8 WHERE id = ?1",
      {workspace_id, input.name.value_or(current.name), root, input.kind.value_or(current.kind),
       normalize_subdir(input.default_clip_subdir ? input.default_clip_subdir : current.default_clip_subdir, "clips"),
       normalize_subdir(input.default_asset_subdir ? input.default_asset_subdir : current.default_asset_subdir,
                        "assets"),
       *status, now});
  if (!updated) return core::fail(updated.error());
  auto stored = get_workspace_by_id(*connection, workspace_id);
  if (!stored) return core::fail(stored.error());
  // Reached when the row disappeared after the first lookup, since an update that matches no row
  // is not an error in SQL.
  if (!*stored) return core::fail("workspace not found");
  refresh_workspace_watcher_paths(db);
  return std::move(**stored);
}

core::Result<DesktopWorkspaceRecord> activate_workspace(const Database& db, const std::string& workspace_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto existing = get_workspace_by_id(*connection, workspace_id);
  if (!existing) return core::fail(existing.error());
  if (!*existing) return core::fail("workspace not found");
  // Checked before any flag changes, so a root that fails the check leaves the present active
  // workspace in place. A missing root gives a status and not a failure, so such a workspace can
  // still be activated.
  auto status = validate_workspace_root((*existing)->root_path);
  if (!status) return core::fail(status.error());
  std::string now = core::current_timestamp();
  // The flag is cleared on every row before one is set, so that a single workspace is active
  // afterwards. In the opposite order the clearing would also remove the new mark.
  if (auto cleared = connection->execute("UPDATE workspaces SET is_active = 0"); !cleared) {
    return core::fail(cleared.error());
  }
  // The fresh status is stored along with the flag, and the new stamp makes this the latest update
  // as well.
  auto set = connection->execute("UPDATE workspaces SET is_active = 1, status = ?2, updated_at = ?3 WHERE id = ?1",
                                 {workspace_id, *status, now});
  if (!set) return core::fail(set.error());
  auto stored = get_workspace_by_id(*connection, workspace_id);
  if (!stored) return core::fail(stored.error());
  if (!*stored) return core::fail("workspace not found");
  // The status just stored may have turned to available, in which case the root now needs
  // watching.
  refresh_workspace_watcher_paths(db);
  return std::move(**stored);
}

core::Status desktop_delete_workspace(const Database& db, const std::string& workspace_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Search rows and file rows go before the workspace itself. If one of these steps fails, the
  // workspace row is still there and the deletion can be repeated. An id without rows deletes
  // nothing and still succeeds, and the user's files on disk are not touched.
  for (const char* statement : {"DELETE FROM rag_workspace_files_fts WHERE workspace_id = ?1",
                                "DELETE FROM workspace_files WHERE workspace_id = ?1",
                                "DELETE FROM workspaces WHERE id = ?1"}) {
    if (auto done = connection->execute(statement, {workspace_id}); !done) return core::fail(done.error());
  }
  // The indexer's own notes on the deleted rows (kept beside the search rows) go with them.
  if (connection->table_exists("workspace_file_index_state")) {
    (void)connection->execute("DELETE FROM workspace_file_index_state WHERE workspace_id = ?1", {workspace_id});
  }
  // Each of these side tables may be absent, hence the test. Their results are dropped because the
  // workspace itself is already gone by now.
  if (connection->table_exists("workspace_research_sync_state")) {
    (void)connection->execute("DELETE FROM workspace_research_sync_state WHERE workspace_id = ?1", {workspace_id});
  }
  return {};
}

}  // namespace vessa::viewpoint_store::domain
