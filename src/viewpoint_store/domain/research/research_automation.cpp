// Automation rules: stored recipes of a workspace, the three default rules, and runs that do the
// fixed work of the rule's trigger kind.
#include <algorithm>
#include <utility>
#include <vector>

#include "viewpoint_store/domain/research/research_support.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"

namespace vessa::viewpoint_store::domain::workspace_research {
using namespace detail;

namespace {

// The condition and action strings are inserted into the rule row as they stand, without a parse,
// so an edit here must keep them valid JSON.
struct DefaultRule {
  const char* name;
  const char* trigger;
  const char* conditions;
  const char* actions;
};

// The name is the key by which a workspace's copy is recognised. Renaming an entry here adds a
// second rule to workspaces that hold the old one, while a changed trigger, condition or action
// does not reach rows already stored. A run branches on the trigger kind alone and does not read
// the stored actions.
constexpr DefaultRule kDefaultRules[] = {
    {"New file triage", "file_added", R"({"path":"*"})",
     R"(["sync_inbox","run_qa","seed_graph","create_triage_task"])"},
    {"Daily research digest", "daily_digest", R"({"hour":9})",
     R"(["summarize_open_tasks","summarize_qa","summarize_dossier_changes"])"},
    {"Dossier freshness", "dossier_updated", R"({"staleDays":7})", R"(["check_sources","create_followup_task"])"},
};

// An unknown id comes back as an error, so callers can use the rule without a further check for
// existence.
core::Result<DesktopWorkspaceAutomationRule> rule_by_id(const Connection& connection, const std::string& id) {
  return connection.query_row("SELECT * FROM workspace_automation_rules WHERE id = ?1", {id},
                              automation_rule_from_row);
}

}  // namespace

// Can be repeated freely: a default whose name the workspace already has is left as it is, with
// the user's changes to its other fields. A default that was renamed or deleted is inserted again
// on the next call.
core::Status ensure_default_automation_rules(const Connection& connection, const std::string& workspace_id) {
  const std::string now = core::current_timestamp();
  for (const auto& rule : kDefaultRules) {
    auto found = connection.query_row("SELECT 1 FROM workspace_automation_rules WHERE workspace_id = ?1 AND name = ?2 "
                                      "LIMIT 1",
                                      {workspace_id, std::string(rule.name)},
                                      [](const Statement&) -> core::Result<bool> { return true; });
    if (found) continue;
    // NotFound is the expected answer for a default that is still to be inserted; another error
    // stops the seeding.
    if (!found.error().is(core::ErrorKind::NotFound)) return core::fail(found.error());
    auto inserted = connection.execute(
        "INSERT INTO workspace_automation_rules (id, workspace_id, name, trigger_kind, conditions_json, actions_json, "
        "enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8)",
        {new_id("wauto_"), workspace_id, std::string(rule.name), std::string(rule.trigger),
         std::string(rule.conditions), std::string(rule.actions), now, now});
    // Another connection may insert the same rule between the lookup and this insert. The unique
    // violation then means the rule is there, which is all this function has to ensure.
    if (!inserted && !inserted.error().is(core::ErrorKind::Unique)) return core::fail(inserted.error());
  }
  return {};
}

core::Result<std::vector<DesktopWorkspaceAutomationRule>> desktop_list_workspace_automation_rules(
    const Database& db, const OptText& workspace_id) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, workspace_id));
  VESSA_TRY(auto connection, db.connect());
  // Seeding comes before the query, so the first listing of a new workspace already shows the
  // defaults.
  VESSA_CHECK(ensure_default_automation_rules(connection, workspace));
  return connection.query_all(
      "SELECT * FROM workspace_automation_rules WHERE workspace_id = ?1 ORDER BY " + newest("updated_at"), {workspace},
      automation_rule_from_row);
}

core::Result<DesktopWorkspaceAutomationRule> desktop_create_workspace_automation_rule(
    const Database& db, const DesktopWorkspaceAutomationRuleInput& input) {
  VESSA_TRY(auto workspace, resolve_workspace_id(db, input.workspace_id));
  VESSA_TRY(auto connection, db.connect());
  const std::string id = new_id("wauto_");
  const std::string now = core::current_timestamp();
  // Omitted conditions are stored as {}, omitted actions as [], and a rule without an enabled flag
  // starts enabled. In contrast to the seeding of defaults, a unique violation is returned to the
  // caller here.
  VESSA_CHECK(connection.execute(
      "INSERT INTO workspace_automation_rules (id, workspace_id, name, trigger_kind, conditions_json, actions_json, "
      "enabled, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, workspace, input.name, input.trigger_kind, compact(input.conditions.value_or(Json::object())),
       compact(input.actions.value_or(Json::array())), core::sqlite::param(input.enabled.value_or(true)), now, now}));
  return rule_by_id(connection, id);
}

