// The research sync: its steps in order, stopping at the first failure.
#include <gtest/gtest.h>

#include "research_fixture.hpp"
#include "viewpoint_store/domain/research_sync.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

// Runs the whole research sync on one workspace and checks through table counts which steps left
// rows behind. One test repeats a sync that has nothing to find; the other makes a middle step
// fail and looks at the steps on both sides of it.
class ResearchSync : public ResearchDb {};

TEST_F(ResearchSync, EmptyWorkspaceStillLogsEachSync) {
  std::string ws = add_workspace(root, true);
  ASSERT_TRUE(sync_workspace_research_at(db, ws).has_value());
  ASSERT_TRUE(sync_workspace_research_at(db, ws).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_merge_conflicts"), 0);
  // Still three after two runs, so the second sync does not add the rules again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules"), 3);
  EXPECT_EQ(texts("SELECT summary FROM workspace_activity_log WHERE event_kind = 'research_sync'"),
            (std::vector<std::string>{"Plan 13 research operations refreshed.", "Plan 13 research operations refreshed."}));
}

TEST_F(ResearchSync, AFailingStepStopsTheLaterOnes) {
  std::string ws = add_workspace(root, true);
  // The conflict status gives the conflict step a row to insert; without it the trigger below
  // would not fire.
  add_file(ws, {.relative_path = "a.md", .conflict_status = "path_moved"});
  add_inbox_item(ws, "In", "in.md");
  run("CREATE TRIGGER refuse_conflicts BEFORE INSERT ON workspace_merge_conflicts BEGIN "
      "SELECT RAISE(ABORT, 'conflicts refused'); END",
      {});
  auto synced = sync_workspace_research_at(db, ws);
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "conflicts refused");
  // The node written before the failure stays, so the sync does not roll back its earlier steps.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'research_sync'"), 0);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
