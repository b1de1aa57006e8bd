// Item-by-item upkeep of the search index against the full rebuild, and the repairs of an index that
// fell out of step with the library.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include "rag_fixture.hpp"
#include "viewpoint_store/domain/library/viewpoints.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"
#include "viewpoint_store/rag/vector_table.hpp"

using namespace vessa;
using namespace vessa::viewpoint_store::rag;
using vessa::test::rag::DatabaseTest;
using vessa::test::rag::write_text;
namespace fs = std::filesystem;

namespace {

// Helpers that turn the index and the answers to queries into lists of strings, so that two states
// can be compared as a whole and a difference can be read in the failure message.
class IndexUpkeepTest : public DatabaseTest {
 protected:
  // Returns each row as one line with its columns joined by "|" and NULL shown as "<null>". A
  // failing query is reported with its SQL and yields an empty list.
  std::vector<std::string> rows(const std::string& sql) {
    auto out = db_.query_all(sql, {}, [](const core::sqlite::Statement& row) -> core::Result<std::string> {
      std::string line;
      for (int i = 0; i < row.column_count(); ++i) {
        auto v = row.get_opt_text(i);
        if (!v) return core::fail(v.error());
        line += (i ? "|" : "") + v->value_or("<null>");
      }
      return line;
    });
    EXPECT_TRUE(out) << out.error() << "\n" << sql;
    return out.value_or(std::vector<std::string>{});
  }
  // Everything a query can see of the index, without rowids.
  std::vector<std::string> index_snapshot() {
    std::vector<std::string> out;
    for (const char* sql : {
             "SELECT content, viewpoint_id, source_type, source_id, updated_at FROM rag_viewpoints_fts ORDER BY 2",
             "SELECT content, annotation_id, target_type, target_id, block_id, source_type, source_id, updated_at "
             "FROM rag_annotations_fts ORDER BY 2",
             "SELECT content, clip_id, extension_id, page_title, updated_at FROM rag_clips_fts ORDER BY 2",
             "SELECT content, paper_id, title, source_url, updated_at FROM rag_papers_fts ORDER BY 2",
             "SELECT content, book_id, title, source_url, updated_at FROM rag_books_fts ORDER BY 2",
             "SELECT kind, entity_id, title, citation, source_type, source_id, target_id, block_id, snippet, "
             "updated_at, vector_json FROM rag_embeddings ORDER BY 1, 2",
         }) {
      auto part = rows(sql);
      out.insert(out.end(), part.begin(), part.end());
      // Closes the rows of one query, so a row missing from one table cannot be made up for by a
      // row of the next.
      out.push_back("--");
    }
    // The vector table holds exactly the stored vectors, under their rowids.
    if (count_sqlite_vec_embeddings(db_).value_or(std::nullopt)) {
      // Two numbers are recorded: the size of the vector table, and how many of its rows match a
      // stored embedding. A vector left behind after its embedding was deleted raises the first
      // but not the second.
      out.push_back(std::to_string(count("SELECT COUNT(*) FROM rag_embeddings_vec")));
      out.push_back(std::to_string(
          count("SELECT COUNT(*) FROM rag_embeddings e JOIN rag_embeddings_vec v ON v.rowid = e.rowid")));
    }
    return out;
  }
  // One line per query with the hits in their order, each with score and snippet, so a changed
  // rank shows up as well as a changed hit. The query opens the database by its path and therefore
  // sees what has been committed, not the state of db_.
  std::vector<std::string> answers(const std::vector<std::string>& queries) {
    std::vector<std::string> out;
    for (const auto& q : queries) {
      auto hits = query_local_knowledge_at_with_scope(db_path_, q, 8, std::nullopt, std::nullopt);
      EXPECT_TRUE(hits) << hits.error();
      std::string line = q + ":";
      for (const auto& h : hits.value_or(std::vector<viewpoint_store::DesktopLocalRagHitRecord>{}))
        line += " " + h.kind + "/" + h.id + "=" + std::to_string(h.score) + "[" + h.snippet + "]";
      out.push_back(line);
    }
    return out;
  }
  // Brings one item's index rows up to date in a transaction of its own. It is called after
  // deletions too: the id is then no longer in the library, and its index rows have to go.
  void upkeep(IndexedKind kind, const std::string& id) {
    auto tx = core::sqlite::Transaction::begin(db_);
    ASSERT_TRUE(tx) << tx.error();
    auto done = update_record_index(db_, kind, id);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(tx->commit());
  }
};

// Random creates, updates and deletes of every indexed kind, each followed by its own upkeep, leave
// the same index (and the same answers) as one full rebuild of the resulting library.
TEST_F(IndexUpkeepTest, UpkeepAfterRandomWritesEqualsAFullRebuild) {
  const std::vector<std::string> words = {"zebra", "okapi", "知识", "观点", "café", "stripes", "savanna",
                                          "罗马", "river", "AI", "e.g.", "ab"};
  // A fixed seed makes a failing sequence of writes repeatable.
  std::mt19937 random(20261226);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto sentence = [&] {
    std::string out;
    for (std::size_t i = 0, n = 1 + pick(6); i < n; ++i) out += (i ? " " : "") + words[pick(words.size())];
    return out;
  };
  // Starts from a complete index. The first rebuild writes the meta rows, and an index without its
  // index_layout row counts as out of step however well the items are kept.
  add_viewpoint("seed", "zebra seed");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));

  const std::pair<IndexedKind, const char*> kinds[] = {{IndexedKind::Viewpoint, "viewpoints"},
                                                       {IndexedKind::Annotation, "annotations"},
                                                       {IndexedKind::Clip, "extension_clips"},
                                                       {IndexedKind::Paper, "papers"},
                                                       {IndexedKind::Book, "books"}};
  for (int step = 0; step < 300; ++step) {
    const auto& [kind, table] = kinds[pick(5)];
    // Two letters of the table name and a number from 0 to 11, such as vi7 or pa3. With twelve ids
    // for each of five tables, 300 steps come back to existing items often enough to update and
    // delete them.
    const std::string id = std::string(table).substr(0, 2) + std::to_string(pick(12));
    // Counting from 10000 keeps the number at five digits, so the stamps sort as text in the order
    // of the steps.
    const std::string stamp = "2026-01-01T00:00:" + std::to_string(10000 + step) + "Z";  // no two alike
    const bool exists = count("SELECT COUNT(*) FROM " + std::string(table) + " WHERE id = '" + id + "'") > 0;
    // An id not yet in use can only be written. For one in use, two of three draws replace the
    // item and the third deletes it.
    const int action = exists ? static_cast<int>(pick(3)) : 0;  // 0 write, 1 update, 2 delete
    if (action == 2) {
      run("DELETE FROM " + std::string(table) + " WHERE id = ?1", {id});
    } else {
      // The add_ helpers insert, so an update is made by deleting the old row first. The index
      // sees no upkeep in between, just one call for the final state.
      if (exists) run("DELETE FROM " + std::string(table) + " WHERE id = ?1", {id});
      switch (kind) {
        case IndexedKind::Viewpoint: add_viewpoint(id, sentence(), pick(2) ? Opt("PAPER") : Opt(), Opt("p:b" + id), stamp); break;
        case IndexedKind::Annotation: add_annotation(id, "PAPER", "p1", "b" + id, sentence(), sentence(), {}, {}, stamp); break;
        case IndexedKind::Clip: add_clip(id, "ext", Opt(sentence()), Opt(sentence()), pick(2) ? Opt(sentence()) : Opt(), Opt(), stamp); break;
        case IndexedKind::Paper: add_paper(id, Opt(sentence()), Opt("[\"A\"]"), Opt(), Opt(), Opt("https://p/" + id), Opt(sentence()), stamp); break;
        case IndexedKind::Book: add_book(id, sentence(), Opt("Au"), Opt(), "https://b/" + id, stamp); break;
      }
    }
    upkeep(kind, id);
  }
  // The queries mix scripts, two-letter words and a café written with a combining accent, which
  // the word list does not contain in that form.
  const std::vector<std::string> queries = {"zebra", "知识", "观点 okapi", "cafe\xCC\x81", "stripes river", "ab", "AI"};
  // This check and the snapshots have to be taken before the rebuild below, which would repair
  // whatever the upkeep had missed.
  ASSERT_TRUE(rag_index_in_step(db_).value_or(false));
  const auto kept = index_snapshot();
  const auto kept_answers = answers(queries);
  // The counts the status reports are those a rebuild stores.
  const char* counts = "SELECT key, value FROM rag_index_meta WHERE key IN ('source_count', 'vector_count') ORDER BY key";
  const auto kept_counts = rows(counts);
  // The rebuild serves as the reference: index, answers and counts taken before it must equal
  // those taken after it.
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  EXPECT_EQ(index_snapshot(), kept);
  EXPECT_EQ(answers(queries), kept_answers);
  EXPECT_EQ(rows(counts), kept_counts);
}

