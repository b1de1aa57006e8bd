// Workspace intelligence commands: arguments decoded in table order, then the operation.
#include <utility>

#include "lib/commands/command_helpers.hpp"
#include "lib/dispatch.hpp"
#include "viewpoint_store/domain/intelligence_blocks.hpp"
#include "viewpoint_store/domain/intelligence_dossiers.hpp"
#include "viewpoint_store/domain/intelligence_inbox.hpp"
#include "viewpoint_store/domain/intelligence_records.hpp"
#include "viewpoint_store/domain/intelligence_review.hpp"
#include "viewpoint_store/domain/intelligence_suggestions.hpp"
#include "viewpoint_store/domain/workspace_qa.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace domain = viewpoint_store::domain;


template <class T>
Result<OrderedJson> answer_list(const Result<std::vector<T>>& values) {
  if (!values) return core::fail(values.error());
  return domain::list_to_json(*values);
}

}  // namespace

void add_intelligence_commands(CommandTable& table) {
  table.replace(sync("desktop_read_research_dossier", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(dossier_id, a.text("dossierId"));
    return record_json(domain::desktop_read_research_dossier(db_path, dossier_id));
  }));
  table.replace(sync("desktop_list_research_dossiers", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return answer_list(domain::list_research_dossiers_at(db_path, workspace_id, limit));
  }));
  table.replace(sync("desktop_generate_research_dossier", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(input, a.record("input", domain::dossier_input_shape()));
    return record_json(domain::generate_research_dossier_at(db_path, input));
  }));
  table.replace(sync("desktop_apply_workspace_organization_suggestion", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(suggestion_id, a.text("suggestionId"));
    return record_json(domain::desktop_apply_workspace_organization_suggestion(db_path, suggestion_id));
  }));
  table.replace(sync("desktop_list_workspace_organization_suggestions", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return answer_list(domain::desktop_list_workspace_organization_suggestions(db_path, workspace_id, status, limit));
  }));
  table.replace(sync("desktop_list_workspace_review_items", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return answer_list(domain::desktop_list_workspace_review_items(db_path, workspace_id, limit));
  }));
  table.replace(sync("desktop_create_workspace_flashcard", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.text("workspaceId"));
    VESSA_ARG(file_id, a.text("fileId"));
    VESSA_ARG(block_id, a.opt_text("blockId"));
    VESSA_ARG(front, a.text("front"));
    VESSA_ARG(back, a.text("back"));
    return record_json(domain::desktop_create_workspace_flashcard(db_path, workspace_id, file_id, block_id, front, back));
  }));
  table.replace(sync("desktop_create_workspace_viewpoint", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.text("workspaceId"));
    VESSA_ARG(file_id, a.text("fileId"));
    VESSA_ARG(block_id, a.opt_text("blockId"));
    VESSA_ARG(content, a.text("content"));
    return record_json(domain::desktop_create_workspace_viewpoint(db_path, workspace_id, file_id, block_id, content));
  }));
  table.replace(sync("desktop_create_workspace_annotation", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.text("workspaceId"));
    VESSA_ARG(file_id, a.text("fileId"));
    VESSA_ARG(block_id, a.text("blockId"));
    VESSA_ARG(selected_text, a.text("selectedText"));
    VESSA_ARG(note, a.text("note"));
    return record_json(domain::desktop_create_workspace_annotation(db_path, workspace_id, file_id, block_id, selected_text,
                                                              note));
  }));
  table.replace(sync("desktop_list_workspace_file_blocks", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(file_id, a.text("workspaceFileId"));
    return answer_list(domain::desktop_list_workspace_file_blocks(db_path, file_id));
  }));
  table.replace(sync("desktop_read_workspace_reader_document", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.text("workspaceId"));
    VESSA_ARG(file_id, a.text("fileId"));
    return record_json(domain::desktop_read_workspace_reader_document(db_path, workspace_id, file_id));
  }));
  table.replace(sync("desktop_apply_workspace_qa_fix", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(issue_id, a.text("issueId"));
    return record_json(domain::desktop_apply_workspace_qa_fix(db_path, issue_id));
  }));
  table.replace(sync("desktop_list_workspace_qa_issues", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return answer_list(domain::list_workspace_qa_issues_at(db_path, workspace_id, status, limit));
  }));
  table.replace(sync("desktop_run_workspace_qa", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    return record_json(domain::run_workspace_qa_at(db_path, workspace_id));
  }));
  table.replace(sync("desktop_update_workspace_inbox_item", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(item_id, a.text("itemId"));
    VESSA_ARG(status, a.text("status"));
    return record_json(domain::desktop_update_workspace_inbox_item(db_path, item_id, status));
  }));
  table.replace(sync("desktop_list_workspace_inbox", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return answer_list(domain::list_workspace_inbox_at(db_path, workspace_id, status, limit));
  }));
}

}  // namespace vessa::lib