core::Result<DesktopWorkspaceAutomationRule> desktop_update_workspace_automation_rule(
    const Database& db, const std::string& rule_id, const DesktopWorkspaceAutomationRuleUpdate& update) {
  VESSA_TRY(auto connection, db.connect());
  // Reading the rule first serves two ends: an unknown id fails here, where the UPDATE would match
  // no row without an error, and the stored values fill the fields the update omits. An update
  // with just enabled = false therefore rewrites name, trigger, conditions and actions with their
  // present values.
  VESSA_TRY(auto stored, rule_by_id(connection, rule_id));
  VESSA_CHECK(connection.execute(
      "UPDATE workspace_automation_rules SET name = ?2, trigger_kind = ?3, conditions_json = ?4, actions_json = ?5, "
      "enabled = ?6, updated_at = ?7 WHERE id = ?1",
      {rule_id, update.name.value_or(stored.name), update.trigger_kind.value_or(stored.trigger_kind),
       compact(update.conditions.value_or(stored.conditions)), compact(update.actions.value_or(stored.actions)),
       core::sqlite::param(update.enabled.value_or(stored.enabled)), core::current_timestamp()}));
  return rule_by_id(connection, rule_id);
}

core::Result<DesktopWorkspaceAutomationRunResult> run_workspace_automation_rule(const Database& db,
                                                                                const std::string& rule_id,
                                                                                std::optional<bool> dry_run_flag) {
  VESSA_TRY(auto connection, db.connect());
  VESSA_TRY(auto rule, rule_by_id(connection, rule_id));
  // A caller that gives no flag gets a dry run; real work needs an explicit false.
  const bool dry_run = dry_run_flag.value_or(true);
  std::vector<std::string> actions;
  std::uint64_t created = 0;
  const std::string summary = dry_run ? "Automation dry run completed." : "Automation rule executed.";
  // A trigger kind that matches none of the branches does no work, yet the run is still logged
  // with an empty action list and zero tasks. A step that fails returns at once, so neither the
  // activity entry nor last_run_at is written for that run.
  if (!dry_run) {
    const OptText workspace = rule.workspace_id;
    if (rule.trigger_kind == "file_added") {
      VESSA_CHECK(run_workspace_qa(db, workspace));
      VESSA_CHECK(rebuild_workspace_graph(db, workspace));
      VESSA_CHECK(ensure_triage_tasks(db, rule.workspace_id));
      // The list is read after the triage tasks are ensured, otherwise tasks added by this run
      // would be missing from the count.
      VESSA_TRY(auto open, list_workspace_research_tasks(db, workspace, std::string("todo"), 500));
      created = static_cast<std::uint64_t>(
          std::count_if(open.begin(), open.end(), [](const auto& task) { return task.task_kind == "triage"; }));
      actions = {"run_qa", "seed_graph", "create_triage_task"};
    } else if (rule.trigger_kind == "daily_digest") {
      VESSA_TRY(auto open, list_workspace_research_tasks(db, workspace, std::string("todo"), 20));
      // The list holds the 20 most urgent tasks only; an open digest task ranked below them still counts.
      VESSA_TRY(auto listed_workspace, resolve_workspace_id(db, workspace));
      auto digest = connection.query_all(
          "SELECT 1 FROM workspace_research_tasks WHERE workspace_id = ?1 AND status = 'todo' AND "
          "task_kind = 'daily_digest' LIMIT 1",
          {listed_workspace}, [](const Statement& row) { return row.get_i64(0); });
      // The result must be checked before it is dereferenced below; a failed query is not the same
      // as no digest task.
      VESSA_CHECK(digest);
      const bool has_digest = !digest->empty();
      if (!open.empty() && !has_digest) {
        DesktopWorkspaceResearchTaskInput input;
        input.workspace_id = rule.workspace_id;
        input.task_kind = "daily_digest";
        input.status = "todo";
        input.priority = 3;
        input.title = "整理今日研究摘要";
        input.detail = "当前有 " + std::to_string(open.size()) + " 个待办研究任务。";
        input.source_type = "AUTOMATION_RULE";
        input.source_id = rule.id;
        VESSA_CHECK(create_workspace_research_task(db, std::move(input), "user"));
        created = 1;
      }
      actions = {"summarize_open_tasks"};
    } else if (rule.trigger_kind == "dossier_updated") {
      VESSA_TRY(auto count, ensure_dossier_followup_tasks(db, rule.workspace_id));
      created = count;
      actions = {"create_followup_task"};
    }
  }
  // The actions are the steps this run carried out, not the rule's stored list, so a dry run logs
  // an empty array.
  Json payload{{"actions", actions}, {"createdTasks", created}, {"dryRun", dry_run}, {"ruleName", rule.name}};
  auto logged = log_workspace_activity(connection, {rule.workspace_id, "automation", "automation_run",
                                                    "workspace_automation_rule", rule.id, summary, payload});
  // Dry runs reach this too. Both stamps take the same value, and since the rule list is ordered
  // by updated_at, a run also changes the rule's place in it.
  VESSA_CHECK(connection.execute(
      "UPDATE workspace_automation_rules SET last_run_at = ?2, last_error = NULL, updated_at = ?2 WHERE id = ?1",
      {rule.id, core::current_timestamp()}));
  DesktopWorkspaceAutomationRunResult result;
  result.ok = true;
  result.dry_run = dry_run;
  result.message = dry_run ? "Dry run completed; no files were changed." : "Automation rule executed.";
  result.created_tasks = created;
  // A failed log entry does not fail the run; the result then has no activity id.
  if (logged) result.activity_id = *logged;
  return result;
}

}  // namespace vessa::viewpoint_store::domain::workspace_research
