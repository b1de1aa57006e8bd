// A long note's pieces in their own full-text table: how search scores a pieced file against the
// small files, and how a file where an older program kept the pieces among the small files' rows
// is brought to the current layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "viewpoint_store/database.hpp"
#include "core/text.hpp"
#include "viewpoint_store/domain/intelligence/workspace_qa.hpp"
#include "viewpoint_store/domain/workspaces/workspace_indexer.hpp"
#include "viewpoint_store/domain/workspaces/workspaces.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"

namespace fs = std::filesystem;
namespace domain = vessa::viewpoint_store::domain;
namespace rag = vessa::viewpoint_store::rag;
using vessa::core::sqlite::Connection;
using vessa::testing::TempDir;
using vessa::testing::write_text;

namespace {

// Numbered lines of about `bytes`, `marker` on a few lines from `marked_from` bytes on.
std::string long_text(std::size_t bytes, std::size_t marked_from, const std::string& marker) {
  std::string text;
  int marked = 0;
  for (std::size_t n = 0; text.size() < bytes; ++n) {
    char line[128];
    const bool mark = text.size() >= marked_from && marked < 3;
    std::snprintf(line, sizeof line, "L%07zu the quick brown fox jumps over the lazy dog %s\n", n,
                  mark ? marker.c_str() : "plain");
    marked += mark ? 1 : 0;
    text += line;
  }
  return text;
}

class WorkspacePieces : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (dir_ / "knowledge.sqlite").string();
    root_ = dir_ / "vault";
    fs::create_directories(root_);
    auto created = domain::create_workspace(vessa::viewpoint_store::Database(db_), {"Vault", root_.string(), {}, {}, {}});
    ASSERT_TRUE(created) << created.error();
    workspace_id_ = created->id;
    // Small notes that hold the query's words more or less often, and one that holds none.
    const char* notes[] = {"a quokka", "quokka quokka, a brown quokka", "brown fox", "a brown quokka and a fox",
                           "nothing of either"};
    for (int i = 0; i < 5; ++i) write_text(root_ / ("small" + std::to_string(i) + ".md"), notes[i] + std::string("\n"));
    // Four pieces; the marker only in the third.
    write_text(root_ / "big.txt", long_text(3 * rag::kWorkspaceSearchPieceBytes, 2 * rag::kWorkspaceSearchPieceBytes + 4096,
                                            "quokka"));
    scan(db_);
  }
  void scan(const std::string& db) {
    auto scanned = domain::scan_workspace(vessa::viewpoint_store::Database(db), workspace_id_);
    ASSERT_TRUE(scanned) << scanned.error();
  }
  static Connection open(const std::string& db) {
    auto opened = vessa::viewpoint_store::local_connection(db);
    EXPECT_TRUE(opened) << opened.error();
    return std::move(*opened);
  }
  static std::int64_t count(const Connection& c, const std::string& sql) {
    return c.query_row(sql, {}, [](const auto& r) { return r.get_i64(0); }).value_or(-1);
  }
  static std::vector<std::string> texts(const Connection& c, const std::string& sql) {
    return c.query_all(sql, {}, [](const auto& r) { return r.get_text(0); }).value_or(std::vector<std::string>{});
  }

  TempDir dir_;
  std::string db_;
  fs::path root_;
  std::string workspace_id_;
};

// FTS5's own bm25 of each of `rows` (rowid, text) that `match` finds, in a table of those rows alone.
std::map<std::int64_t, double> reference_bm25(const std::vector<std::pair<std::int64_t, std::string>>& rows,
                                              const std::string& match) {
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(c);
  EXPECT_TRUE(c->exec_batch("CREATE VIRTUAL TABLE t USING fts5(content, tokenize='trigram')"));
  for (const auto& [rowid, text] : rows)
    EXPECT_TRUE(c->execute("INSERT INTO t (rowid, content) VALUES (?1, ?2)", {rowid, text}));
  std::map<std::int64_t, double> out;
  auto ranked = c->query_all("SELECT rowid, bm25(t) FROM t WHERE t MATCH ?1", {match},
                             [](const auto& r) -> vessa::core::Result<std::pair<std::int64_t, double>> {
                               return std::pair{*r.get_i64(0), *r.get_f64(1)};
                             });
  EXPECT_TRUE(ranked) << ranked.error();
  for (const auto& [rowid, rank] : ranked.value_or(std::vector<std::pair<std::int64_t, double>>{})) out[rowid] = rank;
  return out;
}

