// Research tasks: defaults, list filters and order, changes, finished tasks recorded in their dossier
// (without losing a hand edit of the dossier file), triage tasks and dossier follow-ups.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/files.hpp"
#include "../research_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

// Runs the research task functions against a SQLite database and a workspace folder, then reads
// the outcome back through raw SQL and from disk. Before a test body starts, one active workspace
// is inserted and its id kept in ws, so a task created without a workspace lands there. Tests make
// tasks through create, which fails the test on an error, while rows that need fixed ids, stamps
// or states are written with run. Several calls are repeated on purpose, because a second pass
// must not duplicate tasks or dossier lines.
class ResearchTasks : public ResearchDb {
 protected:
  void SetUp() override {
    // The base goes first because it fills in root; add_workspace would otherwise register an
    // empty path.
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
  }
  research::DesktopWorkspaceResearchTask create(research::DesktopWorkspaceResearchTaskInput input) {
    auto made = research::create_workspace_research_task(Database(db), std::move(input), "user");
    // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and does not compile
    // in a function that returns one. After a failure the caller goes on with a default task.
    EXPECT_TRUE(made.has_value()) << made.error();
    return made.value_or(research::DesktopWorkspaceResearchTask{});
  }
  std::string ws;
};

TEST_F(ResearchTasks, CreateDefaultsAndWorkspaces) {
  auto task = create({.task_kind = "read", .title = "Read it"});
  EXPECT_TRUE(task.id.starts_with("wtask_"));
  // Six characters of prefix and the 26 of a ULID, 32 in all.
  EXPECT_EQ(task.id.size(), 6u + 26u);
  EXPECT_EQ(task.workspace_id, ws);
  EXPECT_EQ(task.status, "todo");
  EXPECT_EQ(task.priority, 2);
  // An optional counts as set even when it holds an empty string, so this also rules out blanks
  // stored in place of absent values.
  EXPECT_FALSE(task.detail || task.source_type || task.source_id || task.workspace_file_id || task.block_id ||
               task.dossier_id || task.due_at);
  EXPECT_EQ(task.created_at, task.updated_at);
  EXPECT_EQ(texts("SELECT actor || ' ' || event_kind || ' ' || entity_id FROM workspace_activity_log"),
            std::vector<std::string>{"user task_created " + task.id});

  auto elsewhere = create({.workspace_id = " nowhere ", .task_kind = "k", .status = "", .title = ""});
  EXPECT_EQ(elsewhere.workspace_id, " nowhere ");
  EXPECT_EQ(elsewhere.status, "");

  run("UPDATE workspaces SET is_active = 0", {});
  // A blank id counts as no id and falls back to the active workspace, and the update above has
  // left none.
  auto none = research::create_workspace_research_task(Database(db),
                                                       {.workspace_id = "  ", .task_kind = "k", .title = "t"}, "user");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "NO_ACTIVE_WORKSPACE");
}

TEST_F(ResearchTasks, ListOrderFiltersAndLimits) {
  // The order under test is ascending priority, then latest updated_at: t2 has priority 1, t3 and
  // t1 share 2 but t3 is a second newer, and t4 has 3.
  run("INSERT INTO workspace_research_tasks (id, workspace_id, task_kind, status, priority, title, created_at, "
      "updated_at) VALUES ('t1', ?1, 'k', 'todo', 2, 'a', 'x', '2026-01-01T00:00:01Z'), "
      "('t2', ?1, 'k', 'done', 1, 'b', 'x', '2026-01-01T00:00:00Z'), "
      "('t3', ?1, 'k', 'todo', 2, 'c', 'x', '2026-01-01T00:00:02Z'), "
      "('t4', ?1, 'k', 'Todo', 3, 'd', 'x', '2026-01-01T00:00:03Z')",
      {ws});
  struct Case {
    OptText status;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, {"t2", "t3", "t1", "t4"}},
                        {"all", std::nullopt, {"t2", "t3", "t1", "t4"}},
                        {"  ", std::nullopt, {"t2", "t3", "t1", "t4"}},
                        {"todo", std::nullopt, {"t3", "t1"}},
                        {" todo", std::nullopt, {}},
                        {std::nullopt, 2, {"t2", "t3"}},
                        {std::nullopt, 0, {}}};
  for (const auto& c : cases) {
    RESEARCH_OK(tasks, research::list_workspace_research_tasks(Database(db), std::nullopt, c.status, c.limit));
    std::vector<std::string> ids;
    for (const auto& t : tasks) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.status.value_or("<none>");
  }
}

