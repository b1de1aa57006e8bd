// Merge conflicts: records of files the scan found in trouble, and of groups of files sharing one
// `vessa_id`. Resolving only records the decision; no file and no file row is changed.
#include <map>
#include <utility>
#include <vector>

#include "viewpoint_store/domain/research/research_support.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
using namespace detail;

namespace {
// Absent text becomes an explicit null rather than a missing key, so a record's snapshot has the
// same keys in each run and the upsert can compare it as text.
Json opt_json(const OptText& value) { return value ? Json(*value) : Json(nullptr); }
}  // namespace

namespace {

// A resolved record stays resolved while its cause is unchanged (same snapshot: hash, path, front
// matter, group members); a changed cause opens it again. Ignored records stay ignored.
constexpr const char* kConflictUpsert =
    "INSERT INTO workspace_merge_conflicts (id, workspace_id, conflict_kind, status, primary_file_id, "
    "secondary_file_ids_json, title, detail, snapshot_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
    "ON CONFLICT(workspace_id, conflict_kind, primary_file_id, title) DO UPDATE SET "
    "status = CASE WHEN workspace_merge_conflicts.status = 'ignored' THEN 'ignored' "
    "WHEN workspace_merge_conflicts.status = 'resolved' AND workspace_merge_conflicts.snapshot_json = "
    "excluded.snapshot_json THEN 'resolved' ELSE 'open' END, "
    "secondary_file_ids_json = excluded.secondary_file_ids_json, detail = excluded.detail, "
    "snapshot_json = excluded.snapshot_json, updated_at = excluded.updated_at";

// Binds one record to the prepared upsert and runs it.
core::Status run_conflict_upsert(Statement& upsert, const std::string& workspace_id, const std::string& conflict_kind,
                                 const OptText& primary_file_id, const std::vector<std::string>& secondary_file_ids,
                                 const std::string& title, const std::string& detail, const Json& snapshot) {
  // The fresh id and the creation time take effect only when the row is new. On a key clash the
  // update leaves `id`, `created_at` and `resolution_json` alone, so a reopened record keeps its
  // id and its last decision.
  VESSA_CHECK(upsert.bind_all({new_id("wmerge_"), workspace_id, conflict_kind, core::sqlite::param(primary_file_id),
                               compact(Json(secondary_file_ids)), title, detail, compact(snapshot),
                               core::current_timestamp()}));
  // The statement is reset before either result is looked at, so a failed step doesn't leave the
  // shared statement in mid-run. If both fail, the step's error is the one reported.
  auto done = upsert.step();
  auto reset = upsert.reset();
  if (!done) return core::fail(done.error());
  if (!reset) return core::fail(reset.error());
  return {};
}

}  // namespace

// For a single record: it compiles the upsert on each call, whereas `write_merge_conflicts` shares
// one statement across its loops.
core::Status upsert_merge_conflict(const Connection& connection, const std::string& workspace_id,
                                   const std::string& conflict_kind, const OptText& primary_file_id,
                                   const std::vector<std::string>& secondary_file_ids, const std::string& title,
                                   const std::string& detail, const Json& snapshot) {
  VESSA_TRY(auto upsert, connection.prepare(kConflictUpsert));
  return run_conflict_upsert(upsert, workspace_id, conflict_kind, primary_file_id, secondary_file_ids, title, detail,
                             snapshot);
}

