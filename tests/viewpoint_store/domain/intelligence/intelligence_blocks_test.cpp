// Reader blocks: splitting, the rebuild and its freshness test, the full-text row, the reader document.
#include "viewpoint_store/domain/intelligence/intelligence_blocks.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../intelligence_fixture.hpp"
#include "viewpoint_store/domain/intelligence/intelligence_sync.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"

namespace vessa::viewpoint_store::domain {
namespace {
using testing::FileRow;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Checks how a workspace file's text becomes reader blocks, and when stored blocks are made again.
// The splitter and the reading time are tested on plain values; the database tests add a file row,
// then call the list function, which splits the file on first use, stores blocks and a full-text
// row, and answers later calls from the store while they are fresh. A rebuild gives blocks new
// ids, so tests compare ids between calls. Rewriting a file is not enough to make blocks stale:
// its row needs a newer stamp too, set by touch or by SQL. Sync and the reader document work on
// the same blocks.
TEST(SplitReaderBlocks, LineRules) {
  struct Case {
    const char* name;
    std::string text;
    Pairs want;
  };
  // Headings of other levels vanish without ending the open paragraph, so "first" and "second"
  // around "# Title" still join as one block. Only an empty line, an h2 or a quote separates
  // paragraphs here, and a '>' with nothing after it counts as neither separator nor quote.
  const Case cases[] = {
      {"heading, joined paragraph, quote", "## Intro\none\r\ntwo\n\n> said\n",
       {{"h2", "Intro"}, {"p", "one two"}, {"quote", "said"}}},
      {"other headings neither split nor appear", "first\n# Title\nsecond\n### deep\n#tag",
       {{"p", "first second"}}},
      {"a bare '>' is paragraph text", "a\n>\nb", {{"p", "a > b"}}},
      {"each quoted line is its own block", "> x\n> y", {{"quote", "x"}, {"quote", "y"}}},
      {"surrounding Unicode white space trimmed", "\u3000 ##  spaced  \n  text\t", {{"h2", "spaced"}, {"p", "text"}}},
      {"'##x' is dropped", "##x\nbody", {{"p", "body"}}},
      {"nothing", "\n\n  \n", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(split_reader_blocks(tc.text), tc.want) << tc.name;
}

// A split that stops after some blocks gives the full split's first blocks, each whole.
TEST(SplitReaderBlocks, StopsAfterTheBlocksAsked) {
  const std::string text = "one\ntwo\n\n> q\n## Head\nthree\n\nfour\nfive\n";
  const Pairs all = {{"p", "one two"}, {"quote", "q"}, {"h2", "Head"}, {"p", "three"}, {"p", "four five"}};
  ASSERT_EQ(split_reader_blocks(text), all);
  // The range runs one past the block count, so a limit larger than the text can fill is covered
  // as well.
  for (std::size_t limit = 1; limit <= all.size() + 1; ++limit) {
    const auto some = split_reader_blocks(text, limit);
    // The limit is a floor and not a cap: the split may return more blocks than asked, but fewer
    // only when the text has fewer.
    ASSERT_GE(some.size(), std::min(limit, all.size())) << limit;
    ASSERT_LE(some.size(), all.size()) << limit;
    // Comparing whole pairs catches a paragraph cut at the stop: with limit 4 the block must read
    // "three", and with limit 5 "four five", never just "four".
    EXPECT_TRUE(std::equal(some.begin(), some.end(), all.begin())) << limit;
  }
}

TEST(ReadingTime, WholeMinutesAtLeastOne) {
  // Words are parted by U+3000, the ideographic space, so the counter has to split on Unicode
  // white space. Splitting on ASCII space alone would see 700 words as one and give "1 min".
  auto blocks_of = [](std::size_t words) {
    DesktopWorkspaceFileBlock block;
    for (std::size_t i = 0; i < words; ++i) block.text += "w\u3000";
    return std::vector<DesktopWorkspaceFileBlock>{block};
  };
  EXPECT_EQ(reading_time(blocks_of(0)), "1 min");
  EXPECT_EQ(reading_time(blocks_of(10)), "1 min");
  EXPECT_EQ(reading_time(blocks_of(700)), "2 min");
  // 1049 words read the same as 700, which agrees with whole division by 350: 700 / 350 is 2, and
  // 1049 / 350 is 2.99, cut to 2. The first two cases show the floor of one minute.
  EXPECT_EQ(reading_time(blocks_of(1049)), "2 min");
}

class Blocks : public testing::IntelligenceDb {
 protected:
  // Lists the blocks and reports an error as a test failure, returning an empty list in that case
  // instead of reading a missing value. Tests that expect an error call
  // desktop_list_workspace_file_blocks themselves.
  std::vector<DesktopWorkspaceFileBlock> list(const std::string& id) {
    auto blocks = desktop_list_workspace_file_blocks(Database(db), id);
    EXPECT_TRUE(blocks.has_value()) << blocks.error();
    return blocks.value_or(std::vector<DesktopWorkspaceFileBlock>{});
  }
};

TEST_F(Blocks, MarkdownSkipsFrontMatterAndFillsTheFullTextRow) {
  const auto id = add_file({.relative_path = "notes/a.md",
                            .content = "---\ntitle: A\n---\n## Heading\nline one\nline two\n\n> quoted\n",
                            .title = "A"});
  auto blocks = list(id);
  // An assertion that stops the test, because the loop below indexes `want` by the number of
  // blocks returned.
  ASSERT_EQ(blocks.size(), 3u);
  const Pairs want = {{"h2", "Heading"}, {"p", "line one line two"}, {"quote", "quoted"}};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].block_type, want[i].first);
    EXPECT_EQ(blocks[i].text, want[i].second);
    // Block ids count from 1 while ordinals count from 0, so the quote, third in the file, is "w3"
    // with ordinal 2.
    EXPECT_EQ(blocks[i].block_id, "w" + std::to_string(i + 1));
    EXPECT_EQ(blocks[i].ordinal, static_cast<std::int64_t>(i));
    EXPECT_EQ(blocks[i].workspace_id, "ws_main");
    EXPECT_FALSE(blocks[i].metadata.has_value());
    EXPECT_EQ(blocks[i].created_at, blocks[0].created_at);
  }
  // The full-text row holds the raw body and not the joined blocks. It starts with a newline
  // because only the front matter up to its closing "---" is removed, and the line break after it
  // stays.
  EXPECT_EQ(texts("SELECT content FROM rag_workspace_files_fts WHERE file_id = '" + id + "'"),
            std::vector<std::string>{"\n## Heading\nline one\nline two\n\n> quoted\n"});
  EXPECT_EQ(texts("SELECT title FROM rag_workspace_files_fts WHERE file_id = '" + id + "'"),
            std::vector<std::string>{"A"});
}

TEST_F(Blocks, RebuildsOnlyWhenTheFileRowIsNewer) {
  const auto id = add_file({.relative_path = "a.md", .content = "first\n"});
  const auto before = list(id);
  ASSERT_EQ(before.size(), 1u);
  // Only the bytes on disk change here. The row keeps its stamp, so the next call must answer from
  // the stored blocks without noticing the new text.
  vessa::testing::write_text(root / "a.md", "changed\n");
  EXPECT_EQ(list(id)[0].id, before[0].id) << "fresh blocks are not rebuilt";
  touch(id);
  const auto after = list(id);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].id, before[0].id);
  EXPECT_EQ(after[0].text, "changed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id = '" + id + "'"), 1);

  // Stamps compare by time: ".25Z" is earlier than ".253Z" although it sorts after it as text.
  exec("UPDATE workspace_file_blocks SET updated_at = '2026-01-01T00:00:01.25Z';"
       "UPDATE workspace_files SET updated_at = '2026-01-01T00:00:01.253Z';");
  // A text comparison would take the blocks for the newer side, as '3' sorts before 'Z', and would
  // wrongly keep them.
  EXPECT_NE(list(id)[0].id, after[0].id);
  // The stamps swapped: by time the blocks are now 3 ms newer than the row, though text order
  // would call them older.
  exec("UPDATE workspace_file_blocks SET updated_at = '2026-01-01T00:00:01.253Z';"
       "UPDATE workspace_files SET updated_at = '2026-01-01T00:00:01.25Z';");
  const auto kept = list(id)[0].id;
  EXPECT_EQ(list(id)[0].id, kept);
}

