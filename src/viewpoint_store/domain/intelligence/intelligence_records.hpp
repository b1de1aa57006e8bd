#pragma once
// Workspace intelligence records: the six stored kinds (reader blocks, inbox items, review items,
// organisation suggestions, dossiers, QA issues), the built results, their row readers (columns by
// name) and JSON writers (every key, absent values as null), and the shared readers of workspace
// file rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain {

struct DesktopWorkspaceFileBlock {
  std::string id;
  std::string workspace_id;
  std::string workspace_file_id;
  std::string block_id;
  std::string block_type;
  std::string text;
  std::int64_t ordinal = 0;
  std::optional<core::Json> metadata;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceInboxItem {
  std::string id;
  std::string workspace_id;
  std::string workspace_file_id;
  std::string kind;
  std::string status;
  std::string title;
  std::optional<std::string> summary;
  std::optional<std::string> reason;
  std::string relative_path;
  std::optional<std::string> source_url;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceReviewItem {
  std::string id;
  std::string workspace_id;
  std::string workspace_file_id;
  std::optional<std::string> block_id;
  std::string item_kind;
  std::string entity_id;
  std::string title;
  std::optional<std::string> excerpt;
  std::string source_type;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceOrganizationSuggestion {
  std::string id;
  std::string workspace_id;
  std::string suggestion_kind;
  std::string status;
  std::string title;
  std::string detail;
  double confidence = 0.5;
  std::vector<std::string> file_ids;
  core::Json proposed_action = core::Json::object();
  std::string created_at;
  std::string updated_at;
};

struct DesktopResearchDossier {
  std::string id;
  std::string workspace_id;
  std::string title;
  std::optional<std::string> query;
  std::string markdown;
  std::optional<std::string> relative_path;
  std::vector<std::string> source_file_ids;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceQaIssue {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> workspace_file_id;
  std::string issue_kind;
  std::string status;
  std::string severity;
  std::string title;
  std::string detail;
  std::optional<std::string> relative_path;
  std::optional<std::string> fix_kind;
  std::string created_at;
  std::string updated_at;
};

struct DesktopWorkspaceActionResult {
  bool ok = true;
  std::string message;
};

struct DesktopWorkspaceReaderDocument {
  std::string workspace_id;
  DesktopWorkspaceFileRecord workspace_file;
  std::string title;
  std::optional<std::string> author;
  std::string source;
  std::optional<std::string> source_url;
  std::string read_time;
  std::vector<DesktopWorkspaceFileBlock> blocks;
};

// ---- Field tables: JSON keys in declaration order, absent values as null; columns by name. Stored
// JSON text that does not parse reads as null (`metadata`), an empty list or an empty object
// (`proposedAction`). The two results are written to JSON only.
const RecordTable<DesktopWorkspaceFileBlock>& block_table();
const RecordTable<DesktopWorkspaceInboxItem>& inbox_table();
const RecordTable<DesktopWorkspaceReviewItem>& review_table();
const RecordTable<DesktopWorkspaceOrganizationSuggestion>& suggestion_table();
const RecordTable<DesktopResearchDossier>& dossier_table();
const RecordTable<DesktopWorkspaceQaIssue>& qa_issue_table();
const RecordTable<DesktopWorkspaceActionResult>& action_result_table();
const RecordTable<DesktopWorkspaceReaderDocument>& reader_document_table();

// ---- Row readers (a row of the table's select list, or of a SELECT * of the record's table).
core::Result<DesktopWorkspaceFileBlock> block_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceInboxItem> inbox_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceReviewItem> review_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceOrganizationSuggestion> suggestion_from_row(const core::sqlite::Statement& row);
core::Result<DesktopResearchDossier> dossier_from_row(const core::sqlite::Statement& row);
core::Result<DesktopWorkspaceQaIssue> qa_issue_from_row(const core::sqlite::Statement& row);

// ---- JSON writers.
core::OrderedJson to_json(const DesktopWorkspaceFileBlock& record);
core::OrderedJson to_json(const DesktopWorkspaceInboxItem& record);
core::OrderedJson to_json(const DesktopWorkspaceReviewItem& record);
core::OrderedJson to_json(const DesktopWorkspaceOrganizationSuggestion& record);
core::OrderedJson to_json(const DesktopResearchDossier& record);
core::OrderedJson to_json(const DesktopWorkspaceQaIssue& record);
core::OrderedJson to_json(const DesktopWorkspaceActionResult& record);
core::OrderedJson to_json(const DesktopWorkspaceReaderDocument& record);

template <class T>
core::OrderedJson list_to_json(const std::vector<T>& records) {
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& record : records) out.push_back(to_json(record));
  return out;
}

// ---- Shared reads.
// The given id when it holds a non-white-space character (unchanged, untrimmed, not checked);
// otherwise the active workspace's id, or "NO_ACTIVE_WORKSPACE: 请先配置并激活工作区".
core::Result<std::string> resolve_workspace_id(const Database& db, const std::optional<std::string>& workspace_id);
inline constexpr std::string_view kNoActiveWorkspace = "NO_ACTIVE_WORKSPACE: 请先配置并激活工作区";

// "Query returned no rows" when the id has no row.
core::Result<DesktopWorkspaceFileRecord> workspace_file_by_id(const core::sqlite::Connection& connection,
                                                              const std::string& file_id);
// Every file row of the workspace (deleted ones included), most recently updated first.
core::Result<std::vector<DesktopWorkspaceFileRecord>> list_workspace_files(const core::sqlite::Connection& connection,
                                                                           const std::string& workspace_id);

core::Result<DesktopWorkspaceInboxItem> inbox_item_by_id(const core::sqlite::Connection& connection,
                                                         const std::string& id);
core::Result<DesktopWorkspaceQaIssue> qa_issue_by_id(const core::sqlite::Connection& connection,
                                                     const std::string& id);
core::Result<DesktopResearchDossier> dossier_by_id(const core::sqlite::Connection& connection,
                                                   const std::string& id);

// The text itself when it holds a non-white-space character, else the fallback.
std::string if_empty(std::string_view text, std::string_view fallback);

// A file's display title: its title, else its file name.
const std::string& file_title(const DesktopWorkspaceFileRecord& file);

// Statement helpers shared by the intelligence operations.
std::int64_t clamp_list_limit(const std::optional<std::uint64_t>& limit, std::uint64_t fallback,
                              std::uint64_t max);
// A status filter applies when it is given, non-blank and not exactly "all".
bool status_filter_applies(const std::optional<std::string>& status);

}  // namespace vessa::viewpoint_store::domain
