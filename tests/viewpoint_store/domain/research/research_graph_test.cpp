// The knowledge graph over real database rows: stable ids across rebuilds, user statuses that
// survive, node titles and weights, the expansion's fallbacks and the extension's page edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "../research_fixture.hpp"

namespace vessa::viewpoint_store::domain::testing {
namespace {

// Builds the knowledge graph from real rows and checks what a rebuild derives, what it rewrites
// and what it leaves to the user. Each test seeds files, blocks, review items, dossiers or tasks,
// runs a rebuild, and then reads the graph through the listing, the expansion or plain SQL. A node
// is found by its kind and the entity it stands for, and its id stays the same over later
// rebuilds, so ids read before a rebuild can be used after it. Pages linked by the extension enter
// the graph by their own call, which stores the page node together with the edge.
class ResearchGraph : public ResearchDb {
 protected:
  void SetUp() override {
    ResearchDb::SetUp();
    ws = add_workspace(root, true);
  }
  // Looks the node up through the public listing, with a limit far above what these tests store. A
  // missing node is recorded as a failure and an empty node is returned, so the caller's
  // comparison runs on without a crash.
  research::DesktopWorkspaceGraphNode node(const std::string& kind, const std::string& entity) {
    auto nodes = research::list_workspace_graph_nodes(Database(db), ws, kind, 1000);
    EXPECT_TRUE(nodes.has_value()) << nodes.error();
    for (auto& n : nodes.value_or(std::vector<research::DesktopWorkspaceGraphNode>{})) {
      if (n.entity_id == entity) return n;
    }
    ADD_FAILURE() << "no node " << kind << " " << entity;
    return {};
  }
  std::string ws;
};

TEST_F(ResearchGraph, RebuildIsStableAndKeepsUserStatuses) {
  std::string a = add_file(ws, {.relative_path = "notes/a.md", .title = "Alpha"});
  std::string b = add_file(ws, {.relative_path = "notes/b.md"});
  // `blk2` names a file that has no row: it still becomes a node but gets no `contains` edge. The
  // text of `blk1` opens with 85 spaces, to show where a block's title comes from when its text
  // starts blank.
  run("INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, block_type, text, ordinal, "
      "created_at, updated_at) VALUES ('blk1', ?1, ?2, 'b-0', 'paragraph', ?3, 0, 'x', 'x'), "
      "('blk2', ?1, 'wfile_elsewhere', 'b-1', 'paragraph', 'orphan', 1, 'x', 'x')",
      {ws, a, std::string(85, ' ') + "tail"});
  run("INSERT INTO workspace_review_items (id, workspace_id, workspace_file_id, block_id, item_kind, entity_id, title, "
      "excerpt, created_at, updated_at) VALUES ('rev1', ?1, ?2, NULL, 'flashcard', 'card1', 'Card', NULL, 'x', 'x')",
      {ws, b});
  // Of the two cited ids only the first has a file, so this dossier gives one `cites` edge.
  std::string cites = add_dossier(ws, "Cites", "# d", std::nullopt, "[\"" + a + "\",\"wfile_gone\"]");
  // A source list that does not parse costs the dossier its edges, not its node, and does not fail
  // the rebuild.
  std::string broken = add_dossier(ws, "Broken", "# d", std::nullopt, "not json");
  RESEARCH_OK(done,
              research::create_workspace_research_task(
                  Database(db), {.task_kind = "k", .status = "done", .title = "Done", .dossier_id = cites}, "user"));
  // The same word with a capital, to show that task statuses are compared exactly.
  RESEARCH_OK(upper, research::create_workspace_research_task(
                         Database(db), {.task_kind = "k", .status = "Done", .title = "Upper", .file_id = a}, "user"));

  // Without a workspace id the rebuild takes the active workspace. The second rebuild names it and
  // must reach the same rows.
  RESEARCH_OK(first, research::rebuild_workspace_graph(Database(db), std::nullopt));
  EXPECT_FALSE(first.center.has_value());
  const auto nodes_before = count("SELECT COUNT(*) FROM workspace_graph_nodes");
  const auto edges_before = count("SELECT COUNT(*) FROM workspace_graph_edges");
  EXPECT_EQ(nodes_before, 9);  // 2 files, 2 blocks, 1 review item, 2 dossiers, 2 tasks
  // contains (blk1 only), derived_from, cites (a only), acts_on, asks.
  EXPECT_EQ(edges_before, 5);
  EXPECT_EQ(first.edges.size(), 5u);

  EXPECT_EQ(node("file", a).title, "Alpha");
  // A file without a title is named by the last part of its path: `notes/b.md` gives `b.md`.
  EXPECT_EQ(node("file", b).title, "b.md");
  auto block = node("block", "blk1");
  // The blank start of the text makes the title fall back to the block id, while the summary keeps
  // all 89 characters, spaces included.
  EXPECT_EQ(block.title, "b-0");
  EXPECT_EQ(block.summary, std::string(85, ' ') + "tail");
  EXPECT_DOUBLE_EQ(block.weight, 0.7);
  // A review item's node takes its kind and entity from the item's own columns, `flashcard` and
  // `card1`. The id of the review row survives only in the metadata.
  EXPECT_EQ(node("flashcard", "card1").metadata, (Json{{"blockId", nullptr}, {"fileId", b}, {"reviewItemId", "rev1"}}));
  // Only the exact status `done` lowers the weight; `Done` keeps the 0.5 more that the next line
  // expects.
  EXPECT_DOUBLE_EQ(node("task", done.id).weight, 0.55);
  EXPECT_DOUBLE_EQ(node("task", upper.id).weight, 1.05);
  EXPECT_EQ(node("dossier", broken).title, "Broken");

  // The user rejects an edge; the next rebuild keeps ids, rows and that status, and resets confidence.
  auto contains = texts("SELECT id FROM workspace_graph_edges WHERE edge_kind = 'contains'");
  ASSERT_EQ(contains.size(), 1u);
  // Confidence is a derived value, so this edit must be gone after the rebuild, while the status
  // set next is the user's and must stay.
  run("UPDATE workspace_graph_edges SET confidence = 0.1 WHERE id = ?1", {contains[0]});
  RESEARCH_OK(rejected, research::desktop_confirm_workspace_graph_edge(Database(db), contains[0], "rejected"));
  EXPECT_EQ(rejected.status, "rejected");
  // Id and creation stamp are joined so that one comparison covers both: a node must keep its
  // identity and its age.
  const auto ids_before = texts("SELECT id || created_at FROM workspace_graph_nodes ORDER BY id");
  // Archiving comes before the second rebuild, so the unchanged node list below also shows that
  // the archived task's node stays.
  RESEARCH_OK(archived, research::desktop_archive_workspace_research_task(Database(db), upper.id));
  RESEARCH_OK(second, research::rebuild_workspace_graph(Database(db), ws));
  EXPECT_EQ(texts("SELECT id || created_at FROM workspace_graph_nodes ORDER BY id"), ids_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_edges"), edges_before);  // archived task's edge stays
  RESEARCH_OK(after, research::list_workspace_graph_edges(Database(db), ws, std::nullopt));
  auto edge = std::find_if(after.begin(), after.end(), [&](const auto& e) { return e.id == contains[0]; });
  // Stops the test before the iterator is read, should the edge be gone.
  ASSERT_NE(edge, after.end());
  EXPECT_EQ(edge->status, "rejected");
  EXPECT_DOUBLE_EQ(edge->confidence, 0.98);
  EXPECT_EQ(edge->evidence, (Json{{"source", "workspace_file_blocks"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'graph_rebuild'"), 2);
}

// A rebuild writes only the rows whose values differ from what it derives: those get the new values
// and a new stamp, the others keep theirs; ids never change.
TEST_F(ResearchGraph, ARebuildRewritesOnlyRowsWhoseValuesDiffer) {
  std::string a = add_file(ws, {.relative_path = "a.md", .title = std::string("Alpha")});
  std::string b = add_file(ws, {.relative_path = "b.md"});
  // Both blocks use the block id `b-0`, in different files. They must stay two nodes, because a
  // node's entity is the row id, `blk1` or `blk2`.
  run("INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, block_type, text, ordinal, "
      "created_at, updated_at) VALUES ('blk1', ?1, ?2, 'b-0', 'p', 'one', 0, 'x', 'x'), "
      "('blk2', ?1, ?3, 'b-0', 'p', 'two', 0, 'x', 'x')",
      {ws, a, b});
  RESEARCH_OK(first, research::rebuild_workspace_graph(Database(db), ws));
  // Maps each row's id to the rest of its text, splitting at the first bar, so an id must not
  // contain one. The update stamp is part of that text: a row written again with equal values
  // still shows as changed once its stamp differs.
  auto rows = [&](const char* table) {
    std::map<std::string, std::string> out;  // id -> values and stamp
    for (const auto& row : texts(std::string("SELECT id || '|' || ") +
                                 (std::string(table) == "workspace_graph_nodes"
                                      ? "title || '|' || weight || '|' || updated_at"
                                      : "confidence || '|' || evidence_json || '|' || updated_at") +
                                 " FROM " + table)) {
      out[row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
    }
    return out;
  };
  const auto nodes_before = rows("workspace_graph_nodes");
  const auto edges_before = rows("workspace_graph_edges");
  // Two files and two blocks, with one `contains` edge from each file to its block.
  ASSERT_EQ(nodes_before.size(), 4u);
  ASSERT_EQ(edges_before.size(), 2u);

  // An input that changed, a graph value someone else changed, and a node whose weight drifted.
  run("UPDATE workspace_files SET title = 'Alpha 2' WHERE id = ?1", {a});
  // A `contains` edge starts at the file's node, so asking for edges whose source is the node of
  // `b.md` finds exactly that file's edge.
  const std::string contains_b = texts("SELECT e.id FROM workspace_graph_edges e JOIN workspace_graph_nodes n ON "
                                       "n.id = e.source_node_id WHERE n.entity_id = '" + b + "'")
                                     .at(0);
  run("UPDATE workspace_graph_edges SET confidence = 0.5 WHERE id = ?1", {contains_b});
  const std::string block_one = node("block", "blk1").id;
  run("UPDATE workspace_graph_nodes SET weight = 0.2 WHERE id = ?1", {block_one});
  // All ids are read before the rebuild, since the comparisons below rely on them staying the
  // same.
  const std::string file_a = node("file", a).id;
  RESEARCH_OK(second, research::rebuild_workspace_graph(Database(db), ws));

  const auto nodes_after = rows("workspace_graph_nodes");
  const auto edges_after = rows("workspace_graph_edges");
  ASSERT_EQ(nodes_after.size(), nodes_before.size());
  ASSERT_EQ(edges_after.size(), edges_before.size());
  for (const auto& [id, values] : nodes_before) {
    ASSERT_TRUE(nodes_after.contains(id));
    // Exactly these two nodes may differ from the first reading. The file has a new title, but the
    // block is back at weight 0.7 as before, so what tells it apart is its new stamp. The other
    // two nodes must match to the last character, stamp included.
    const bool rewritten = id == file_a || id == block_one;
    EXPECT_EQ(nodes_after.at(id) != values, rewritten) << values;
  }
  EXPECT_EQ(node("file", a).title, "Alpha 2");
  EXPECT_DOUBLE_EQ(node("block", "blk1").weight, 0.7);
  for (const auto& [id, values] : edges_before) {
    ASSERT_TRUE(edges_after.contains(id));
    // The edge of `b.md` returns to its old confidence, so here too the difference lies in the
    // stamp.
    EXPECT_EQ(edges_after.at(id) != values, id == contains_b) << values;
  }
  // The separator is part of the comparison, so a longer number such as 0.981 would not pass.
  EXPECT_EQ(edges_after.at(contains_b).substr(0, 5), "0.98|");
}

TEST_F(ResearchGraph, UnknownEdgeAndNoWorkspaceFail) {
  auto missing = research::desktop_confirm_workspace_graph_edge(Database(db), "wgedge_none", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Query returned no rows");
  run("UPDATE workspaces SET is_active = 0", {});
  // A blank or empty workspace id counts as none given. It falls back to the active workspace, and
  // the update above left none active.
  auto rebuilt = research::rebuild_workspace_graph(Database(db), "  ");
  auto listed = research::list_workspace_graph_nodes(Database(db), std::nullopt, std::nullopt, {});
  auto expanded = research::expand_workspace_graph_node(Database(db), "", std::nullopt, {});
  EXPECT_EQ(rebuilt.error(), "NO_ACTIVE_WORKSPACE");
  EXPECT_EQ(listed.error(), "NO_ACTIVE_WORKSPACE");
  EXPECT_EQ(expanded.error(), "NO_ACTIVE_WORKSPACE");
}

TEST_F(ResearchGraph, ListsFilterAndClamp) {
  for (int i = 0; i < 3; ++i) add_file(ws, {.relative_path = "f" + std::to_string(i) + ".md"});
  add_dossier(ws, "D", "# d");
  RESEARCH_OK(view, research::rebuild_workspace_graph(Database(db), ws));
  struct Case {
    OptText kind;
    std::optional<std::uint64_t> limit;
    std::size_t want;
  };
  // The graph holds three files and one dossier. No kind, `all` and blank text list all four,
  // while `All` is taken as a kind and matches nothing. A limit of 2 cuts the three files to two,
  // and a limit of 0 gives an empty list, not the default one.
  const Case cases[] = {{std::nullopt, std::nullopt, 4}, {"all", {}, 4},     {"", {}, 4},      {"   ", {}, 4},
                        {"file", {}, 3},                 {"All", {}, 0},     {"file", 2, 2},   {std::nullopt, 0, 0}};
  for (const auto& c : cases) {
    RESEARCH_OK(nodes, research::list_workspace_graph_nodes(Database(db), ws, c.kind, c.limit));
    EXPECT_EQ(nodes.size(), c.want) << c.kind.value_or("<none>");
  }
}

TEST_F(ResearchGraph, ExpansionAroundANodeAndItsFallbacks) {
  std::string a = add_file(ws, {.relative_path = "a.md"});
  // Both blocks belong to one file, so its node is the middle of a star with two edges.
  run("INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, block_type, text, ordinal, "
      "created_at, updated_at) VALUES ('blk1', ?1, ?2, 'b-0', 'p', 'one', 0, 'x', 'x'), "
      "('blk2', ?1, ?2, 'b-1', 'p', 'two', 1, 'x', 'x')",
      {ws, a});
  RESEARCH_OK(view, research::rebuild_workspace_graph(Database(db), ws));
  const std::string file_node = node("file", a).id;

  RESEARCH_OK(around, research::expand_workspace_graph_node(Database(db), ws, file_node, std::nullopt));
  ASSERT_TRUE(around.center.has_value());
  EXPECT_EQ(around.center->id, file_node);
  EXPECT_EQ(around.edges.size(), 2u);
  // The centre is among the nodes: the file and its two blocks.
  ASSERT_EQ(around.nodes.size(), 3u);
  EXPECT_TRUE(std::is_sorted(around.nodes.begin(), around.nodes.end(),
                             [](const auto& x, const auto& y) { return x.id < y.id; }));

  // The limit counts edges, and the nodes follow from them: one edge leaves its two ends, so two
  // nodes come back.
  RESEARCH_OK(one, research::expand_workspace_graph_node(Database(db), ws, file_node, 1));
  EXPECT_EQ(one.edges.size(), 1u);
  EXPECT_EQ(one.nodes.size(), 2u);

  RESEARCH_OK(unknown, research::expand_workspace_graph_node(Database(db), ws, "wgnode_none", std::nullopt));
  EXPECT_FALSE(unknown.center.has_value());
  EXPECT_TRUE(unknown.edges.empty());
  EXPECT_EQ(unknown.nodes.size(), 3u);  // the latest nodes instead

  // A node of another workspace is no centre here.
  std::string other = add_workspace(dir / "other", false);
  // The node id is real and the workspace is named outright, so neither an unknown id nor the
  // active workspace explains the missing centre. The lookup has to match the workspace as well.
  RESEARCH_OK(foreign, research::expand_workspace_graph_node(Database(db), other, file_node, std::nullopt));
  EXPECT_FALSE(foreign.center.has_value());
}

TEST_F(ResearchGraph, ExtensionPagesLinkToNodes) {
  std::string a = add_file(ws, {.relative_path = "a.md"});
  RESEARCH_OK(view, research::rebuild_workspace_graph(Database(db), ws));
  const std::string target = node("file", a).id;

  // The last two fields are the selected text and the edge kind. With no kind given the edge is
  // stored as `supports`.
  research::ExtensionGraphEdgeRequest request{target, "https://example.org/p", "Page", "quote", std::nullopt};
  RESEARCH_OK(edge, research::create_extension_graph_edge(Database(db), ws, request));
  EXPECT_EQ(edge.edge_kind, "supports");
  EXPECT_EQ(edge.source_node_id, target);
  EXPECT_EQ(edge.created_by, "extension");
  EXPECT_DOUBLE_EQ(edge.confidence, 0.82);
  EXPECT_EQ(edge.evidence, (Json{{"selectedText", "quote"}, {"source", "extension_confirmed"}, {"title", "Page"},
                                 {"url", "https://example.org/p"}}));
  // The page had no node before. Creating the edge stored one, with the address as its entity, and
  // the edge runs from the chosen node to the page.
  auto page = node("extension_page", "https://example.org/p");
  EXPECT_EQ(edge.target_node_id, page.id);
  EXPECT_DOUBLE_EQ(page.weight, 0.65);

  // Same node, address and kind, so the second request updates the stored edge and renames the
  // page without adding a row.
  request.title = "Page, renamed";
  request.selected_text = "another quote";
  RESEARCH_OK(again, research::create_extension_graph_edge(Database(db), ws, request));
  EXPECT_EQ(again.id, edge.id);
  EXPECT_EQ(again.evidence["selectedText"], "another quote");
  EXPECT_EQ(node("extension_page", "https://example.org/p").title, "Page, renamed");
  // The kind is part of what identifies an edge: another kind between the same two nodes gives a
  // second edge, while the page keeps its single node.
  request.edge_kind = "contradicts";
  RESEARCH_OK(second_kind, research::create_extension_graph_edge(Database(db), ws, request));
  EXPECT_NE(second_kind.id, edge.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_nodes WHERE node_kind = 'extension_page'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_graph_edges WHERE created_by = 'extension'"), 2);

  // Linking the page to itself stores no edge and fails with the no-row text.
  research::ExtensionGraphEdgeRequest loop{page.id, "https://example.org/p", "Page", std::nullopt, std::nullopt};
  // Source and target are the same node here, because the request names the page's own node
  // together with the page's address.
  auto self = research::create_extension_graph_edge(Database(db), ws, loop);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error(), "Query returned no rows");
  // Three requests stored an edge and the last one failed, yet all four were logged, each without
  // an entity id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_activity_log WHERE event_kind = 'graph_edge_confirmed' AND "
                  "entity_id IS NULL"),
            4);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain::testing
