// A note whose text is longer than one search piece: it is stored as overlapping pieces, each in a
// write of its own, searched as one file, removed whole, and indexed again after an indexing that
// stopped midway.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../../support/temp_dir.hpp"
#include "core/sqlite.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspace_text.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"
#include "viewpoint_store/rag/status.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
using vessa::testing::TempDir;
using vessa::testing::write_text;
using vessa::viewpoint_store::Database;

namespace {

// Numbered lines, so any cut of the text is a substring found nowhere else. `rare` goes into every
// 2000th line.
std::string numbered_lines(std::size_t bytes, const std::string& rare = "quokka") {
  // A line is 67 bytes with "plain" and 68 with "quokka", so the 128-byte buffer holds it. The
  // loop stops at the first line that reaches `bytes`, so the text ends on a whole line and
  // overshoots by less than one.
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    char line[128];
    // The number at the front and its sevenfold at the end make both ends of a line unique. The
    // first rare line is number 1999, which begins 1999 * 67 = 133,933 bytes in.
    std::snprintf(line, sizeof line, "L%07zu the quick brown fox jumps over the lazy dog %s %07zu\n", n,
                  n % 2000 == 1999 ? rare.c_str() : "plain", n * 7);
    text += line;
  }
  return text;
}

// Checks the cutting function by itself, without a database: the pieces must reach from the first
// byte to the last, stay within the size limit, overlap, and not split a character.
TEST(WorkspaceSearchPieces, CoverTheTextWithOverlapsAtCharacterStarts) {
  const std::size_t piece = domain::kWorkspaceSearchPieceBytes;
  const std::size_t overlap = domain::kWorkspaceSearchPieceOverlap;
  std::string no_lines;  // three-byte characters only: every cut must fall between them
  while (no_lines.size() < 3 * piece + 1000) no_lines += "\xe7\x9f\xa5";
  // The piece counts follow from the overlap: three pieces cover at most 3 * piece - 2 * overlap
  // bytes, so a text of 3 * piece bytes already needs a fourth. A text of exactly one piece must
  // not get a second.
  struct Case {
    const char* name;
    std::string text;
    std::size_t pieces;
    // True where the text has line ends, so that each cut between pieces must come right after
    // one.
    bool cut_at_lines;
  } cases[] = {
      {"one piece exactly", std::string(piece, 'a'), 1, false},
      {"lines", numbered_lines(3 * piece), 4, true},
      {"no line ends, multibyte", no_lines, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = domain::workspace_search_pieces(c.text);
    // An assertion rather than an expectation, because front() and back() below need a list that
    // is not empty.
    ASSERT_EQ(pieces.size(), c.pieces);
    EXPECT_EQ(pieces.front().first, 0u);
    EXPECT_EQ(pieces.back().first + pieces.back().second, c.text.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto [start, length] = pieces[i];
      EXPECT_LE(length, piece);
      // In UTF-8 a byte of the form 10xxxxxx continues a character. For the character used above,
      // 0xE7 & 0xC0 is 0xC0, a start, while 0x9F and 0xA5 both give 0x80, so only one offset in
      // three is a valid cut.
      EXPECT_NE(static_cast<unsigned char>(c.text[start]) & 0xC0, 0x80) << "piece " << i << " starts mid-character";
      // The last piece ends where the text does, so it has no cut to check and no piece after it.
      if (i + 1 == pieces.size()) continue;
      const std::size_t end = start + length;
      EXPECT_NE(static_cast<unsigned char>(c.text[end]) & 0xC0, 0x80) << "piece " << i << " ends mid-character";
      if (c.cut_at_lines) {
        EXPECT_EQ(c.text[end - 1], '\n') << "piece " << i;
      }
      // The next piece starts far enough back that the overlap is whole.
      EXPECT_LE(pieces[i + 1].first + overlap, end) << "piece " << i;
      // Pieces must move forward; an overlap that reached back to the start of the same piece
      // would make no progress.
      EXPECT_GT(pieces[i + 1].first, start);
    }
  }
}

// Gives a test its own database and empty vault with one workspace over it. The helpers open a new
// connection for each question, so they see what the scans have committed, not state held by the
// code under test.
class BigNote : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (dir_ / "knowledge.sqlite").string();
    root_ = dir_ / "vault";
    fs::create_directories(root_);
    auto created = domain::create_workspace(Database(db_), {"Vault", root_.string(), {}, {}, {}});
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on
    // workspace_ being filled.
    ASSERT_TRUE(created) << created.error();
    workspace_ = *created;
  }

  // Runs a full scan through the public domain function. The assertion returns from this helper
  // only: a failed scan marks the test as failed, but the test goes on to its next line.
  void scan() {
    auto result = domain::scan_workspace(Database(db_), workspace_.id);
    ASSERT_TRUE(result) << result.error();
  }
  vessa::core::sqlite::Connection connection() {
    auto opened = vessa::viewpoint_store::local_connection(db_);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  // The row comes back in two layers: the outer one fails on a query error, the inner one is empty
  // when the path has no row. Either case records a failure and yields an empty id.
  std::string file_id(const std::string& relative) {
    auto c = connection();
    auto row = domain::get_workspace_file(c, workspace_.id, relative);
    EXPECT_TRUE(row && *row) << relative;
    return row && *row ? (*row)->id : std::string();
  }
  // Runs a query that yields a single integer. An empty `value` binds nothing, so such SQL must
  // have no ?1. A failed query returns -1, which cannot be mistaken for a count.
  std::int64_t count(const std::string& sql, const std::string& value = "") {
    auto c = connection();
    auto n = value.empty() ? c.query_row(sql, {}, [](const auto& r) { return r.get_i64(0); })
                           : c.query_row(sql, {value}, [](const auto& r) { return r.get_i64(0); });
    EXPECT_TRUE(n) << sql;
    return n.value_or(-1);
  }
  // The file's search rows in piece order.
  std::vector<std::string> pieces_of(const std::string& id) {
    auto c = connection();
    // The pieces table holds the order and the rowid, the full-text table the text; the join puts
    // the two together. A noted piece whose row is gone drops out here, which shows as a shorter
    // list.
    auto rows = c.query_all(
        "SELECT f.content FROM workspace_file_search_pieces p JOIN rag_workspace_pieces_fts f ON f.rowid = p.fts_rowid "
        "WHERE p.file_id = ?1 ORDER BY p.piece",
        {id}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<std::string>{});
  }
  // Asks both full-text tables, since a short file has its row in one and a long file its rows in
  // the other. The quotes make the words a single phrase that must lie within one row, so the
  // phrase itself may not contain a double quote.
  std::set<std::string> matching_files(const std::string& phrase) {
    auto c = connection();
    auto rows = c.query_all("SELECT file_id FROM rag_workspace_files_fts WHERE rag_workspace_files_fts MATCH ?1 UNION "
                            "SELECT file_id FROM rag_workspace_pieces_fts WHERE rag_workspace_pieces_fts MATCH ?1",
                            {"\"" + phrase + "\""}, [](const auto& r) { return r.get_text(0); });
    EXPECT_TRUE(rows) << rows.error();
    auto list = rows.value_or(std::vector<std::string>{});
    // The ids go into a set, so the tests compare which files match and not in what order.
    return {list.begin(), list.end()};
  }
  // The file's rows in the full-text tables, and whether they are exactly its noted pieces with the
  // indexer's note pointing at the first.
  void expect_whole(const std::string& id, const std::string& text) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_pieces_fts WHERE file_id = ?1", id),
              static_cast<std::int64_t>(domain::workspace_search_pieces(text).size()));
    // A file stored in pieces must not keep a whole-text row as well, or a search would meet the
    // same text twice.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id = ?1", id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_search_pieces WHERE file_id = ?1", id),
              static_cast<std::int64_t>(domain::workspace_search_pieces(text).size()));
    // The index state is the mark of a finished indexing. It must exist once and hold the rowid of
    // piece 0; a state left from earlier rows would point elsewhere and give 0 here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_index_state s WHERE s.file_id = ?1 AND s.fts_rowid = "
                    "(SELECT fts_rowid FROM workspace_file_search_pieces WHERE file_id = ?1 AND piece = 0)",
                    id),
              1);
    const auto cuts = domain::workspace_search_pieces(text);
    const auto stored = pieces_of(id);
    // Equal sizes are asserted first because the loop indexes both lists with the same i.
    ASSERT_EQ(stored.size(), cuts.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both long texts on a mismatch.
      EXPECT_TRUE(stored[i] == text.substr(cuts[i].first, cuts[i].second)) << "piece " << i << " holds other text";
    }
  }

  // Every noted piece is a row of its file, every piece is noted, and a file with pieces has no row
  // besides them.
  void expect_pieces_match_rows() {
    // From the notes to the rows: a note counts as broken if its rowid is missing or belongs to
    // another file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_search_pieces p WHERE NOT EXISTS (SELECT 1 FROM "
                    "rag_workspace_pieces_fts f WHERE f.rowid = p.fts_rowid AND f.file_id = p.file_id)"),
              0);
    // From the rows to the notes: a row without a note would still be searched, but nothing would
    // lead to it by file and piece number.
    EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_pieces_fts WHERE rowid NOT IN (SELECT fts_rowid FROM "
                    "workspace_file_search_pieces)"),
              0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id IN (SELECT file_id FROM "
                    "workspace_file_search_pieces)"),
              0);
  }

  TempDir dir_;
  std::string db_;
  fs::path root_;
  // The record as SetUp created it; scan() and file_id() use its id, and one test hands the whole
  // record to an indexer.
  domain::DesktopWorkspaceRecord workspace_;
};

