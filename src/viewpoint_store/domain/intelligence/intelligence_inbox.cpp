/*
 * Keeps a workspace's inbox in step with its file rows and lets the user set an item's status.
 * Each listing first runs a sync, which upserts an item for each file not marked deleted, commits,
 * and then refreshes the reader blocks of text-like files. One prepared upsert serves all files of
 * a sync. The user's decisions live in the status column, so the upsert has to leave them alone
 * while it renews the other details.
 */
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"

#include "core/time.hpp"
#include "core/ulid.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"

namespace vessa::viewpoint_store::domain {
namespace sql = core::sqlite;

namespace {

// Exact, case-sensitive match on the kinds whose reader blocks the sync refreshes.
bool text_like(const std::string& kind) {
  return kind == "pdf" || kind == "text" || kind == "ebook" || kind == "markdown";
}

// The kind points at a string literal and needs no owner; the reason is a string because a
// conflict's text is copied from the file record.
struct KindReason {
  const char* kind;
  std::string reason;
};

// The first match wins, so a file under "clips/" with a conflict is filed as "conflict". The kind
// is part of the upsert's key: when a file's kind changes, a new item is inserted beside the
// earlier one.
KindReason inbox_kind(const DesktopWorkspaceFileRecord& file) {
  if (file.conflict_status) return {"conflict", *file.conflict_status};
  if (file.index_status == "unsupportedTextExtraction") return {"needs-review", "文本抽取不可用，需要人工检查"};
  // Matches the top-level folder alone: "clips/a.md" is a clip, "notes/clips/a.md" is not.
  if (file.relative_path.starts_with("clips/")) return {"clip", "扩展或剪藏写入当前工作区"};
  return {"import", "新进入工作区的本地文件"};
}

}  // namespace

core::Result<InboxUpsert> InboxUpsert::prepare(const sql::Connection& connection) {
  // On a conflict the id, kind and created_at are not in the update list, so an existing item
  // keeps them. An item marked "archived" stays archived however often its file is synced, while
  // one with a status outside the three named becomes "new".
  auto statement = connection.prepare(
      "INSERT INTO workspace_inbox_items (id, workspace_id, workspace_file_id, kind, status, title, summary, reason, "
      "relative_path, source_url, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'new', ?5, ?6, ?7, ?8, ?9, ?10, ?10) "
      "ON CONFLICT(workspace_id, workspace_file_id, kind) DO UPDATE SET title = excluded.title, "
      "summary = excluded.summary, reason = excluded.reason, relative_path = excluded.relative_path, "
      "source_url = excluded.source_url, updated_at = excluded.updated_at, "
      "status = CASE WHEN workspace_inbox_items.status IN ('triaged', 'archived', 'ignored') "
      "THEN workspace_inbox_items.status ELSE 'new' END");
  if (!statement) return core::fail(statement.error());
  return InboxUpsert(std::move(*statement));
}

core::Status InboxUpsert::write(const std::string& workspace_id, const DesktopWorkspaceFileRecord& file) {
  const auto [kind, reason] = inbox_kind(file);
  // SQLite refuses to bind a statement that has been stepped and not reset, so this must come
  // first when the statement is reused.
  if (auto reset = statement_.reset(); !reset) return reset;
  // Values go in the order ?1 to ?10. The fresh id matters for an insert; an existing item keeps
  // its own.
  if (auto bound = statement_.bind_all({"winbox_" + core::new_ulid(), workspace_id, file.id, std::string(kind),
                                        file_title(file), file.file_kind + " · " + file.relative_path, reason,
                                        file.relative_path, sql::param(file.source_url), core::current_timestamp()});
      !bound) {
    return bound;
  }
  if (auto stepped = statement_.step(); !stepped) return core::fail(stepped.error());
  return {};
}

core::Status sync_inbox_for_workspace(const sql::Connection& connection, const std::string& workspace_id) {
  auto files = list_workspace_files(connection, workspace_id);
  if (!files) return core::fail(files.error());
  // One commit for all upserts rather than one per file (each commit costs a sync to disk). Items
  // written before a failure are still committed, as when every statement committed by itself.
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return core::fail(transaction.error());
  auto upsert = InboxUpsert::prepare(connection);
  if (!upsert) return core::fail(upsert.error());
  // Holds pointers into the file list, which must stay alive and unchanged until the block refresh
  // is done.
  std::vector<const DesktopWorkspaceFileRecord*> readable;
  core::Status outcome;
  for (const auto& file : *files) {
    // Deleted files get no upsert, and items they already have are left as they are.
    if (file.index_status == "deleted") continue;
    if (auto written = upsert->write(workspace_id, file); !written) {
      // The loop stops at the first failure but control still reaches the commit, which keeps the
      // items written so far.
      outcome = written;
      break;
    }
    if (text_like(file.file_kind)) readable.push_back(&file);
  }
  // A commit error is reported if no write failed before it; the earlier error takes precedence.
  if (auto committed = transaction->commit(); !committed && outcome) outcome = committed;
  // Blocks are ready when a file is opened; a file's errors are not the sync's, a failed commit is.
  auto refreshed = refresh_blocks_for_files(connection, readable);
  // The refresh runs even after a failed write, for the files gathered up to then, but its error
  // doesn't replace an earlier one.
  if (outcome && !refreshed) return refreshed;
  return outcome;
}

core::Result<std::vector<DesktopWorkspaceInboxItem>> list_workspace_inbox(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& status,
    const std::optional<std::uint64_t>& limit) {
  auto workspace = resolve_workspace_id(db, workspace_id);
  if (!workspace) return core::fail(workspace.error());
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Listing therefore writes to the database, and a failed sync fails the listing.
  if (auto synced = sync_inbox_for_workspace(*connection, *workspace); !synced) return core::fail(synced.error());
  // No limit gives 200, 50 stays 50, and 5000 becomes 1000.
  const std::int64_t n = clamp_list_limit(limit, 200, 1000);
  // The filter value isn't checked against the known statuses; one that no item has gives an empty
  // list.
  if (status_filter_applies(status)) {
    return connection->query_all(
        "SELECT * FROM workspace_inbox_items WHERE workspace_id = ?1 AND status = ?2 ORDER BY updated_at DESC LIMIT ?3",
        {*workspace, *status, n}, inbox_from_row);
  }
  return connection->query_all(
      "SELECT * FROM workspace_inbox_items WHERE workspace_id = ?1 ORDER BY updated_at DESC LIMIT ?2", {*workspace, n},
      inbox_from_row);
}

core::Result<DesktopWorkspaceInboxItem> desktop_update_workspace_inbox_item(const Database& db,
                                                                            const std::string& item_id,
                                                                            const std::string& status) {
  auto connection = db.connect();
  if (!connection) return core::fail(connection.error());
  // Checked before the update, so a misspelt or differently cased status never reaches the table.
  if (status != "new" && status != "triaged" && status != "archived" && status != "ignored") {
    return core::fail("invalid inbox status");
  }
  // An id that matches no row changes nothing and is no SQL error; the outcome then rests on the
  // read-back below.
  auto updated = connection->execute("UPDATE workspace_inbox_items SET status = ?2, updated_at = ?3 WHERE id = ?1",
                                     {item_id, status, core::current_timestamp()});
  if (!updated) return core::fail(updated.error());
  return inbox_item_by_id(*connection, item_id);
}

}  // namespace vessa::viewpoint_store::domain
