#pragma once
// Workspace research: lookups, activity log, knowledge graph, merge conflicts, tasks, automation
// rules, audio tracks, extension page contexts and sessions, dossier export and evidence.
//
// No transactions: every statement commits by itself, and a failing multi-step operation keeps what it
// wrote before the failure. Derived rows (graph, merge conflicts) are only upserted, never deleted.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.hpp"
#include "viewpoint_store/domain/research/research_bridge.hpp"
#include "viewpoint_store/domain/research/research_records.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {

inline constexpr const char* kNoActiveWorkspace = "NO_ACTIVE_WORKSPACE";

// ---- Lookups.

// A given id holding a non-white-space character, exactly as received (not checked to exist);
// otherwise the active workspace's id; none: "NO_ACTIVE_WORKSPACE".
core::Result<std::string> resolve_workspace_id(const Database& db, const OptText& workspace_id);
// The stored root folder ("workspace not found" for an unknown id); the disk is not checked.
core::Result<std::filesystem::path> workspace_root_path(const Database& db, const std::string& workspace_id);

// Every file row of the workspace, deleted ones included, most recently changed first.
core::Result<std::vector<DesktopWorkspaceFileRecord>> list_workspace_files(const core::sqlite::Connection& connection,
                                                                           const std::string& workspace_id);

// The text when it holds a non-white-space character (untrimmed), else the fallback.
using domain::if_empty;
// SipHash-1-3 (zero key) of the UTF-8 bytes followed by 0xFF, as 16 lower-case hex digits.
std::string text_hash(std::string_view text);

// ---- Activity log.

// One entry of the activity log, as its writer says it.
struct WorkspaceActivity {
  std::string workspace_id;
  std::string actor;
  std::string event_kind;
  OptText entity_type;
  OptText entity_id;
  std::string summary;
  Json payload;
};
// Appends one entry; answers its id.
core::Result<std::string> log_workspace_activity(const core::sqlite::Connection& connection,
                                                 const WorkspaceActivity& entry);
// Newest first; limit 200 by default, at most 1000.
core::Result<std::vector<DesktopWorkspaceActivityLogEntry>> desktop_list_workspace_activity_log(
    const Database& db, const OptText& workspace_id, std::optional<std::uint64_t> limit);

// ---- Knowledge graph.

core::Result<std::string> upsert_graph_node(const core::sqlite::Connection& connection,
                                            const std::string& workspace_id, const std::string& node_kind,
                                            const std::string& entity_id, double weight, const std::string& title,
                                            const OptText& summary, const Json& metadata);
core::Status upsert_graph_edge(const core::sqlite::Connection& connection, const std::string& workspace_id,
                               const std::string& source_node_id, const std::string& target_node_id,
                               double confidence, const std::string& edge_kind, const Json& evidence,
                               const std::string& created_by);
// Rebuilds from files, blocks, review items, dossiers and tasks; answers the latest 240 edges.
core::Result<DesktopWorkspaceGraphExpandResult> rebuild_workspace_graph(const Database& db,
                                                                        const OptText& workspace_id);
core::Result<std::vector<DesktopWorkspaceGraphEdge>> list_workspace_graph_edges(const Database& db,
                                                                                const OptText& workspace_id,
                                                                                std::optional<std::uint64_t> limit);
core::Result<DesktopWorkspaceGraphExpandResult> expand_workspace_graph_node(const Database& db,
                                                                            const OptText& workspace_id,
                                                                            const OptText& node_id,
                                                                            std::optional<std::uint64_t> limit);
core::Result<DesktopWorkspaceGraphEdge> desktop_confirm_workspace_graph_edge(const Database& db,
                                                                             const std::string& edge_id,
                                                                             const OptText& status);

// ---- Merge conflicts.

core::Status upsert_merge_conflict(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                   const std::string& conflict_kind, const OptText& primary_file_id,
                                   const std::vector<std::string>& secondary_file_ids, const std::string& title,
                                   const std::string& detail, const Json& snapshot);
