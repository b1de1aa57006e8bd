// A rescan after a few edits brings the syncs' rows up to date for the changed files alone. What it
// leaves must be what the syncs make of the same data from nothing: every block, inbox item, graph
// node and edge, merge conflict and task, ids and stamps aside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "../../../support/workspace_fixtures.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"
#include "viewpoint_store/domain/research/research.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using vessa::testing::TempDir;
using vessa::testing::write_bytes;
using vessa::viewpoint_store::Database;

namespace {

// A block is named by its file and place: a rebuild from nothing gives blocks new row ids.
constexpr const char* kEntity =
    "CASE WHEN {n}.node_kind = 'block' THEN json_extract({n}.metadata_json, '$.fileId') || '#' || "
    "json_extract({n}.metadata_json, '$.blockId') ELSE {n}.entity_id END";

std::string entity_of(const std::string& alias) {
  std::string out = kEntity;
  for (std::size_t at; (at = out.find("{n}")) != std::string::npos;) out.replace(at, 3, alias);
  return out;
}

// Metadata of block nodes names the block by file and place already; the rest is compared as is.
const std::string kDerived =
    "SELECT 'block|' || workspace_file_id || '|' || block_id || '|' || block_type || '|' || text || '|' || ordinal "
    "FROM workspace_file_blocks UNION ALL "
    "SELECT 'inbox|' || workspace_file_id || '|' || kind || '|' || status || '|' || title || '|' || summary || '|' || "
    "reason || '|' || relative_path || '|' || IFNULL(source_url, '') FROM workspace_inbox_items UNION ALL "
    "SELECT 'node|' || n.node_kind || '|' || " + entity_of("n") + " || '|' || n.title || '|' || IFNULL(n.summary, '') || "
    "'|' || n.metadata_json || '|' || n.weight FROM workspace_graph_nodes n UNION ALL "
    "SELECT 'edge|' || s.node_kind || ':' || " + entity_of("s") + " || '|' || t.node_kind || ':' || " + entity_of("t") +
    " || '|' || e.edge_kind || '|' || e.confidence || '|' || e.evidence_json || '|' || e.status || '|' || e.created_by "
    "FROM workspace_graph_edges e JOIN workspace_graph_nodes s ON s.id = e.source_node_id "
    "JOIN workspace_graph_nodes t ON t.id = e.target_node_id UNION ALL "
    "SELECT 'conflict|' || conflict_kind || '|' || status || '|' || IFNULL(primary_file_id, '') || '|' || "
    "secondary_file_ids_json || '|' || title || '|' || detail || '|' || snapshot_json FROM workspace_merge_conflicts "
    "UNION ALL SELECT 'task|' || task_kind || '|' || status || '|' || title || '|' || IFNULL(detail, '') || '|' || "
    "IFNULL(workspace_file_id, '') || '|' || IFNULL(source_id, '') FROM workspace_research_tasks UNION ALL "
    "SELECT 'suggestion|' || suggestion_kind || '|' || status || '|' || title || '|' || detail || '|' || confidence || "
    "'|' || file_ids_json || '|' || proposed_action_json FROM workspace_organization_suggestions UNION ALL "
    "SELECT 'fts|' || file_id || '|' || IFNULL(title, '') || '|' || relative_path || '|' || content "
    "FROM rag_workspace_files_fts ORDER BY 1";

class Rescan : public ::testing::Test {
 protected:
  // A workspace of its own for each case.
  void fresh(int n) {
    db_ = (dir_ / ("knowledge-" + std::to_string(n) + ".sqlite")).string();
    root_ = dir_ / ("vault-" + std::to_string(n));
    fs::create_directories(root_);
    auto created = domain::create_workspace(Database(db_), {"Vault", root_.string(), {}, {}, {}});
    ASSERT_TRUE(created) << created.error();
    workspace_ = created->id;
  }

  void scan() {
    auto result = domain::scan_workspace(Database(db_), workspace_);
    ASSERT_TRUE(result) << result.error();
  }
  void md(const std::string& relative, const std::string& title, const std::string& vessa_id,
          const std::string& body) {
    write_bytes(root_ / relative, "---\ntitle: " + title + "\nvessa_id: " + vessa_id + "\n---\n" + body + "\n");
  }
  void source(const std::string& relative, const std::string& vessa_id, const std::string& url) {
    write_bytes(root_ / relative, "---\ntitle: " + relative + "\nvessa_id: " + vessa_id + "\nsource_url: " + url +
                                      "\n---\nClipped\n");
  }
  std::vector<std::string> lines(const std::string& query) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    EXPECT_TRUE(connection);
    auto rows = connection->query_all(query, {}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    return rows ? *rows : std::vector<std::string>{};
  }
  void sql(const std::string& statement, std::vector<vessa::core::sqlite::Param> params = {}) {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    ASSERT_TRUE(connection);
    auto done = connection->execute(statement, params);
    ASSERT_TRUE(done) << statement << ": " << done.error();
  }
  // The times of the files just written set back, out of the window in which a reading cannot yet
  // prove a file unchanged, instead of waiting for it to pass; older files are left as they are.
  void age(std::chrono::hours by) {
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file() && entry.last_write_time() > now - std::chrono::minutes(10)) {
        fs::last_write_time(entry.path(), now - by);
      }
    }
  }
  std::string file_id(const std::string& relative) {
    auto ids = lines("SELECT id FROM workspace_files WHERE relative_path = '" + relative + "'");
    return ids.empty() ? std::string() : ids.front();
  }

  TempDir dir_;
  std::string db_;
  fs::path root_;
  std::string workspace_;
};