// Follows a long text through a scan into its pieces, searches around the cuts, and then checks
// that a rescan with no change writes no new rows.
TEST_F(BigNote, IsStoredInPiecesThatAPhraseAcrossACutStillFinds) {
  const std::string text = numbered_lines(3 * domain::kWorkspaceSearchPieceBytes + 5000);
  write_text(root_ / "big.txt", text);
  write_text(root_ / "small.md", "# Small\n\nA small note about a quokka.\n");
  scan();
  const std::string big = file_id("big.txt");
  expect_whole(big, text);
  // No index state may belong to a file id that the files table does not have.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_index_state WHERE file_id NOT IN (SELECT id FROM workspace_files)"),
            0);
  // Phrases across each cut between pieces, and the text's first and last lines.
  const auto pieces = domain::workspace_search_pieces(text);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // The end of piece i, not the start of piece i + 1, which lies at least the overlap before it.
    const std::size_t cut = pieces[i].first + pieces[i].second;
    // The phrase takes 30 bytes on each side of the cut, so piece i holds only its first half. It
    // can match only in the next piece, which repeats the text before the cut.
    EXPECT_EQ(matching_files(text.substr(cut - 30, 60)), std::set<std::string>{big}) << "cut " << i;
  }
  EXPECT_EQ(matching_files(text.substr(0, 40)), std::set<std::string>{big});
  // Starts 40 bytes before the end and takes 39, which leaves out the final line end. The closing
  // number makes this tail unique.
  EXPECT_EQ(matching_files(text.substr(text.size() - 40, 39)), std::set<std::string>{big});

  // An unchanged rescan keeps every row; the intelligence sync after the scans left them too.
  const std::string last_rows =
      "SELECT (SELECT MAX(rowid) FROM rag_workspace_files_fts) || ',' || (SELECT MAX(rowid) FROM rag_workspace_pieces_fts)";
  // Joins the highest rowid of each table into one string. A newly inserted row gets a rowid above
  // the present highest, so rows added by the rescan would change it.
  auto rows_at = [&] {
    auto c = connection();
    return c.query_row(last_rows, {}, [](const auto& r) { return r.get_text(0); }).value_or("");
  };
  const std::string rows_before = rows_at();
  scan();
  EXPECT_EQ(rows_at(), rows_before);
  expect_whole(big, text);
}

