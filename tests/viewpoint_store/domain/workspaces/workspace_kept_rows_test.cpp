// A scan keeps the workspace's rows in memory for the next scan of the same workspace. Whatever another
// connection or process writes to them in between, the next scan must work from the stored rows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "../../../support/workspace_fixtures.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using vessa::testing::TempDir;
using vessa::viewpoint_store::Database;
using vessa::testing::write_bytes;

namespace {

class KeptRows : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (dir_ / "knowledge.sqlite").string();
    root_ = dir_ / "vault";
    fs::create_directories(root_);
    auto created = domain::create_workspace(Database(db_), {"Vault", root_.string(), {}, {}, {}});
    ASSERT_TRUE(created) << created.error();
    workspace_ = created->id;
  }
  void scan() {
    auto result = domain::scan_workspace(Database(db_), workspace_);
    ASSERT_TRUE(result) << result.error();
  }
  void md(const std::string& relative, const std::string& vessa_id) {
    write_bytes(root_ / relative, "---\ntitle: " + relative + "\nvessa_id: " + vessa_id + "\n---\nBody of " + relative + "\n");
  }
  // Each file's row and the indexer's note of it, as far as a scan decides from them.
  std::vector<std::string> rows() {
    auto connection = vessa::viewpoint_store::local_connection(db_);
    EXPECT_TRUE(connection) << connection.error();
    auto listed = connection->query_all(
        "SELECT w.relative_path || '|' || w.index_status || '|' || IFNULL(w.conflict_status, '') || '|' || "
        "IFNULL(w.content_hash, '') || '|' || IFNULL(s.source_key, 'no note') || '|' || "
        "IFNULL(s.written_status, '') || '|' || IFNULL(s.stat_key <> '', 0) FROM workspace_files w LEFT JOIN workspace_file_index_state s "
        "ON s.file_id = w.id ORDER BY w.relative_path",
        {}, [](const vessa::core::sqlite::Statement& row) { return row.get_text(0); });
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<std::string>{});
  }

  TempDir dir_;
  std::string db_;
  fs::path root_;
  std::string workspace_;
};

// Runs `statement` on a connection of its own, in this process or in a child process.
bool write_elsewhere(const std::string& db, const std::string& statement, bool in_child) {
  auto run = [&] {
    auto connection = vessa::viewpoint_store::local_connection(db);
    return connection && connection->execute(statement).has_value();
  };
  if (!in_child) return run();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(run() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST_F(KeptRows, AnotherWritersChangeIsNeverHiddenByTheRowsAScanKept) {
  md("a.md", "a");
  md("b.md", "b");
  write_bytes(root_ / "c.txt", "plain text");
  scan();
  // Past the window in which a change could share the reading's time stamps: from now on the files
  // are settled and a rescan keeps the rows it found.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  scan();
  scan();
  const auto settled = rows();
  ASSERT_EQ(settled.size(), 3u);

  const struct {
    const char* what;
    const char* statement;
    bool in_child;
  } cases[] = {
      {"a file row marked deleted", "UPDATE workspace_files SET index_status = 'deleted', conflict_status = 'deleted' "
                                    "WHERE relative_path = 'a.md'", false},
      {"a file row removed", "DELETE FROM workspace_files WHERE relative_path = 'a.md'", true},
      {"the indexer's note removed", "DELETE FROM workspace_file_index_state WHERE file_id = "
                                     "(SELECT id FROM workspace_files WHERE relative_path = 'b.md')", false},
      {"a note's reading forgotten", "UPDATE workspace_file_index_state SET stat_key = '' WHERE file_id = "
                                     "(SELECT id FROM workspace_files WHERE relative_path = 'c.txt')", true},
      {"a row taken for moved", "UPDATE workspace_files SET index_status = 'conflict', conflict_status = 'path_moved' "
                                "WHERE relative_path = 'c.txt'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(write_elsewhere(db_, c.statement, c.in_child));
    ASSERT_NE(rows(), settled);
    scan();
    EXPECT_EQ(rows(), settled);
    scan();  // settles again: the next case starts from kept rows
    EXPECT_EQ(rows(), settled);
  }
}

TEST_F(KeptRows, AnIdAnEditedNoteTakesOverIsMarkedOnBothRows) {
  md("a.md", "a");
  md("b.md", "b");
  md("c.md", "c");
  scan();
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  scan();
  scan();
  md("a.md", "b");
  scan();
  const auto marked = rows();
  ASSERT_EQ(marked.size(), 3u);
  EXPECT_TRUE(marked[0].starts_with("a.md|conflict|duplicate_vessa_id|")) << marked[0];
  EXPECT_TRUE(marked[1].starts_with("b.md|conflict|duplicate_vessa_id|")) << marked[1];
  EXPECT_TRUE(marked[2].starts_with("c.md|indexed||")) << marked[2];
}
