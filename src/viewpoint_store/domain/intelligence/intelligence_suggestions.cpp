/*
 * Derives organisation suggestions for a workspace by grouping its files on normalised source and
 * title keys and by counting new inbox items. The full pass scans the file rows into two maps and
 * hands them to the group writer, which can also be called with only some of the groups. Each
 * suggestion is an upsert, so repeated runs refresh rows instead of piling them up. Listing syncs
 * the inbox, regenerates and then queries, which means that reading the list also writes to the
 * database. Applying a suggestion only changes its stored status.
 */
#include "viewpoint_store/domain/intelligence/intelligence_suggestions.hpp"

#include <map>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;
namespace text = core::text;

namespace {

core::Status write_suggestion(const sql::Connection& connection, const std::string& workspace_id,
                              const std::string& kind, const std::string& title, const std::string& detail,
                              double confidence, const std::optional<std::vector<std::string>>& file_ids,
                              const std::string& action, const std::string& stamp) {
  // Without file ids a new row still gets a valid empty JSON list, so the column always holds an
  // array.
  const std::string ids = file_ids ? core::json::write_compact(core::Json(*file_ids)) : std::string("[]");
  const std::string proposed = core::json::write_compact(core::Json{{"action", action}});
  // The inbox suggestion carries no files, so its list is never touched again.
  const std::string update_ids = file_ids ? ", file_ids_json = excluded.file_ids_json" : "";
  // Workspace, kind and title identify a suggestion. On a repeat only the detail, the stamp and,
  // when given, the file list change; status is left out on purpose of the update, so a suggestion
  // already marked applied is not reopened by the next run. Confidence, action and created_at also
  // stay as first written.
  auto done = connection.execute(
      "INSERT INTO workspace_organization_suggestions (id, workspace_id, suggestion_kind, status, title, detail, "
      "confidence, file_ids_json, proposed_action_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, 'open', ?4, ?5, ?6, ?7, ?8, ?9, ?9) "
      "ON CONFLICT(workspace_id, suggestion_kind, title) DO UPDATE SET detail = excluded.detail, "
      "updated_at = excluded.updated_at" + update_ids,
      {"worg_" + core::new_ulid(), workspace_id, kind, title, detail, confidence, ids, proposed, stamp});
  if (!done) return core::fail(done.error());
  return {};
}

core::Status write_suggestions(const sql::Connection& connection, const std::string& workspace_id) {
  // Only the columns the groups are made of, in the file list's order (its query but for the
  // columns): the whole rows would parse every file's front matter for nothing. Files of one stamp
  // keep the order the list reads them in (by the index on workspace and vessa id), spelled out so a
  // sync of a few files can order a group's members alike.
  SuggestionGroups by_source;
  SuggestionGroups by_title;
  VESSA_TRY(auto statement, connection.prepare("SELECT id, title, file_name, source_url, index_status FROM "
                                               "workspace_files WHERE workspace_id = ?1 "
                                               "ORDER BY updated_at DESC, vessa_id, rowid"));
  VESSA_CHECK(statement.bind(1, workspace_id));
  while (true) {
    VESSA_TRY(bool row, statement.step());
    if (!row) break;
    // Status is read first, by its position in the select list, so a deleted file is skipped
    // before its other columns are fetched.
    VESSA_TRY(auto status, statement.get_text(4));
    if (status == "deleted") continue;
    VESSA_TRY(auto id, statement.get_text(0));
    VESSA_TRY(auto title, statement.get_opt_text(1));
    VESSA_TRY(auto name, statement.get_text(2));
    VESSA_TRY(auto source, statement.get_opt_text(3));
    // Blank sources are left out, otherwise all files without a real source would fall into one
    // group under the empty key. The id is copied here because the next line moves it.
    if (source && !text::is_blank(*source)) by_source[suggestion_key(*source)].push_back(id);
    // The file name replaces only a null title. A title that is present but blank gives the empty
    // key, and the writer skips that group.
    by_title[suggestion_key(title ? *title : name)].push_back(std::move(id));
  }
  return write_organization_suggestions(connection, workspace_id, by_source, by_title);
}

}  // namespace

// " Draft Plan " and "draft plan" share the key "draft plan"; letters outside ASCII keep their
// case. The key also ends up in stored suggestion titles, and intelligence_sync.cpp rebuilds it in
// SQL to find a group's members, so trimming and case folding must stay the same in both places.
std::string suggestion_key(std::string_view text) { return text::ascii_lower(text::trim(text)); }