TEST_F(WorkspacePieces, APiecedFileScoresAsItsBestPieceWouldAsOneMoreSmallFile) {
  auto c = open(db_);
  ASSERT_EQ(count(c, "SELECT COUNT(*) FROM rag_workspace_pieces_fts"), 4);
  ASSERT_EQ(count(c, "SELECT COUNT(*) FROM rag_workspace_files_fts WHERE file_id IN (SELECT file_id FROM "
                     "workspace_file_search_pieces)"),
            0);
  auto rows_of = [&](const std::string& table) {
    return c.query_all("SELECT rowid, content FROM " + table + " ORDER BY rowid", {},
                       [](const auto& r) -> vessa::core::Result<std::pair<std::int64_t, std::string>> {
                         return std::pair{*r.get_i64(0), *r.get_text(1)};
                       })
        .value_or(std::vector<std::pair<std::int64_t, std::string>>{});
  };
  const auto small = rows_of("rag_workspace_files_fts");
  const auto pieces = rows_of("rag_workspace_pieces_fts");
  const std::string big = texts(c, "SELECT DISTINCT file_id FROM workspace_file_search_pieces").at(0);
  std::map<std::int64_t, std::string> file_of;
  for (const auto& [rowid, id] :
       c.query_all("SELECT rowid, file_id FROM rag_workspace_files_fts", {},
                   [](const auto& r) -> vessa::core::Result<std::pair<std::int64_t, std::string>> {
                     return std::pair{*r.get_i64(0), *r.get_text(1)};
                   })
           .value_or(std::vector<std::pair<std::int64_t, std::string>>{}))
    file_of[rowid] = id;

  // A word of one piece only, and one with a word of every piece.
  for (const std::string query : {"quokka", "quokka brown"}) {
    SCOPED_TRACE(query);
    const std::string match = rag::build_match_query(query);
    std::map<std::string, double> expected;
    for (const auto& [rowid, rank] : reference_bm25(small, match)) expected[file_of[rowid]] = rag::full_text_score(996, rank);
    // Each piece as the one more row; the best of them stands for the file.
    for (const auto& piece : pieces) {
      auto with = small;
      with.push_back(piece);
      auto ranked = reference_bm25(with, match);
      if (!ranked.contains(piece.first)) continue;
      const double score = rag::full_text_score(996, ranked[piece.first]);
      if (!expected.contains(big) || score > expected[big]) expected[big] = score;
    }
    auto hits = rag::query_local_knowledge_at_with_scope(db_, query, 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    std::map<std::string, double> scores;
    for (const auto& hit : *hits) {
      EXPECT_TRUE(scores.emplace(hit.id, hit.score).second) << hit.id << " listed twice";
      // The snippet comes from around the piece's first match.
      if (hit.id == big && query == "quokka") {
        EXPECT_NE(hit.snippet.find("[quokka]"), std::string::npos) << hit.snippet;
      }
    }
    EXPECT_EQ(scores, expected);
    for (std::size_t i = 1; i < hits->size(); ++i) EXPECT_GE((*hits)[i - 1].score, (*hits)[i].score);
  }
}

TEST_F(WorkspacePieces, APiecedFileIsFoundOnlyInItsWorkspaceAndUntilItIsDeleted) {
  struct Case {
    const char* name;
    const char* change;  // SQL on the file's row before the search, or none
    bool own_workspace;  // the search names the file's workspace, else another one
    bool listed;
  } cases[] = {
      {"every workspace", nullptr, true, true},
      {"another workspace", nullptr, false, false},
      // A scan marks the file deleted; its pieces go in the sweep at the scan's end.
      {"marked deleted, pieces not yet swept", "UPDATE workspace_files SET index_status = 'deleted' WHERE id = ?1", true,
       false},
  };
  auto c = open(db_);
  const std::string big = texts(c, "SELECT DISTINCT file_id FROM workspace_file_search_pieces").at(0);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.change) {
      ASSERT_TRUE(c.execute(test.change, {big}));
    }
    const std::optional<std::string> scope = test.own_workspace ? std::optional<std::string>(workspace_id_) : "other";
    auto hits = rag::query_local_knowledge_at_with_scope(db_, "quokka", 20, {}, scope);
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(std::count_if(hits->begin(), hits->end(), [&](const auto& hit) { return hit.id == big; }),
              test.listed ? 1 : 0);
  }
}