TEST_F(Rescan, TheChangedFilesAloneEndAsARebuildFromNothing) {
  const struct {
    const char* name;
    std::function<void()> edit;
  } cases[] = {
      {"add a note linking to another", [&] { md("d.md", "Delta", "d1", "Delta links [[Beta]]"); }},
      {"modify a note's body", [&] { md("c.md", "Gamma", "c1", "Gamma rewritten\n\n> a quote"); }},
      {"delete a note", [&] { fs::remove(root_ / "c.md"); }},
      {"rename a note", [&] { fs::create_directories(root_ / "moved"); fs::rename(root_ / "b.md", root_ / "moved" / "b.md"); }},
      {"an edit adds a wiki link", [&] { md("a.md", "Alpha", "a1", "Alpha links [[Beta]], [[Gamma]]\n\nand [[Delta]]"); }},
      {"an edit removes the wiki links", [&] { md("a.md", "Alpha", "a1", "Alpha links nothing"); }},
      {"the title others link to changes", [&] { md("b.md", "Beta renamed", "b1", "Beta body\n\n## Part\n\nMore"); }},
      {"a note takes another's vessa_id", [&] { md("c.md", "Gamma", "b1", "Gamma body"); }},
      {"a note leaves a shared vessa_id", [&] { md("dup-2.md", "Dup", "own", "Two"); }},
      {"a note's title joins another's", [&] { md("c.md", "alpha ", "c1", "Gamma body"); }},
      {"a note leaves a shared source", [&] { source("s2.md", "s2", "https://example.org/other"); }},
      {"a note loses its vessa_id", [&] { write_bytes(root_ / "a.md", "---\ntitle: Alpha\n---\nAlpha\n"); }},
      {"a text file and a PDF change",
       [&] {
         write_bytes(root_ / "plain.txt", "other plain words");
         write_bytes(root_ / "paper.pdf", vessa::testing::make_pdf({"Dense retrieval", "second line"}));
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(n++);
    md("a.md", "Alpha", "a1", "Alpha links [[Beta]] and [[Gamma]]");
    md("b.md", "Beta", "b1", "Beta body\n\n## Part\n\nMore words");
    md("c.md", "Gamma", "c1", "Gamma body");
    md("dup-1.md", "Dup", "same", "One");
    md("dup-2.md", "Dup", "same", "Two");
    md("dup-3.md", "Dup", "same", "Three");
    source("s1.md", "s1", "https://example.org/shared");
    source("s2.md", "s2", "https://Example.org/shared ");
    source("s3.md", "s3", "https://example.org/shared");
    write_bytes(root_ / "plain.txt", "plain words");
    write_bytes(root_ / "paper.pdf", vessa::testing::make_pdf({"Sparse retrieval of passages"}));
    write_bytes(root_ / "photo.png", "png");
    // Enough other files that a few changed ones are taken by themselves, not with a whole pass (and
    // fewer than the 50 inbox items one triage step takes, so every item has its task).
    for (int i = 0; i < 30; ++i) md("more/n" + std::to_string(i) + ".md", "More " + std::to_string(i), "m" + std::to_string(i), "Filler");
    age(std::chrono::hours(2));
    scan();
    // Rows of other writers that point at the files: a dossier citing two, a task on one, a review item.
    const std::string b = file_id("b.md"), c_id = file_id("c.md");
    sql("INSERT INTO research_dossiers (id, workspace_id, title, markdown, source_file_ids_json, created_at, "
        "updated_at) VALUES ('dossier_1', ?1, 'Dossier', '# D', ?2, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {workspace_, "[\"" + b + "\",\"" + c_id + "\"]"});
    sql("INSERT INTO workspace_research_tasks (id, workspace_id, task_kind, status, priority, title, "
        "workspace_file_id, dossier_id, created_at, updated_at) VALUES ('task_1', ?1, 'manual', 'todo', 2, 'Read', ?2, "
        "'dossier_1', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {workspace_, b});
    sql("INSERT INTO workspace_review_items (id, workspace_id, workspace_file_id, item_kind, entity_id, title, "
        "created_at, updated_at) VALUES ('review_1', ?1, ?2, 'concept', 'beta-concept', 'Beta concept', "
        "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {workspace_, c_id});
    scan();  // another writer committed: the whole syncs, which settle the state
    scan();

    c.edit();
    age(std::chrono::hours(1));
    scan();
    // The rescan went the changed files' way: it drops the digest of the whole graph's inputs.
    EXPECT_TRUE(lines("SELECT graph_inputs FROM workspace_research_sync_state").empty());
    const auto incremental = lines(kDerived);
    ASSERT_FALSE(incremental.empty());

    // The same data through the whole syncs, with the graph and the live files' blocks made again
    // from nothing (the syncs never drop a deleted file's blocks, merge records or inbox item).
    sql("DELETE FROM workspace_graph_edges");
    sql("DELETE FROM workspace_graph_nodes");
    sql("DELETE FROM workspace_file_blocks WHERE workspace_file_id IN (SELECT id FROM workspace_files WHERE "
        "index_status <> 'deleted')");
    ASSERT_TRUE(domain::sync_workspace_intelligence(Database(db_), workspace_));
    ASSERT_TRUE(domain::sync_workspace_research(Database(db_), workspace_));
    auto from_nothing = lines(kDerived);
    EXPECT_EQ(from_nothing, incremental);
    if (from_nothing != incremental) {
      for (const auto& line : incremental) {
        if (std::find(from_nothing.begin(), from_nothing.end(), line) == from_nothing.end()) ADD_FAILURE() << "only incremental: " << line;
      }
      for (const auto& line : from_nothing) {
        if (std::find(incremental.begin(), incremental.end(), line) == incremental.end()) ADD_FAILURE() << "only rebuilt: " << line;
      }
    }
  }
}

}  // namespace