TEST_F(ResearchTasks, UpdatesKeepWhatIsNotGiven) {
  // Priority 5 differs from the default 2, so an update that fell back to defaults would show.
  auto task = create({.task_kind = "k", .priority = 5, .title = "t", .detail = "d", .due_at = "2027-01-01"});
  RESEARCH_OK(renamed, research::update_workspace_research_task(Database(db), task.id, {.title = "t2"}));
  EXPECT_EQ(renamed.title, "t2");
  EXPECT_EQ(renamed.status, "todo");
  EXPECT_EQ(renamed.priority, 5);
  EXPECT_EQ(renamed.detail, "d");
  EXPECT_EQ(renamed.due_at, "2027-01-01");
  RESEARCH_OK(archived, research::desktop_archive_workspace_research_task(Database(db), task.id));
  EXPECT_EQ(archived.status, "archived");
  // Archiving logs the same event kind as an update, and the payload carries the resulting status
  // even when just the title changed. Sorting by rowid gives insertion order without relying on
  // time stamps, which could be equal.
  EXPECT_EQ(texts("SELECT payload_json FROM workspace_activity_log WHERE event_kind = 'task_updated' ORDER BY rowid"),
            (std::vector<std::string>{R"({"status":"todo"})", R"({"status":"archived"})"}));
  auto missing = research::update_workspace_research_task(Database(db), "wtask_none", {.title = "x"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(ResearchTasks, DoneTasksAreRecordedInTheirDossier) {
  std::filesystem::create_directories(root / "dossiers");
  const std::string stored = "# Plan\n\nbody\n";
  vessa::testing::write_text(root / "dossiers" / "plan.md", stored);
  std::string dossier = add_dossier(ws, "Plan", stored, "dossiers/plan.md");
  auto task = create({.task_kind = "k", .title = "Check", .dossier_id = dossier});

  RESEARCH_OK(done, research::update_workspace_research_task(Database(db), task.id, {.status = "done"}));
  const std::string line = "- [x] Check \u00b7 `" + task.id + "`\n";
  // The heading is added because the dossier has no such section yet; the next completion reuses
  // it.
  const std::string expected = stored + "\n## Task Updates\n\n" + line;
  EXPECT_EQ(texts("SELECT markdown FROM research_dossiers")[0], expected);
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "plan.md"), expected);

  // Marking it done again adds no second line but still moves the dossier's time stamp.
  run("UPDATE research_dossiers SET updated_at = 'old'", {});
  // No status is given here, yet the dossier is touched: what counts is that the task is done
  // after the update, not that it has just become so.
  RESEARCH_OK(again, research::update_workspace_research_task(Database(db), task.id, {.title = "Check"}));
  EXPECT_EQ(texts("SELECT markdown FROM research_dossiers")[0], expected);
  EXPECT_NE(texts("SELECT updated_at FROM research_dossiers")[0], "old");

  // The user edits the file by hand; the next completion appends to the edit instead of replacing it.
  const std::string edited = expected + "\nmy own notes\n";
  // The database row keeps the old text for now, so a completion built from the row would lose the
  // notes.
  vessa::testing::write_text(root / "dossiers" / "plan.md", edited);
  auto second = create({.task_kind = "k", .title = "Second", .dossier_id = dossier});
  RESEARCH_OK(second_done, research::update_workspace_research_task(Database(db), second.id, {.status = "done"}));
  // The new line goes at the very end, after the notes. The row then takes over the edited text
  // together with it.
  const std::string with_second = edited + "- [x] Second \u00b7 `" + second.id + "`\n";
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "plan.md"), with_second);
  EXPECT_EQ(texts("SELECT markdown FROM research_dossiers")[0], with_second);

  // A task whose dossier is gone is still marked done.
  auto orphan = create({.task_kind = "k", .title = "Orphan", .dossier_id = "wdossier_none"});
  RESEARCH_OK(orphan_done, research::update_workspace_research_task(Database(db), orphan.id, {.status = "done"}));
  EXPECT_EQ(orphan_done.status, "done");
}