core::Status write_organization_suggestions(const sql::Connection& connection, const std::string& workspace_id,
                                            const SuggestionGroups& by_source, const SuggestionGroups& by_title) {
  // Taken once, so every row written by this run carries the same stamp.
  const std::string stamp = core::current_timestamp();
  for (const auto& [key, group] : by_source) {
    if (group.size() < 2) continue;
    // The key is part of the title and the file count only part of the detail. When a group grows
    // from 2 to 3 files, the same row is updated and no second one appears.
    VESSA_CHECK(write_suggestion(connection, workspace_id, "duplicate_source", kDuplicateSourcePrefix + key,
                                 std::to_string(group.size()) + " 个文件指向同一个 source_url，建议合并或归档重复项。",
                                 0.85, group, "review_duplicates", stamp));
  }
  for (const auto& [key, group] : by_title) {
    if (key.empty() || group.size() < 2) continue;
    VESSA_CHECK(write_suggestion(connection, workspace_id, "similar_title", kSimilarTitlePrefix + key,
                                 std::to_string(group.size()) + " 个文件标题相同或高度相似。", 0.7, group,
                                 "review_similar_titles", stamp));
  }
  // Counts what the inbox table holds now, so a caller that wants current numbers must sync the
  // inbox first.
  auto fresh = connection.query_row(
      "SELECT COUNT(*) FROM workspace_inbox_items WHERE workspace_id = ?1 AND status = 'new'", {workspace_id},
      [](const sql::Statement& row) { return row.get_i64(0); });
  // A failed count is taken as zero: the inbox suggestion is then not written, and the run goes on
  // without an error.
  const std::int64_t count = fresh ? *fresh : 0;
  if (count >= 1) {
    // The fixed title gives each workspace a single inbox row, whose detail is renewed with the
    // current count. Its confidence of 0.65 is below the 0.7 and 0.85 used above, so it lists
    // after the file groups.
    VESSA_CHECK(write_suggestion(connection, workspace_id, "triage_inbox", "处理 Inbox",
                                 "Inbox 中还有 " + std::to_string(count) + " 个未处理条目。", 0.65, std::nullopt,
                                 "triage_inbox", stamp));
  }
  return {};
}

core::Status generate_organization_suggestions(const sql::Connection& connection, const std::string& workspace_id) {
  // One commit for the whole run; what was written before a failure is still committed.
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  auto written = write_suggestions(connection, workspace_id);
  auto committed = transaction->commit();
  // The write error came first and takes precedence; the commit's outcome is returned only when
  // all writes succeeded.
  if (!written) return written;
  return committed;
}

core::Result<std::vector<DesktopWorkspaceOrganizationSuggestion>> desktop_list_workspace_organization_suggestions(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& status,
    const std::optional<std::uint64_t>& limit) {
  auto workspace = resolve_workspace_id(db, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // The inbox goes first because the generator counts its new items. Either step failing ends the
  // listing with that error, so an outdated list is not returned.
  if (auto synced = sync_inbox_for_workspace(*connection, *workspace); !synced) return core::fail(synced.error());
  if (auto made = generate_organization_suggestions(*connection, *workspace); !made) return core::fail(made.error());
  const std::int64_t n = clamp_list_limit(limit, 200, 1000);
  if (status_filter_applies(status)) {
    // The status is compared exactly as given, without trimming or case folding.
    return connection->query_all(
        "SELECT * FROM workspace_organization_suggestions WHERE workspace_id = ?1 AND status = ?2 "
        "ORDER BY confidence DESC, updated_at DESC LIMIT ?3",
        {*workspace, *status, n}, suggestion_from_row);
  }
  return connection->query_all(
      "SELECT * FROM workspace_organization_suggestions WHERE workspace_id = ?1 "
      "ORDER BY confidence DESC, updated_at DESC LIMIT ?2",
      {*workspace, n}, suggestion_from_row);
}

core::Result<DesktopWorkspaceActionResult> desktop_apply_workspace_organization_suggestion(
    const Database& db, const std::string& suggestion_id) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  auto changed = connection->execute(
      "UPDATE workspace_organization_suggestions SET status = 'applied', updated_at = ?2 WHERE id = ?1",
      {suggestion_id, core::current_timestamp()});
  if (!changed) return core::fail(changed.error());
  // The update matches by id alone, so zero changed rows means there is no such suggestion.
  // Applying one twice still succeeds, since SQLite counts a matched row even when its status was
  // already set.
  if (*changed == 0) return core::fail(core::ErrorKind::NotFound, "Query returned no rows");
  return DesktopWorkspaceActionResult{true, "已确认该整理建议。涉及文件移动或合并的动作仍需手动处理。"};
}

}  // namespace vessa::viewpoint_store::domain
