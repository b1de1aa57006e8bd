#include <string>
#include <utility>
#include <vector>

#include "desktop_shell/base/settings.hpp"
#include "desktop_shell/settings_commands.hpp"
#include "desktop_shell/base/storage_scan.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"

namespace vessa::lib {
namespace {

// Every command of the program in registration order, with its arguments in decode order. Entries
// whose subsystem is not built yet decode these arguments and then refuse; the subsystems replace them.
const std::vector<CommandSpec>& command_specs() {
  static const std::vector<CommandSpec> specs{
      {"desktop_download_and_install_update", true, {}},
      {"desktop_check_for_update", true, {}},
      {"desktop_get_app_version", false, {}},
      {"update_flashcard_reminder_config", false, {opt("frequency", ArgKind::Text), opt("preferredHour", ArgKind::U32), opt("maxCardsPerSession", ArgKind::U32), opt("enabled", ArgKind::Bool), opt("dbPath", ArgKind::Text)}},
      {"get_flashcard_reminder_config", false, {opt("dbPath", ArgKind::Text)}},
      {"get_due_flashcards_summary", false, {opt("dbPath", ArgKind::Text)}},
      {"get_reading_stats", false, {opt("days", ArgKind::I64), opt("dbPath", ArgKind::Text), opt("userId", ArgKind::Text)}},
      {"end_reading_session", false, {req("sessionId", ArgKind::Text), opt("dbPath", ArgKind::Text)}},
      {"update_reading_session", false, {req("sessionId", ArgKind::Text), opt("durationSeconds", ArgKind::I64), opt("pageTurns", ArgKind::I64), opt("annotationCount", ArgKind::I64), opt("dwellHotspotsJson", ArgKind::Text), opt("scrollDepth", ArgKind::F64), opt("dbPath", ArgKind::Text)}},
      {"start_reading_session", false, {req("targetType", ArgKind::Text), req("targetId", ArgKind::Text), opt("dbPath", ArgKind::Text), opt("userId", ArgKind::Text)}},
      {"log_reading_activity", false, {req("action", ArgKind::Text), req("targetType", ArgKind::Text), req("targetId", ArgKind::Text), opt("durationSeconds", ArgKind::I64), opt("metadataJson", ArgKind::Text), opt("dbPath", ArgKind::Text), opt("userId", ArgKind::Text)}},
      {"promote_extension_clip_to_flashcard", false, {req("clipId", ArgKind::Text), opt("dbPath", ArgKind::Text)}},
      {"promote_extension_clip_to_annotation", false, {req("clipId", ArgKind::Text), req("targetType", ArgKind::Text), req("targetId", ArgKind::Text), req("blockId", ArgKind::Text), opt("dbPath", ArgKind::Text)}},
      {"promote_extension_clip_to_viewpoint", false, {req("clipId", ArgKind::Text), req("isPrivate", ArgKind::Bool), opt("dbPath", ArgKind::Text)}},
      {"rebuild_rag_index", false, {opt("dbPath", ArgKind::Text)}},
      {"rag_index_status", false, {opt("dbPath", ArgKind::Text)}},
      {"embed_texts", false, {req("texts", ArgKind::TextList)}},
      {"query_local_knowledge", false, {req("query", ArgKind::Text), opt("dbPath", ArgKind::Text), opt("limit", ArgKind::U64), opt("scope", ArgKind::Text), opt("workspaceId", ArgKind::Text)}},
      {"list_extension_clips", false, {opt("dbPath", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"review_flashcard", false, {req("flashcardId", ArgKind::Text), req("remembered", ArgKind::Bool), opt("dbPath", ArgKind::Text)}},
      {"list_flashcards", false, {opt("dbPath", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"create_flashcard", false, {req("front", ArgKind::Text), req("back", ArgKind::Text), req("source", ArgKind::Text), opt("sourceType", ArgKind::Text), opt("sourceId", ArgKind::Text), opt("level", ArgKind::I64), opt("daysUntilReview", ArgKind::I64), opt("dbPath", ArgKind::Text)}},
      {"desktop_list_workspace_activity_log", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_run_workspace_automation_rule", false, {opt("dbPath", ArgKind::Text), req("ruleId", ArgKind::Text), opt("dryRun", ArgKind::Bool)}},
      {"desktop_update_workspace_automation_rule", false, {opt("dbPath", ArgKind::Text), req("ruleId", ArgKind::Text), rec("input", "DesktopWorkspaceAutomationRuleUpdate")}},
      {"desktop_create_workspace_automation_rule", false, {opt("dbPath", ArgKind::Text), rec("input", "DesktopWorkspaceAutomationRuleInput")}},
      {"desktop_list_workspace_automation_rules", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text)}},
      {"desktop_resolve_workspace_merge_conflict", false, {opt("dbPath", ArgKind::Text), req("conflictId", ArgKind::Text), rec("resolution", "DesktopWorkspaceMergeResolution")}},
      {"desktop_read_workspace_merge_conflict", false, {opt("dbPath", ArgKind::Text), req("conflictId", ArgKind::Text)}},
      {"desktop_list_workspace_merge_conflicts", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("status", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_archive_workspace_research_task", false, {opt("dbPath", ArgKind::Text), req("taskId", ArgKind::Text)}},
      {"desktop_update_workspace_research_task", false, {opt("dbPath", ArgKind::Text), req("taskId", ArgKind::Text), rec("input", "DesktopWorkspaceResearchTaskUpdate")}},
      {"desktop_create_workspace_research_task", false, {opt("dbPath", ArgKind::Text), rec("input", "DesktopWorkspaceResearchTaskInput")}},
      {"desktop_list_workspace_research_tasks", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("status", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_open_workspace_audio_source", false, {opt("dbPath", ArgKind::Text), req("trackId", ArgKind::Text)}},
      {"desktop_update_workspace_audio_track", false, {opt("dbPath", ArgKind::Text), req("trackId", ArgKind::Text), opt("status", ArgKind::Text), opt("error", ArgKind::Text)}},
      {"desktop_list_workspace_audio_tracks", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("status", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_enqueue_workspace_audio", false, {opt("dbPath", ArgKind::Text), rec("input", "DesktopWorkspaceAudioInput")}},
      {"desktop_confirm_workspace_graph_edge", false, {opt("dbPath", ArgKind::Text), req("edgeId", ArgKind::Text), opt("status", ArgKind::Text)}},
      {"desktop_expand_workspace_graph_node", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("nodeId", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_list_workspace_graph_edges", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_list_workspace_graph_nodes", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("nodeKind", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_rebuild_workspace_graph", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text)}},
      {"desktop_read_research_dossier", false, {opt("dbPath", ArgKind::Text), req("dossierId", ArgKind::Text)}},
      {"desktop_list_research_dossiers", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_generate_research_dossier", false, {opt("dbPath", ArgKind::Text), rec("input", "DesktopWorkspaceDossierInput")}},
      {"desktop_apply_workspace_organization_suggestion", false, {opt("dbPath", ArgKind::Text), req("suggestionId", ArgKind::Text)}},
      {"desktop_list_workspace_organization_suggestions", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("status", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_list_workspace_review_items", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_create_workspace_flashcard", false, {opt("dbPath", ArgKind::Text), req("workspaceId", ArgKind::Text), req("fileId", ArgKind::Text), opt("blockId", ArgKind::Text), req("front", ArgKind::Text), req("back", ArgKind::Text)}},
      {"desktop_create_workspace_viewpoint", false, {opt("dbPath", ArgKind::Text), req("workspaceId", ArgKind::Text), req("fileId", ArgKind::Text), opt("blockId", ArgKind::Text), req("content", ArgKind::Text)}},
      {"desktop_create_workspace_annotation", false, {opt("dbPath", ArgKind::Text), req("workspaceId", ArgKind::Text), req("fileId", ArgKind::Text), req("blockId", ArgKind::Text), req("selectedText", ArgKind::Text), req("note", ArgKind::Text)}},
      {"desktop_list_workspace_file_blocks", false, {opt("dbPath", ArgKind::Text), req("workspaceFileId", ArgKind::Text)}},
      {"desktop_read_workspace_reader_document", false, {opt("dbPath", ArgKind::Text), req("workspaceId", ArgKind::Text), req("fileId", ArgKind::Text)}},
      {"desktop_apply_workspace_qa_fix", false, {opt("dbPath", ArgKind::Text), req("issueId", ArgKind::Text)}},
      {"desktop_list_workspace_qa_issues", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("status", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_run_workspace_qa", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text)}},
      {"desktop_update_workspace_inbox_item", false, {opt("dbPath", ArgKind::Text), req("itemId", ArgKind::Text), req("status", ArgKind::Text)}},
      {"desktop_list_workspace_inbox", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("status", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_workspace_watcher_status", false, {opt("dbPath", ArgKind::Text)}},
      {"desktop_open_workspace_path", false, {req("path", ArgKind::Text)}},
      {"desktop_read_workspace_file", false, {opt("dbPath", ArgKind::Text), req("workspaceId", ArgKind::Text), req("relativePath", ArgKind::Text)}},
      {"desktop_list_workspace_conflicts", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_list_workspace_files", false, {opt("dbPath", ArgKind::Text), opt("workspaceId", ArgKind::Text), opt("fileKind", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_pick_workspace_directory", true, {}},
      {"desktop_scan_workspace", false, {opt("dbPath", ArgKind::Text), req("id", ArgKind::Text)}},
      {"desktop_activate_workspace", false, {opt("dbPath", ArgKind::Text), req("id", ArgKind::Text)}},
      {"desktop_delete_workspace", false, {opt("dbPath", ArgKind::Text), req("id", ArgKind::Text)}},
      {"desktop_update_workspace", false, {opt("dbPath", ArgKind::Text), req("id", ArgKind::Text), rec("input", "DesktopWorkspaceUpdateInput")}},
      {"desktop_create_workspace", false, {opt("dbPath", ArgKind::Text), rec("input", "DesktopWorkspaceInput")}},
      {"desktop_get_active_workspace", false, {opt("dbPath", ArgKind::Text)}},
      {"desktop_list_workspaces", false, {opt("dbPath", ArgKind::Text)}},
      {"update_local_article_ingest_result", false, {req("articleId", ArgKind::Text), opt("latestIngestId", ArgKind::Text), opt("remoteEntityType", ArgKind::Text), opt("remoteEntityId", ArgKind::Text), opt("remoteStatus", ArgKind::Text), opt("remoteMessage", ArgKind::Text), opt("dbPath", ArgKind::Text)}},
      {"read_local_article_markdown", false, {req("markdownKey", ArgKind::Text), opt("dbPath", ArgKind::Text)}},
      {"replace_local_articles", false, {recs("records", "DesktopLocalArticleRecord"), opt("dbPath", ArgKind::Text)}},
      {"replace_local_papers", false, {recs("records", "DesktopLocalPaperRecord"), opt("dbPath", ArgKind::Text)}},
      {"replace_local_books", false, {recs("records", "DesktopLocalBookRecord"), opt("dbPath", ArgKind::Text)}},
      {"list_local_articles", false, {opt("dbPath", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"list_local_papers", false, {opt("dbPath", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"list_local_books", false, {opt("dbPath", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"replace_annotations", false, {recs("records", "DesktopLocalAnnotationRecord"), opt("dbPath", ArgKind::Text)}},
      {"list_annotations", false, {opt("dbPath", ArgKind::Text)}},
      {"create_annotation", false, {req("targetType", ArgKind::Text), req("targetId", ArgKind::Text), req("blockId", ArgKind::Text), req("selectedText", ArgKind::Text), req("note", ArgKind::Text), opt("sourceType", ArgKind::Text), opt("sourceId", ArgKind::Text), opt_recs("citations", "DesktopLocalRagHitRecord"), opt("annotationType", ArgKind::Text), opt("isPaid", ArgKind::Bool), opt("price", ArgKind::I64), opt("highlightColor", ArgKind::Text), opt("dbPath", ArgKind::Text)}},
      {"replace_viewpoints", false, {recs("records", "DesktopViewpointRecord"), opt("dbPath", ArgKind::Text)}},
      {"list_viewpoints", false, {opt("dbPath", ArgKind::Text)}},
      {"create_viewpoint", false, {req("content", ArgKind::Text), req("isPrivate", ArgKind::Bool), opt("sourceType", ArgKind::Text), opt("sourceId", ArgKind::Text), opt_recs("citations", "DesktopLocalRagHitRecord"), opt("dbPath", ArgKind::Text)}},
      {"desktop_extension_bridge_status", false, {opt("dbPath", ArgKind::Text)}},
      {"list_authorized_extensions", false, {}},
      {"authorize_extension", false, {req("extensionId", ArgKind::Text)}},
      {"desktop_wipe_cloud_data", false, {}},
      {"desktop_delete_paths", false, {req("paths", ArgKind::TextList)}},
      {"desktop_open_path", false, {req("path", ArgKind::Text)}},
      {"desktop_cache_audio_asset", false, {req("cachePath", ArgKind::Text), req("trackId", ArgKind::Text), req("audioBase64", ArgKind::Text), req("mimeType", ArgKind::Text)}},
      {"desktop_list_poster_exports", false, {req("exportPath", ArgKind::Text), opt("limit", ArgKind::U64)}},
      {"desktop_export_poster_packet", false, {req("exportPath", ArgKind::Text), req("title", ArgKind::Text), req("quote", ArgKind::Text), req("sourceLine", ArgKind::Text), req("curatorLabel", ArgKind::Text), req("themeId", ArgKind::Text), req("shareUrl", ArgKind::Text), req("desktopUrl", ArgKind::Text), opt("cloudShareUrl", ArgKind::Text), req("qrSvg", ArgKind::Text)}},
      {"desktop_list_notion_pages", false, {}},
      {"desktop_list_joplin_notebooks", false, {}},
      {"desktop_send_note_target_test", false, {req("target", ArgKind::Text)}},
      {"desktop_check_note_target_health", false, {req("target", ArgKind::Text)}},
      {"desktop_restore_markdown", false, {req("importPath", ArgKind::Text)}},
      {"desktop_export_markdown", false, {req("exportPath", ArgKind::Text), opt("target", ArgKind::Text)}},
      {"desktop_download_ort_repository", false, {req("repoId", ArgKind::Text)}},
      {"desktop_scan_ort_repository", false, {req("rootPath", ArgKind::Text)}},
      {"desktop_inspect_ort_assets", false, {}},
      {"desktop_probe_local_models", false, {}},
      {"desktop_force_sync", false, {req("airGapped", ArgKind::Bool)}},
      {"desktop_scan_storage", false, {req("dbPath", ArgKind::Text), req("cachePath", ArgKind::Text), req("exportPath", ArgKind::Text)}},
      {"desktop_save_shell_state", false, {rec("state", "DesktopShellState")}},
      {"desktop_paper_engine_configure", false, {rec("settings", "Settings")}},
      {"desktop_paper_engine_settings", false, {}},
      {"desktop_paper_engine_bilingual", false, {req("key", ArgKind::Text), req("langOut", ArgKind::Text)}},
      {"desktop_paper_engine_forget", false, {req("key", ArgKind::Text)}},
      {"desktop_paper_engine_cancel", false, {}},
      {"desktop_paper_engine_get", false, {req("key", ArgKind::Text)}},
      {"desktop_paper_engine_pick_pdf", true, {}},
      {"desktop_paper_engine_parse", false, {rec("request", "ParseRequest")}},
      {"desktop_paper_engine_prepare", false, {}},
      {"desktop_paper_engine_status", false, {}},
      {"desktop_load_shell_state", false, {}},
  };
  return specs;
}

Result<OrderedJson> app_version(const Args&, AppHandle&) { return OrderedJson(std::string(VESSA_APP_VERSION)); }

Result<OrderedJson> load_shell_state(const Args&, AppHandle&) {
  auto state = desktop_shell::desktop_load_shell_state();
  if (!state) return core::fail(state.error());
  return desktop_shell::to_json(*state);
}

Result<OrderedJson> save_shell_state(const Args& args, AppHandle&) {
  auto state = args.record("state", desktop_shell::shell_state_shape());
  if (!state) return core::fail(state.error());
  if (auto saved = desktop_shell::desktop_save_shell_state(std::move(*state)); !saved) return core::fail(saved.error());
  return OrderedJson(nullptr);
}

Result<OrderedJson> force_sync(const Args& args, AppHandle&) {
  auto air_gapped = args.flag("airGapped");
  if (!air_gapped) return core::fail(air_gapped.error());
  auto result = desktop_shell::desktop_force_sync(*air_gapped);
  if (!result) return core::fail(result.error());
  return desktop_shell::to_json(*result);
}

Result<OrderedJson> scan_storage(const Args& args, AppHandle&) {
  auto db_path = args.text("dbPath");
  if (!db_path) return core::fail(db_path.error());
  auto cache_path = args.text("cachePath");
  if (!cache_path) return core::fail(cache_path.error());
  auto export_path = args.text("exportPath");
  if (!export_path) return core::fail(export_path.error());
  auto storage = desktop_shell::desktop_scan_storage(*db_path, *cache_path, *export_path);
  if (!storage) return core::fail(storage.error());
  return desktop_shell::to_json(*storage);
}

// A record argument whose reader belongs to a subsystem not built yet: it must be present and of the
// record's JSON kind; its fields are that subsystem's to check.
struct AnyRecord {};

}  // namespace

ArgSpec req(std::string_view key, ArgKind kind) { return {key, kind, false, {}}; }
ArgSpec opt(std::string_view key, ArgKind kind) { return {key, kind, true, {}}; }
ArgSpec rec(std::string_view key, std::string_view record) { return {key, ArgKind::Record, false, record}; }
ArgSpec recs(std::string_view key, std::string_view record) { return {key, ArgKind::RecordList, false, record}; }
ArgSpec opt_recs(std::string_view key, std::string_view record) { return {key, ArgKind::RecordList, true, record}; }

core::Status decode_spec_args(const Args& args, const std::vector<ArgSpec>& specs) {
  auto check = [](const auto& read) -> core::Status {
    if (!read) return core::fail(read.error());
    return {};
  };
  for (const auto& spec : specs) {
    core::Status status;
    const core::json::Shape<AnyRecord> shape{spec.record, {}};
    switch (spec.kind) {
      case ArgKind::Text: status = spec.optional ? check(args.opt_text(spec.key)) : check(args.text(spec.key)); break;
      case ArgKind::Bool: status = spec.optional ? check(args.opt_flag(spec.key)) : check(args.flag(spec.key)); break;
      case ArgKind::I64: status = spec.optional ? check(args.opt_i64(spec.key)) : check(args.i64(spec.key)); break;
      case ArgKind::U32: status = check(args.opt_u32(spec.key)); break;
      case ArgKind::U64: status = check(args.opt_u64(spec.key)); break;
      case ArgKind::F64: status = check(args.opt_f64(spec.key)); break;
      case ArgKind::TextList: status = check(args.text_list(spec.key)); break;
      case ArgKind::Record: status = check(args.record(spec.key, shape)); break;
      case ArgKind::RecordList:
        status = spec.optional ? check(args.opt_records(spec.key, shape)) : check(args.records(spec.key, shape));
        break;
    }
    if (!status) return status;
  }
  return {};
}

std::string not_available_text(std::string_view name) {
  return "command " + std::string(name) + " is not available yet";
}

const std::vector<CommandSpec>& command_spec_list() { return command_specs(); }

CommandTable build_command_table() {
  CommandTable table;
  for (const auto& spec : command_specs()) {
    table.add(Command{std::string(spec.name), spec.async, [spec](const Args& args, AppHandle&) -> Result<OrderedJson> {
                        if (auto decoded = decode_spec_args(args, spec.args); !decoded)
                          return core::fail(decoded.error());
                        return core::fail(not_available_text(spec.name));
                      }});
  }
  table.replace(Command{"desktop_get_app_version", false, app_version});
  table.replace(Command{"desktop_load_shell_state", false, load_shell_state});
  table.replace(Command{"desktop_save_shell_state", false, save_shell_state});
  table.replace(Command{"desktop_force_sync", false, force_sync});
  table.replace(Command{"desktop_scan_storage", false, scan_storage});
  add_model_asset_commands(table);
  add_search_commands(table);
  add_library_commands(table);
  add_workspace_commands(table);
  add_research_commands(table);
  add_intelligence_commands(table);
  add_paper_commands(table);
  add_files_commands(table);
  add_note_export_commands(table);
  add_bridge_commands(table);
  add_scheduler_commands(table);
  add_window_library_commands(table);
  add_window_commands(table);
  return table;
}

const CommandTable& command_table() {
  static const CommandTable table = build_command_table();
  return table;
}

}  // namespace vessa::lib