// A row that is newer than its blocks keeps them when nothing they are made of changed (the scan
// renews a row whose status alone changed); any change of the bytes, names or path splits again.
// The row's content hash is that of the bytes, as the scan stores it.
TEST_F(Blocks, ANewerRowKeepsItsBlocksUnlessWhatTheyAreMadeOfChanged) {
  struct Case {
    const char* name;
    std::string row_change;        // SQL set list applied to the row with a newer stamp
    std::optional<std::string> rewrite;  // the file's new bytes, hashed into the row
    bool hash_as_read;             // whether the row's hash is that of the bytes first split
    bool kept;
  };
  const Case cases[] = {
      {"status alone", "index_status = 'conflict', conflict_status = 'external_modified'", std::nullopt, true, true},
      {"bytes changed", "index_status = 'indexed'", "changed text\n", true, false},
      {"title changed", "title = 'Other'", std::nullopt, true, false},
      {"path changed", "relative_path = relative_path || '.moved'", std::nullopt, true, false},
      {"source changed", "source_url = 'https://example.org/x'", std::nullopt, true, false},
      {"row hash not of the bytes split", "index_status = 'indexed'", std::nullopt, false, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Both ways to a rebuild have to reach the same verdict: the list call alone, and a sync that
    // runs before it.
    for (const bool through_sync : {false, true}) {
      const std::string path = "kept-" + std::to_string(n++) + ".md";
      const std::string text = "---\ntitle: K\n---\n## Head\nbody line\n";
      // The counter in the path gives each of the runs its own file and row, so no run meets
      // blocks left by another.
      const auto id = add_file({.relative_path = path, .content = text, .title = "K",
                                .updated_at = "2026-01-01T00:00:00Z"});
      auto set_hash = [&](const std::string& bytes) {
        auto c = connection();
        ASSERT_TRUE(c.execute("UPDATE workspace_files SET content_hash = ?2 WHERE id = ?1", {id, hash_content(bytes)}));
      };
      // For the last case the first split happens while the row carries the hash of other bytes,
      // and the right hash is set only afterwards. The row's hash then no longer matches the one
      // it had when the blocks were made, so they cannot be kept even though the file never
      // changed.
      set_hash(tc.hash_as_read ? text : std::string("other bytes"));
      const auto before = list(id);
      ASSERT_EQ(before.size(), 2u) << tc.name;
      if (!tc.hash_as_read) set_hash(text);
      if (tc.rewrite) {
        vessa::testing::write_text(root / path, *tc.rewrite);
        set_hash(*tc.rewrite);
      }
      // The year 2100 puts the row ahead of blocks stamped from the clock, so the stamp alone
      // never explains why blocks are kept. The path case edits the row only; nothing moves on
      // disk, and the rebuild must still deliver blocks.
      exec("UPDATE workspace_files SET updated_at = '2100-01-01T00:00:00Z', " + tc.row_change + " WHERE id = '" + id + "'");
      if (through_sync) {
        ASSERT_TRUE(sync_workspace_intelligence_for_files(Database(db), "ws_main", {id})) << tc.name;
      }
      const auto after = list(id);
      ASSERT_FALSE(after.empty()) << tc.name;
      // Equal ids mean the stored blocks survived. Comparing text would not tell, since a rebuild
      // after a title change yields the same text under new ids.
      EXPECT_EQ(after[0].id == before[0].id, tc.kept) << tc.name << (through_sync ? " (sync)" : " (reader)");
      if (tc.rewrite) {
        EXPECT_EQ(after[0].text, "changed text") << tc.name;
      }
    }
  }
}

TEST_F(Blocks, TextOfEachKind) {
  std::string many;
  // The blank line after each entry makes 600 separate paragraphs, more than the 500 blocks that
  // are kept for a file.
  for (int i = 0; i < 600; ++i) many += "p" + std::to_string(i) + "\n\n";
  struct Case {
    FileRow row;
    std::size_t blocks;
    std::string first;
  };
  // Front matter that is never closed is ordinary text, so its "---" shows up in the paragraph.
  // Files without text of their own get one block made of title, path and source address; the
  // title falls back to the file name. For an image or ebook these parts are joined by spaces, for
  // an empty text file by a newline. The bytes of the ebook do not appear.
  const Case cases[] = {
      {{.relative_path = "open.md", .content = "---\nno close\nbody"}, 1, "--- no close body"},
      {{.relative_path = "many.txt", .file_kind = "text", .content = many}, 500, "p0"},
      {{.relative_path = "empty.txt", .file_kind = "text", .content = ""}, 1, "empty.txt\nempty.txt"},
      {{.relative_path = "img/cat.png", .file_kind = "image", .title = "Cat", .source_url = "https://x.test/cat"},
       1,
       "Cat img/cat.png https://x.test/cat"},
      {{.relative_path = "book.mobi", .file_kind = "ebook", .content = "binary"}, 1, "book.mobi book.mobi"},
  };
  for (const auto& tc : cases) {
    const auto id = add_file(tc.row);
    auto blocks = list(id);
    ASSERT_EQ(blocks.size(), tc.blocks) << tc.row.relative_path;
    EXPECT_EQ(blocks.front().text, tc.first) << tc.row.relative_path;
    if (tc.blocks == 500) { EXPECT_EQ(blocks.back().block_id, "w500"); }
  }
}

TEST_F(Blocks, UnreadableFileFailsAndLeavesNoBlocks) {
  const auto id = add_file({.relative_path = "gone.md", .content = "text\n"});
  ASSERT_EQ(list(id).size(), 1u);
  std::filesystem::remove(root / "gone.md");
  // Needed to reach the read at all: fresh blocks would be returned without opening the missing
  // file.
  touch(id);
  auto blocks = desktop_list_workspace_file_blocks(Database(db), id);
  ASSERT_FALSE(blocks.has_value());
  EXPECT_EQ(blocks.error(), "No such file or directory (os error 2)");
  // A failed read removes the old blocks, unlike a failed insert, which keeps them (see
  // FailedInsertKeepsThePreviousBlocks).
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_blocks WHERE workspace_file_id = '" + id + "'"), 0);

  const auto bad = add_file({.relative_path = "bad.txt", .file_kind = "text", .content = "\xff\xfd"});
  EXPECT_EQ(desktop_list_workspace_file_blocks(Database(db), bad).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(desktop_list_workspace_file_blocks(Database(db), "wfile_none").error(), "Query returned no rows");
}

TEST_F(Blocks, FailedInsertKeepsThePreviousBlocks) {
  const auto id = add_file({.relative_path = "a.md", .content = "old one\n\nold two\n"});
  const auto before = list(id);
  ASSERT_EQ(before.size(), 2u);
  // The trigger refuses the second new block only, so the failure comes in the middle of the
  // rebuild. SQLite's ABORT undoes just the failing statement, which means that the removal of the
  // old blocks and any earlier insert have to be rolled back by the rebuild itself.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_file_blocks WHEN NEW.text = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  vessa::testing::write_text(root / "a.md", "new one\n\nboom\n");
  touch(id);
  auto failed = desktop_list_workspace_file_blocks(Database(db), id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "refused");
  exec("DROP TRIGGER refuse;");
  // The old blocks are still there and still stale, so the next call rebuilds.
  EXPECT_EQ(texts("SELECT id FROM workspace_file_blocks WHERE workspace_file_id = '" + id + "' ORDER BY ordinal"),
            (std::vector<std::string>{before[0].id, before[1].id}));
  // No new touch is made before this call: it succeeds only if the failed attempt left the blocks
  // marked as stale.
  auto after = list(id);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].text, "boom");
}

