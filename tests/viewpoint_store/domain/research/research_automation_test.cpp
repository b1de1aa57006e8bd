// Automation rules: the default rules, creation and change, and runs that really create tasks.
#include <gtest/gtest.h>

#include "../research_fixture.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

// Covers automation rules from their stored rows to what a run leaves behind. SetUp registers one
// workspace, and the tests then make rules through the public calls or the rule() helper and run
// them by id. Returned structs are compared with expected values, and raw SQL on the rule, task,
// log and graph tables shows what was really stored. Steps inside a test build on each other: a
// repeated run must find the tasks that an earlier run made and add none.
class ResearchAutomation : public ResearchDb {
 protected:
  void SetUp() override {
    // The base step comes first, because the workspace is added to the database and folder it
    // prepares.
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
  }
  // Makes a rule with no conditions or actions, so what a run does follows from its trigger kind
  // alone. The rule is disabled, yet the runs below still create tasks: running a rule by id does
  // not depend on the enabled flag. If creation fails, the test is marked failed and goes on with
  // a default rule.
  research::DesktopWorkspaceAutomationRule rule(const std::string& trigger) {
    auto made = research::desktop_create_workspace_automation_rule(
        Database(db), {.name = "r " + trigger, .trigger_kind = trigger, .enabled = false});
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.value_or(research::DesktopWorkspaceAutomationRule{});
  }
  std::string ws;
};

TEST_F(ResearchAutomation, DefaultRulesAreAddedByName) {
  RESEARCH_OK(rules, research::desktop_list_workspace_automation_rules(Database(db), std::nullopt));
  // No rule was created before this call, so listing is itself what adds the three defaults.
  ASSERT_EQ(rules.size(), 3u);
  std::map<std::string, research::DesktopWorkspaceAutomationRule> by_name;
  for (auto& r : rules) by_name[r.name] = r;
  const auto& triage = by_name.at("New file triage");
  EXPECT_EQ(triage.trigger_kind, "file_added");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(triage.conditions, (Json{{"path", "*"}}));
  EXPECT_EQ(triage.actions, (Json{"sync_inbox", "run_qa", "seed_graph", "create_triage_task"}));
  EXPECT_TRUE(triage.enabled);
  EXPECT_EQ(by_name.at("Daily research digest").conditions, (Json{{"hour", 9}}));
  EXPECT_EQ(by_name.at("Dossier freshness").actions, (Json{"check_sources", "create_followup_task"}));
  RESEARCH_OK(again, research::desktop_list_workspace_automation_rules(Database(db), ws));
  // Listing for the named workspace instead of nullopt finds the same three rows and adds no
  // second set.
  EXPECT_EQ(again.size(), 3u);

  // Only the name is set in this change, so the trigger kind must survive.
  RESEARCH_OK(renamed, research::desktop_update_workspace_automation_rule(Database(db), triage.id, {.name = "Mine"}));
  EXPECT_EQ(renamed.trigger_kind, "file_added");
  RESEARCH_OK(four, research::desktop_list_workspace_automation_rules(Database(db), ws));
  // Defaults are recognised by name. After the renaming no rule is called "New file triage", so
  // the next listing adds it afresh: two untouched defaults, "Mine" and the new one make four.
  EXPECT_EQ(four.size(), 4u);
}