// Several rows of one file can match a query, yet the result must name the file once and quote a
// piece that holds the match.
TEST_F(BigNote, SearchListsThePiecedFileOnceWithASnippetOfItsBestPiece) {
  const std::string text = numbered_lines(3 * domain::kWorkspaceSearchPieceBytes);
  write_text(root_ / "big.txt", text);
  // The padding grows from 0 to 280 letters, so the eight notes match the same word in texts of
  // different lengths.
  for (int i = 0; i < 8; ++i) {
    write_text(root_ / ("small" + std::to_string(i) + ".md"), "# Small " + std::to_string(i) + "\n\nquokka " +
                                                                   std::string(static_cast<std::size_t>(i) * 40, 'x') +
                                                                   "\n");
  }
  scan();
  const std::string big = file_id("big.txt");
  // Without several rows for the big file, the check that it is listed once would prove nothing.
  ASSERT_GT(count("SELECT COUNT(*) FROM rag_workspace_pieces_fts WHERE file_id = ?1", big), 1);
  // Each query once with trigram terms only and once with a short term as well.
  for (const std::string query : {"quokka", "quokka ab"}) {
    SCOPED_TRACE(query);
    auto hits = vessa::viewpoint_store::rag::query_local_knowledge_at_with_scope(db_, query, 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    // A multiset keeps repeated ids, so a file listed twice shows in the size and in its count.
    // The limit of 20 leaves room for such repeats beyond the 8 + 1 expected files.
    std::multiset<std::string> ids;
    for (const auto& hit : *hits) ids.insert(hit.id);
    EXPECT_EQ(ids.size(), 9u);
    EXPECT_EQ(ids.count(big), 1u);
    for (const auto& hit : *hits) {
      if (hit.id != big) continue;
      // Matched words stand in square brackets in a snippet, so this also shows that the snippet
      // was cut around the match.
      EXPECT_NE(hit.snippet.find("[quokka]"), std::string::npos) << hit.snippet;
      EXPECT_EQ(hit.relative_path, "big.txt");
    }
  }
  // A term only one piece holds: the snippet is cut from that piece.
  const std::size_t late = text.size() - 200;
  // A capital L occurs only at the start of a line, and a line has at most 68 bytes, so the last
  // 200 bytes contain a line start. The marker is that L with its seven digits.
  const std::string marker = text.substr(text.find('L', late), 8);
  auto hits = vessa::viewpoint_store::rag::query_local_knowledge_at_with_scope(db_, marker, 6, {}, {});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_NE(hits->front().snippet.find("[" + marker + "]"), std::string::npos) << hits->front().snippet;
}

// Rebuilds the index in two situations, after a finished scan and in the middle of writing pieces.
// Neither rebuild may fold a long text into one row or part the notes from their rows, and a later
// scan must end with a whole file.
TEST_F(BigNote, ARebuildLeavesThePiecesInStepWithTheSearchRows) {
  const std::string text = numbered_lines(3 * domain::kWorkspaceSearchPieceBytes);
  enum class Rebuild { Explicit, AutomaticWhilePiecesAreWritten };
  for (Rebuild rebuild : {Rebuild::Explicit, Rebuild::AutomaticWhilePiecesAreWritten}) {
    SCOPED_TRACE(rebuild == Rebuild::Explicit ? "explicit" : "automatic");
    write_text(root_ / "big.txt", text);
    for (int i = 0; i < 3; ++i) {
      write_text(root_ / ("small" + std::to_string(i) + ".md"), "# Small " + std::to_string(i) + "\n\nquokka\n");
    }
    scan();
    const std::string big = file_id("big.txt");
    const auto cuts = domain::workspace_search_pieces(text);
    if (rebuild == Rebuild::Explicit) {
      auto rebuilt = vessa::viewpoint_store::rag::rebuild_rag_index_at(db_);
      ASSERT_TRUE(rebuilt) << rebuilt.error();
    } else {
      // As a scan leaves the file while it writes its pieces: no note yet, the last piece still to come.
      auto c = connection();
      // The order matters: the second statement finds the row through the pieces table, so that
      // piece's note can go only afterwards. The third takes the highest rowid as the last piece,
      // which holds because the pieces were inserted in order.
      for (const char* sql :
           {"DELETE FROM workspace_file_index_state WHERE file_id = ?1",
            "DELETE FROM rag_workspace_pieces_fts WHERE rowid = (SELECT fts_rowid FROM workspace_file_search_pieces "
            "WHERE file_id = ?1 ORDER BY piece DESC LIMIT 1)",
            "DELETE FROM workspace_file_search_pieces WHERE fts_rowid = (SELECT MAX(fts_rowid) FROM "
            "workspace_file_search_pieces WHERE file_id = ?1)"}) {
        ASSERT_TRUE(c.execute(sql, {big})) << sql;
      }
      // A vector no record gives puts the index out of step.
      ASSERT_TRUE(c.execute("INSERT INTO rag_embeddings (kind, entity_id, title, citation, snippet, updated_at, "
                            "vector_json) VALUES ('VIEWPOINT', 'gone', 't', 'c', 's', 'u', '[]')"));
      // This is the check that rebuilds only when the index is out of step, and its result says
      // whether it did. The assertion therefore needs both success and true.
      auto rebuilt = vessa::viewpoint_store::rag::ensure_rag_index_ready_rebuilt(c);
      ASSERT_TRUE(rebuilt && *rebuilt) << (rebuilt ? "not rebuilt" : rebuilt.error());
      // The rebuild keeps the pieces already written and does not add the missing one; that is
      // left to the scan below.
      EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_pieces_fts WHERE file_id = ?1", big),
                static_cast<std::int64_t>(cuts.size()) - 1);
    }
    expect_pieces_match_rows();
    // The cast makes length() count bytes, the unit of the piece limit; on text it would count
    // characters.
    EXPECT_LE(count("SELECT MAX(length(CAST(content AS BLOB))) FROM rag_workspace_files_fts"),
              static_cast<std::int64_t>(domain::kWorkspaceSearchPieceBytes))
        << "a long text written as one row";
    auto hits = vessa::viewpoint_store::rag::query_local_knowledge_at_with_scope(db_, "quokka", 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    std::multiset<std::string> ids;
    for (const auto& hit : *hits) ids.insert(hit.id);
    // Three small notes and the big one, which must be found even in the round where its last
    // piece is missing.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(big), 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ids.count(file_id("small" + std::to_string(i) + ".md")), 1u);

    // With its index state deleted, the file in the automatic round counts as unfinished, and this
    // scan adds the last piece. In the explicit round the file must simply stay whole.
    scan();
    expect_whole(big, text);
    expect_pieces_match_rows();
    // Empties the vault for the next round. remove_all takes the root directory too, so it is made
    // again before the scan that drops the old files' rows.
    fs::remove_all(root_);
    fs::create_directories(root_);
    scan();
  }
}

// An edit made outside the program is first recorded as a conflict, and the next scan clears it.
// That clearing must work from what is stored, without opening the long file a second time.
TEST_F(BigNote, TheRescanAfterAnOutsideEditClearsItsConflictWithoutReadingTheFileAgain) {
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"text", ""},
      {"markdown", "---\ntitle: Journal\nvessa_id: j1\n---\n"},
  };
  const std::string body = numbered_lines(2 * domain::kWorkspaceSearchPieceBytes + 100);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case with front matter gets the .md ending: the files are note0.txt and note1.md,
    // so the cases do not share a row.
    const std::string relative = "note" + std::to_string(n++) + (c.head.empty() ? ".txt" : ".md");
    const fs::path path = root_ / relative;
    write_text(path, c.head + body);
    scan();
    // Stamps a second apart, so the rescan sees the edit whatever the file system's time resolution.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    write_text(path, c.head + body + "an appended line\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the window of racy stamps
    scan();
    const std::string id = file_id(relative);
    // Joins the fields into one string to compare them at once. COALESCE is needed because a
    // single NULL would turn the whole concatenation into NULL.
    auto status = [&] {
      auto db = connection();
      auto row = db.query_row("SELECT index_status || '|' || COALESCE(conflict_status, '') || '|' || content_hash || "
                              "'|' || COALESCE(title, '') || '|' || COALESCE(vessa_id, '') || '|' || "
                              "COALESCE(front_matter_json, '') FROM workspace_files WHERE id = ?1",
                              {id}, [](const auto& r) { return r.get_text(0); });
      EXPECT_TRUE(row) << row.error();
      return row.value_or("");
    };
    const std::string edited = status();
    // The first two fields of status(). What follows this prefix is the hash, title, vessa_id and
    // front matter, which must come through the next scan unchanged.
    const std::string conflict = "conflict|external_modified|";
    ASSERT_EQ(edited.substr(0, conflict.size()), conflict);

    // The next scan's indexing, watched for any opening of the file.
    const int watch = ::inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // Set only after the second scan, which had to read the edited file. The watch sees openings
    // by this process too, so the test itself must not open the file until the events are read.
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    {
      auto db = connection();
      // Drives the indexer directly for this one file, in the order preload, index_collected,
      // finish, so that the rows it writes can be counted.
      domain::WorkspaceIndexer indexer(db, workspace_, true, domain::WorkspaceIndexer::Mode::Scan);
      ASSERT_TRUE(indexer.preload());
      auto indexed = indexer.index_collected(path, relative);
      ASSERT_TRUE(indexed && *indexed) << (indexed ? "no row" : indexed.error());
      ASSERT_TRUE(indexer.finish());
      // Clearing the conflict costs one row; the search pieces are not written again.
      EXPECT_EQ(indexer.rows_written(), 1u);
    }
    char events[4096];
    // A negative result means that no event was waiting. A single opening would have returned at
    // least one event's bytes.
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the file was read again";
    ::close(watch);
    // Cleared, and the rest of the row as the edit's reading left it.
    EXPECT_EQ(status(), "indexed||" + edited.substr(conflict.size()));
    // Only the front matter up to its closing dashes is left out of the stored text. The line end
    // after them stays, hence the leading "\n" in the Markdown case.
    expect_whole(id, c.head.empty() ? body + "an appended line\n" : "\n" + body + "an appended line\n");
  }
}

