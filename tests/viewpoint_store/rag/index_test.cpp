/*
 * Checks the full rebuild of the search index: which rows, texts, vectors and counts it derives
 * from the library's tables. A test fills the library through the fixture's add_ helpers, calls
 * refresh_local_rag_indexes and reads the full-text tables, rag_embeddings and rag_index_meta back
 * with plain SQL. Further tests cover what surrounds a rebuild: failure half-way, a transaction
 * already open, several connections at once, and the readiness check that decides whether one is
 * needed. Viewpoints, annotations, clips, papers and books get vectors; captures and workspace
 * files are counted as sources without them.
 */
#include "viewpoint_store/rag/index.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/text.hpp"
#include "core/time.hpp"
#include "rag_fixture.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/query.hpp"
#include "viewpoint_store/rag/tokenizer.hpp"
#include "viewpoint_store/rag/vector_table.hpp"

using namespace vessa;
using namespace vessa::viewpoint_store::rag;
using vessa::test::rag::DatabaseTest;

namespace {

// Stands between the kind and the target in a citation; the bytes are a middle dot in UTF-8.
const std::string kDot = " \xC2\xB7 ";

class IndexRebuildTest : public DatabaseTest {
 protected:
  // The ASSERT ends this helper alone. The calling test goes on after a failed rebuild, with the
  // failure already recorded.
  void rebuild() {
    auto done = refresh_local_rag_indexes(db_);
    ASSERT_TRUE(done) << done.error();
  }
  // A missing key comes back as "<no row>", which tests use to see that no rebuild has happened.
  std::string meta(const std::string& key) {
    return text("SELECT value FROM rag_index_meta WHERE key = '" + key + "'");
  }
  // The text columns of one rag_embeddings row, declared in the order in which embedding() selects
  // them.
  struct Row {
    std::string title, citation, source_type, source_id, target_id, block_id, snippet;
  };
  // Reads one row by kind and id. NULL becomes "<null>", so it can be told from an empty string;
  // the viewpoints v3 and v4 in the next test differ in just that.
  Row embedding(const std::string& kind, const std::string& id) {
    auto statement = db_.prepare(
        "SELECT title, citation, source_type, source_id, target_id, block_id, snippet FROM rag_embeddings "
        "WHERE kind = ?1 AND entity_id = ?2");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind_all({kind, id}));
    auto found = statement->step();
    EXPECT_TRUE(found && *found) << kind << " " << id;
    Row row;
    // The missing row has been reported above; an empty Row lets the caller's comparisons run
    // without touching a statement that has no row.
    if (!found || !*found) return row;
    // This list has to keep the order of the SELECT, because column i is written through pointer
    // i.
    std::string* fields[] = {&row.title, &row.citation, &row.source_type, &row.source_id,
                             &row.target_id, &row.block_id, &row.snippet};
    for (int i = 0; i < 7; ++i) {
      auto v = statement->get_opt_text(i);
      *fields[i] = v && *v ? **v : "<null>";
    }
    return row;
  }
};