// The state a kill between a committed write and its index upkeep (or an older program) leaves:
// the readiness check sees it and rebuilds.
TEST_F(IndexUpkeepTest, ReadinessRepairsAnIndexOutOfStep) {
  // One kind of damage done by plain SQL, without upkeep. The case that deletes one viewpoint and
  // adds another leaves the number of rows unchanged, so comparing counts alone would not notice
  // it.
  struct Case {
    const char* name;
    const char* change;  // applied behind the index's back
  };
  const Case cases[] = {
      {"rows added", "INSERT INTO viewpoints (id, content, created_at, updated_at, sync_status, version_hash) "
                     "VALUES ('new1', 'fresh', 't', 't', 'P', 'v'), ('new2', 'fresh', 't', 't', 'P', 'v')"},
      {"rows deleted", "DELETE FROM annotations"},
      {"one deleted, one added", "DELETE FROM viewpoints WHERE id = 'v1'; "
                                 "INSERT INTO viewpoints (id, content, created_at, updated_at, sync_status, "
                                 "version_hash) VALUES ('v9', 'other', 't', 't', 'P', 'v')"},
      {"vector lost", "DELETE FROM rag_embeddings WHERE entity_id = 'v2'"},
      {"full-text row lost", "DELETE FROM rag_viewpoints_fts WHERE viewpoint_id = 'v2'"},
      {"vector table behind", "DELETE FROM rag_embeddings_vec WHERE rowid = (SELECT MIN(rowid) FROM rag_embeddings_vec)"},
      {"older layout", "DELETE FROM rag_index_meta WHERE key = 'index_layout'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The library is put back to three viewpoints and one annotation, and the rebuild below clears
    // the damage of the case before. Each case therefore starts from an index that is in step.
    exec("DELETE FROM viewpoints; DELETE FROM annotations;");
    for (int i = 1; i <= 3; ++i) add_viewpoint("v" + std::to_string(i), "zebra " + std::to_string(i));
    add_annotation("a1", "PAPER", "p", "b", "zebra", "note");
    ASSERT_TRUE(refresh_local_rag_indexes(db_));
    ASSERT_TRUE(rag_index_in_step(db_).value_or(false));
    // Where no count of the vector table is available, there is no such table to fall behind and
    // the case does not apply.
    if (std::string(tc.name) == "vector table behind" && !count_sqlite_vec_embeddings(db_).value_or(std::nullopt))
      continue;
    exec(tc.change);
    // The default is true here and false in the checks around it, so an error from the function
    // itself fails the test in either direction.
    EXPECT_FALSE(rag_index_in_step(db_).value_or(true));
    ASSERT_TRUE(ensure_rag_index_ready(db_));
    EXPECT_TRUE(rag_index_in_step(db_).value_or(false));
    // Compares ids and not just counts: a deleted item that is still indexed, or a new one that is
    // not, would show up by name.
    EXPECT_EQ(rows("SELECT entity_id FROM rag_embeddings ORDER BY 1"),
              rows("SELECT id FROM annotations UNION ALL SELECT id FROM viewpoints ORDER BY 1"));
    EXPECT_EQ(rows("SELECT viewpoint_id FROM rag_viewpoints_fts ORDER BY 1"), rows("SELECT id FROM viewpoints ORDER BY 1"));
  }
}

// Rebuilds on one connection while another creates and deletes viewpoints with their upkeep: the
// index ends in step, every row with its full-text row and vector, no deleted row left behind.
TEST_F(IndexUpkeepTest, RebuildRacingWritesOfAnotherConnectionStaysInStep) {
  for (int i = 0; i < 200; ++i) add_viewpoint("base" + std::to_string(i), "zebra base " + std::to_string(i));
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  std::atomic<bool> writing{true};
  // SQLite's busy handler polls, it does not queue: rebuilds started back to back can keep a
  // waiting writer out past its timeout on a loaded machine. A writer about to take the lock
  // holds this, and no new rebuild starts meanwhile; the rebuild under way still races it.
  std::atomic<int> writer_waiting{0};
  // Counts a writer as waiting for as long as the object lives. Being tied to scope, the count
  // also goes down when a failed assertion leaves the loop early.
  struct Turn {
    std::atomic<int>& waiting;
    explicit Turn(std::atomic<int>& w) : waiting(w) { ++waiting; }
    ~Turn() { --waiting; }
  };
  // Filled by the rebuilding thread alone and read after it has been joined, so it needs no lock.
  std::vector<std::string> errors;
  std::thread rebuilder([&] {
    auto connection = viewpoint_store::local_connection(db_path_);
    if (!connection) return errors.push_back(connection.error());
    while (writing) {
      while (writer_waiting > 0 && writing) std::this_thread::yield();
      if (auto done = refresh_local_rag_indexes(*connection); !done) errors.push_back(done.error());
    }
  });
  // A failed assertion below returns early: the rebuilder must still be stopped and joined.
  struct Stop {
    std::atomic<bool>& writing;
    std::thread& thread;
    ~Stop() {
      writing = false;
      // On the normal path the thread has already been joined at the end of the test, and joining
      // it again would throw.
      if (thread.joinable()) thread.join();
    }
  } stop{writing, rebuilder};
  std::vector<std::string> created;
  for (int i = 0; i < 40; ++i) {
    // The optional allows the turn to be given up before the end of the scope. It is constructed
    // in place because the counter must go up exactly once.
    std::optional<Turn> turn(std::in_place, writer_waiting);
    auto made = viewpoint_store::domain::create_viewpoint(vessa::viewpoint_store::Database(db_path_), "okapi " + std::to_string(i), false, std::nullopt,
                                                          std::nullopt, std::nullopt);
    turn.reset();
    ASSERT_TRUE(made) << made.error();
    created.push_back(made->id);
    auto connection = viewpoint_store::local_connection(db_path_);
    ASSERT_TRUE(connection);
    // Held just until the transaction has begun. From then on the rebuilder may start again and
    // has to compete with a transaction that is already open.
    turn.emplace(writer_waiting);
    auto tx = core::sqlite::Transaction::begin(*connection);
    turn.reset();
    ASSERT_TRUE(tx) << tx.error();
    const std::string gone = "base" + std::to_string(i);
    // The deletion and its upkeep share one transaction, so no rebuild can see the viewpoint gone
    // while its index rows are still there.
    ASSERT_TRUE(connection->execute("DELETE FROM viewpoints WHERE id = ?1", {gone}));
    ASSERT_TRUE(update_record_index(*connection, IndexedKind::Viewpoint, gone));
    ASSERT_TRUE(tx->commit());
  }
  writing = false;
  rebuilder.join();
  EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors.front());
  EXPECT_TRUE(rag_index_in_step(db_).value_or(false));
  EXPECT_EQ(rows("SELECT entity_id FROM rag_embeddings ORDER BY 1"), rows("SELECT id FROM viewpoints ORDER BY 1"));
  EXPECT_EQ(rows("SELECT viewpoint_id FROM rag_viewpoints_fts ORDER BY 1"), rows("SELECT id FROM viewpoints ORDER BY 1"));
  // 200 at the start, 40 created and 40 deleted, base0 to base39, leaves 200.
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewpoints"), 200);
}

