/*
 * Refreshes the research data derived from a workspace in a fixed order, stopping at the first
 * step that fails and leaving the earlier steps' results in place.
 */
#include "viewpoint_store/domain/research_sync.hpp"

#include "viewpoint_store/domain/research_support.hpp"

namespace vessa::viewpoint_store::domain {

core::Status sync_workspace_research_at(const std::optional<std::string>& db_path, const std::string& workspace_id) {
  namespace research = workspace_research;
  RESEARCH_CHECK(research::rebuild_workspace_graph_at(db_path, workspace_id));
  RESEARCH_CHECK(research::refresh_workspace_merge_conflicts_at(db_path, workspace_id));
  RESEARCH_CHECK(research::ensure_triage_tasks_at(db_path, workspace_id));
  // Opened only here because the steps above take the database path, while the remaining two work
  // on a connection. The activity entry comes last, so it is written only after a complete run,
  // and its own failure is ignored.
  RESEARCH_TRY(connection, local_connection(db_path));
  RESEARCH_CHECK(research::ensure_default_automation_rules(connection, workspace_id));
  (void)research::log_workspace_activity_at_connection(connection, workspace_id, "system", "research_sync",
                                                       std::string("workspace"), workspace_id,
                                                       "Plan 13 research operations refreshed.", core::Json::object());
  return {};
}

}  // namespace vessa::viewpoint_store::domain