// Tells kept pieces from rewritten ones by their rowids, then deletes the file and checks that
// nothing of it remains in the tables.
TEST_F(BigNote, AnAppendRewritesOnlyTheLastPieceAndADeletionRemovesThem) {
  // Two pieces cover at most 2 * piece - overlap bytes, so this text has a third, and the append
  // falls into that one.
  std::string text = numbered_lines(2 * domain::kWorkspaceSearchPieceBytes + 100);
  write_text(root_ / "big.txt", text);
  scan();
  const std::string big = file_id("big.txt");
  // Covers pieces 0 and 1 without naming a file, which works because this vault holds only one.
  const std::string rowids = "SELECT group_concat(fts_rowid, ',') FROM (SELECT fts_rowid FROM "
                             "workspace_file_search_pieces WHERE piece < 2 ORDER BY piece)";
  auto first_two = [&] {
    auto c = connection();
    auto text = c.query_row(rowids, {}, [](const auto& r) { return r.get_text(0); });
    return text.value_or("");
  };
  const std::string before = first_two();
  // Stamps a second apart, so the rescan sees the edit whatever the file system's time resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  text += "an appended line about a wombat\n";
  write_text(root_ / "big.txt", text);
  scan();
  // The edited file keeps its id, so the rows looked up under it before and after belong to the
  // same file.
  EXPECT_EQ(file_id("big.txt"), big);
  expect_whole(big, text);
  EXPECT_EQ(first_two(), before) << "the pieces the append left as they were are kept";
  // A line put before the others moves every cut: every piece is written again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The new line is 19 bytes long and pushes all later text back by that much, so the old cuts no
  // longer fit the new text.
  text = "changed first line\n" + text;
  write_text(root_ / "big.txt", text);
  scan();
  expect_whole(big, text);
  EXPECT_NE(first_two(), before);
  EXPECT_EQ(matching_files("about a wombat"), std::set<std::string>{big});

  fs::remove(root_ / "big.txt");
  scan();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id = ?1", big), 0);
  // Counted without a file id: the only long file is gone, so both piece tables must be empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_workspace_pieces_fts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_search_pieces"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_index_state WHERE file_id = ?1", big), 0);
}

