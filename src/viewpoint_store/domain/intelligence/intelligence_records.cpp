#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace vessa::viewpoint_store::domain {
namespace json = core::json;
using core::OrderedJson;
using core::sqlite::Statement;

namespace {

// Columns are fetched by name, so a reordered table still reads right.
class Row {
 public:
  explicit Row(const Statement& statement) : s_(statement) {}
  core::Result<std::string> text(std::string_view name) const {
    auto i = s_.column_index(name);
    if (!i) return core::fail(i.error());
    return s_.get_text(*i);
  }
  core::Result<std::optional<std::string>> opt_text(std::string_view name) const {
    auto i = s_.column_index(name);
    if (!i) return core::fail(i.error());
    return s_.get_opt_text(*i);
  }
  core::Result<std::int64_t> i64(std::string_view name) const {
    auto i = s_.column_index(name);
    if (!i) return core::fail(i.error());
    return s_.get_i64(*i);
  }
  core::Result<double> f64(std::string_view name) const {
    auto i = s_.column_index(name);
    if (!i) return core::fail(i.error());
    return s_.get_f64(*i);
  }

 private:
  const Statement& s_;
};

// The whole text must be one JSON value (white space around it allowed).
std::optional<core::Json> parse_json_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::vector<std::string> text_list_column(const std::string& text) {
  auto node = json::parse_node(text);
  if (!node) return {};
  auto list = json::as_text_list(*node);
  return list ? std::move(*list) : std::vector<std::string>{};
}

OrderedJson json_value(const std::optional<core::Json>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson real(double value) { return std::isfinite(value) ? OrderedJson(value) : OrderedJson(nullptr); }

template <class T, class F>
core::Result<T> single(const core::sqlite::Connection& connection, std::string_view sql, const std::string& id,
                       F map) {
  return connection.query_row(sql, {id}, map);
}

}  // namespace

core::Result<DesktopWorkspaceFileBlock> block_from_row(const Statement& statement) {
  Row row(statement);
  DesktopWorkspaceFileBlock r;
  VESSA_TRY(r.id, row.text("id"));
  VESSA_TRY(r.workspace_id, row.text("workspace_id"));
  VESSA_TRY(r.workspace_file_id, row.text("workspace_file_id"));
  VESSA_TRY(r.block_id, row.text("block_id"));
  VESSA_TRY(r.block_type, row.text("block_type"));
  VESSA_TRY(r.text, row.text("text"));
  VESSA_TRY(r.ordinal, row.i64("ordinal"));
  std::optional<std::string> metadata;
  VESSA_TRY(metadata, row.opt_text("metadata_json"));
  r.metadata = parse_json_column(metadata);
  VESSA_TRY(r.created_at, row.text("created_at"));
  VESSA_TRY(r.updated_at, row.text("updated_at"));
  return r;
}

core::Result<DesktopWorkspaceInboxItem> inbox_from_row(const Statement& statement) {
  Row row(statement);
  DesktopWorkspaceInboxItem r;
  VESSA_TRY(r.id, row.text("id"));
  VESSA_TRY(r.workspace_id, row.text("workspace_id"));
  VESSA_TRY(r.workspace_file_id, row.text("workspace_file_id"));
  VESSA_TRY(r.kind, row.text("kind"));
  VESSA_TRY(r.status, row.text("status"));
  VESSA_TRY(r.title, row.text("title"));
  VESSA_TRY(r.summary, row.opt_text("summary"));
  VESSA_TRY(r.reason, row.opt_text("reason"));
  VESSA_TRY(r.relative_path, row.text("relative_path"));
  VESSA_TRY(r.source_url, row.opt_text("source_url"));
  VESSA_TRY(r.created_at, row.text("created_at"));
  VESSA_TRY(r.updated_at, row.text("updated_at"));
  return r;
}

core::Result<DesktopWorkspaceReviewItem> review_from_row(const Statement& statement) {
  Row row(statement);
  DesktopWorkspaceReviewItem r;
  VESSA_TRY(r.id, row.text("id"));
  VESSA_TRY(r.workspace_id, row.text("workspace_id"));
  VESSA_TRY(r.workspace_file_id, row.text("workspace_file_id"));
  VESSA_TRY(r.block_id, row.opt_text("block_id"));
  VESSA_TRY(r.item_kind, row.text("item_kind"));
  VESSA_TRY(r.entity_id, row.text("entity_id"));
  VESSA_TRY(r.title, row.text("title"));
  VESSA_TRY(r.excerpt, row.opt_text("excerpt"));
  VESSA_TRY(r.source_type, row.text("source_type"));
  VESSA_TRY(r.created_at, row.text("created_at"));
  VESSA_TRY(r.updated_at, row.text("updated_at"));
  return r;
}

core::Result<DesktopWorkspaceOrganizationSuggestion> suggestion_from_row(const Statement& statement) {
  Row row(statement);
  DesktopWorkspaceOrganizationSuggestion r;
  VESSA_TRY(r.id, row.text("id"));
  VESSA_TRY(r.workspace_id, row.text("workspace_id"));
  VESSA_TRY(r.suggestion_kind, row.text("suggestion_kind"));
  VESSA_TRY(r.status, row.text("status"));
  VESSA_TRY(r.title, row.text("title"));
  VESSA_TRY(r.detail, row.text("detail"));
  VESSA_TRY(r.confidence, row.f64("confidence"));
  std::string file_ids;
  VESSA_TRY(file_ids, row.text("file_ids_json"));
  r.file_ids = text_list_column(file_ids);
  std::string action;
  VESSA_TRY(action, row.text("proposed_action_json"));
  r.proposed_action = parse_json_column(action).value_or(core::Json::object());
  VESSA_TRY(r.created_at, row.text("created_at"));
  VESSA_TRY(r.updated_at, row.text("updated_at"));
  return r;
}

core::Result<DesktopResearchDossier> dossier_from_row(const Statement& statement) {
  Row row(statement);
  DesktopResearchDossier r;
  VESSA_TRY(r.id, row.text("id"));
  VESSA_TRY(r.workspace_id, row.text("workspace_id"));
  VESSA_TRY(r.title, row.text("title"));
  VESSA_TRY(r.query, row.opt_text("query"));
  VESSA_TRY(r.markdown, row.text("markdown"));
  VESSA_TRY(r.relative_path, row.opt_text("relative_path"));
  std::string ids;
  VESSA_TRY(ids, row.text("source_file_ids_json"));
  r.source_file_ids = text_list_column(ids);
  VESSA_TRY(r.created_at, row.text("created_at"));
  VESSA_TRY(r.updated_at, row.text("updated_at"));
  return r;
}

core::Result<DesktopWorkspaceQaIssue> qa_issue_from_row(const Statement& statement) {
  Row row(statement);
  DesktopWorkspaceQaIssue r;
  VESSA_TRY(r.id, row.text("id"));
  VESSA_TRY(r.workspace_id, row.text("workspace_id"));
  VESSA_TRY(r.workspace_file_id, row.opt_text("workspace_file_id"));
  VESSA_TRY(r.issue_kind, row.text("issue_kind"));
  VESSA_TRY(r.status, row.text("status"));
  VESSA_TRY(r.severity, row.text("severity"));
  VESSA_TRY(r.title, row.text("title"));
  VESSA_TRY(r.detail, row.text("detail"));
  VESSA_TRY(r.relative_path, row.opt_text("relative_path"));
  VESSA_TRY(r.fix_kind, row.opt_text("fix_kind"));
  VESSA_TRY(r.created_at, row.text("created_at"));
  VESSA_TRY(r.updated_at, row.text("updated_at"));
  return r;
}

OrderedJson to_json(const DesktopWorkspaceFileBlock& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["workspaceFileId"] = r.workspace_file_id;
  o["blockId"] = r.block_id;
  o["blockType"] = r.block_type;
  o["text"] = r.text;
  o["ordinal"] = r.ordinal;
  o["metadata"] = json_value(r.metadata);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceInboxItem& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["workspaceFileId"] = r.workspace_file_id;
  o["kind"] = r.kind;
  o["status"] = r.status;
  o["title"] = r.title;
  o["summary"] = json::or_null(r.summary);
  o["reason"] = json::or_null(r.reason);
  o["relativePath"] = r.relative_path;
  o["sourceUrl"] = json::or_null(r.source_url);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceReviewItem& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["workspaceFileId"] = r.workspace_file_id;
  o["blockId"] = json::or_null(r.block_id);
  o["itemKind"] = r.item_kind;
  o["entityId"] = r.entity_id;
  o["title"] = r.title;
  o["excerpt"] = json::or_null(r.excerpt);
  o["sourceType"] = r.source_type;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceOrganizationSuggestion& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["suggestionKind"] = r.suggestion_kind;
  o["status"] = r.status;
  o["title"] = r.title;
  o["detail"] = r.detail;
  o["confidence"] = real(r.confidence);
  o["fileIds"] = r.file_ids;
  o["proposedAction"] = OrderedJson(r.proposed_action);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopResearchDossier& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["title"] = r.title;
  o["query"] = json::or_null(r.query);
  o["markdown"] = r.markdown;
  o["relativePath"] = json::or_null(r.relative_path);
  o["sourceFileIds"] = r.source_file_ids;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceQaIssue& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["workspaceId"] = r.workspace_id;
  o["workspaceFileId"] = json::or_null(r.workspace_file_id);
  o["issueKind"] = r.issue_kind;
  o["status"] = r.status;
  o["severity"] = r.severity;
  o["title"] = r.title;
  o["detail"] = r.detail;
  o["relativePath"] = json::or_null(r.relative_path);
  o["fixKind"] = json::or_null(r.fix_kind);
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceActionResult& r) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = r.ok;
  o["message"] = r.message;
  return o;
}

