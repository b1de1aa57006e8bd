// The research commands: the activity log, automation rules, merge conflicts, tasks, audio tracks
// and the knowledge graph.
#include "viewpoint_store/domain/research/research.hpp"

#include <utility>

#include "lib/commands/command_helpers.hpp"

namespace vessa::lib {
namespace {
using namespace commands;
namespace research = viewpoint_store::domain::workspace_research;
using viewpoint_store::Database;
}  // namespace

// Each command lists its arguments in the order of the lambda's parameters, so a change to one
// list needs the same change to the other. Every lambda builds its own Database from dbPath, calls
// one research function and turns the result into JSON, with list_json for listings and
// record_json for single results. No state is kept here between calls.
void add_research_commands(CommandTable& table) {
  // Activity log.
  table.add(
      command("desktop_list_workspace_activity_log", opt_text("dbPath"), opt_text("workspaceId"), opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptU64& limit) {
            // The Database is a temporary that lives until the end of the return statement, so it
            // is still there while list_json works on the result. An absent workspaceId or limit
            // is passed on as absent, and no default is set here.
            return list_json(research::desktop_list_workspace_activity_log(Database(db_path), workspace_id, limit));
          }));

  // Automation rules.
  table.add(command("desktop_run_workspace_automation_rule", opt_text("dbPath"), text("ruleId"), opt_flag("dryRun"))
                .run([](const OptText& db_path, const Text& rule_id, const OptFlag& dry_run) {
                  // The flag stays optional on its way down, so the research function can tell an
                  // absent dryRun from an explicit false.
                  return record_json(research::run_workspace_automation_rule(Database(db_path), rule_id, dry_run));
                }));
  // The rule is named by ruleId, apart from the record that holds the changes. That record has its
  // own update shape, different from the one used to create a rule, so a field added to one is not
  // thereby accepted by the other.
  table.add(command("desktop_update_workspace_automation_rule", opt_text("dbPath"), text("ruleId"),
                    record("input", research::automation_rule_update_shape()))
                .run([](const OptText& db_path, const Text& rule_id,
                        const research::DesktopWorkspaceAutomationRuleUpdate& input) {
                  return record_json(
                      research::desktop_update_workspace_automation_rule(Database(db_path), rule_id, input));
                }));
  // Takes no ruleId, unlike the update: the whole rule comes from the input record, and the
  // created rule is the answer.
  table.add(command("desktop_create_workspace_automation_rule", opt_text("dbPath"),
                    record("input", research::automation_rule_input_shape()))
                .run([](const OptText& db_path, const research::DesktopWorkspaceAutomationRuleInput& input) {
                  return record_json(research::desktop_create_workspace_automation_rule(Database(db_path), input));
                }));
  table.add(command("desktop_list_workspace_automation_rules", opt_text("dbPath"), opt_text("workspaceId"))
                .run([](const OptText& db_path, const OptText& workspace_id) {
                  // Without a workspaceId the choice of which rules to list is left to the
                  // research function.
                  return list_json(research::desktop_list_workspace_automation_rules(Database(db_path), workspace_id));
                }));

  // Merge conflicts.
  table.add(command("desktop_resolve_workspace_merge_conflict", opt_text("dbPath"), text("conflictId"),
                    record("resolution", research::merge_resolution_shape()))
                .run([](const OptText& db_path, const Text& conflict_id,
                        const research::DesktopWorkspaceMergeResolution& resolution) {
                  // The conflict's id and the resolution travel separately, so the record alone
                  // does not say which conflict it settles.
                  return record_json(
                      research::desktop_resolve_workspace_merge_conflict(Database(db_path), conflict_id, resolution));
                }));
  table.add(command("desktop_read_workspace_merge_conflict", opt_text("dbPath"), text("conflictId"))
                .run([](const OptText& db_path, const Text& conflict_id) {
                  return record_json(research::read_workspace_merge_conflict(Database(db_path), conflict_id));
                }));
  // workspaceId and status have the same type, so swapping them in either list would still compile
  // and would filter by the wrong value. The order here, in the lambda and in the call below has
  // to stay the same.
  table.add(
      command("desktop_list_workspace_merge_conflicts", opt_text("dbPath"), opt_text("workspaceId"), opt_text("status"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& status, const OptU64& limit) {
            return list_json(
                research::desktop_list_workspace_merge_conflicts(Database(db_path), workspace_id, status, limit));
          }));