TEST_F(IndexRebuildTest, RecordsCarryTheTitlesCitationsAndIdsOfTheirKind) {
  // The part of a viewpoint's source id after the colon becomes its block id: "p1:b7" gives b7,
  // while "p1" gives NULL. The citation keeps the whole source id.
  add_viewpoint("v1", "first", "PAPER", "p1:b7");
  add_viewpoint("v2", "second", "PAPER", "p1");
  add_viewpoint("v3", "third");
  // Empty source fields are not treated as missing ones. v3 has none and is cited by its own id,
  // while v4 has empty ones and its citation ends after the dot.
  add_viewpoint("v4", "fourth", "", "");
  add_annotation("a1", "PAPER", "p1", "b3", "picked", "note");
  // With a source of its own, an annotation is cited by that source and without the block. a1 has
  // none and is cited as target#block.
  add_annotation("a2", "BOOK", "k1", "b1", "", "only note", "BOOK", "k1");
  add_clip("c1", "ext-1", std::nullopt, "sel", "", "https://c.example");
  // The empty page title is kept, whereas the missing title of c1 is replaced by "Extension Clip".
  add_clip("c2", "ext-1", "", std::nullopt, std::nullopt, std::nullopt);
  add_paper("p1", "Attention", "[\"A. Author\"]", std::nullopt, "10.1/x", "https://arxiv.org/abs/1", "Abstract");
  add_book("k1", "A Book", std::nullopt, "978", "https://books.example/k1");
  rebuild();

  struct Case {
    std::string kind, id;
    Row row;
  };
  const Case cases[] = {
      {"VIEWPOINT", "v1", {"Local Viewpoint", "Viewpoint" + kDot + "PAPER/p1:b7", "PAPER", "p1:b7", "<null>", "b7", "first"}},
      {"VIEWPOINT", "v2", {"Local Viewpoint", "Viewpoint" + kDot + "PAPER/p1", "PAPER", "p1", "<null>", "<null>", "second"}},
      {"VIEWPOINT", "v3", {"Local Viewpoint", "Viewpoint" + kDot + "v3", "<null>", "<null>", "<null>", "<null>", "third"}},
      {"VIEWPOINT", "v4", {"Local Viewpoint", "Viewpoint" + kDot, "", "", "<null>", "<null>", "fourth"}},
      {"ANNOTATION", "a1", {"PAPER Annotation", "Annotation" + kDot + "PAPER/p1#b3", "<null>", "<null>", "p1", "b3", "picked note"}},
      {"ANNOTATION", "a2", {"BOOK Annotation", "Annotation" + kDot + "BOOK/k1", "BOOK", "k1", "k1", "b1", "only note"}},
      {"CLIP", "c1", {"Extension Clip", "Clip" + kDot + "ext-1", "<null>", "ext-1", "<null>", "<null>", "sel https://c.example"}},
      {"CLIP", "c2", {"", "Clip" + kDot + "ext-1", "<null>", "ext-1", "<null>", "<null>", ""}},
      {"PAPER", "p1", {"Attention", "Paper" + kDot + "https://arxiv.org/abs/1", "LOCAL_PAPER", "p1", "p1", "<null>",
                       "Attention [\"A. Author\"] 10.1/x https://arxiv.org/abs/1 Abstract"}},
      {"BOOK", "k1", {"A Book", "Book" + kDot + "https://books.example/k1", "LOCAL_BOOK", "k1", "k1", "<null>",
                      "A Book 978 https://books.example/k1"}},
  };
  for (const auto& c : cases) {
    Row row = embedding(c.kind, c.id);
    EXPECT_EQ(row.title, c.row.title) << c.id;
    EXPECT_EQ(row.citation, c.row.citation) << c.id;
    EXPECT_EQ(row.source_type, c.row.source_type) << c.id;
    EXPECT_EQ(row.source_id, c.row.source_id) << c.id;
    EXPECT_EQ(row.target_id, c.row.target_id) << c.id;
    EXPECT_EQ(row.block_id, c.row.block_id) << c.id;
    EXPECT_EQ(row.snippet, c.row.snippet) << c.id;
  }
  // The stored vector is the hash embedding of the item's embedding text.
  auto stored = parse_vector_json(text("SELECT vector_json FROM rag_embeddings WHERE entity_id = 'c1'"));
  ASSERT_TRUE(stored);
  // The embedding text joins its parts with an empty line. The snippet of the same clip has a
  // single blank there, so the two texts are not interchangeable.
  EXPECT_EQ(*stored, build_embedding_vector("sel\n\nhttps://c.example"));
  // Full-text rows: the papers' content puts the abstract before the URL, and TRIM keeps inner blanks.
  EXPECT_EQ(text("SELECT content FROM rag_papers_fts WHERE paper_id = 'p1'"),
            "Attention [\"A. Author\"]  10.1/x Abstract https://arxiv.org/abs/1");
  EXPECT_EQ(text("SELECT content FROM rag_clips_fts WHERE clip_id = 'c2'"), "");
  EXPECT_EQ(text("SELECT content FROM rag_annotations_fts WHERE annotation_id = 'a2'"), "only note");
}

// The limit counts characters, not bytes. Thirty times "wörd" plus a blank makes 150 characters,
// which leaves room for 70 of the 300 x. The snippet is therefore 220 characters long but 250
// bytes, as each ö takes two.
TEST_F(IndexRebuildTest, SnippetIsOneLineOfAtMost220Characters) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "wörd  \n\t  ";
  long_text += std::string(300, 'x');
  add_viewpoint("v1", long_text);
  rebuild();
  std::string snippet = embedding("VIEWPOINT", "v1").snippet;
  EXPECT_EQ(core::text::char_count(snippet), 220u);
  EXPECT_EQ(snippet.find('\n'), std::string::npos);
  EXPECT_EQ(snippet.find("  "), std::string::npos);
  EXPECT_TRUE(snippet.starts_with("wörd wörd "));
}