// The sync over many files: one whose new blocks are refused keeps its old ones, the others of the
// same batch get theirs, and the sync itself succeeds (a file's block errors are not its).
TEST_F(Blocks, SyncKeepsTheOldBlocksOfARefusedFileAndWritesTheOthers) {
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(add_file({.relative_path = "n" + std::to_string(i) + ".md", .content = "old " + std::to_string(i) + "\n"}));
  }
  std::vector<std::string> before;
  for (const auto& id : ids) before.push_back(list(id).at(0).id);
  exec("CREATE TRIGGER refuse BEFORE INSERT ON workspace_file_blocks WHEN NEW.text = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // A file in the middle of the batch, so that files handled before and after the refused one are
  // both checked.
  const std::size_t refused = 5;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    vessa::testing::write_text(root / ("n" + std::to_string(i) + ".md"),
                               i == refused ? "first\n\nboom\n" : "new " + std::to_string(i) + "\n");
    touch(ids[i]);
  }
  ASSERT_TRUE(sync_workspace_intelligence(Database(db), "ws_main"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Reads the table directly, because the list call would find the refused file stale and try to
    // rebuild it.
    const auto stored = texts("SELECT id || ' ' || text FROM workspace_file_blocks WHERE workspace_file_id = '" + ids[i] +
                              "' ORDER BY ordinal");
    if (i == refused) {
      EXPECT_EQ(stored, std::vector<std::string>{before[i] + " old " + std::to_string(i)});
    } else {
      ASSERT_EQ(stored.size(), 1u) << i;
      EXPECT_NE(stored[0], before[i] + " old " + std::to_string(i)) << i;
      EXPECT_TRUE(stored[0].ends_with(" new " + std::to_string(i))) << stored[0];
    }
  }
  exec("DROP TRIGGER refuse;");
}