  // Research tasks.
  table.add(command("desktop_archive_workspace_research_task", opt_text("dbPath"), text("taskId"))
                .run([](const OptText& db_path, const Text& task_id) {
                  // Archiving needs only the task's id and has its own research function; it does
                  // not go through the update command's record.
                  return record_json(research::desktop_archive_workspace_research_task(Database(db_path), task_id));
                }));
  table.add(command("desktop_update_workspace_research_task", opt_text("dbPath"), text("taskId"),
                    record("input", research::research_task_update_shape()))
                .run([](const OptText& db_path, const Text& task_id,
                        const research::DesktopWorkspaceResearchTaskUpdate& input) {
                  // The input is only read here, so it is taken by const reference, while the
                  // create command below takes its record by value.
                  return record_json(research::update_workspace_research_task(Database(db_path), task_id, input));
                }));
  table.add(command("desktop_create_workspace_research_task", opt_text("dbPath"),
                    record("input", research::research_task_input_shape()))
                .run([](const OptText& db_path, research::DesktopWorkspaceResearchTaskInput input) {
                  // The input is the lambda's own copy, taken by value so that it can be moved on.
                  // The "user" argument is fixed here and is not read from the command's
                  // arguments.
                  return record_json(
                      research::create_workspace_research_task(Database(db_path), std::move(input), "user"));
                }));
  table.add(
      command("desktop_list_workspace_research_tasks", opt_text("dbPath"), opt_text("workspaceId"), opt_text("status"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& status, const OptU64& limit) {
            // The limit is an optional unsigned number, so an explicit 0 reaches the research
            // function as 0 and is not mistaken for an absent limit.
            return list_json(research::list_workspace_research_tasks(Database(db_path), workspace_id, status, limit));
          }));

  // Audio tracks.
  table.add(command("desktop_open_workspace_audio_source", opt_text("dbPath"), text("trackId"))
                .run([](const OptText& db_path, const Text& track_id) -> Result<OrderedJson> {
                  // The value found here becomes the whole JSON answer, without record_json. The
                  // lambda states its return type because its two return statements, the failure
                  // and the JSON value, have different types and could not be deduced together.
                  auto route = research::desktop_open_workspace_audio_source(Database(db_path), track_id);
                  if (!route) return core::fail(route.error());
                  return OrderedJson(std::move(*route));
                }));
  // status and error are both optional texts side by side, so only their order keeps a status from
  // being stored as an error message. Either may be absent and is then passed on that way.
  table.add(command("desktop_update_workspace_audio_track", opt_text("dbPath"), text("trackId"), opt_text("status"),
                    opt_text("error"))
                .run([](const OptText& db_path, const Text& track_id, const OptText& status, const OptText& error) {
                  return record_json(
                      research::desktop_update_workspace_audio_track(Database(db_path), track_id, status, error));
                }));
  table.add(
      command("desktop_list_workspace_audio_tracks", opt_text("dbPath"), opt_text("workspaceId"), opt_text("status"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& status, const OptU64& limit) {
            return list_json(
                research::desktop_list_workspace_audio_tracks(Database(db_path), workspace_id, status, limit));
          }));
  table.add(
      command("desktop_enqueue_workspace_audio", opt_text("dbPath"), record("input", research::audio_input_shape()))
          .run([](const OptText& db_path, research::DesktopWorkspaceAudioInput input) {
            // As with a new task, the record is moved out of the lambda's own parameter and "user"
            // is supplied by this command, not by its caller.
            return record_json(research::enqueue_workspace_audio(Database(db_path), std::move(input), "user"));
          }));

  // Knowledge graph.
  table.add(command("desktop_confirm_workspace_graph_edge", opt_text("dbPath"), text("edgeId"), opt_text("status"))
                .run([](const OptText& db_path, const Text& edge_id, const OptText& status) {
                  // Only edgeId is required. Without a status the research function decides what a
                  // confirmation sets.
                  return record_json(
                      research::desktop_confirm_workspace_graph_edge(Database(db_path), edge_id, status));
                }));
  table.add(
      command("desktop_expand_workspace_graph_node", opt_text("dbPath"), opt_text("workspaceId"), opt_text("nodeId"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& node_id, const OptU64& limit) {
            // The expansion is one result and not a listing, hence record_json even though a limit
            // applies. The node may be left out too, and its absence is passed on.
            return record_json(research::expand_workspace_graph_node(Database(db_path), workspace_id, node_id, limit));
          }));
  table.add(command("desktop_list_workspace_graph_edges", opt_text("dbPath"), opt_text("workspaceId"), opt_u64("limit"))
                .run([](const OptText& db_path, const OptText& workspace_id, const OptU64& limit) {
                  return list_json(research::list_workspace_graph_edges(Database(db_path), workspace_id, limit));
                }));
  table.add(
      command("desktop_list_workspace_graph_nodes", opt_text("dbPath"), opt_text("workspaceId"), opt_text("nodeKind"),
              opt_u64("limit"))
          .run([](const OptText& db_path, const OptText& workspace_id, const OptText& node_kind, const OptU64& limit) {
            // node_kind stands where the task and audio listings have status, and has the same
            // type, so a call copied from one of them compiles with the wrong filter.
            return list_json(research::list_workspace_graph_nodes(Database(db_path), workspace_id, node_kind, limit));
          }));
  table.add(command("desktop_rebuild_workspace_graph", opt_text("dbPath"), opt_text("workspaceId"))
                .run([](const OptText& db_path, const OptText& workspace_id) {
                  // Takes no limit, unlike the graph's listings, and answers with a single record
                  // for the whole rebuild.
                  return record_json(research::rebuild_workspace_graph(Database(db_path), workspace_id));
                }));
}

}  // namespace vessa::lib