// vector_count and source_count differ on purpose: the viewpoint and the book have vectors, while
// the capture and the live file are just sources. The deleted file counts in neither.
TEST_F(IndexRebuildTest, MetaValuesDescribeTheRebuild) {
  add_viewpoint("v1", "one");
  add_book("k1", "Book", std::nullopt, std::nullopt, "u");
  add_capture("art1");
  add_workspace("ws1", true);
  add_workspace_file("f1", "ws1", "gone.pdf", "pdf", "Gone", {}, {}, "deleted");
  add_workspace_file("f2", "ws1", "kept.pdf", "pdf", "Kept");
  rebuild();
  EXPECT_EQ(meta("engine"), "sqlite-vec");
  EXPECT_EQ(meta("vector_count"), "2");
  EXPECT_EQ(meta("source_count"), "4");  // two items, one capture, one live workspace file
  EXPECT_EQ(meta("embedding_dim"), "384");
  EXPECT_EQ(meta("embedder"), "hashing");
  EXPECT_TRUE(core::parse_rfc3339(meta("indexed_at")).has_value()) << meta("indexed_at");
  EXPECT_EQ(meta("indexed_at").back(), 'Z');
  std::string duration = meta("rebuild_duration_ms");
  EXPECT_FALSE(duration.empty());
  // Digits alone, so the duration is a whole number without sign or fraction.
  EXPECT_EQ(duration.find_first_not_of("0123456789"), std::string::npos) << duration;
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings_vec"), 2);
}

// A library with nothing to embed still records a dimension and a vector count of 0, so readers of
// the meta table find their keys.
TEST_F(IndexRebuildTest, EmptyLibraryStillWritesItsMeta) {
  add_capture("art1");
  rebuild();
  EXPECT_EQ(meta("vector_count"), "0");
  EXPECT_EQ(meta("embedding_dim"), "384");
  EXPECT_EQ(meta("source_count"), "1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 0);
}

TEST_F(IndexRebuildTest, RebuildReplacesRatherThanAddsRows) {
  add_viewpoint("v1", "one");
  add_annotation("a1", "PAPER", "p", "b", "s", "c");
  rebuild();
  // The rows vanish from the library without any index upkeep, so it is the rebuild that has to
  // drop them. Running it twice shows that the remaining annotation is not added again.
  exec("DELETE FROM viewpoints");
  rebuild();
  rebuild();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_viewpoints_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_annotations_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 1);
  // The count is optional inside a result; value_or folds an error into "no count", which then
  // fails the comparison with 1.
  EXPECT_EQ(count_sqlite_vec_embeddings(db_).value_or(std::nullopt), 1u);
}

TEST_F(IndexRebuildTest, PaperWithNullTextsIsIndexedNotFatal) {
  add_paper("p1", std::nullopt, std::nullopt, "2401.1", std::nullopt, std::nullopt, std::nullopt);
  rebuild();
  Row row = embedding("PAPER", "p1");
  EXPECT_EQ(row.title, "");
  // The paper has an identifier but no URL, and the citation does not fall back to the identifier:
  // it ends after the dot.
  EXPECT_EQ(row.citation, "Paper" + kDot);
  EXPECT_EQ(row.snippet, "2401.1");
  EXPECT_EQ(text("SELECT content FROM rag_papers_fts"), "2401.1");
}