// Takes borrowed, non-null pointers, which must stay valid until it returns. It writes one record
// per file with a conflict state, then one per shared id, so a file can appear in both. It only
// inserts or updates: a record whose cause has gone is left as it stands.
core::Status write_merge_conflicts(const Connection& connection, const std::string& workspace_id,
                                   const std::vector<const DesktopWorkspaceFileRecord*>& files,
                                   const VessaIdGroups& groups) {
  // Prepared once: a large workspace has thousands of records.
  VESSA_TRY(auto upsert, connection.prepare(kConflictUpsert));
  for (const auto* file : files) {
    // The list may hold files that are here only as group members, or because the whole workspace
    // was read.
    if (!file->conflict_status) continue;
    Json snapshot{{"contentHash", opt_json(file->content_hash)},
                  {"frontMatter", file->front_matter.value_or(Json(nullptr))},
                  {"relativePath", file->relative_path},
                  {"vessaId", opt_json(file->vessa_id)}};
    // The conflict state serves as both kind and detail. Kind and title belong to the unique key,
    // and the title holds the path, so a file with a new state or path gets a record of its own.
    VESSA_CHECK(run_conflict_upsert(upsert, workspace_id, *file->conflict_status, file->id, {},
                                      "文件冲突 · " + file->relative_path, *file->conflict_status, snapshot));
  }
  for (const auto& [vessa_id, group] : groups) {
    // Groups of one do occur, since groups are built from whichever files were read; an id used
    // once is no conflict.
    if (group.size() < 2) continue;
    std::vector<std::string> secondary;
    Json entries = Json::array();
    // Order matters: for the group f1, f2, f3 the primary is f1, the secondary ids are f2 and f3,
    // and the snapshot lists all three. The primary is part of the unique key, and the order of
    // the entries is part of the snapshot text.
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) secondary.push_back(group[i]->id);
      entries.push_back(Json{{"contentHash", opt_json(group[i]->content_hash)},
                             {"id", group[i]->id},
                             {"relativePath", group[i]->relative_path},
                             {"title", opt_json(group[i]->title)}});
    }
    VESSA_CHECK(run_conflict_upsert(upsert, workspace_id, "duplicate_vessa_id", group.front()->id, secondary,
                                      "重复 vessa_id · " + vessa_id,
                                      "多个 Markdown 文件使用了同一个 vessa_id，需要人工确认保留关系。",
                                      Json{{"files", entries}, {"vessaId", vessa_id}}));
  }
  return {};
}

namespace {

// The files a refresh writes records of (those with a conflict state, and the members of groups of
// two or more sharing a `vessa_id`), in the file list's order. Only their whole rows are read, unless
// they are a large share of the workspace: the others' rows would be parsed for nothing.
core::Result<std::vector<DesktopWorkspaceFileRecord>> files_with_records(const Connection& connection,
                                                                        const std::string& workspace_id) {
  // The light row used to choose files: it carries only whether a conflict state exists, not its
  // text.
  struct Listed {
    std::string id;
    OptText vessa_id;
    bool conflict = false;
  };
  // One snapshot for both reads.
  VESSA_TRY(auto read, core::sqlite::Transaction::begin(connection, core::sqlite::Transaction::Mode::Deferred));
  VESSA_TRY(auto listed, connection.query_all(
                             "SELECT id, vessa_id, conflict_status IS NOT NULL FROM workspace_files WHERE "
                             "workspace_id = ?1 ORDER BY " + newest("updated_at"),
                             {workspace_id}, [](const Statement& row) -> core::Result<Listed> {
                               VESSA_TRY(auto id, row.get_text(0));
                               VESSA_TRY(auto vessa_id, row.get_opt_text(1));
                               VESSA_TRY(auto conflict, row.get_i64(2));
                               return Listed{std::move(id), std::move(vessa_id), conflict != 0};
                             }));
  // Blank ids don't form groups. `refresh_workspace_merge_conflicts` applies the same test when it
  // builds the groups, and the two must agree, or members of a group could be left unread.
  auto grouped = [](const Listed& file) { return file.vessa_id && !core::text::is_blank(*file.vessa_id); };
  std::map<std::string, std::size_t> group_sizes;
  for (const auto& file : listed) {
    if (grouped(file)) ++group_sizes[*file.vessa_id];
  }
  std::vector<std::string> wanted;
  for (const auto& file : listed) {
    // With the ids x, x and y, the first two files are wanted because x counts 2; the third is
    // wanted only if it has a conflict state.
    if (file.conflict || (grouped(file) && group_sizes[*file.vessa_id] >= 2)) wanted.push_back(file.id);
  }
  // The limit is one eighth: of 1000 files, 125 wanted ones (125 * 8 = 1000) cause a full read,
  // while 124 (992) are fetched by id. An empty workspace also comes this way, as 0 >= 0. The full
  // read returns unwanted files too, which `write_merge_conflicts` skips.
  if (wanted.size() * 8 >= listed.size()) {
    VESSA_TRY(auto files, list_workspace_files(connection, workspace_id));
    VESSA_CHECK(read.commit());
    return files;
  }
  // The ids travel as one JSON array in a single parameter, so their number doesn't run into
  // SQLite's limit on bound parameters.
  VESSA_TRY(auto rows, connection.query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1 AND id IN "
                                            "(SELECT value FROM json_each(?2))",
                                            {workspace_id, compact(Json(wanted))}, workspace_file_from_row));
  VESSA_CHECK(read.commit());
  std::map<std::string, DesktopWorkspaceFileRecord> by_id;
  for (auto& row : rows) {
    // The id is copied out before the row that holds it is moved into the map.
    std::string id = row.id;
    by_id.emplace(std::move(id), std::move(row));
  }
  std::vector<DesktopWorkspaceFileRecord> files;
  files.reserve(wanted.size());
  // The IN query promises no order, so walking `wanted` restores that of the first read, which
  // later decides each group's primary file.
  for (const auto& id : wanted) {
    if (auto found = by_id.find(id); found != by_id.end()) files.push_back(std::move(found->second));
  }
  return files;
}

}  // namespace