// However many full-text rows a file has (a reindex and the blocks may each have written one), a
// rebuild leaves exactly its new row; other files' rows, and the indexer's row of a file with no
// text of its own, stay as they are. Alone or many files at once.
TEST_F(Blocks, EveryOldFullTextRowOfTheFileIsReplacedAndNoOtherRow) {
  for (const bool many : {false, true}) {
    // The loop runs twice with the same paths and ids are looked up by file, so each pass starts
    // from empty tables.
    exec("DELETE FROM rag_workspace_files_fts; DELETE FROM workspace_file_blocks; DELETE FROM workspace_files;");
    const auto a = add_file({.relative_path = "a.md", .content = "new a\n"});
    const auto b = add_file({.relative_path = "b.md", .content = "new b\n"});
    const auto image = add_file({.relative_path = "cat.png", .file_kind = "image", .title = "Cat"});
    auto c = connection();
    // Two old rows for a.md stand on either side of a foreign row, so removing only the first
    // match, or a run of neighbouring rows, would be noticed.
    for (const auto& [id, content] : std::vector<std::pair<std::string, std::string>>{
             {a, "old a 1"}, {"wfile_other", "other"}, {a, "old a 2"}, {b, "old b"}, {image, "indexed cat"}}) {
      ASSERT_TRUE(c.execute("INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id) VALUES (?1, ?2, 'ws_main')",
                            {content, id}));
    }
    const auto files = std::vector<DesktopWorkspaceFileRecord>{file(a), file(b), file(image)};
    if (many) {
      // The call takes pointers into `files`, which therefore has to stay alive and unchanged
      // until it returns.
      refresh_blocks_for_files(c, {&files[0], &files[1], &files[2]});
    } else {
      for (const auto& f : files) ASSERT_TRUE(rebuild_blocks_for_file(c, f).has_value()) << f.relative_path;
    }
    auto rows_of = [&](const std::string& id) {
      return texts("SELECT content FROM rag_workspace_files_fts WHERE file_id = '" + id + "' ORDER BY rowid");
    };
    EXPECT_EQ(rows_of(a), std::vector<std::string>{"new a\n"}) << many;
    EXPECT_EQ(rows_of(b), std::vector<std::string>{"new b\n"}) << many;
    // The image does get a metadata block, but that text must not replace what the indexer wrote
    // for full-text search.
    EXPECT_EQ(rows_of(image), std::vector<std::string>{"indexed cat"}) << many;
    EXPECT_EQ(rows_of("wfile_other"), std::vector<std::string>{"other"}) << many;
  }
}