// Files of kind markdown and text are indexed by what they contain. Where there is no usable text,
// the row is built from title, URL, metadata and path instead, and without any of these there is
// no row.
TEST_F(IndexRebuildTest, WorkspaceFilesGetTheirTextOrTheirMetadata) {
  add_workspace("ws1", false);
  auto folder = dir_ / "ws1";
  // The front matter is expected in the index as well; nothing is stripped from the file's text.
  const std::string note = "---\ntitle: Note\n---\nBody text\n";
  test::rag::write_text(folder / "note.md", note);
  test::rag::write_text(folder / "blank.md", "  \n\t");
  // This file exists and has text, but its kind is spelled "Markdown". The comparison of kinds is
  // case-sensitive, so f4 gets its title and path and not these words.
  test::rag::write_text(folder / "Capital.md", "would be read");
  test::rag::write_text(folder / "plain.txt", "plain words");
  add_workspace_file("f1", "ws1", "note.md", "markdown", "Note");
  add_workspace_file("f2", "ws1", "blank.md", "markdown", "Blank", "https://b.example");
  add_workspace_file("f3", "ws1", "missing.md", "markdown", std::nullopt);
  add_workspace_file("f4", "ws1", "Capital.md", "Markdown", "Cap");
  add_workspace_file("f5", "ws1", "paper.pdf", "pdf", "T", std::nullopt, std::nullopt);
  // Path, title, URL and metadata are all blank, so nothing is left to search for and f6 must have
  // no row.
  add_workspace_file("f6", "ws1", " ", "pdf", " ", " ", "\t");
  add_workspace_file("f7", "ws1", "old.md", "markdown", "Old", {}, {}, "deleted");
  add_workspace_file("f8", "ws1", "plain.txt", "text", "Plain", std::nullopt, "{\"a\":1}");
  add_workspace_file("f9", "ws1", "doc.epub", "epub", "Book", "https://e.example", "{\"k\":2}");
  rebuild();

  const std::pair<std::string, std::string> expected[] = {
      {"f1", note},
      {"f2", "Blank\nhttps://b.example\nblank.md"},
      {"f3", "missing.md\nmissing.md"},  // the file name stands in for the missing title
      {"f4", "Cap\nCapital.md"},
      {"f5", "T\npaper.pdf"},
      {"f6", "<no row>"},
      {"f7", "<no row>"},
      {"f8", "plain words"},
      {"f9", "Book\nhttps://e.example\n{\"k\":2}\ndoc.epub"},
  };
  for (const auto& [id, content] : expected)
    EXPECT_EQ(text("SELECT content FROM rag_workspace_files_fts WHERE file_id = '" + id + "'"), content) << id;
  EXPECT_EQ(text("SELECT title FROM rag_workspace_files_fts WHERE file_id = 'f3'"), "missing.md");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 0);  // workspace files get no vectors
}

// Blank parts are left out together with their line break, and the rest is kept untrimmed: " T "
// keeps its blanks. The ideographic space U+3000 counts as blank too.
TEST(WorkspaceFileContent, KeepsNonBlankTextsInTheirOrder) {
  EXPECT_EQ(workspace_file_search_content("T", "R", "", ""), "T\nR");
  EXPECT_EQ(workspace_file_search_content(" T ", "\t", "U", "{}"), " T \nU\n{}");
  EXPECT_EQ(workspace_file_search_content("", " ", "\u3000", "\n"), "");
}

TEST_F(IndexRebuildTest, FailedRebuildChangesNothing) {
  add_viewpoint("v1", "first");
  rebuild();
  // Kept for the comparison after the failure: an unchanged time shows that the meta rows were
  // rolled back along with the rest.
  const std::string indexed_at = meta("indexed_at");
  exec("DELETE FROM viewpoints");
  add_viewpoint("v2", "second");
  exec("DROP TABLE rag_books_fts");  // the refill fails after the viewpoints' table
  auto failed = refresh_local_rag_indexes(db_);
  ASSERT_FALSE(failed);
  // The error must name the table that is gone, so that the cause can be found from the message.
  EXPECT_NE(failed.error().find("rag_books_fts"), std::string::npos) << failed.error();
  EXPECT_EQ(text("SELECT viewpoint_id FROM rag_viewpoints_fts"), "v1");
  EXPECT_EQ(text("SELECT entity_id FROM rag_embeddings"), "v1");
  EXPECT_EQ(meta("indexed_at"), indexed_at);
  // The connection is usable again afterwards (no transaction left open).
  add_viewpoint("v3", "third");
}

TEST_F(IndexRebuildTest, RebuildInsideTheCallersTransactionUsesASavepoint) {
  // SQLite does not nest transactions, so a second BEGIN inside this one would fail. The rebuild
  // also must not end the outer transaction, or the COMMIT below would have nothing to commit.
  exec("BEGIN");
  add_viewpoint("v1", "inside");
  rebuild();
  exec("COMMIT");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_viewpoints_fts"), 1);
}

