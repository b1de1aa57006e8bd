// Workspace intelligence commands: dossiers, suggestions, review items, reader blocks, quality checks
// and the inbox.
#include <utility>

#include "lib/commands/command_helpers.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_dossiers.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_inbox.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_records.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_review.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_suggestions.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace domain = viewpoint_store::domain;
using viewpoint_store::Database;

// Turns a list result into an answer for this file's list commands. It differs from list_json in
// handing the whole vector to domain::list_to_json instead of converting each element itself; a
// failure is passed on unchanged.
template <class T>
Result<OrderedJson> answer_list(const Result<std::vector<T>>& values) {
  if (!values) return core::fail(values.error());
  return domain::list_to_json(*values);
}

}  // namespace

// The handlers here share one pattern: build a Database from the optional path, call one domain
// function, convert its result. The Database is a temporary of the return statement, so it lives
// until the conversion is done and is gone before the next call. The commands are all registered
// with command, so they are answered on the calling thread and a slow domain function holds that
// thread.
void add_intelligence_commands(CommandTable& table) {
  table.add(command("desktop_read_research_dossier", opt_text("dbPath"), text("dossierId"))
                .run([](const OptText& db_path, const Text& dossier_id) {
                  return record_json(domain::desktop_read_research_dossier(Database(db_path), dossier_id));
                }));
  table.add(command("desktop_list_research_dossiers", opt_text("dbPath"), opt_text("workspaceId"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptText& workspace_id, const OptU64& limit) {
                  // The workspace and the limit are passed as optionals, so an omitted value
                  // reaches the domain function as nullopt and its meaning is decided there.
                  return answer_list(domain::list_research_dossiers(Database(db_path), workspace_id, limit));
                }));
  table.add(
      command("desktop_generate_research_dossier", opt_text("dbPath"), record("input", domain::dossier_input_shape()))
          .run([](const OptText& db_path, const domain::DesktopWorkspaceDossierInput& input) {
            // The input has already been decoded through dossier_input_shape when the handler
            // starts; a record that fails decoding rejects the call before a Database is built.
            return record_json(domain::generate_research_dossier(Database(db_path), input));
          }));
  table.add(command("desktop_apply_workspace_organization_suggestion", opt_text("dbPath"), text("suggestionId"))
                .run([](const OptText& db_path, const Text& suggestion_id) {
                  // The suggestion id is the only selector; unlike the listing below, this call is
                  // given no workspace to narrow it.
                  return record_json(
                      domain::desktop_apply_workspace_organization_suggestion(Database(db_path), suggestion_id));
                }));
  table.add(
      command("desktop_list_workspace_organization_suggestions", opt_text("dbPath"), opt_text("workspaceId"),
              opt_text("status"), opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& status, const OptU64& limit) {
            // Workspace and status have the same optional text type, so exchanging them would
            // compile and select by the wrong value.
            return answer_list(domain::desktop_list_workspace_organization_suggestions(Database(db_path), workspace_id,
                                                                                       status, limit));
          }));
  table.add(
      command("desktop_list_workspace_review_items", opt_text("dbPath"), opt_text("workspaceId"), opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptU64& limit) {
            // Takes no status argument, unlike the suggestion, quality check and inbox listings.
            return answer_list(domain::desktop_list_workspace_review_items(Database(db_path), workspace_id, limit));
          }));
  table.add(command("desktop_create_workspace_flashcard", opt_text("dbPath"), text("workspaceId"), text("fileId"),
                    opt_text("blockId"), text("front"), text("back"))
                .run([](const OptText& db_path, const Text& workspace_id, const Text& file_id, const OptText& block_id,
                        const Text& front, const Text& back) {
                  // The braces fill the input struct by position: workspace, file, block, front,
                  // back. The two card sides are both plain text, so their order here decides
                  // which side is which, and a new struct field belongs at the end or needs this
                  // list changed too. The block may be nullopt, for a card tied to the file alone.
                  return record_json(domain::desktop_create_workspace_flashcard(
                      Database(db_path), {workspace_id, file_id, block_id, front, back}));
                }));
  table.add(command("desktop_create_workspace_viewpoint", opt_text("dbPath"), text("workspaceId"), text("fileId"),
                    opt_text("blockId"), text("content"))
                .run([](const OptText& db_path, const Text& workspace_id, const Text& file_id, const OptText& block_id,
                        const Text& content) {
                  // These values go as separate arguments, not as a braced struct as in the
                  // flashcard and annotation commands; the block is optional here too.
                  return record_json(domain::desktop_create_workspace_viewpoint(Database(db_path), workspace_id,
                                                                                file_id, block_id, content));
                }));
  // The block id is required here, while the flashcard and viewpoint commands accept a call
  // without one. Making it optional would also change the generated front-end type.
  table.add(command("desktop_create_workspace_annotation", opt_text("dbPath"), text("workspaceId"), text("fileId"),
                    text("blockId"), text("selectedText"), text("note"))
                .run([](const OptText& db_path, const Text& workspace_id, const Text& file_id, const Text& block_id,
                        const Text& selected_text, const Text& note) -> Result<OrderedJson> {
                  // Another positional struct: the last three values are all text, so selected
                  // text must stay before the note.
                  return record_json(domain::desktop_create_workspace_annotation(
                      Database(db_path), {workspace_id, file_id, block_id, selected_text, note}));
                }));
  // The key is workspaceFileId, where the neighbouring commands use fileId. The key is part of the
  // front-end contract, so renaming it to match the others would break callers that send the
  // present one.
  table.add(command("desktop_list_workspace_file_blocks", opt_text("dbPath"), text("workspaceFileId"))
                .run([](const OptText& db_path, const Text& file_id) {
                  return answer_list(domain::desktop_list_workspace_file_blocks(Database(db_path), file_id));
                }));
  table.add(command("desktop_read_workspace_reader_document", opt_text("dbPath"), text("workspaceId"), text("fileId"))
                .run([](const OptText& db_path, const Text& workspace_id, const Text& file_id) {
                  // Workspace first, then file: both are plain text, so the compiler would not
                  // notice an exchange.
                  return record_json(
                      domain::desktop_read_workspace_reader_document(Database(db_path), workspace_id, file_id));
                }));
  table.add(command("desktop_apply_workspace_qa_fix", opt_text("dbPath"), text("issueId"))
                .run([](const OptText& db_path, const Text& issue_id) {
                  // The answer is the record returned by the domain call, so the front-end
                  // receives the outcome without a second request.
                  return record_json(domain::desktop_apply_workspace_qa_fix(Database(db_path), issue_id));
                }));
  table.add(
      command("desktop_list_workspace_qa_issues", opt_text("dbPath"), opt_text("workspaceId"), opt_text("status"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& status, const OptU64& limit) {
            // With only dbPath, workspace and status left out, three nullopt values and the limit,
            // if given, reach the domain function.
            return answer_list(domain::list_workspace_qa_issues(Database(db_path), workspace_id, status, limit));
          }));
  table.add(command("desktop_run_workspace_qa", opt_text("dbPath"), opt_text("workspaceId"))
                .run([](const OptText& db_path, const OptText& workspace_id) {
                  // The workspace is optional for a run, so the domain function must accept
                  // nullopt as well as an id.
                  return record_json(domain::run_workspace_qa(Database(db_path), workspace_id));
                }));
  // Status is a required argument here, although it is optional when listing: an update without a
  // status has nothing to set and is rejected during decoding.
  table.add(command("desktop_update_workspace_inbox_item", opt_text("dbPath"), text("itemId"), text("status"))
                .run([](const OptText& db_path, const Text& item_id, const Text& status) {
                  return record_json(domain::desktop_update_workspace_inbox_item(Database(db_path), item_id, status));
                }));
  table.add(
      command("desktop_list_workspace_inbox", opt_text("dbPath"), opt_text("workspaceId"), opt_text("status"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& status, const OptU64& limit) {
            // The argument order matches the other status listings, which lets the front-end treat
            // them alike.
            return answer_list(domain::list_workspace_inbox(Database(db_path), workspace_id, status, limit));
          }));
}

}  // namespace vessa::lib