TEST_F(Blocks, ReaderDocument) {
  struct Case {
    const char* front_matter;
    std::optional<std::string> author;
  };
  // The "author" key wins by being present, even when its value is unusable: a list there gives no
  // author and does not fall back to "authors". Text that is not JSON gives no author and no
  // error.
  const Case cases[] = {
      {R"({"author":["A","B"],"authors":"Both"})", std::nullopt},
      {R"({"authors":"Ann"})", "Ann"},
      {R"({"author":"Bo","authors":"Ann"})", "Bo"},
      {"not json", std::nullopt},
  };
  std::string words;
  for (int i = 0; i < 700; ++i) words += "word ";
  int n = 0;
  for (const auto& tc : cases) {
    const auto id = add_file({.relative_path = "r" + std::to_string(++n) + ".md",
                              .content = words,
                              .source_url = "https://src.test/",
                              .front_matter_json = tc.front_matter});
    auto doc = desktop_read_workspace_reader_document(Database(db), "ws_main", id);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->author, tc.author) << tc.front_matter;
    EXPECT_EQ(doc->read_time, "2 min");
    // The row has no title, so the document takes the file name.
    EXPECT_EQ(doc->title, doc->workspace_file.file_name);
    EXPECT_EQ(doc->source, doc->workspace_file.relative_path);
    EXPECT_EQ(doc->source_url, "https://src.test/");
    EXPECT_EQ(doc->blocks.size(), 1u);
  }

  add_workspace("ws_other", tmp / "other", false);
  const auto foreign = add_file({.relative_path = "f.md", .content = "x", .workspace_id = "ws_other"});
  auto refused = desktop_read_workspace_reader_document(Database(db), "ws_main", foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "file does not belong to workspace");
  // The ownership check comes before any splitting, so a refused request leaves nothing stored for
  // the foreign file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_blocks WHERE workspace_file_id = '" + foreign + "'"), 0);
}

}  // namespace
}  // namespace vessa::viewpoint_store::domain
