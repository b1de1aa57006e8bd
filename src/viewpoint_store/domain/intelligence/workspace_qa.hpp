#pragma once
// Quality checks over a workspace's indexed files, and their one-click fixes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"

namespace vessa::viewpoint_store::domain {

// Counts after a run: every issue of the workspace, the open ones, the fixed or resolved ones.
struct DesktopWorkspaceQaResult {
  std::string workspace_id;
  std::uint64_t issue_count = 0;
  std::uint64_t open_count = 0;
  std::uint64_t fixed_count = 0;
};
// Written to JSON only: keys in declaration order.
const RecordTable<DesktopWorkspaceQaResult>& qa_result_table();
core::OrderedJson to_json(const DesktopWorkspaceQaResult& result);

// Runs the checks of the workspace (absent or blank: the active one) and records the findings. The
// run is one transaction: one that fails part-way leaves the issues as they were.
core::Result<DesktopWorkspaceQaResult> run_workspace_qa(const Database& db,
                                                        const std::optional<std::string>& workspace_id);

// Severity "error", then "warning", then the rest; most recently updated first within each. Limit
// default 500, at most 2000.
core::Result<std::vector<DesktopWorkspaceQaIssue>> list_workspace_qa_issues(
    const Database& db, const std::optional<std::string>& workspace_id, const std::optional<std::string>& status,
    const std::optional<std::uint64_t>& limit);

// What a check found in one file.
struct QaFinding {
  std::string issue_kind;
  std::string severity;
  std::string title;
  std::string detail;
  std::optional<std::string> fix_kind;
};
// Inserts an open issue or refreshes the one with the same key; "ignored" stays ignored.
core::Status upsert_qa_issue(const core::sqlite::Connection& connection, const std::string& workspace_id,
                             const DesktopWorkspaceFileRecord& file, const QaFinding& finding);

// Targets of Markdown image links (`![alt](target)`), trimmed, without web and data addresses.
std::vector<std::string> find_markdown_asset_links(std::string_view markdown);

// Front matter opened by "---" + LF must be closed by LF + "---"; any other start in "---" fails.
bool front_matter_well_formed(std::string_view markdown);

// Applies the issue's stored fix kind and answers the message shown to the user.
core::Result<DesktopWorkspaceActionResult> desktop_apply_workspace_qa_fix(const Database& db,
                                                                          const std::string& issue_id);

// Writes a fresh `vessa_id` into the file's front matter (a new front matter when it has none),
// replacing an existing key, through a temporary file and a rename.
core::Status add_vessa_id_to_markdown(const std::string& path, const DesktopWorkspaceFileRecord& file);

// A double-quoted YAML scalar of the text.
std::string yaml_quoted(std::string_view text);

}  // namespace vessa::viewpoint_store::domain