OrderedJson to_json(const DesktopWorkspaceReaderDocument& r) {
  OrderedJson o = OrderedJson::object();
  o["workspaceId"] = r.workspace_id;
  o["workspaceFile"] = to_json(r.workspace_file);
  o["title"] = r.title;
  o["author"] = json::or_null(r.author);
  o["source"] = r.source;
  o["sourceUrl"] = json::or_null(r.source_url);
  o["readTime"] = r.read_time;
  o["blocks"] = list_to_json(r.blocks);
  return o;
}

core::Result<std::string> resolve_workspace_id(const std::optional<std::string>& db_path,
                                               const std::optional<std::string>& workspace_id) {
  auto id = given_or_active_workspace_id(db_path, workspace_id);
  if (!id) return core::fail(id.error());
  if (!*id) return core::fail(std::string(kNoActiveWorkspace));
  return std::move(**id);
}

core::Result<DesktopWorkspaceFileRecord> workspace_file_by_id(const core::sqlite::Connection& connection,
                                                              const std::string& file_id) {
  return single<DesktopWorkspaceFileRecord>(connection, "SELECT * FROM workspace_files WHERE id = ?1", file_id,
                                            workspace_file_from_row);
}

core::Result<std::vector<DesktopWorkspaceFileRecord>> list_workspace_files_at_connection(
    const core::sqlite::Connection& connection, const std::string& workspace_id) {
  return connection.query_all("SELECT * FROM workspace_files WHERE workspace_id = ?1 ORDER BY updated_at DESC",
                              {workspace_id}, workspace_file_from_row);
}