TEST_F(WorkspacePieces, TheQualityCheckFindsThePiecedFilesSearchRow) {
  auto checked = domain::run_workspace_qa(vessa::viewpoint_store::Database(db_), workspace_id_);
  ASSERT_TRUE(checked) << checked.error();
  auto c = open(db_);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workspace_qa_issues WHERE issue_kind = 'rag_missing'"), 0);
  // Without its search rows the file is reported.
  ASSERT_TRUE(c.exec_batch("DELETE FROM rag_workspace_pieces_fts; DELETE FROM workspace_file_search_pieces"));
  checked = domain::run_workspace_qa(vessa::viewpoint_store::Database(db_), workspace_id_);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workspace_qa_issues WHERE issue_kind = 'rag_missing' AND status = 'open'"),
            1);
}

TEST_F(WorkspacePieces, AFileWithPiecesAmongTheSmallFilesRowsIsIndexedAgainInTheCurrentLayout) {
  // The layout of older programs: the pieces were rows of the small files' table, noted by their rowids
  // there, and there was no pieces' table.
  const std::string old_db = (dir_ / "old.sqlite").string();
  {
    auto c = Connection::open(db_);
    ASSERT_TRUE(c) << c.error();
    const auto noted = texts(*c, "SELECT CAST(fts_rowid AS TEXT) FROM workspace_file_search_pieces ORDER BY piece");
    ASSERT_EQ(noted.size(), 4u);
    for (const auto& rowid : noted) {
      ASSERT_TRUE(c->execute("INSERT INTO rag_workspace_files_fts (content, file_id, workspace_id, title, relative_path, "
                             "updated_at) SELECT content, file_id, workspace_id, title, relative_path, updated_at FROM "
                             "rag_workspace_pieces_fts WHERE rowid = ?1",
                             {std::stoll(rowid)}));
      const std::int64_t moved = c->last_insert_rowid();
      for (const char* sql : {"UPDATE workspace_file_search_pieces SET fts_rowid = ?2 WHERE fts_rowid = ?1",
                              "UPDATE workspace_file_index_state SET fts_rowid = ?2 WHERE fts_rowid = ?1"})
        ASSERT_TRUE(c->execute(sql, {std::stoll(rowid), moved})) << sql;
    }
    ASSERT_TRUE(c->exec_batch("DROP TABLE rag_workspace_pieces_fts"));
    ASSERT_TRUE(c->execute("VACUUM INTO ?1", {old_db}));
  }
  const std::string small_rows =
      "SELECT rowid || ' ' || file_id || ' ' || length(content) FROM rag_workspace_files_fts WHERE file_id NOT IN "
      "(SELECT file_id FROM workspace_file_search_pieces) ORDER BY rowid";
  std::vector<std::string> small_before, states_before;
  std::string big;
  {
    auto c = Connection::open(old_db);
    ASSERT_TRUE(c) << c.error();
    small_before = texts(*c, small_rows);
    big = texts(*c, "SELECT DISTINCT file_id FROM workspace_file_search_pieces").at(0);
    states_before = texts(*c, "SELECT file_id FROM workspace_file_index_state WHERE file_id NOT IN (SELECT file_id "
                              "FROM workspace_file_search_pieces) ORDER BY file_id");
    ASSERT_EQ(small_before.size(), 5u);
  }

  {
    auto c = open(old_db);
    // The small files' rows as they were; the old pieces gone with their notes and the file's note.
    EXPECT_EQ(texts(c, "SELECT rowid || ' ' || file_id || ' ' || length(content) FROM rag_workspace_files_fts "
                       "ORDER BY rowid"),
              small_before);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workspace_file_search_pieces"), 0);
    EXPECT_EQ(count(c, "SELECT COUNT(*) FROM rag_workspace_pieces_fts"), 0);
    EXPECT_EQ(texts(c, "SELECT file_id FROM workspace_file_index_state ORDER BY file_id"), states_before);
    EXPECT_EQ(texts(c, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    auto hits = rag::query_local_knowledge_at_with_scope(old_db, "quokka", 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), 3u);
  }

  // The next scan stores the file in pieces again, in their own table, and search lists it once.
  scan(old_db);
  auto c = open(old_db);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM rag_workspace_pieces_fts WHERE rowid >= " +
                         std::to_string(vessa::viewpoint_store::kWorkspacePieceFirstRowid)),
            4);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workspace_file_index_state s JOIN workspace_file_search_pieces p ON "
                     "p.fts_rowid = s.fts_rowid AND p.piece = 0"),
            1);
  EXPECT_EQ(texts(c, small_rows), small_before) << "the small files' rows were written again";
  auto hits = rag::query_local_knowledge_at_with_scope(old_db, "quokka", 20, {}, {});
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_EQ(hits->size(), 4u);
  EXPECT_EQ(std::count_if(hits->begin(), hits->end(), [&](const auto& hit) { return hit.id == big; }), 1);
}

