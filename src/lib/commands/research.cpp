// The research commands: arguments decoded in table order, then the research operation.
#include <utility>

#include "lib/commands/command_helpers.hpp"
#include "lib/dispatch.hpp"
#include "viewpoint_store/domain/research.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace research = viewpoint_store::domain::workspace_research;


}  // namespace

void add_research_commands(CommandTable& table) {
  // Activity log.
  table.replace(sync("desktop_list_workspace_activity_log", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(research::desktop_list_workspace_activity_log(db_path, workspace_id, limit));
  }));

  // Automation rules.
  table.replace(sync("desktop_run_workspace_automation_rule", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(rule_id, a.text("ruleId"));
    VESSA_ARG(dry_run, a.opt_flag("dryRun"));
    return record_json(research::run_workspace_automation_rule_at(db_path, rule_id, dry_run));
  }));
  table.replace(sync("desktop_update_workspace_automation_rule", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(rule_id, a.text("ruleId"));
    VESSA_ARG(input, a.record("input", research::automation_rule_update_shape()));
    return record_json(research::desktop_update_workspace_automation_rule(db_path, rule_id, input));
  }));
  table.replace(sync("desktop_create_workspace_automation_rule", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(input, a.record("input", research::automation_rule_input_shape()));
    return record_json(research::desktop_create_workspace_automation_rule(db_path, input));
  }));
  table.replace(sync("desktop_list_workspace_automation_rules", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    return list_json(research::desktop_list_workspace_automation_rules(db_path, workspace_id));
  }));

  // Merge conflicts.
  table.replace(sync("desktop_resolve_workspace_merge_conflict", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(conflict_id, a.text("conflictId"));
    VESSA_ARG(resolution, a.record("resolution", research::merge_resolution_shape()));
    return record_json(research::desktop_resolve_workspace_merge_conflict(db_path, conflict_id, resolution));
  }));
  table.replace(sync("desktop_read_workspace_merge_conflict", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(conflict_id, a.text("conflictId"));
    return record_json(research::read_workspace_merge_conflict_at(db_path, conflict_id));
  }));
  table.replace(sync("desktop_list_workspace_merge_conflicts", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(research::desktop_list_workspace_merge_conflicts(db_path, workspace_id, status, limit));
  }));

  // Research tasks.
  table.replace(sync("desktop_archive_workspace_research_task", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(task_id, a.text("taskId"));
    return record_json(research::desktop_archive_workspace_research_task(db_path, task_id));
  }));
  table.replace(sync("desktop_update_workspace_research_task", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(task_id, a.text("taskId"));
    VESSA_ARG(input, a.record("input", research::research_task_update_shape()));
    return record_json(research::update_workspace_research_task_at(db_path, task_id, input));
  }));
  table.replace(sync("desktop_create_workspace_research_task", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(input, a.record("input", research::research_task_input_shape()));
    return record_json(research::create_workspace_research_task_at(db_path, std::move(input), "user"));
  }));
  table.replace(sync("desktop_list_workspace_research_tasks", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(research::list_workspace_research_tasks_at(db_path, workspace_id, status, limit));
  }));

  // Audio tracks.
  table.replace(sync("desktop_open_workspace_audio_source", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(track_id, a.text("trackId"));
    auto route = research::desktop_open_workspace_audio_source(db_path, track_id);
    if (!route) return core::fail(route.error());
    return OrderedJson(std::move(*route));
  }));
  table.replace(sync("desktop_update_workspace_audio_track", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(track_id, a.text("trackId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(error, a.opt_text("error"));
    return record_json(research::desktop_update_workspace_audio_track(db_path, track_id, status, error));
  }));
  table.replace(sync("desktop_list_workspace_audio_tracks", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(status, a.opt_text("status"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(research::desktop_list_workspace_audio_tracks(db_path, workspace_id, status, limit));
  }));
  table.replace(sync("desktop_enqueue_workspace_audio", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(input, a.record("input", research::audio_input_shape()));
    return record_json(research::enqueue_workspace_audio_at(db_path, std::move(input), "user"));
  }));

  // Knowledge graph.
  table.replace(sync("desktop_confirm_workspace_graph_edge", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(edge_id, a.text("edgeId"));
    VESSA_ARG(status, a.opt_text("status"));
    return record_json(research::desktop_confirm_workspace_graph_edge(db_path, edge_id, status));
  }));
  table.replace(sync("desktop_expand_workspace_graph_node", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(node_id, a.opt_text("nodeId"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return record_json(research::expand_workspace_graph_node_at(db_path, workspace_id, node_id, limit));
  }));
  table.replace(sync("desktop_list_workspace_graph_edges", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(research::list_workspace_graph_edges_at(db_path, workspace_id, limit));
  }));
  table.replace(sync("desktop_list_workspace_graph_nodes", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    VESSA_ARG(node_kind, a.opt_text("nodeKind"));
    VESSA_ARG(limit, a.opt_u64("limit"));
    return list_json(research::list_workspace_graph_nodes_at(db_path, workspace_id, node_kind, limit));
  }));
  table.replace(sync("desktop_rebuild_workspace_graph", [](const Args& a) -> Result<OrderedJson> {
    VESSA_ARG(db_path, a.opt_text("dbPath"));
    VESSA_ARG(workspace_id, a.opt_text("workspaceId"));
    return record_json(research::rebuild_workspace_graph_at(db_path, workspace_id));
  }));
}

}  // namespace vessa::lib