core::Result<DesktopWorkspaceInboxItem> inbox_item_by_id(const core::sqlite::Connection& connection,
                                                         const std::string& id) {
  return single<DesktopWorkspaceInboxItem>(connection, "SELECT * FROM workspace_inbox_items WHERE id = ?1", id,
                                           inbox_from_row);
}

core::Result<DesktopWorkspaceQaIssue> qa_issue_by_id(const core::sqlite::Connection& connection,
                                                     const std::string& id) {
  return single<DesktopWorkspaceQaIssue>(connection, "SELECT * FROM workspace_qa_issues WHERE id = ?1", id,
                                         qa_issue_from_row);
}

core::Result<DesktopResearchDossier> dossier_by_id(const core::sqlite::Connection& connection,
                                                   const std::string& id) {
  return single<DesktopResearchDossier>(connection, "SELECT * FROM research_dossiers WHERE id = ?1", id,
                                        dossier_from_row);
}

std::string if_empty(std::string_view text, std::string_view fallback) {
  return core::text::is_blank(text) ? std::string(fallback) : std::string(text);
}

const std::string& file_title(const DesktopWorkspaceFileRecord& file) {
  return file.title ? *file.title : file.file_name;
}

std::int64_t clamp_list_limit(const std::optional<std::uint64_t>& limit, std::uint64_t fallback,
                              std::uint64_t max) {
  return static_cast<std::int64_t>(std::min(limit.value_or(fallback), max));
}

bool status_filter_applies(const std::optional<std::string>& status) {
  return status && !core::text::is_blank(*status) && *status != "all";
}

}  // namespace vessa::viewpoint_store::domain