// The files of one vessa_id, in the order of the workspace's file list.
using VessaIdGroups = std::map<std::string, std::vector<const DesktopWorkspaceFileRecord*>>;
// Upserts the conflict of each file that has a conflict status and of each group of two or more
// files, on the caller's transaction.
core::Status write_merge_conflicts(const core::sqlite::Connection& connection, const std::string& workspace_id,
                                   const std::vector<const DesktopWorkspaceFileRecord*>& files,
                                   const VessaIdGroups& groups);
core::Status refresh_workspace_merge_conflicts(const Database& db, const std::string& workspace_id);
// The same on a connection the caller holds (none of its transactions open).
core::Status refresh_workspace_merge_conflicts(const core::sqlite::Connection& connection,
                                               const std::string& workspace_id);
core::Result<std::vector<DesktopWorkspaceMergeConflict>> desktop_list_workspace_merge_conflicts(
    const Database& db, const OptText& workspace_id, const OptText& status, std::optional<std::uint64_t> limit);
core::Result<DesktopWorkspaceMergeConflict> read_workspace_merge_conflict(const Database& db,
                                                                          const std::string& conflict_id);
core::Result<DesktopWorkspaceMergeConflict> desktop_resolve_workspace_merge_conflict(
    const Database& db, const std::string& conflict_id, const DesktopWorkspaceMergeResolution& resolution);

// ---- Research tasks.

core::Result<DesktopWorkspaceResearchTask> update_workspace_research_task(
    const Database& db, const std::string& task_id, const DesktopWorkspaceResearchTaskUpdate& update);
core::Result<DesktopWorkspaceResearchTask> desktop_archive_workspace_research_task(const Database& db,
                                                                                   const std::string& task_id);
// Records a finished task under "## Task Updates" of its dossier (row and file).
core::Status append_dossier_task_completion(const core::sqlite::Connection& connection, const Database& db,
                                            const DesktopWorkspaceResearchTask& task);
// One triage task per new inbox item (at most 50 items a call).
core::Status ensure_triage_tasks(const Database& db, const std::string& workspace_id);
// The same on a connection the caller holds (none of its transactions open).
core::Status ensure_triage_tasks(const core::sqlite::Connection& connection, const Database& db,
                                 const std::string& workspace_id);
// Follow-up tasks from the "## Open Questions" of the 25 latest dossiers; answers how many were made.
core::Result<std::uint64_t> ensure_dossier_followup_tasks(const Database& db, const std::string& workspace_id);
// The open questions of one dossier's Markdown, in document order.
std::vector<std::string> dossier_open_questions(std::string_view markdown);

// ---- Automation rules.

core::Status ensure_default_automation_rules(const core::sqlite::Connection& connection,
                                             const std::string& workspace_id);
core::Result<std::vector<DesktopWorkspaceAutomationRule>> desktop_list_workspace_automation_rules(
    const Database& db, const OptText& workspace_id);
core::Result<DesktopWorkspaceAutomationRule> desktop_create_workspace_automation_rule(
    const Database& db, const DesktopWorkspaceAutomationRuleInput& input);
core::Result<DesktopWorkspaceAutomationRule> desktop_update_workspace_automation_rule(
    const Database& db, const std::string& rule_id, const DesktopWorkspaceAutomationRuleUpdate& update);
// An absent flag is a dry run.
core::Result<DesktopWorkspaceAutomationRunResult> run_workspace_automation_rule(const Database& db,
                                                                                const std::string& rule_id,
                                                                                std::optional<bool> dry_run);

// ---- Audio tracks.

core::Result<std::vector<DesktopWorkspaceAudioTrack>> desktop_list_workspace_audio_tracks(
    const Database& db, const OptText& workspace_id, const OptText& status, std::optional<std::uint64_t> limit);
core::Result<DesktopWorkspaceAudioTrack> desktop_update_workspace_audio_track(const Database& db,
                                                                              const std::string& track_id,
                                                                              const OptText& status,
                                                                              const OptText& error);
// The in-application route of the track's source.
core::Result<std::string> desktop_open_workspace_audio_source(const Database& db, const std::string& track_id);

// ---- Dossiers from the extension.

// The file stem of an exported dossier: ASCII letters, digits, "_" and "-" kept, others "-", hyphen
// runs collapsed, ends stripped, first 96 characters.
std::string safe_extension_dossier_filename(std::string_view title);

}  // namespace vessa::viewpoint_store::domain::workspace_research
