// Workspace lookups, shared text helpers and the activity log of workspace research.
#include <sqlite3.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/siphash.hpp"
#include "viewpoint_store/domain/research_support.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
namespace fs = std::filesystem;
using namespace detail;

namespace detail {

std::string compact(const Json& value) { return core::json::write_compact(value); }

// Strips the root component by component, not as a string prefix. With root /w, the path
// /w/notes/a.md gives "notes/a.md", while /wx/a.md does not match and is answered whole. The root
// itself gives an empty string. Nothing is resolved on disk, so links and ".." are compared as
// written.
std::string relative_to_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return core::text::lossy_utf8(path.string());
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  std::string text = core::text::lossy_utf8(rest.string());
  // Backslashes become slashes so that the answered paths use one separator.
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// BEGIN IMMEDIATE takes SQLite's write lock now, not at the first write, so a busy database is
// reported here before any work is done. The batch keeps a pointer to the connection, which must
// outlive it.
core::Result<WriteBatch> WriteBatch::begin(const Connection& connection) {
  RESEARCH_CHECK(connection.execute("BEGIN IMMEDIATE"));
  return WriteBatch(&connection);
}

// Leaving the scope commits, also when the caller returns early with an error: the statements that
// succeeded are kept. A caller that needs all or nothing cannot rely on this type for it.
WriteBatch::~WriteBatch() {
  // A failed statement may already have ended the transaction.
  if (connection_ == nullptr || sqlite3_get_autocommit(connection_->raw()) != 0) return;
  // A COMMIT that fails, for instance because the database is busy, can leave the transaction
  // open. The rollback ends it so that the connection is usable again.
  if (!connection_->execute("COMMIT")) (void)connection_->execute("ROLLBACK");
}

// The file is preferred when there is one. No path, a missing or non-regular file and a failed
// read all fall back to the stored text without an error.
std::string dossier_base_text(const std::optional<fs::path>& file, const std::string& stored) {
  if (!file) return stored;
  std::error_code ec;
  // The error_code overload answers false on a filesystem error, where the other one would throw.
  if (!fs::is_regular_file(*file, ec)) return stored;
  auto on_disk = core::files::read_file(*file);
  if (!on_disk) return stored;
  return *on_disk;
}

}  // namespace detail

// A given id that is not blank is returned as it stands, without opening the database or checking
// that it exists. Only an absent or blank id falls back to the active workspace.
core::Result<std::string> resolve_workspace_id(const OptText& db_path, const OptText& workspace_id) {
  if (workspace_id && !core::text::is_blank(*workspace_id)) return *workspace_id;
  RESEARCH_TRY(connection, local_connection(db_path));
  // Should several workspaces be marked active, the most recently updated one is taken.
  auto active = connection.query_row("SELECT id FROM workspaces WHERE is_active = 1 ORDER BY updated_at DESC LIMIT 1",
                                     {}, [](const Statement& row) { return row.get_text(0); });
  if (active) return std::move(*active);
  // "No rows" is recognised by the wording of the error, here and in workspace_root_path. If
  // query_row changed that text, callers would get the raw message instead of the specific one.
  if (active.error() == "Query returned no rows") return core::fail(kNoActiveWorkspace);
  return core::fail(active.error());
}

core::Result<fs::path> workspace_root_path(const OptText& db_path, const std::string& workspace_id) {
  RESEARCH_TRY(connection, local_connection(db_path));
  auto root = connection.query_row("SELECT root_path FROM workspaces WHERE id = ?1", {workspace_id},
                                   [](const Statement& row) { return row.get_text(0); });
  if (root) return fs::path(*root);
  if (root.error() == "Query returned no rows") return core::fail("workspace not found");
  return core::fail(root.error());
}