// One workspace file's row follows its `workspace_files` row: written, rewritten, gone once deleted.
TEST_F(IndexUpkeepTest, WorkspaceFileRowFollowsItsFile) {
  add_workspace("ws1", true);
  fs::create_directories(dir_ / "ws1");
  write_text(dir_ / "ws1" / "n.md", "cafe\xCC\x81 notes");
  add_workspace_file("f1", "ws1", "n.md", "markdown", Opt("N"));
  add_workspace_file("f2", "ws1", "other.pdf", "pdf", Opt("Other"));
  ASSERT_TRUE(upsert_workspace_file_index(db_, "f1"));
  // f2 is in the library too but has not been upserted, so a single call must not index other
  // files along the way.
  EXPECT_EQ(rows("SELECT file_id, content FROM rag_workspace_files_fts"),
            std::vector<std::string>{"f1|caf\xC3\xA9 notes"});  // stored in NFC
  // The file changes on disk while its database row stays the same. The next call has to read the
  // file again and replace the row, not add a second one.
  write_text(dir_ / "ws1" / "n.md", "second version");
  ASSERT_TRUE(upsert_workspace_file_index(db_, "f1"));
  ASSERT_TRUE(upsert_workspace_file_index(db_, "f2"));
  EXPECT_EQ(rows("SELECT file_id, content FROM rag_workspace_files_fts ORDER BY 1"),
            (std::vector<std::string>{"f1|second version", "f2|Other\nother.pdf"}));
  // The row of f1 goes through an upsert that finds the file marked as deleted. That of f2 goes
  // through the explicit removal, although its file is still listed.
  exec("UPDATE workspace_files SET index_status = 'deleted' WHERE id = 'f1'");
  ASSERT_TRUE(upsert_workspace_file_index(db_, "f1"));
  ASSERT_TRUE(remove_workspace_file_index(db_, "f2"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts"), 0);
}

}  // namespace