TEST_F(WorkspacePieces, ShortTermsAreFoundWhereverAPieceHoldsThem) {
  // A note of three pieces with terms too short for trigrams put at the places a filter of the
  // pieces' strings could miss; each term occurs once in the whole note.
  std::string text = long_text(2 * rag::kWorkspaceSearchPieceBytes + 300 * 1024, std::string::npos, "");
  text.pop_back();  // the note ends on its last term, not on a line end
  const auto cuts = domain::workspace_search_pieces(text);
  ASSERT_EQ(cuts.size(), 3u);
  auto middle_of_line = [&](std::size_t from) { return text.find('\n', from) + 2; };  // over a line's number
  auto put = [&](std::size_t at, const std::string& term) { text.replace(at, term.size(), term); };
  const std::size_t end0 = cuts[0].first + cuts[0].second, start1 = cuts[1].first, start2 = cuts[2].first;
  put(0, "Qz");                                          // the note's first characters
  put(text.size() - 2, "wq");                            // its last
  put(middle_of_line(300000), "XJ");                     // upper case in the text
  put(middle_of_line(600000), "vq");                     // upper case in the query
  put(end0 - 3, "kv");                                   // the end of a piece, in the next one's overlap
  put(start1 - 1, "jq");                                 // across the start of a piece
  put(start2, "zk");                                     // the very start of a piece
  put(middle_of_line(start1 + 400000), "\xE9\xB3\xA5\xE7\x9E\xB0");  // 鳥瞰, a Chinese pair
  put(middle_of_line(start2 + 100000), "\xE9\xB5\xBA");  // 鵺, one character
  ASSERT_EQ(domain::workspace_search_pieces(text), cuts) << "a term moved a cut";
  write_text(root_ / "short.txt", text);
  scan(db_);

  auto c = open(db_);
  const std::string file = texts(c, "SELECT id FROM workspace_files WHERE relative_path = 'short.txt'").at(0);
  const auto pieces = texts(c, "SELECT f.content FROM rag_workspace_pieces_fts f JOIN workspace_file_search_pieces p ON "
                               "p.fts_rowid = f.rowid WHERE p.file_id = '" + file + "' ORDER BY p.piece");
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM workspace_file_search_pieces WHERE short_terms_filter IS NULL"), 0);

  struct Case {
    const char* query;
    std::set<std::size_t> in_pieces;  // the pieces whose text holds the term
    bool listed;                      // a search term is two characters at least
  } cases[] = {
      {"qz", {0}, true},
      {"WQ", {2}, true},
      {"xj", {0}, true},
      {"VQ", {0}, true},
      {"kv", {0, 1}, true},
      {"jq", {0}, true},
      {"zk", {1, 2}, true},
      {"\xE9\xB3\xA5\xE7\x9E\xB0", {1}, true},
      {"qq", {}, false},
      {"\xE9\xB5\xBA", {2}, false},
      {"\xE9\xB3\xA5", {1}, false},  // the pair's first character alone
  };
  std::vector<std::vector<vessa::viewpoint_store::DesktopLocalRagHitRecord>> filtered;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.query);
    const std::string term = vessa::core::text::ascii_lower(test.query);
    std::set<std::size_t> holding;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      if (vessa::core::text::ascii_lower(pieces[i]).find(term) != std::string::npos) holding.insert(i);
    ASSERT_EQ(holding, test.in_pieces) << "the note is not laid out as the case needs";
    auto hits = rag::query_local_knowledge_at_with_scope(db_, test.query, 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(std::count_if(hits->begin(), hits->end(), [&](const auto& hit) { return hit.id == file; }),
              test.listed ? 1 : 0);
    filtered.push_back(std::move(*hits));
  }
  // Without filters every piece's text is read: the answers are the same, byte for byte.
  ASSERT_TRUE(c.execute("UPDATE workspace_file_search_pieces SET short_terms_filter = NULL"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].query);
    auto hits = rag::query_local_knowledge_at_with_scope(db_, cases[i].query, 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(*hits, filtered[i]);
  }
}