TEST_F(ResearchAutomation, CreateAndUpdate) {
  // An empty name is accepted, and the fields left out take their defaults: an empty object, an
  // empty array and enabled.
  RESEARCH_OK(made,
              research::desktop_create_workspace_automation_rule(Database(db), {.name = "", .trigger_kind = "custom"}));
  EXPECT_TRUE(made.id.starts_with("wauto_"));
  EXPECT_EQ(made.conditions, Json::object());
  EXPECT_EQ(made.actions, Json::array());
  EXPECT_TRUE(made.enabled);
  EXPECT_FALSE(made.last_run_at.has_value());
  // A marker no clock can produce shows that the update wrote a new time, even if both calls fall
  // within the same tick.
  run("UPDATE workspace_automation_rules SET updated_at = 'old'", {});
  RESEARCH_OK(off, research::desktop_update_workspace_automation_rule(Database(db), made.id, {.enabled = false}));
  EXPECT_FALSE(off.enabled);
  EXPECT_EQ(off.trigger_kind, "custom");
  EXPECT_NE(off.updated_at, "old");
  // Unreadable conditions must not make the rule unusable: they read back as an empty object, and
  // an update with no fields set still succeeds.
  run("UPDATE workspace_automation_rules SET conditions_json = 'nope'", {});
  RESEARCH_OK(read_back, research::desktop_update_workspace_automation_rule(Database(db), made.id, {}));
  EXPECT_EQ(read_back.conditions, Json::object());
  auto missing = research::desktop_update_workspace_automation_rule(Database(db), "wauto_none", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(ResearchAutomation, RunsByTriggerKind) {
  // Dry run by default: nothing but the run stamp and the log.
  auto digest = rule("daily_digest");
  // This item gives the digest nothing to count yet. Only ensure_triage_tasks, further down, turns
  // it into the one open task.
  add_inbox_item(ws, "In", "in.md");
  RESEARCH_OK(dry, research::run_workspace_automation_rule(Database(db), digest.id, std::nullopt));
  EXPECT_TRUE(dry.dry_run);
  EXPECT_EQ(dry.message, "Dry run completed; no files were changed.");
  EXPECT_EQ(dry.created_tasks, 0u);
  ASSERT_TRUE(dry.activity_id.has_value());
  // Joining summary and payload checks both columns of the log row in one comparison.
  EXPECT_EQ(texts("SELECT summary || ' ' || payload_json FROM workspace_activity_log WHERE id = '" + *dry.activity_id +
                  "'"),
            std::vector<std::string>{
                R"(Automation dry run completed. {"actions":[],"createdTasks":0,"dryRun":true,"ruleName":"r daily_digest"})"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks"), 0);
  // Even a dry run stamps the rule, and both columns get the same time. The count is 1 because no
  // other rule has been made or listed here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules WHERE last_run_at IS NOT NULL AND "
                  "last_run_at = updated_at"),
            1);

  // The digest: nothing without open tasks, one digest task with them, none the second time.
  RESEARCH_OK(empty, research::run_workspace_automation_rule(Database(db), digest.id, false));
  EXPECT_EQ(empty.created_tasks, 0u);
  EXPECT_EQ(empty.message, "Automation rule executed.");
  ASSERT_TRUE(research::ensure_triage_tasks(Database(db), ws).has_value());
  RESEARCH_OK(one, research::run_workspace_automation_rule(Database(db), digest.id, false));
  EXPECT_EQ(one.created_tasks, 1u);
  // The detail counts one open task, the triage task, so the digest task is not included in its
  // own count. Its source_id is the rule's id.
  EXPECT_EQ(texts("SELECT title || '|' || detail || '|' || priority || '|' || source_id FROM "
                  "workspace_research_tasks WHERE task_kind = 'daily_digest'"),
            std::vector<std::string>{"整理今日研究摘要|当前有 1 个待办研究任务。|3|" + digest.id});
  RESEARCH_OK(second, research::run_workspace_automation_rule(Database(db), digest.id, false));
  EXPECT_EQ(second.created_tasks, 0u);
  // Still none when more than 20 open tasks outrank the digest task.
  for (int i = 0; i < 25; ++i) {
    // Priority 1 goes ahead of the digest's 3, so these 25 tasks push it out of the first 20. A
    // duplicate check that read only such a short list would miss it and create a second one.
    ASSERT_TRUE(research::create_workspace_research_task(
                    Database(db), {.task_kind = "k", .priority = 1, .title = "urgent " + std::to_string(i)}, "user")
                    .has_value());
  }
  RESEARCH_OK(third, research::run_workspace_automation_rule(Database(db), digest.id, false));
  EXPECT_EQ(third.created_tasks, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE task_kind = 'daily_digest'"), 1);

  // Dossier freshness: one task per open question, once.
  add_dossier(ws, "D", "## Open Questions\n- a\n- b\n- c\n");
  auto freshness = rule("dossier_updated");
  RESEARCH_OK(three_questions, research::run_workspace_automation_rule(Database(db), freshness.id, false));
  // The three list entries a, b and c under the heading give one task each.
  EXPECT_EQ(three_questions.created_tasks, 3u);
  RESEARCH_OK(zero, research::run_workspace_automation_rule(Database(db), freshness.id, false));
  EXPECT_EQ(zero.created_tasks, 0u);

  // Another trigger kind only records the run.
  auto other = rule("custom");
  RESEARCH_OK(custom, research::run_workspace_automation_rule(Database(db), other.id, false));
  EXPECT_EQ(custom.created_tasks, 0u);
  // A real run that creates nothing is still logged, with dryRun false.
  EXPECT_EQ(texts("SELECT payload_json FROM workspace_activity_log WHERE id = '" + *custom.activity_id + "'"),
            std::vector<std::string>{R"({"actions":[],"createdTasks":0,"dryRun":false,"ruleName":"r custom"})"});

  auto missing = research::run_workspace_automation_rule(Database(db), "wauto_none", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

// New files: the quality checks run first, then the graph and the triage; a failing quality check
// ends the run before its time stamp moves.
TEST_F(ResearchAutomation, FileAddedRunsTheQualityChecksFirst) {
  add_file(ws, {.relative_path = "a.md"});
  add_inbox_item(ws, "In", "in.md");
  auto triage = rule("file_added");
  // Calling the checks directly first tells which outcome to expect from the rule in this
  // environment; both branches below are valid results.
  auto qa = run_workspace_qa(Database(db), ws);
  auto run = research::run_workspace_automation_rule(Database(db), triage.id, false);
  if (!qa) {
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), qa.error());
    // Only the one rule exists, so a count of 1 means it was left unstamped. The empty graph shows
    // that seeding had not started when the checks failed.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules WHERE last_run_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes"), 0);
    return;
  }
  ASSERT_TRUE(run.has_value()) << run.error();
  // The single inbox item yields the single triage task.
  EXPECT_EQ(run->created_tasks, 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'file'"), 1);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
