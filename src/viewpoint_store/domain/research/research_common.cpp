// Workspace lookups, shared text helpers and the activity log of workspace research.

#include <cstdio>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/siphash.hpp"
#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/workspaces/workspace_paths.hpp"
#include "viewpoint_store/domain/workspaces/workspace_watcher.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
namespace fs = std::filesystem;
using namespace detail;

namespace detail {

// JSON columns of this module are written through this one helper, which keeps their stored form
// uniform.
std::string compact(const Json& value) { return core::json::write_compact(value); }

// Compares component by component, so the root "/ws" is no prefix of "/ws2/a.md", though the text
// would match. "/ws/dossiers/a.md" under "/ws/" gives "dossiers/a.md", and the root itself gives
// an empty string. The comparison is purely lexical: links and ".." are not resolved.
std::string relative_to_root(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    while (p != path.end() && p->empty()) ++p;
    // A path that does not lie under the root is returned whole, so a caller cannot take the
    // result to be relative without knowing its input.
    if (p == path.end() || *p != *r) return core::text::lossy_utf8(path.string());
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  std::string text = core::text::lossy_utf8(rest.string());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The file takes precedence over the stored Markdown, even when it is empty; the stored text is
// used when there is no file or it cannot be read.
std::string dossier_base_text(const std::optional<fs::path>& file, const std::string& stored) {
  if (!file) return stored;
  auto on_disk = read_regular_file(*file);
  if (!on_disk) return stored;
  return *on_disk;
}

// Writes the file first and commits last. A failed write thus returns before the commit, and a
// failed commit is answered by undoing the write. The commit's error is in the outer result and
// the write's error in the inner status, so callers must check both.
core::Result<core::Status> commit_with_file(core::sqlite::Transaction& transaction, const std::optional<fs::path>& file,
                                            const std::string& text) {
  if (!file) {
    VESSA_CHECK(transaction.commit());
    return core::Status{};
  }
  // The old content has to be read before the write replaces it, as it is what a failed commit
  // puts back.
  std::optional<std::string> before;
  if (auto read = read_regular_file(*file)) before = std::move(*read);
  note_workspace_self_write(*file);  // our own dossier must not start a rescan
  if (auto written = core::files::write_file_atomic(*file, text); !written) return written;
  auto committed = transaction.commit();
  if (committed) return core::Status{};
  // Undoing the write touches the file again, so that change needs its own note to the watcher.
  note_workspace_self_write(*file);
  // The commit's error is the answer; a file that cannot be put back now disagrees with the database,
  // which only the log can tell.
  if (before) {
    if (auto restored = core::files::write_file_atomic(*file, *before); !restored) {
      std::fprintf(stderr, "[workspace-research] Error: could not restore %s: %s\n", file->c_str(),
                   restored.error().c_str());
    }
  } else {
    std::error_code ec;
    fs::remove(*file, ec);
    if (ec) {
      std::fprintf(stderr, "[workspace-research] Error: could not remove %s: %s\n", file->c_str(),
                   core::files::os_error_text(ec.value()).c_str());
    }
  }
  return core::fail(committed.error());
}

}  // namespace detail

core::Result<std::string> resolve_workspace_id(const Database& db, const OptText& workspace_id) {
  // The lookup itself may fail, or succeed without an id when none was given and no workspace is
  // active; the two cases give different errors.
  VESSA_TRY(auto id, given_or_active_workspace_id(db, workspace_id));
  if (!id) return core::fail(kNoActiveWorkspace);
  return std::move(*id);
}

core::Result<fs::path> workspace_root_path(const Database& db, const std::string& workspace_id) {
  VESSA_TRY(auto connection, db.connect());
  VESSA_TRY(auto workspace, get_workspace_by_id(connection, workspace_id));
  // A missing row is no query error, so it needs its own check before the root path is read.
  if (!workspace) return core::fail("workspace not found");
  return fs::path(workspace->root_path);
}

core::Result<std::vector<DesktopWorkspaceFileRecord>> list_workspace_files(const Connection& connection,
                                                                           const std::string& workspace_id) {
  return connection.query_all(
      "SELECT * FROM workspace_files WHERE workspace_id = ?1 ORDER BY " + newest("updated_at"), {workspace_id},
      workspace_file_from_row);
}

// The added 0xFF byte is part of the hashed input; dropping it would change the hashes and they
// would no longer match stored ones. The result has a fixed width of 16 hex digits, with zeros in
// front: 0x1f becomes 000000000000001f. The buffer's 17th byte holds the terminator.
std::string text_hash(std::string_view text) {
  std::string framed(text);
  framed.push_back(static_cast<char>(0xFF));
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(core::siphash13(framed)));
  return buffer;
}

// Answers the new entry's id, which an automation run hands on in its result. Errors are returned,
// not swallowed: callers decide whether a lost entry matters.
core::Result<std::string> log_workspace_activity(const Connection& connection, const WorkspaceActivity& entry) {
  std::string id = new_id("wlog_");
  VESSA_CHECK(connection.execute(
      "INSERT INTO workspace_activity_log (id, workspace_id, actor, event_kind, entity_type, entity_id, summary, "
      "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, entry.workspace_id, entry.actor, entry.event_kind, core::sqlite::param(entry.entity_type),
       core::sqlite::param(entry.entity_id), entry.summary, compact(entry.payload), core::current_timestamp()}));
  return id;
}

core::Result<std::vector<DesktopWorkspaceActivityLogEntry>> desktop_list_workspace_activity_log(
    const Database& db, const OptText& workspace_id, std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  return connection.query_all(
      "SELECT * FROM workspace_activity_log WHERE workspace_id = ?1 ORDER BY " + newest("created_at") + " LIMIT ?2",
      {workspace, list_limit(limit, 200, 1000)}, activity_from_row);
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
