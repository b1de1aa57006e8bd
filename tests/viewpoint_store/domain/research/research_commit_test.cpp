// Research writes whose commit fails (the disk is full) answer that failure, and store nothing they
// report: the graph rebuild and the research sync's graph, the merge-conflict refresh, a finished
// task recorded in its dossier, the extension's dossier evidence (whose file stays as it was).
#include <gtest/gtest.h>

#include <functional>

#include "../research_fixture.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/domain/research/research_bridge.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

namespace fs = std::filesystem;

class ResearchCommit : public ResearchDb {
 protected:
  void SetUp() override {
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
    keep = connection();  // keeps the log and its index file open, so the limit meets the commit itself
  }
  std::string ws;
  core::sqlite::Connection keep;
};

constexpr rlim_t kSmallFiles = 1024;
// Room for a few pages of the write-ahead log (emptied first), so small writes after a failure still
// succeed, as on a disk that is almost full.
constexpr rlim_t kFewPages = 16 * 1024;

TEST_F(ResearchCommit, GraphWritesAnswerAFailedCommit) {
  // Enough files that the graph and the conflicts take more pages than the limit leaves.
  for (int i = 0; i < 150; ++i) {
    add_file(ws, {.relative_path = "notes/n" + std::to_string(i) + ".md", .title = "Note " + std::to_string(i),
                  .conflict_status = "frontmatter_missing_vessa_id"});
  }
  struct Case {
    const char* name;
    std::function<core::Status()> write;
    const char* stored;  // what a successful write leaves
  };
  const Case cases[] = {
      {"graph rebuild",
       [&]() -> core::Status {
         auto done = research::rebuild_workspace_graph(Database(db), ws);
         if (!done) return core::fail(done.error());
         return {};
       },
       "SELECT COUNT(*) FROM workspace_graph_nodes"},
      {"research sync", [&] { return sync_workspace_research(Database(db), ws); },
       "SELECT COUNT(*) FROM workspace_graph_nodes"},
      {"merge-conflict refresh", [&] { return research::refresh_workspace_merge_conflicts(Database(db), ws); },
       "SELECT COUNT(*) FROM workspace_merge_conflicts"},
  };
  // The sync's default rules and its state table exist from an earlier sync of another workspace,
  // so the graph is the sync's first write.
  std::string other = add_workspace(dir / "other", false);
  ASSERT_TRUE(sync_workspace_research(Database(db), other).has_value());
  auto forget = [&] {
    for (const char* table : {"workspace_graph_nodes", "workspace_graph_edges", "workspace_research_sync_state",
                              "workspace_merge_conflicts"}) {
      run(std::string("DELETE FROM ") + table, {});
    }
  };
  forget();
  for (const auto& c : cases) {
    core::Status outcome;
    ASSERT_TRUE(keep.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    {
      FileSizeLimit full(kFewPages);
      outcome = c.write();
    }
    EXPECT_FALSE(outcome.has_value()) << c.name << " reported success";
    EXPECT_EQ(count(c.stored), 0) << c.name;
    // With room again the same call stores its rows.
    ASSERT_TRUE(c.write().has_value()) << c.name;
    EXPECT_GT(count(c.stored), 0) << c.name;
    forget();
  }
}

TEST_F(ResearchCommit, DossierAppendsAnswerAFailedCommitAndKeepTheFile) {
  fs::create_directories(root / "dossiers");
  const std::string stored = "# Plan\n";
  vessa::testing::write_text(root / "dossiers" / "plan.md", stored);
  const std::string with_file = add_dossier(ws, "Plan", stored, "dossiers/plan.md");
  const std::string without_file = add_dossier(ws, "Bare", stored);
  auto markdown = [&](const std::string& id) {
    return texts("SELECT markdown FROM research_dossiers WHERE id = '" + id + "'").at(0);
  };

  research::DesktopWorkspaceResearchTask task;
  task.id = "wtask_x";
  task.title = "Check";
  task.dossier_id = without_file;
  {
    FileSizeLimit full(kSmallFiles);
    EXPECT_FALSE(research::append_dossier_task_completion(keep, Database(db), task).has_value());
  }
  EXPECT_EQ(markdown(without_file), stored);

  research::ExtensionDossierEvidenceRequest request{with_file, "https://e", "Quote", "picked", "", "", ""};
  {
    FileSizeLimit full(kSmallFiles);
    auto appended = research::append_extension_dossier_evidence(Database(db), ws, request);
    EXPECT_FALSE(appended.has_value()) << appended->markdown;
  }
  EXPECT_EQ(markdown(with_file), stored);
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "plan.md"), stored);

  // With room the evidence lands in both, identically.
  RESEARCH_OK(landed, research::append_extension_dossier_evidence(Database(db), ws, request));
  EXPECT_EQ(markdown(with_file), landed.markdown);
  EXPECT_EQ(vessa::testing::read_text(root / "dossiers" / "plan.md"), landed.markdown);
}

TEST_F(ResearchCommit, TaskUpdateAnswersAnAppendThatWasNotStored) {
  const std::string dossier = add_dossier(ws, "Plan", "# Plan\n");
  RESEARCH_OK(task, research::create_workspace_research_task(
                        Database(db), {.task_kind = "k", .title = "Check", .dossier_id = dossier}, "user"));
  // The dossier row refuses every change, as a full disk would.
  exec("CREATE TRIGGER refuse_dossier BEFORE UPDATE ON research_dossiers BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto done = research::update_workspace_research_task(Database(db), task.id, {.status = "done"});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "refused");
  exec("DROP TRIGGER refuse_dossier");
  RESEARCH_OK(again, research::update_workspace_research_task(Database(db), task.id, {.status = "done"}));
  EXPECT_NE(texts("SELECT markdown FROM research_dossiers")[0].find("- [x] Check"), std::string::npos);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
