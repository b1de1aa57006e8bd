// The research sync: its steps in order, stopping at the first failure.
#include <gtest/gtest.h>

#include "../research_fixture.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

class ResearchSync : public ResearchDb {};

TEST_F(ResearchSync, EmptyWorkspaceStillLogsEachSync) {
  std::string ws = add_workspace(root, true);
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_merge_conflicts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules"), 3);
  EXPECT_EQ(texts("SELECT summary FROM workspace_activity_log WHERE event_kind = 'research_sync'"),
            (std::vector<std::string>{"Plan 13 research operations refreshed.", "Plan 13 research operations refreshed."}));
}

TEST_F(ResearchSync, AFailingStepStopsTheLaterOnes) {
  std::string ws = add_workspace(root, true);
  add_file(ws, {.relative_path = "a.md", .conflict_status = "path_moved"});
  add_inbox_item(ws, "In", "in.md");
  run("CREATE TRIGGER refuse_conflicts BEFORE INSERT ON workspace_merge_conflicts BEGIN "
      "SELECT RAISE(ABORT, 'conflicts refused'); END",
      {});
  auto synced = sync_workspace_research(Database(db), ws);
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error(), "conflicts refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_automation_rules"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'research_sync'"), 0);
}

// A sync whose graph inputs are those of the last rebuild leaves the graph as it is (and still logs
// the rebuild); any change to what the graph is built from, or a graph row gone, rebuilds it.
TEST_F(ResearchSync, TheGraphIsRebuiltWhenWhatItIsBuiltFromChanges) {
  std::string ws = add_workspace(root, true);
  std::string file = add_file(ws, {.relative_path = "a.md", .title = std::string("Old title")});
  auto node_title = [&] {
    auto found = texts("SELECT title FROM workspace_graph_nodes WHERE node_kind = 'file'");
    return found.empty() ? std::string() : found.front();
  };
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  auto stamps = texts("SELECT updated_at FROM workspace_graph_nodes ORDER BY id");
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  EXPECT_EQ(texts("SELECT updated_at FROM workspace_graph_nodes ORDER BY id"), stamps);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'graph_rebuild'"), 3);
  EXPECT_EQ(node_title(), "Old title");

  struct Case {
    const char* change;
    std::string sql;
  } cases[] = {
      {"file title", "UPDATE workspace_files SET title = 'New title' WHERE id = '" + file + "'"},
      {"node gone", "DELETE FROM workspace_graph_nodes WHERE node_kind = 'file'"},
      {"new block", "INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, block_type, "
                    "text, ordinal, created_at, updated_at) VALUES ('wblock_1', '" + ws + "', '" + file +
                    "', 'w1', 'p', 'Block words', 0, 'x', 'x')"},
  };
  for (const auto& c : cases) {
    run(c.sql, {});
    ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value()) << c.change;
    EXPECT_EQ(node_title(), "New title") << c.change;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'block'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_edges WHERE edge_kind = 'contains'"), 1);
}

// The triage tasks a sync makes are graph inputs: the graph it leaves holds them, with the digest a
// rebuild of those inputs would store, so the next sync finds nothing to redo.
TEST_F(ResearchSync, TheTasksASyncMakesAreInTheGraphItLeaves) {
  std::string ws = add_workspace(root, true);
  add_file(ws, {.relative_path = "a.md", .title = std::string("A")});
  add_inbox_item(ws, "One", "in/one.md");
  add_inbox_item(ws, "Two", "in/two.md");
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_research_tasks WHERE task_kind = 'triage'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'task'"), 2);
  const auto digest = texts("SELECT graph_inputs FROM workspace_research_sync_state");
  ASSERT_EQ(digest.size(), 1u);

  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  EXPECT_EQ(texts("SELECT graph_inputs FROM workspace_research_sync_state"), digest);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'task'"), 2);
  // The first sync's rebuild and its tasks' update, then the second's unchanged graph.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'graph_rebuild'"), 3);
}