TEST_F(BigNote, AWriteOfTheProgramStoresTheReaderTextInPieces) {
  // The single-file indexing stores a Markdown note's text without its front matter, as the scan does.
  const std::string body = numbered_lines(2 * domain::kWorkspaceSearchPieceBytes);
  write_text(root_ / "big.md", "---\ntitle: Big\nvessa_id: b1\n---\n" + body);
  // No scan runs in this test; the call indexes the one file and returns its row.
  auto indexed = domain::index_workspace_file_after_write(Database(db_), workspace_.id, root_ / "big.md");
  ASSERT_TRUE(indexed && *indexed) << (indexed ? "no row" : indexed.error());
  expect_whole((*indexed)->id, "\n" + body);
  // The key stands only in the front matter, so a match would mean that the front matter had been
  // stored as search text.
  EXPECT_TRUE(matching_files("vessa_id").empty());
}

// A process killed between two piece writes leaves a part of the file behind. The missing index
// state is what lets the next scan notice this and finish the work.
TEST_F(BigNote, AnIndexingKilledMidwayIsDoneAgainByTheNextScan) {
  const std::string text = numbered_lines(10 * domain::kWorkspaceSearchPieceBytes);
  write_text(root_ / "big.txt", text);
  write_text(root_ / "small.md", "# Small\n");
  // The scan runs in a process of its own so that SIGKILL can stop it at any point with no
  // cleanup. The child opens the database itself after the fork.
  const pid_t child = ::fork();
  if (child == 0) {
    auto result = domain::scan_workspace(Database(db_), workspace_.id);
    ::_exit(result ? 0 : 1);
  }
  // Killed once some pieces are stored but not all of them.
  bool midway = false;
  // Bounds the wait, so a scan that stores nothing fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!midway && std::chrono::steady_clock::now() < deadline) {
    // Opening or querying may fail while the child is writing; such a round counts as not yet
    // midway and is tried again.
    auto c = vessa::viewpoint_store::local_connection(db_);
    if (c) {
      auto pieces = c->query_row("SELECT COUNT(*) FROM workspace_file_search_pieces", {},
                                 [](const auto& r) { return r.get_i64(0); });
      // Ten pieces' worth of text needs at least 11 overlapping pieces, so at two stored ones most
      // of the work is still ahead. The count can be seen from here because each piece is
      // committed by itself.
      midway = pieces && *pieces >= 2;
    }
    if (!midway) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(midway) << "the scan never stored a piece";
  // A child that finished first exits with 0 or 1 and is not reported as ended by a signal; the
  // checks below would then not concern an interrupted scan.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the scan ended before it was killed";
  // The file's own row is already there at this point, although its pieces are incomplete.
  const std::string big = file_id("big.txt");
  // Stopped midway, the file carries no note of a finished search row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_file_index_state WHERE file_id = ?1", big), 0);

  scan();
  expect_whole(big, text);
  expect_pieces_match_rows();
  auto c = connection();
  // SQLite answers with the single row "ok" when it finds no damage, and with descriptions of the
  // problems otherwise.
  auto check = c.query_row("PRAGMA integrity_check", {}, [](const auto& r) { return r.get_text(0); });
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, "ok");
}

}  // namespace