core::Status refresh_workspace_merge_conflicts(const Database& db, const std::string& workspace_id) {
  VESSA_TRY(auto connection, db.connect());
  return refresh_workspace_merge_conflicts(connection, workspace_id);
}

// `files` owns the records while `listed` and `groups` point into it, so the vector must not be
// changed or moved until the write has finished.
core::Status refresh_workspace_merge_conflicts(const Connection& connection, const std::string& workspace_id) {
  VESSA_TRY(auto files, files_with_records(connection, workspace_id));
  std::vector<const DesktopWorkspaceFileRecord*> listed;
  VessaIdGroups groups;
  for (const auto& file : files) {
    listed.push_back(&file);
    if (file.vessa_id && !core::text::is_blank(*file.vessa_id)) groups[*file.vessa_id].push_back(&file);
  }
  // Every Markdown file without a `vessa_id` is a conflict, so a large workspace has thousands: one
  // commit for the whole refresh.
  return in_one_commit(connection, [&] { return write_merge_conflicts(connection, workspace_id, listed, groups); });
}

core::Result<std::vector<DesktopWorkspaceMergeConflict>> desktop_list_workspace_merge_conflicts(
    const Database& db, const OptText& workspace_id, const OptText& status, std::optional<std::uint64_t> limit) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  // Listing also writes: the refresh runs first so that new and reopened records show up, and if
  // it fails the listing fails.
  VESSA_CHECK(refresh_workspace_merge_conflicts(db, workspace));
  VESSA_TRY(auto connection, db.connect());
  const std::int64_t n = list_limit(limit, 200, 1000);
  // `*status` is read in this branch, so `filter_applies` may be true only for a status that is
  // present.
  if (filter_applies(status)) {
    return connection.query_all(
        "SELECT * FROM workspace_merge_conflicts WHERE workspace_id = ?1 AND status = ?2 ORDER BY " + newest("updated_at") + " "
        "LIMIT ?3",
        {workspace, *status, n}, merge_conflict_from_row);
  }
  return connection.query_all(
      "SELECT * FROM workspace_merge_conflicts WHERE workspace_id = ?1 ORDER BY " + newest("updated_at") + " LIMIT ?2",
      {workspace, n}, merge_conflict_from_row);
}

// An unknown id comes back as a NotFound error, not as an empty record.
core::Result<DesktopWorkspaceMergeConflict> read_workspace_merge_conflict(const Database& db,
                                                                          const std::string& conflict_id) {
  VESSA_TRY(auto connection, db.connect());
  return connection.query_row("SELECT * FROM workspace_merge_conflicts WHERE id = ?1", {conflict_id},
                              merge_conflict_from_row);
}

core::Result<DesktopWorkspaceMergeConflict> desktop_resolve_workspace_merge_conflict(
    const Database& db, const std::string& conflict_id, const DesktopWorkspaceMergeResolution& resolution) {
  VESSA_TRY(auto connection, db.connect());
  const bool dry_run = resolution.dry_run.value_or(false);
  // A dry run wins over the action: "ignored" with `dry_run` set gives "open". Otherwise "ignored"
  // is kept as such, and every other action text counts as "resolved".
  const char* status = dry_run ? "open" : resolution.action == "ignored" ? "ignored" : "resolved";
  Json decision{{"action", resolution.action}, {"dryRun", dry_run}, {"note", opt_json(resolution.note)}};
  // This runs for a dry run too, storing the decision with the status "open". An id that matches
  // no row is not an error here; the read below reports it.
  VESSA_CHECK(connection.execute(
      "UPDATE workspace_merge_conflicts SET status = ?2, resolution_json = ?3, updated_at = ?4 WHERE id = ?1",
      {conflict_id, std::string(status), compact(decision), core::current_timestamp()}));
  // Reads through a second connection, so the update must already be committed. The record also
  // supplies the workspace id for the log entry.
  VESSA_TRY(auto record, read_workspace_merge_conflict(db, conflict_id));
  // The activity log is a best-effort note: its failure must not fail the resolution.
  (void)log_workspace_activity(
      connection, {record.workspace_id, "user", "merge_conflict_resolved", "workspace_merge_conflict", conflict_id,
                   "Workspace merge conflict resolved conservatively.", decision});
  return record;
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