// A sync's graph on a workspace that had none is written from its own plan of new rows, its nodes'
// metadata from a fixed template: the metadata must be the general JSON writer's text, and a rebuild
// over the graph, which compares every row's values with what it derives, must find nothing to
// rewrite. The texts hold what a JSON writer escapes or mends: quotes, backslashes, control
// characters, non-ASCII letters and bytes that are not UTF-8.
TEST_F(ResearchSync, AFirstGraphIsRowForRowWhatARebuildOverItKeeps) {
  std::string ws = add_workspace(root, true);
  const std::string a = add_file(ws, {.relative_path = "q\"uote\\d/\xC3\xA9\tnote.md", .vessa_id = std::string("v\x01id")});
  const std::string b = add_file(ws, {.relative_path = "bad\xFF.md", .title = std::string("B")});
  run("UPDATE workspace_files SET source_url = ?2 WHERE id = ?1", {a, std::string("https://e.org/?q=\"x\"")});
  run("INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, block_type, text, ordinal, "
      "created_at, updated_at) VALUES ('blk1', ?1, ?2, 'w1', 'p', ?4, 0, 'x', 'x'), "
      "('blk2', ?1, ?2, 'w\"2', 'quote', 'two', 1, 'x', 'x'), ('blk3', ?1, ?3, ?5, 'p', ?6, 0, 'x', 'x')",
      {ws, a, b, std::string("Line \"one\"\n\x02 \xC3\xBC ") + std::string(300, 'x'), std::string("w\xFE"),
       std::string("x\xFEy")});
  auto rows = [&] {
    auto nodes = texts("SELECT id || '|' || node_kind || '|' || entity_id || '|' || title || '|' || "
                       "ifnull(summary, '-') || '|' || metadata_json || '|' || weight || '|' || created_at || '|' || "
                       "updated_at FROM workspace_graph_nodes ORDER BY rowid");
    auto edges = texts("SELECT id || '|' || source_node_id || '|' || target_node_id || '|' || edge_kind || '|' || "
                       "confidence || '|' || evidence_json || '|' || created_by || '|' || status || '|' || "
                       "created_at || '|' || updated_at FROM workspace_graph_edges ORDER BY rowid");
    nodes.insert(nodes.end(), edges.begin(), edges.end());
    return nodes;
  };
  ASSERT_TRUE(sync_workspace_research(Database(db), ws).has_value());
  const auto first = rows();
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'block'"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_edges WHERE edge_kind = 'contains'"), 3);
  // Byte for byte what the general JSON writer makes of the same values.
  auto metadata = [&](const std::string& kind, const std::string& entity) {
    auto text = texts("SELECT metadata_json FROM workspace_graph_nodes WHERE node_kind = '" + kind +
                      "' AND entity_id = '" + entity + "'");
    EXPECT_EQ(text.size(), 1u);
    return text.empty() ? std::string() : text.front();
  };
  EXPECT_EQ(metadata("file", a), core::json::write_compact(Json{{"fileKind", "markdown"},
                                                                {"relativePath", "q\"uote\\d/\xC3\xA9\tnote.md"},
                                                                {"sourceUrl", "https://e.org/?q=\"x\""},
                                                                {"vessaId", "v\x01id"}}));
  EXPECT_EQ(metadata("file", b), core::json::write_compact(Json{{"fileKind", "markdown"},
                                                                {"relativePath", "bad\xFF.md"},
                                                                {"sourceUrl", nullptr},
                                                                {"vessaId", nullptr}}));
  EXPECT_NE(metadata("file", b).find("bad\xEF\xBF\xBD.md"), std::string::npos);
  EXPECT_EQ(metadata("block", "blk2"),
            core::json::write_compact(Json{{"blockId", "w\"2"}, {"blockType", "quote"}, {"fileId", a}}));
  EXPECT_EQ(metadata("block", "blk3"),
            core::json::write_compact(Json{{"blockId", "w\xFE"}, {"blockType", "p"}, {"fileId", b}}));

  RESEARCH_OK(rebuilt, research::rebuild_workspace_graph(Database(db), ws));
  EXPECT_EQ(rows(), first);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