TEST_F(WorkspacePieces, AShortTermAPiecesFilterLacksSkipsItsText) {
  // Text put behind the filter's back shows whether the piece was read: a piece whose filter lacks
  // the term is passed over; one without a filter, or with one of a layout this program does not
  // know, is read as before filters were kept.
  auto c = open(db_);
  const std::string piece =
      texts(c, "SELECT CAST(fts_rowid AS TEXT) FROM workspace_file_search_pieces WHERE piece = 1").at(0);
  ASSERT_TRUE(c.execute("UPDATE rag_workspace_pieces_fts_content SET c0 = c0 || ' zx' WHERE id = ?1",
                        {std::stoll(piece)}));
  struct Case {
    const char* name;
    const char* filter;  // SQL for the piece's filter, or none
    bool listed;
  } cases[] = {
      {"its filter", nullptr, false},
      {"no filter", "UPDATE workspace_file_search_pieces SET short_terms_filter = NULL WHERE fts_rowid = ?1", true},
      {"a filter of another layout", "UPDATE workspace_file_search_pieces SET short_terms_filter = x'07' WHERE "
                                     "fts_rowid = ?1", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.filter) {
      ASSERT_TRUE(c.execute(test.filter, {std::stoll(piece)}));
    }
    auto hits = rag::query_local_knowledge_at_with_scope(db_, "zx", 20, {}, {});
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(hits->size(), test.listed ? 1u : 0u);
  }
}

// Every string of one or two whole characters of a text, as a search term would be folded.
std::vector<std::string> short_strings(const std::string& text) {
  std::vector<std::string> out;
  auto length = [&](std::size_t at) -> std::size_t {
    const auto b = static_cast<unsigned char>(text[at]);
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
      if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
    return n;
  };
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::size_t first = length(at);
    if (first == 0) continue;
    out.push_back(vessa::core::text::ascii_lower(text.substr(at, first)));
    if (at + first < text.size())
      if (const std::size_t second = length(at + first); second > 0)
        out.push_back(vessa::core::text::ascii_lower(text.substr(at, first + second)));
  }
  return out;
}