// Answers the workspace's files newest first. The first failure, in a column lookup, a step or a
// field, ends the call, and the files read up to then are dropped.
core::Result<std::vector<ResearchFile>> list_workspace_files(const Connection& connection,
                                                             const std::string& workspace_id) {
  auto stmt = connection.prepare("SELECT * FROM workspace_files WHERE workspace_id = ?1 ORDER BY updated_at DESC");
  if (!stmt) return core::fail(stmt.error());
  RESEARCH_CHECK(stmt->bind_all({workspace_id}));
  // Column positions once, by name.
  struct Index {
    int id, relative_path, file_name, file_kind, content_hash, front_matter, title, source_url, vessa_id, conflict;
  };
  auto col = [&](const char* name) { return stmt->column_index(name); };
  // SELECT * leaves the column order to the table, so positions are looked up by name. A column
  // that is missing fails here, even for a workspace without files.
  RESEARCH_TRY(id, col("id"));
  RESEARCH_TRY(relative_path, col("relative_path"));
  RESEARCH_TRY(file_name, col("file_name"));
  RESEARCH_TRY(file_kind, col("file_kind"));
  RESEARCH_TRY(content_hash, col("content_hash"));
  RESEARCH_TRY(front_matter, col("front_matter_json"));
  RESEARCH_TRY(title, col("title"));
  RESEARCH_TRY(source_url, col("source_url"));
  RESEARCH_TRY(vessa_id, col("vessa_id"));
  RESEARCH_TRY(conflict, col("conflict_status"));
  const Index at{id, relative_path, file_name, file_kind, content_hash, front_matter, title, source_url, vessa_id,
                 conflict};
  std::vector<ResearchFile> files;
  while (true) {
    RESEARCH_TRY(more, stmt->step());
    if (!more) break;
    ResearchFile f;
    RESEARCH_TRY(f_id, stmt->get_text(at.id));
    RESEARCH_TRY(f_path, stmt->get_text(at.relative_path));
    RESEARCH_TRY(f_name, stmt->get_text(at.file_name));
    RESEARCH_TRY(f_kind, stmt->get_text(at.file_kind));
    // From here on the columns may be null and are read as optional text; a null in one of the
    // four before them is not provided for by their type.
    RESEARCH_TRY(f_hash, stmt->get_opt_text(at.content_hash));
    RESEARCH_TRY(f_front, stmt->get_opt_text(at.front_matter));
    RESEARCH_TRY(f_title, stmt->get_opt_text(at.title));
    RESEARCH_TRY(f_url, stmt->get_opt_text(at.source_url));
    RESEARCH_TRY(f_vessa, stmt->get_opt_text(at.vessa_id));
    RESEARCH_TRY(f_conflict, stmt->get_opt_text(at.conflict));
    f.id = std::move(f_id);
    f.relative_path = std::move(f_path);
    f.file_name = std::move(f_name);
    f.file_kind = std::move(f_kind);
    f.content_hash = std::move(f_hash);
    f.front_matter = parse_or(f_front, Json(nullptr));
    f.title = std::move(f_title);
    f.source_url = std::move(f_url);
    f.vessa_id = std::move(f_vessa);
    f.conflict_status = std::move(f_conflict);
    files.push_back(std::move(f));
  }
  return files;
}

// Text of whitespace alone counts as empty and gives the fallback. Other text is returned
// unchanged, with its surrounding spaces.
std::string if_empty(std::string_view text, std::string_view fallback) {
  return std::string(core::text::is_blank(text) ? fallback : text);
}

std::string text_hash(std::string_view text) {
  std::string framed(text);
  // The extra byte is part of what is hashed, so without it the same text would get a different
  // value. 0xFF does not occur in valid UTF-8.
  framed.push_back(static_cast<char>(0xFF));
  // Sixteen hex digits and the terminating zero. Padding keeps the length fixed: 0x1f is written
  // as 000000000000001f.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(core::siphash13(framed)));
  return buffer;
}

// Answers the new entry's id and passes a failed insert on. Whether a lost entry matters is the
// caller's choice; the research sync discards the result.
core::Result<std::string> log_workspace_activity_at_connection(const Connection& connection,
                                                               const std::string& workspace_id,
                                                               const std::string& actor,
                                                               const std::string& event_kind,
                                                               const OptText& entity_type, const OptText& entity_id,
                                                               const std::string& summary, const Json& payload) {
  std::string id = new_id("wlog_");
  RESEARCH_CHECK(connection.execute(
      "INSERT INTO workspace_activity_log (id, workspace_id, actor, event_kind, entity_type, entity_id, summary, "
      "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, workspace_id, actor, event_kind, core::sqlite::param(entity_type), core::sqlite::param(entity_id), summary,
       compact(payload), core::current_timestamp()}));
  return id;
}

// An absent or blank workspace id means the active workspace, so without one this fails instead of
// answering an empty list.
core::Result<std::vector<DesktopWorkspaceActivityLogEntry>> desktop_list_workspace_activity_log(
    const OptText& db_path, const OptText& workspace_id, std::optional<std::uint64_t> limit) {
  RESEARCH_TRY(workspace, resolve_workspace_id(db_path, workspace_id));
  RESEARCH_TRY(connection, local_connection(db_path));
  return connection.query_all(
      "SELECT * FROM workspace_activity_log WHERE workspace_id = ?1 ORDER BY created_at DESC LIMIT ?2",
      {workspace, list_limit(limit, 200, 1000)}, activity_from_row);
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