TEST_F(ResearchTasks, TriageAndFollowUps) {
  std::string first = add_inbox_item(ws, "One", "in/one.md");
  add_inbox_item(ws, "Two", "in/two.md");
  add_inbox_item(ws, "Three", "in/three.md");
  // This archived task already covers the first item, so triage adds tasks for Two and Three
  // alone: 1 + 2 = 3, and still 3 after the second call.
  auto existing = create({.task_kind = "triage", .status = "archived", .title = "old", .source_type = "INBOX_ITEM",
                          .source_id = first});
  ASSERT_TRUE(research::ensure_triage_tasks(Database(db), ws).has_value());
  ASSERT_TRUE(research::ensure_triage_tasks(Database(db), ws).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE task_kind = 'triage'"), 3);
  EXPECT_EQ(texts("SELECT title || '|' || detail || '|' || priority FROM workspace_research_tasks WHERE title LIKE "
                  "'%Two'"),
            std::vector<std::string>{"处理 Inbox · Two|检查并处理 in/two.md|2"});

  std::string questions = "# D\n\n## Open Questions\n";
  for (int i = 1; i <= 8; ++i) questions += "- [ ] Q" + std::to_string(i) + "\n";
  std::string dossier = add_dossier(ws, "Deep", questions);
  // Six of the eight open questions become tasks. The second call makes none, so six is not a
  // batch size that repeated calls would work through.
  RESEARCH_OK(made, research::ensure_dossier_followup_tasks(Database(db), ws));
  EXPECT_EQ(made, 6u);
  RESEARCH_OK(none, research::ensure_dossier_followup_tasks(Database(db), ws));
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(texts("SELECT detail || '|' || source_type || '|' || dossier_id || '|' || priority FROM "
                  "workspace_research_tasks WHERE title = 'Q1'"),
            std::vector<std::string>{"来自 Dossier · Deep|DOSSIER_OPEN_QUESTION|" + dossier + "|1"});
  // An archived follow-up comes back; a done one does not.
  run("UPDATE workspace_research_tasks SET status = 'archived' WHERE title = 'Q1'", {});
  run("UPDATE workspace_research_tasks SET status = 'done' WHERE title = 'Q2'", {});
  // The returned count includes revived tasks: Q1 gives the 1, while Q2 and the two questions left
  // out before add nothing.
  RESEARCH_OK(back, research::ensure_dossier_followup_tasks(Database(db), ws));
  EXPECT_EQ(back, 1u);
}

// One triage step takes the first 50 new items the inbox lists (newest first), whatever order they
// were written in; the older ones wait for the next step.
TEST_F(ResearchTasks, TriageTakesTheNewestFiftyItemsFirst) {
  std::vector<std::string> oldest;
  for (int i = 0; i < 55; ++i) {
    // 23 and 55 share no factor, so second takes each value from 0 to 54 once: 0, 23, 46, 14 and
    // so on.
    const int second = (i * 23) % 55;  // written out of stamp order
    std::string id = add_inbox_item(ws, "Item " + std::to_string(second), "in/" + std::to_string(second) + ".md");
    char stamp[32];
    // Fixed-width fields make text order equal time order; 54 becomes 2026-01-01T00:00:54Z.
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02dZ", second / 60, second % 60);
    // add_inbox_item stamps its rows with 'x', so the order has to be set afterwards.
    run("UPDATE workspace_inbox_items SET updated_at = ?2 WHERE id = ?1", {id, std::string(stamp)});
    // With 55 items and room for 50, the five lowest stamps, 0 to 4, must be left out.
    if (second < 5) oldest.push_back(id);
  }
  ASSERT_TRUE(research::ensure_triage_tasks(Database(db), ws).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE task_kind = 'triage'"), 50);
  for (const auto& id : oldest) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE source_id = '" + id + "'"), 0) << id;
  }
  ASSERT_TRUE(research::ensure_triage_tasks(Database(db), ws).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE task_kind = 'triage'"), 50)
      << "the same 50 stay first while they are new";
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