TEST(WorkspacePieceShortFilter, HoldsEveryShortStringOfItsTextAndFewOthers) {
  std::mt19937 random(7);
  // Chinese as a piece of it holds: about 350k characters of a few thousand in words of one to three
  // of them, the common words far more often (some 100k distinct pairs).
  std::string chinese;
  std::vector<std::string> alphabet;
  for (char32_t c = 0x4E00; alphabet.size() < 3000; c += 3)
    alphabet.push_back(vessa::core::text::encode_utf8(std::u32string(1, c)));
  std::geometric_distribution<std::size_t> common(0.003);
  std::vector<std::string> words(20000);
  for (auto& word : words)
    for (std::size_t n = 1 + random() % 3; n > 0; --n) word += alphabet[common(random) % alphabet.size()];
  std::geometric_distribution<std::size_t> frequent(0.0005);
  while (chinese.size() < rag::kWorkspaceSearchPieceBytes) {
    chinese += words[frequent(random) % words.size()];
    if (random() % 20 == 0) chinese += "\xE3\x80\x82\n";  // 。
  }
  // The bench's journal lines, in both cases, and a text that is not all UTF-8: cut characters, stray
  // continuation bytes, bytes no UTF-8 has.
  std::string journal;
  for (int n = 0; journal.size() < rag::kWorkspaceSearchPieceBytes; ++n) {
    char line[96];
    std::snprintf(line, sizeof line, "%sLine %08d: walked the RIDGE, nothing new, wrote it down.\n",
                  n % 12 == 0 ? "\nEntry of the long journal\n" : "", n);
    journal += line;
  }
  const std::string broken = "ab\xE4\xB8" "c\x80\x80" "d\xE4\xB8\xAD\xAD\xFF\xF0\x9F\x98\x80\xC3\xA9Z\xE4";

  struct Case {
    const char* name;
    const std::string& text;
    std::vector<std::string> absent_alphabet;  // characters whose absent pairs are tried
  } cases[] = {
      {"Chinese", chinese, alphabet},
      {"journal", journal, {"a", "b", "q", "x", "z", "e", "w", "r", "1", "9", ":", " "}},
      {"not all UTF-8", broken, {"a", "q", "x", "\xE4\xB8\xAD", "\xC3\xA9"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto filter = rag::workspace_piece_short_filter(test.text);
    EXPECT_LE(filter.size(), 1u + 128 * 1024);
    const auto strings = short_strings(test.text);
    const std::set<std::string> present(strings.begin(), strings.end());
    for (const auto& s : present)
      ASSERT_TRUE(rag::workspace_piece_may_hold(filter.data(), filter.size(), s)) << "misses a string it holds";
    std::size_t tried = 0, passed = 0;
    for (const auto& a : test.absent_alphabet)
      for (const auto& b : test.absent_alphabet) {
        if (tried >= 20000 || present.contains(a + b)) continue;
        ++tried;
        passed += rag::workspace_piece_may_hold(filter.data(), filter.size(), a + b) ? 1 : 0;
      }
    ASSERT_GT(tried, 0u);
    EXPECT_LT(static_cast<double>(passed) / static_cast<double>(tried), 0.05) << passed << " of " << tried;
  }
  // Terms it cannot tell (more than two characters, a cut character) are never ruled out.
  const auto filter = rag::workspace_piece_short_filter("plain");
  for (const std::string term : {"qqq", "\xE4\xB8", "\xAD"})
    EXPECT_TRUE(rag::workspace_piece_may_hold(filter.data(), filter.size(), term));
  EXPECT_TRUE(rag::workspace_piece_may_hold(nullptr, 0, "qq"));
}

}  // namespace
