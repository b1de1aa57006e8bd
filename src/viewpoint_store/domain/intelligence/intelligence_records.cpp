/*
 * Describes how the intelligence records map to database columns and JSON, and holds the lookups
 * and small helpers that the dossier and inbox code share. One table per record type drives both
 * directions: row readers turn a result row into a record, and to_json turns a record into ordered
 * JSON. Lookups build their column list from the same table, so query and reader can't drift
 * apart. Two record types have no columns and exist as JSON alone.
 */
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vessa::viewpoint_store::domain {
namespace json = core::json;
using core::OrderedJson;
using core::sqlite::Statement;
using namespace viewpoint_store::fields;

namespace {

// Shared body of the by-id lookups: binds the id as the sole parameter and maps the row with the
// given reader. T must be named by the caller, since it appears only in the return type.
template <class T, class F>
core::Result<T> single(const core::sqlite::Connection& connection, std::string_view sql, const std::string& id,
                       F map) {
  return connection.query_row(sql, {id}, map);
}

}  // namespace

// ---- Field tables.

const RecordTable<DesktopWorkspaceFileBlock>& block_table() {
  using R = DesktopWorkspaceFileBlock;
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid. Each entry ties a JSON name and a column to a member; all three must agree with the
  // schema and with what consumers of the JSON expect.
  static const RecordTable<R> table{"DesktopWorkspaceFileBlock",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("workspaceFileId", "workspace_file_id", &R::workspace_file_id),
                                        text("blockId", "block_id", &R::block_id),
                                        text("blockType", "block_type", &R::block_type),
                                        text("text", "text", &R::text),
                                        i64("ordinal", "ordinal", &R::ordinal),
                                        opt_json_value("metadata", "metadata_json", &R::metadata),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

// The upsert in the inbox code writes these same twelve columns, so a column added here needs a
// place there too if it is to be filled.
const RecordTable<DesktopWorkspaceInboxItem>& inbox_table() {
  using R = DesktopWorkspaceInboxItem;
  // Summary, reason and source URL are optional. The inbox upsert always supplies the first two,
  // while the URL is passed on from the file record, which may have none.
  static const RecordTable<R> table{"DesktopWorkspaceInboxItem",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("workspaceFileId", "workspace_file_id", &R::workspace_file_id),
                                        text("kind", "kind", &R::kind),
                                        text("status", "status", &R::status),
                                        text("title", "title", &R::title),
                                        opt_text("summary", "summary", &R::summary),
                                        opt_text("reason", "reason", &R::reason),
                                        text("relativePath", "relative_path", &R::relative_path),
                                        opt_text("sourceUrl", "source_url", &R::source_url),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

// Items that tie a file, or one block in it, to another entity. The dossier prints the 20 most
// recently updated ones.
const RecordTable<DesktopWorkspaceReviewItem>& review_table() {
  using R = DesktopWorkspaceReviewItem;
  // The block id and the excerpt may be absent: without a block the item stands for the whole
  // file, and without an excerpt the dossier leaves out the indented line.
  static const RecordTable<R> table{"DesktopWorkspaceReviewItem",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("workspaceFileId", "workspace_file_id", &R::workspace_file_id),
                                        opt_text("blockId", "block_id", &R::block_id),
                                        text("itemKind", "item_kind", &R::item_kind),
                                        text("entityId", "entity_id", &R::entity_id),
                                        text("title", "title", &R::title),
                                        opt_text("excerpt", "excerpt", &R::excerpt),
                                        text("sourceType", "source_type", &R::source_type),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

// Two columns hold JSON text instead of plain values: the list of file ids and the proposed
// action.
const RecordTable<DesktopWorkspaceOrganizationSuggestion>& suggestion_table() {
  using R = DesktopWorkspaceOrganizationSuggestion;
  // The proposed action is declared with an empty object, not null, as its extra argument. It is a
  // required member, unlike the block table's metadata, which is optional.
  static const RecordTable<R> table{
      "DesktopWorkspaceOrganizationSuggestion",
      {
          text("id", "id", &R::id),
          text("workspaceId", "workspace_id", &R::workspace_id),
          text("suggestionKind", "suggestion_kind", &R::suggestion_kind),
          text("status", "status", &R::status),
          text("title", "title", &R::title),
          text("detail", "detail", &R::detail),
          f64("confidence", "confidence", &R::confidence),
          text_list("fileIds", "file_ids_json", &R::file_ids),
          json_value("proposedAction", "proposed_action_json", &R::proposed_action, core::Json::object()),
          text("createdAt", "created_at", &R::created_at),
          text("updatedAt", "updated_at", &R::updated_at),
      }};
  return table;
}

// The dossier generator inserts into these nine columns, so a change here has to be matched in its
// INSERT statement.
const RecordTable<DesktopResearchDossier>& dossier_table() {
  using R = DesktopResearchDossier;
  // Source ids are kept as a compact JSON array in one text column, for example ["a","b"], in the
  // order in which the sources appear in the document. The query is optional and is stored as
  // given, even when the title was taken from elsewhere.
  static const RecordTable<R> table{"DesktopResearchDossier",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        text("title", "title", &R::title),
                                        opt_text("query", "query", &R::query),
                                        text("markdown", "markdown", &R::markdown),
                                        opt_text("relativePath", "relative_path", &R::relative_path),
                                        text_list("sourceFileIds", "source_file_ids_json", &R::source_file_ids),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

// File id, path and fix kind are optional, so an issue can stand without naming a file or offering
// a fix.
const RecordTable<DesktopWorkspaceQaIssue>& qa_issue_table() {
  using R = DesktopWorkspaceQaIssue;
  static const RecordTable<R> table{"DesktopWorkspaceQaIssue",
                                    {
                                        text("id", "id", &R::id),
                                        text("workspaceId", "workspace_id", &R::workspace_id),
                                        opt_text("workspaceFileId", "workspace_file_id", &R::workspace_file_id),
                                        text("issueKind", "issue_kind", &R::issue_kind),
                                        text("status", "status", &R::status),
                                        text("severity", "severity", &R::severity),
                                        text("title", "title", &R::title),
                                        text("detail", "detail", &R::detail),
                                        opt_text("relativePath", "relative_path", &R::relative_path),
                                        opt_text("fixKind", "fix_kind", &R::fix_kind),
                                        text("createdAt", "created_at", &R::created_at),
                                        text("updatedAt", "updated_at", &R::updated_at),
                                    }};
  return table;
}

// A reply to the caller, not a stored record: its fields are marked unstored and name no column,
// so there is no row reader for it below.
const RecordTable<DesktopWorkspaceActionResult>& action_result_table() {
  using R = DesktopWorkspaceActionResult;
  static const RecordTable<R> table{"DesktopWorkspaceActionResult",
                                    {
                                        unstored(json::flag_field("ok", &R::ok)),
                                        unstored(json::text_field("message", &R::message)),
                                    }};
  return table;
}

// A composite assembled in memory for the reader view, with no table behind it.
const RecordTable<DesktopWorkspaceReaderDocument>& reader_document_table() {
  using R = DesktopWorkspaceReaderDocument;
  // The nested file and blocks take their shapes from their own tables, so a field added to the
  // block table shows up in this document's JSON as well.
  static const RecordTable<R> table{
      "DesktopWorkspaceReaderDocument",
      {
          unstored(json::text_field("workspaceId", &R::workspace_id)),
          unstored(json::record_field("workspaceFile", &R::workspace_file,
                                      &shape_of<DesktopWorkspaceFileRecord, workspace_file_table>)),
          unstored(json::text_field("title", &R::title)),
          unstored(json::opt_text_field("author", &R::author)),
          unstored(json::text_field("source", &R::source)),
          unstored(json::opt_text_field("sourceUrl", &R::source_url)),
          unstored(json::text_field("readTime", &R::read_time)),
          unstored(json::list_field("blocks", &R::blocks, &shape_of<DesktopWorkspaceFileBlock, block_table>)),
      }};
  return table;
}

// ---- Row readers and JSON writers: the tables' own.

core::Result<DesktopWorkspaceFileBlock> block_from_row(const Statement& row) { return block_table().read_row(row); }
// These readers are plain functions so that they can be handed to query_all and query_row as the
// mapping step.
core::Result<DesktopWorkspaceInboxItem> inbox_from_row(const Statement& row) { return inbox_table().read_row(row); }
core::Result<DesktopWorkspaceReviewItem> review_from_row(const Statement& row) { return review_table().read_row(row); }
core::Result<DesktopWorkspaceOrganizationSuggestion> suggestion_from_row(const Statement& row) {
  return suggestion_table().read_row(row);
}
core::Result<DesktopResearchDossier> dossier_from_row(const Statement& row) { return dossier_table().read_row(row); }
core::Result<DesktopWorkspaceQaIssue> qa_issue_from_row(const Statement& row) {
  return qa_issue_table().read_row(row);
}

// The overloads are chosen by record type, so callers write to_json(record) without knowing which
// table is behind it.
OrderedJson to_json(const DesktopWorkspaceFileBlock& r) { return block_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceInboxItem& r) { return inbox_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceReviewItem& r) { return review_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceOrganizationSuggestion& r) { return suggestion_table().to_json(r); }
OrderedJson to_json(const DesktopResearchDossier& r) { return dossier_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceQaIssue& r) { return qa_issue_table().to_json(r); }
// This record and the reader document below have a writer but no row reader, because they are
// never loaded from a row.
OrderedJson to_json(const DesktopWorkspaceActionResult& r) { return action_result_table().to_json(r); }
OrderedJson to_json(const DesktopWorkspaceReaderDocument& r) { return reader_document_table().to_json(r); }

// Separates three outcomes: the lookup failed, it worked but there is no workspace, or there is an
// id. Callers past this point hold a real id and needn't test for a missing one.
core::Result<std::string> resolve_workspace_id(const Database& db, const std::optional<std::string>& workspace_id) {
  auto id = given_or_active_workspace_id(db, workspace_id);
  if (!id) return core::fail(id.error());
  if (!*id) return core::fail(std::string(kNoActiveWorkspace));
  // The first dereference opens the result and the second the optional inside it; the string is
  // moved out because the local is about to go.
  return std::move(**id);
}

// Finds a file in whichever workspace it belongs to. A caller that works for one workspace must
// compare workspace_id itself, as the dossier generator does.
core::Result<DesktopWorkspaceFileRecord> workspace_file_by_id(const core::sqlite::Connection& connection,
                                                              const std::string& file_id) {
  // The concatenated part is the table's own column list; the id is bound as ?1 and never becomes
  // part of the SQL text.
  const std::string sql = "SELECT " + workspace_file_table().select_list + " FROM workspace_files WHERE id = ?1";
  return single<DesktopWorkspaceFileRecord>(connection, sql, file_id, workspace_file_from_row);
}

// Rows marked deleted are included, so callers that want live files must skip them, as both the
// inbox sync and the dossier generator do.
core::Result<std::vector<DesktopWorkspaceFileRecord>> list_workspace_files(const core::sqlite::Connection& connection,
                                                                           const std::string& workspace_id) {
  // The order is relied on: the dossier generator takes its default sources from the front of this
  // list, so another order would change which files it picks.
  return connection.query_all("SELECT " + workspace_file_table().select_list +
                                  " FROM workspace_files WHERE workspace_id = ?1 ORDER BY updated_at DESC",
                              {workspace_id}, workspace_file_from_row);
}

// Used to return an inbox item after its status was changed, so the caller sees the stored values.
core::Result<DesktopWorkspaceInboxItem> inbox_item_by_id(const core::sqlite::Connection& connection,
                                                         const std::string& id) {
  const std::string sql = "SELECT " + inbox_table().select_list + " FROM workspace_inbox_items WHERE id = ?1";
  return single<DesktopWorkspaceInboxItem>(connection, sql, id, inbox_from_row);
}

core::Result<DesktopWorkspaceQaIssue> qa_issue_by_id(const core::sqlite::Connection& connection,
                                                     const std::string& id) {
  const std::string sql = "SELECT " + qa_issue_table().select_list + " FROM workspace_qa_issues WHERE id = ?1";
  return single<DesktopWorkspaceQaIssue>(connection, sql, id, qa_issue_from_row);
}

// Serves both reading a dossier and returning one that was just inserted. The id alone decides;
// the workspace is not compared.
core::Result<DesktopResearchDossier> dossier_by_id(const core::sqlite::Connection& connection,
                                                   const std::string& id) {
  const std::string sql = "SELECT " + dossier_table().select_list + " FROM research_dossiers WHERE id = ?1";
  return single<DesktopResearchDossier>(connection, sql, id, dossier_from_row);
}

// Tests for blank, not merely empty: "  " gives the fallback. Text that isn't blank comes back as
// it is, with its outer spaces.
std::string if_empty(std::string_view text, std::string_view fallback) {
  return core::text::is_blank(text) ? std::string(fallback) : std::string(text);
}

// Returns a reference into the record, so the record must outlive its use; copy the string if it
// has to be kept. A title that is present but empty is returned as such, since the file name steps
// in just for a missing one.
const std::string& file_title(const DesktopWorkspaceFileRecord& file) {
  return file.title ? *file.title : file.file_name;
}

std::int64_t clamp_list_limit(const std::optional<std::uint64_t>& limit, std::uint64_t fallback,
                              std::uint64_t max) {
  // The minimum is taken while the value is still unsigned, so a huge limit is cut to max before
  // the cast and can't turn negative. With fallback 100 and max 500, no limit gives 100, 700 gives
  // 500, and 0 stays 0, which selects no rows.
  return static_cast<std::int64_t>(std::min(limit.value_or(fallback), max));
}

// A missing, blank or "all" status means no filter. The comparison is exact, so "All" counts as a
// real status to filter by. Callers may dereference the status once this returns true.
bool status_filter_applies(const std::optional<std::string>& status) {
  return status && !core::text::is_blank(*status) && *status != "all";
}

}  // namespace vessa::viewpoint_store::domain
