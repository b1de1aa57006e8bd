// The knowledge-graph rebuild of a workspace of N files (default 5000), each with one reader block:
// the first rebuild (every node and edge new) and a second one (no value changed), beside
// one transaction that inserts the same number of node and edge rows with plain INSERTs; then the
// whole research sync with every file carrying a conflict state.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/research/research.hpp"
#include "viewpoint_store/domain/research/research_sync.hpp"

namespace {
namespace research = vessa::viewpoint_store::domain::workspace_research;
using vessa::core::sqlite::Connection;
using vessa::viewpoint_store::Database;

// Runs `body` once and returns the wall time it took, on a steady clock so that a system clock
// change cannot bend the figure. A body has no return value to report failure with, so the callers
// capture `good` by reference; a time counts only if `good` still holds afterwards.
template <class F>
double seconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  return spent.count();
}

// Reduces a result to a bool and prints its error to stderr. Callers chain it as `good = good &&
// ok(...)`: after the first failure the right-hand side is not evaluated, so later statements do
// not run and only the first error is printed.
template <class R>
bool ok(const R& result, const char* what) {
  if (!result) std::fprintf(stderr, "%s failed: %s\n", what, result.error().c_str());
  return result.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  // `atoi` gives 0 for text that is not a number, which `max` raises to 1, so the ratios below
  // never rest on an empty workspace. The 5000 applies only without an argument.
  const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  // The process id keeps the databases of two runs at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("vessa-bench-graph-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string db = (dir / "knowledge.sqlite").string();
  auto connection = vessa::viewpoint_store::local_connection(db);
  if (!connection) {
    std::fprintf(stderr, "open failed: %s\n", connection.error().c_str());
    return 1;
  }
  // This connection stays open to the end: it seeds the rows, writes the baseline and sets the
  // conflict flags, while the measured calls are given a `Database` built from the path.
  Connection& c = *connection;
  bool good = ok(c.exec_batch("BEGIN"), "begin");
  good = good && ok(c.execute("INSERT INTO workspaces (id, name, root_path, is_active, created_at, updated_at) VALUES "
                              "('workspace_bench', 'bench', ?1, 1, 'x', 'x')",
                              {(dir / "root").string()}),
                    "workspace");
  // For i = 7 this gives the id `wfile_7`, the path `notes/7.md` and the title `Note 7`. No such
  // files are written to disk; the rows are all there is. The loop ends at the first insert that
  // fails.
  for (int i = 0; good && i < files; ++i) {
    const std::string n = std::to_string(i);
    good = ok(c.execute("INSERT INTO workspace_files (id, workspace_id, relative_path, absolute_path, file_name, "
                        "file_kind, size, title, created_at, updated_at) VALUES (?1, 'workspace_bench', ?2, ?3, ?4, "
                        "'markdown', 10, ?5, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                        {"wfile_" + n, "notes/" + n + ".md", "/r/notes/" + n + ".md", n + ".md", "Note " + n})
                  ,
              "file");
    // The block belongs to its file through `wfile_` + n, which must match the id inserted just
    // above. The block id `b-0` repeats in every file, so only the row id tells the blocks apart.
    good = good && ok(c.execute("INSERT INTO workspace_file_blocks (id, workspace_id, workspace_file_id, block_id, "
                                "block_type, text, ordinal, created_at, updated_at) VALUES (?1, 'workspace_bench', ?2, "
                                "'b-0', 'paragraph', 'Some paragraph text of the note.', 0, 'x', 'x')",
                                {"wblock_" + n, "wfile_" + n})
                          ,
                      "block");
  }
  // The rows must be committed before the rebuilds, since another SQLite connection does not see
  // them until then.
  good = good && ok(c.exec_batch("COMMIT"), "commit");
  if (!good) return 1;

  double first = 0, second = 0, baseline = 0;
  // Must run before the second rebuild and directly after seeding, while no graph has been built
  // from these rows yet.
  first = seconds([&] { good = good && ok(research::rebuild_workspace_graph(Database(db), std::nullopt), "rebuild"); });
  // The same call with no row touched in between, so the difference from the first time is what an
  // existing graph saves.
  second =
      seconds([&] { good = good && ok(research::rebuild_workspace_graph(Database(db), std::nullopt), "rebuild"); });
  // `CREATE TABLE ... AS SELECT ... WHERE 0` takes over the column names but no rows, keys,
  // indexes or constraints, so the inserts pay for bare rows only. This setup and the `BEGIN` fall
  // inside the measured time.
  baseline = seconds([&] {
    good = good && ok(c.exec_batch("CREATE TABLE plain_nodes AS SELECT * FROM workspace_graph_nodes WHERE 0; "
                                   "CREATE TABLE plain_edges AS SELECT * FROM workspace_graph_edges WHERE 0; BEGIN"),
                      "baseline setup");
    // Two nodes per file, one standing for the file and one for its block: 5000 files make 10,000
    // nodes.
    for (int i = 0; good && i < 2 * files; ++i) {
      const std::string n = std::to_string(i);
      good = ok(c.execute("INSERT INTO plain_nodes (id, workspace_id, node_kind, entity_id, title, metadata_json, "
                          "weight, created_at, updated_at) VALUES (?1, 'workspace_bench', 'file', ?1, 'title', '{}', 1.0, "
                          "'x', 'x')",
                          {"n" + n})
                    ,
                "baseline node");
      // One edge per file, so only the first half of the rounds adds one. With 3 files, i runs
      // from 0 to 5 and writes nodes n0 to n5 but edges e0 to e2. The target `b` names no node,
      // which a table without foreign keys accepts.
      if (i < files) {
        good = good && ok(c.execute("INSERT INTO plain_edges (id, workspace_id, source_node_id, target_node_id, "
                                    "edge_kind, created_at, updated_at) VALUES (?1, 'workspace_bench', ?1, 'b', "
                                    "'contains', 'x', 'x')",
                                    {"e" + n})
                              ,
                          "baseline edge");
      }
    }
    // Committing inside the body charges the baseline for getting its transaction to the database
    // file.
    good = good && ok(c.exec_batch("COMMIT"), "baseline commit");
  });
  // The whole research sync, with every file flagged as a Markdown file without a `vessa_id`.
  good = good && ok(c.execute("UPDATE workspace_files SET conflict_status = 'frontmatter_missing_vessa_id'"), "flag");
  // The flags were set before the clock starts, so the UPDATE is not part of this time. It had no
  // WHERE, so every file row carries the conflict.
  const double sync = seconds([&] {
    good = good && ok(vessa::viewpoint_store::domain::sync_workspace_research(Database(db), "workspace_bench"), "sync");
  });
  // Cleanup comes before the check of `good`, so a failure in a measured step also removes the
  // directory. The `error_code` overload keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // A failed step ends its body early, and a ratio built on that short time would mean nothing.
  if (!good) return 1;
  std::printf("files: %d (one block each: %d nodes, %d edges)\n", files, 2 * files, files);
  std::printf("baseline plain inserts, one transaction: %8.3f s\n", baseline);
  std::printf("first rebuild (all new):                 %8.3f s  (%.1fx baseline)\n", first, first / baseline);
  std::printf("second rebuild (nothing changed):        %8.3f s  (%.1fx baseline)\n", second, second / baseline);
  std::printf("research sync (graph, %d conflicts, rules): %5.3f s  (%.1fx baseline)\n", files, sync, sync / baseline);
  return 0;
}