// Twenty rebuilds from four threads compete for one database file. If the deleting and refilling
// of two rebuilds could interleave, rows would appear twice and the counts below would exceed 40
// and 1.
TEST_F(IndexRebuildTest, ConcurrentRebuildsNeverDuplicateRows) {
  for (int i = 0; i < 40; ++i) add_viewpoint("v" + std::to_string(i), "viewpoint number " + std::to_string(i));
  add_workspace("ws1", true);
  add_workspace_file("f1", "ws1", "a.pdf", "pdf", "A");
  std::vector<std::string> errors;
  std::mutex errors_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        // A new connection for each round, so no connection is shared between threads.
        auto connection = viewpoint_store::local_connection(db_path_);
        // A connection that could not be opened is turned into a failed status, so both kinds of
        // error go through the same branch.
        auto done = connection ? refresh_local_rag_indexes(*connection) : core::Status(core::fail(connection.error()));
        if (!done) {
          std::lock_guard lock(errors_lock);
          errors.push_back(done.error());
        }
      }
    });
  // After the joins no thread can touch errors any more, which is why it is read below without the
  // lock.
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_viewpoints_fts"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 40);
  EXPECT_EQ(count_sqlite_vec_embeddings(db_).value_or(std::nullopt), 40u);
}

TEST_F(IndexRebuildTest, ReadinessRebuildsOnlyWhenEmbeddableItemsLackVectors) {
  add_capture("art1");
  add_workspace("ws1", true);
  add_workspace_file("f1", "ws1", "a.pdf", "pdf", "A");
  ASSERT_TRUE(ensure_rag_index_ready(db_));
  // Captures and workspace files never get vectors, so they alone must not rebuild.
  EXPECT_EQ(meta("indexed_at"), "<no row>");

  add_viewpoint("v1", "one");
  ASSERT_TRUE(ensure_rag_index_ready(db_));
  const std::string first = meta("indexed_at");
  EXPECT_NE(first, "<no row>");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 1);

  // Vectors of another embedder count as none.
  exec("UPDATE rag_index_meta SET value = 'onnx:/elsewhere/model.onnx' WHERE key = 'embedder'");
  // A marker in place of the time: a rebuild overwrites it, so its disappearance proves that one
  // took place.
  exec("UPDATE rag_index_meta SET value = 'stale' WHERE key = 'indexed_at'");
  ASSERT_TRUE(ensure_rag_index_ready(db_));
  EXPECT_EQ(meta("embedder"), "hashing");
  EXPECT_NE(meta("indexed_at"), "stale");

  // The same trick the other way round. With matching embedder and complete vectors the marker has
  // to survive.
  exec("UPDATE rag_index_meta SET value = 'kept' WHERE key = 'indexed_at'");
  ASSERT_TRUE(ensure_rag_index_ready(db_));
  EXPECT_EQ(meta("indexed_at"), "kept");
}

TEST_F(IndexRebuildTest, SourceBreakdownCountsEveryKind) {
  add_viewpoint("v1", "x");
  add_annotation("a1", "PAPER", "p", "b", "s", "c");
  add_annotation("a2", "PAPER", "p", "b", "s", "c");
  add_clip("c1", "e", {}, {}, {}, {});
  add_paper("p1", "t", {}, {}, {}, {}, {});
  add_book("k1", "t", {}, {}, "u");
  add_capture("art1");
  add_workspace("ws1", true);
  add_workspace_file("f1", "ws1", "a.pdf", "pdf");
  add_workspace_file("f2", "ws1", "b.pdf", "pdf", {}, {}, {}, "deleted");
  auto breakdown = build_rag_source_breakdown(db_);
  ASSERT_TRUE(breakdown) << breakdown.error();
  // The fields follow the order viewpoints, annotations, clips, papers, books, and the last one
  // takes the capture together with the live workspace file, 1 + 1 = 2. The deleted file is left
  // out, and the total below is 1 + 2 + 1 + 1 + 1 + 2 = 8.
  EXPECT_EQ(*breakdown, (DesktopRagSourceBreakdown{1, 2, 1, 1, 1, 2}));
  EXPECT_EQ(count_rag_sources(db_).value_or(0), 8u);
}

}  // namespace
