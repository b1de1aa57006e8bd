/*
 * Checks local knowledge search from query text to ranked hits. Plain tests cover the pure steps:
 * splitting text into terms, scoring, sorting and Unicode composition. The rest fill a temporary
 * database through the fixture, usually rebuild the indexes, and then query by file path, so the
 * search reads committed data through connections of its own. Because semantic hits can join
 * full-text hits in one list, many tests keep just the hits whose snippet has a bracketed match.
 * The large-library tests run the same searches on a padded file, against a small copy and beside
 * a writing thread.
 */
#include "viewpoint_store/rag/query.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/text.hpp"
#include "rag_fixture.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/unicode.hpp"

using namespace vessa;
using namespace vessa::viewpoint_store::rag;
using vessa::test::rag::DatabaseTest;
using vessa::viewpoint_store::DesktopLocalRagHitRecord;

namespace {

// A middle dot (U+00B7) between spaces, spelled as UTF-8 bytes so that the expected citations
// don't depend on the compiler's source character set.
const std::string kDot = " \xC2\xB7 ";

// Adds lookup helpers to the database fixture. Rows are written through the fixture's connection,
// while query() is given the path, so a test that writes inside a transaction must commit before
// it searches.
class QueryTest : public DatabaseTest {
 protected:
  // Runs a search that is expected to succeed. A failure is recorded with its error text and an
  // empty list is returned, so the calling test goes on and its own checks on the hits run too.
  std::vector<DesktopLocalRagHitRecord> query(const std::string& text, std::size_t limit = 6,
                                              std::optional<std::string> scope = {},
                                              std::optional<std::string> workspace = {}) {
    auto hits = query_local_knowledge_at_with_scope(db_path_, text, limit, scope, workspace);
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so
    // don't compile in a function that returns a vector.
    EXPECT_TRUE(hits) << hits.error();
    return hits ? *hits : std::vector<DesktopLocalRagHitRecord>{};
  }
  // Returns a pointer into the caller's vector, or null when no hit has both the kind and the id.
  // The vector must stay alive and unchanged while the pointer is used, so pass a named list, not
  // the temporary result of query().
  static const DesktopLocalRagHitRecord* find(const std::vector<DesktopLocalRagHitRecord>& hits, const std::string& kind,
                                              const std::string& id) {
    // Both keys are compared because ids are unique within a kind, not across kinds.
    for (const auto& h : hits)
      if (h.kind == kind && h.id == id) return &h;
    return nullptr;
  }
  // Collects the workspaces of the file hits; hits of other kinds are passed over. It dereferences
  // workspace_id without a test, so it relies on that field being set on every WORKSPACE_FILE hit.
  static std::set<std::string> workspace_ids(const std::vector<DesktopLocalRagHitRecord>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits)
      if (h.kind == "WORKSPACE_FILE") out.insert(*h.workspace_id);
    return out;
  }
};

// Pins the split between terms the trigram index can match, which need at least three characters,
// and shorter ones. In "ab cde" just "cde" reaches the expression. Parentheses and colons separate
// terms, double quotes are dropped, and repeated words are kept twice.
TEST(MatchExpression, QuotesEveryTrigramTerm) {
  // The case with the NUL passes its length, 8, since the constructor taking a plain pointer would
  // stop at the NUL and yield "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"hybrid search", "\"hybrid\" OR \"search\""},
      {"hybrid hybrid", "\"hybrid\" OR \"hybrid\""},
      {"a b", ""},            // too short for trigrams: matched as substrings instead
      {"ab cde", "\"cde\""},
      {"  \"a\" ", ""},
      {"\"\"\"", ""},
      {"", ""},
      {"NEAR(abc*", "\"NEAR\" OR \"abc*\""},  // operators and stars stay inside the strings
      {"col:umn x*y^z", "\"col\" OR \"umn\" OR \"x*y^z\""},
      {std::string("nul\0byte", 8), "\"nulbyte\""},
  };
  for (const auto& [query, expression] : cases) EXPECT_EQ(build_match_query(query), expression) << query;
  // Length counts characters, not bytes: 知识 takes six bytes in UTF-8 but is two characters, so it
  // is a short term, while 观点论 with three is a trigram term.
  const auto terms = full_text_terms("知识 观点论 ab");
  EXPECT_EQ(terms.trigram_terms, std::vector<std::string>{"观点论"});
  EXPECT_EQ(terms.short_terms, (std::vector<std::string>{"知识", "ab"}));
}

// SQLite's bm25 is lower for better matches, so the score must rise as the rank falls. The exact
// values fit weight * (1 - 0.5 / (1 + |rank|)): with weight 1000, rank 0 gives 500, -1 gives 750
// and -3 gives 875.
TEST(FullTextScore, GrowsWithTheMatchAndStaysBelowTheWeight) {
  EXPECT_DOUBLE_EQ(full_text_score(1000, 0.0), 500.0);
  EXPECT_DOUBLE_EQ(full_text_score(1000, -1.0), 750.0);
  EXPECT_DOUBLE_EQ(full_text_score(1000, -3.0), 875.0);
  // Even an extreme rank stays strictly under the weight: by the same formula, 1001 at -1e9 falls
  // short by about 0.0000005, which a double still resolves.
  EXPECT_LT(full_text_score(1001, -1e9), 1001.0);
  EXPECT_GT(full_text_score(996, -2.0), full_text_score(996, -1.5));
}

// Higher scores come first, then later updated_at compared as text. Here b leads with 5 despite
// the oldest date, and c beats a and d at score 1 with "2026-02". A sort that isn't stable could
// swap a and d.
TEST(HitOrder, ScoreThenUpdatedAtThenListOrder) {
  auto hit = [](std::string id, double score, std::string updated) {
    DesktopLocalRagHitRecord h;
    h.id = std::move(id);
    h.score = score;
    h.updated_at = std::move(updated);
    return h;
  };
  std::vector<DesktopLocalRagHitRecord> hits = {hit("a", 1, "2026-01"), hit("b", 5, "2025"), hit("c", 1, "2026-02"),
                                                hit("d", 1, "2026-01")};
  // Sorts in place; the ids are then joined into one string, so a single comparison checks the
  // entire order.
  sort_hits(hits);
  std::string order;
  for (const auto& h : hits) order += h.id;
  EXPECT_EQ(order, "bcad");  // a and d are equal in both keys: list order
}

// Inputs made of punctuation, blanks or single characters leave neither trigram nor short terms.
// The stored row makes sure the empty answer comes from the query text and not from an empty
// library.
TEST_F(QueryTest, QueriesWithoutSearchableTermsAnswerNothing) {
  add_viewpoint("v1", "zebra crossing");
  // Text with nothing searchable never reaches the full-text syntax: no hits, never an error.
  const std::vector<std::string> nothing_searchable = {"",  "   ", "\"\"\"", "e.g.", "U.S.", "A/B", "1/2", "Q:", "*",
                                                      "?", "-",   "(",      "a (",  "\"",   std::string("x\0y")};
  for (const auto& empty : nothing_searchable)
    EXPECT_TRUE(query(empty).empty()) << empty;
  // The readiness check ran before the empty answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_embeddings"), 1);
}

// Queries holding operators of the full-text syntax find the words around them.
TEST_F(QueryTest, SyntaxCharactersInQueriesAreOrdinaryText) {
  add_viewpoint("v1", "zebra crossing in the city");
  // Passed raw to an FTS5 MATCH, several of these, such as an unclosed quote or parenthesis or a
  // trailing OR, would be syntax errors. Quoting the terms turns them into a search for zebra.
  for (const char* text : {"zebra*", "(zebra", "zebra OR", "zebra:", "\"zebra", "NEAR(zebra", "zebra^", "-zebra"}) {
    auto hits = query(text);
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_FALSE(hits.empty()) << text;
    EXPECT_EQ(hits.front().id, "v1") << text;
  }
}

// Words of two characters (most Chinese words) are found as substrings and ranked with the others;
// rows at both ends and in the middle of a source are all found.
TEST_F(QueryTest, ShortTermsFindRowsInEveryPartOfALargeSource) {
  // One transaction for all inserts; otherwise SQLite would commit each row separately, which is
  // far slower for thousands of rows.
  exec("BEGIN");
  for (int i = 0; i < 4200; ++i) {
    std::string text = "filler words for row " + std::to_string(10000 + i);
    // The three texts are equally long but hold zq three, two and one times, so the ranking is
    // fixed by the number of occurrences: v0, v2100, v4199.
    if (i == 0) text = "zq zq zq words for row 10000";
    if (i == 2100) text = "zq zq xx words for row 12100";
    if (i == 4199) text = "zq yy xx words for row 14199";
    add_viewpoint("v" + std::to_string(i), text);
  }
  exec("COMMIT");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  std::vector<std::string> found;
  for (const auto& hit : query("zq", 10))
    if (hit.snippet.find("[zq]") != std::string::npos) found.push_back(hit.id);
  // Compared as a vector, so the order is checked along with the set of rows. The bracket test
  // above leaves out rows that came in through semantic similarity alone.
  EXPECT_EQ(found, (std::vector<std::string>{"v0", "v2100", "v4199"}));
}

// A library of 260 items of each of four kinds, its papers long enough to be read in several rowid
// ranges once the file counts as large.
class LargeLibraryTest : public QueryTest {
 protected:
  // Fills and indexes the library. Every paper gets a viewpoint and an annotation that point to
  // it, plus an unrelated book, all with the same number in their ids.
  void add_library() {
    // Mixes words of three or more characters with two-character ones in both scripts, so queries
    // can exercise the trigram path, the substring path or both. "Rust" is capitalised to meet the
    // lower-case query "rust".
    const char* words[] = {"transformer", "attention", "graph", "neural", "memory", "carbon", "soil", "bread",
                           "论文", "方法", "批注", "Rust", "ai", "zq"};
    // A fixed seed, so repeated runs of one build produce the same library.
    std::uint32_t seed = 7;
    // Joins n pseudo-random words with spaces. The seed is captured by reference and carries on
    // from call to call, so successive texts differ.
    auto words_of = [&](int n) {
      std::string out;
      for (int i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator needs. The
        // word is picked from the upper 16 bits because the low bits of such a generator repeat
        // after short cycles.
        seed = seed * 1103515245u + 12345u;
        if (i) out += ' ';
        out += words[(seed >> 16) % std::size(words)];
      }
      return out;
    };
    exec("BEGIN");
    for (int i = 0; i < 260; ++i) {
      const std::string n = std::to_string(i);
      add_paper("p" + n, words_of(5), {}, {}, {}, "https://arxiv.org/abs/" + n, words_of(1300));
      // The day runs from 01 to 09 and starts over, so the text stays a valid date with its fixed
      // leading zero: i = 8 gives 09 and i = 9 gives 01 again. Many viewpoints therefore share an
      // updated_at.
      add_viewpoint("v" + n, words_of(30), "PAPER", "p" + n, "2026-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z");
      add_annotation("a" + n, "PAPER", "p" + n, "b" + n, words_of(8), words_of(12));
      add_book("k" + n, words_of(3), {}, {}, "https://books.example/" + n);
    }
    exec("COMMIT");
    ASSERT_TRUE(refresh_local_rag_indexes(db_));
  }
  // Past the size from which a library counts as large.
  static void pad(const std::string& path) {
    // Grows the file by about 30 MB with a table the searches have no use for, so size changes
    // while the library's content stays the same. A failed ASSERT here leaves pad() but not the
    // calling test.
    auto db = viewpoint_store::local_connection(path);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->exec_batch("CREATE TABLE padding (b BLOB); INSERT INTO padding VALUES (zeroblob(30000000));"));
  }
};

// A large library is read differently (sources in rowid ranges side by side, bm25 ranked outside
// SQLite, snippets from a scratch table); the same library answers the same either way.
TEST_F(LargeLibraryTest, AnswersAsTheSameLibrarySmall) {
  add_library();
  // A whole copy of the file, then padded.
  exec("PRAGMA wal_checkpoint(TRUNCATE)");
  // Recent commits may still lie in the -wal file, and copy_file takes just the main one. The
  // checkpoint above moves them into it first; without that the copy could lack rows.
  const std::string large = (dir_ / "db" / "large.sqlite").string();
  std::filesystem::copy_file(db_path_, large);
  pad(large);
  // Covers trigram terms alone, two-character terms alone, both together, a word in another case,
  // and one query that is allowed to find nothing.
  const char* queries[] = {"transformer attention", "graph neural network memory", "bread", "论文 方法",
                           "批注", "ai rust", "zq carbon 方法", "rust", "no-such-word"};
  // Flattens a hit into one string, so a mismatch prints readably. An unset optional becomes "-",
  // which keeps it apart from an empty value.
  auto fields = [](const DesktopLocalRagHitRecord& h) {
    auto o = [](const std::optional<std::string>& v) { return v.value_or("-"); };
    char score[40];
    // Seventeen significant digits identify a double uniquely, so the scores must agree exactly,
    // not just roughly.
    std::snprintf(score, sizeof score, "%.17g", h.score);
    return h.kind + "|" + h.id + "|" + score + "|" + h.title + "|" + h.snippet + "|" + h.citation + "|" +
           o(h.source_type) + "|" + o(h.source_id) + "|" + o(h.target_id) + "|" + o(h.block_id) + "|" + h.updated_at;
  };
  // The small limit shows whether the cut falls at the same hit in both files; the larger one
  // compares more of the tail.
  for (const char* q : queries)
    for (std::size_t limit : {6u, 20u}) {
      auto small_hits = query_local_knowledge_at_with_scope(db_path_, q, limit, {}, {});
      auto large_hits = query_local_knowledge_at_with_scope(large, q, limit, {}, {});
      ASSERT_TRUE(small_hits) << small_hits.error();
      ASSERT_TRUE(large_hits) << large_hits.error();
      std::vector<std::string> a, b;
      for (const auto& h : *small_hits) a.push_back(fields(h));
      for (const auto& h : *large_hits) b.push_back(fields(h));
      EXPECT_EQ(a, b) << q << " limit " << limit;
      // Two empty lists would compare equal, so this guards against a comparison that passes
      // because nothing was found.
      if (std::string(q) != "no-such-word") {
        EXPECT_FALSE(a.empty()) << q;
      }
    }
}

// Writes while a large library is queried: a range that saw the table before a write and one that
// saw it after never mix; every answer lists each item once and no query fails.
TEST_F(LargeLibraryTest, QueriesDuringWritesListEachItemOnce) {
  add_library();
  pad(db_path_);
  // The flag is shared by both threads and therefore atomic. writer_error is a plain string that
  // belongs to the writer until it has been joined.
  std::atomic<bool> stop{false};
  std::string writer_error;
  std::thread writer([&] {
    // The writer opens its own connection, so its transactions are separate from the reads of the
    // queries.
    auto db = viewpoint_store::local_connection(db_path_);
    if (!db) {
      writer_error = db.error();
      return;
    }
    // Runs until told to stop or until the first error. Ids cycle through w0 to w39: the first
    // forty rounds insert, and round 40 updates w0, so readers meet both new and changed rows.
    for (int i = 0; !stop.load() && writer_error.empty(); ++i) {
      const std::string id = "w" + std::to_string(i % 40);
      const std::string text = "transformer attention bread written " + std::to_string(i);
      // The paper and its index entry are written in one transaction, so another connection sees
      // both changes or neither.
      auto scope = core::sqlite::Transaction::begin(*db);
      if (!scope) {
        writer_error = scope.error();
        break;
      }
      // Papers: the source read in more than one range.
      auto inserted = db->execute("INSERT INTO papers (id, title, abstract_text, created_at, updated_at, sync_status, "
                                  "version_hash) VALUES (?1, 'written', ?2, 'c', '2026-02-01T00:00:00Z', "
                                  "'PENDING_PUSH', 'v') ON CONFLICT(id) DO UPDATE SET abstract_text = "
                                  "excluded.abstract_text",
                                  {id, text});
      // The steps are chained: indexing runs if the insert worked, the commit if indexing worked,
      // and the first error is what gets kept.
      core::Status done = inserted ? update_record_index(*db, IndexedKind::Paper, id)
                                   : core::Status(core::fail(inserted.error()));
      if (done) done = scope->commit();
      if (!done) writer_error = done.error();
    }
  });
  // Thirty-six searches over trigram terms, short terms and a mix. The hits themselves vary with
  // the writer's progress, so the checks cover success and uniqueness, not particular ids.
  for (int round = 0; round < 12; ++round)
    for (const char* q : {"transformer attention", "bread 方法", "批注"}) {
      auto hits = query_local_knowledge_at_with_scope(db_path_, q, 20, {}, {});
      ASSERT_TRUE(hits) << hits.error();
      std::set<std::string> keys;
      // insert() reports false for a key already present, which exposes an item returned twice,
      // for example its old and its new state from two ranges.
      for (const auto& h : *hits) EXPECT_TRUE(keys.insert(h.kind + ":" + h.id).second) << q << ": " << h.id;
    }
  // The flag must be set before join(), or the writer would never leave its loop. After join() its
  // last write to writer_error is visible here.
  stop = true;
  writer.join();
  EXPECT_EQ(writer_error, "");
}

// Queries keep their connections for the next query of the file; a file put in the place of the
// one queried before is read itself, never through a connection kept from the old one.
TEST_F(QueryTest, AFileReplacedBetweenQueriesIsReadAfresh) {
  add_viewpoint("v-old", "zebra in the old library");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  // Runs the same search each time and keeps ids with a marked match, so the sets change just with
  // the file's content.
  auto ids = [&] {
    std::set<std::string> out;
    for (const auto& hit : query("zebra"))
      if (hit.snippet.find("[zebra]") != std::string::npos) out.insert(hit.id);
    return out;
  };
  EXPECT_EQ(ids(), std::set<std::string>{"v-old"});
  EXPECT_EQ(ids(), std::set<std::string>{"v-old"});  // the kept connection answers alike

  const std::string other = (dir_ / "db" / "other.sqlite").string();
  {
    // The inner block ends this connection before the rename. The checkpoint at its end puts all
    // content in the main file, since that is the one file moved.
    auto db = viewpoint_store::local_connection(other);
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute("INSERT INTO viewpoints (id, content, created_at, updated_at, sync_status, version_hash) "
                            "VALUES ('v-new', 'zebra in the new library', '2026-01-01T00:00:00Z', "
                            "'2026-01-01T00:00:00Z', 'PENDING_PUSH', 'v')"));
    ASSERT_TRUE(refresh_local_rag_indexes(*db));
    ASSERT_TRUE(db->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // Drops the test's own connection before its file is deleted; db_ can't be used for the rest of
  // this test.
  db_ = core::sqlite::Connection();
  // The side files go too, because a -wal left behind would belong to the old database and not to
  // the one moved in. remove() merely returns false for a file that isn't there.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_path_ + suffix);
  std::filesystem::rename(other, db_path_);
  // An answer of v-old would mean that a kept connection still read the deleted file, which POSIX
  // systems allow while it is open.
  EXPECT_EQ(ids(), std::set<std::string>{"v-new"});
}

TEST_F(QueryTest, TwoCharacterTermsAreFound) {
  add_viewpoint("v1", "罗马不是一天建成的");
  add_viewpoint("v2", "知识就是力量，知识改变命运");
  add_viewpoint("v3", "观点与知识");
  add_annotation("a1", "PAPER", "p1", "b1", "AI 的未来", "");
  add_viewpoint("v4", "nothing related");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  // Keeps hits with a marked snippet and at least 500 points, the value full_text_score gives a
  // weight of 1000 at rank 0. This screens out items that are merely similar.
  auto ids = [&](const std::vector<DesktopLocalRagHitRecord>& hits) {
    std::set<std::string> out;
    for (const auto& h : hits)
      if (h.score >= 500.0 && h.snippet.find('[') != std::string::npos) out.insert(h.id);
    return out;
  };
  EXPECT_EQ(ids(query("罗马")), std::set<std::string>{"v1"});
  auto knowledge = query("知识");
  EXPECT_EQ(ids(knowledge), (std::set<std::string>{"v2", "v3"}));
  for (const auto& hit : knowledge)
    if (hit.id == "v2") {
      // Every occurrence is marked, not just the first, and the text around the marks is
      // unchanged.
      EXPECT_EQ(hit.snippet, "[知识]就是力量，[知识]改变命运") << hit.snippet;
    }
  EXPECT_EQ(ids(query("ai")), std::set<std::string>{"a1"});  // ASCII case folded like the trigram terms
  // A short term and a trigram term together: the row holding both ranks first.
  add_viewpoint("v5", "知识 crossing");
  add_viewpoint("v6", "zebra crossing");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  auto both = query("知识 crossing");
  ASSERT_FALSE(both.empty());
  // v5 holds both terms, v6 holds just crossing, and v2 and v3 hold just 知识, so v5 leads if scores
  // from the two kinds of term are combined.
  EXPECT_EQ(both.front().id, "v5");
}

TEST_F(QueryTest, ShortTermsAreFoundAtEveryPlaceOfARowInEitherCase) {
  // The term at each place across two 8-byte words, in each case; at the very end; after
  // multibyte characters; and rows that hold its letters apart or only the first of them.
  std::set<std::string> expected;
  // Offsets 0 to 17 put the two-byte term at every position in a word and across its edges: at 7
  // it covers bytes 7 and 8, at 15 bytes 15 and 16. The spelling changes with at % 4, so offset 7
  // tests "Qz".
  for (int at = 0; at < 18; ++at) {
    const char* spellings[] = {"qz", "QZ", "qZ", "Qz"};
    const std::string id = "at" + std::to_string(at);
    add_viewpoint(id, std::string(static_cast<std::size_t>(at), 'x') + spellings[at % 4] + "yyy");
    expected.insert(id);
  }
  // Elsewhere "yyy" follows the term. Here it fills bytes 21 and 22 of a 23-byte text, so a scan
  // that stops early would miss it.
  add_viewpoint("end", std::string(21, 'x') + "QZ");
  add_viewpoint("multibyte", "知識QZ");
  expected.insert({"end", "multibyte"});
  // In this row q and z are never adjacent, and the next has thirty q and no z. Both would be
  // found by a scan that accepts a first-letter match without checking the second.
  add_viewpoint("apart", "q z and Q-Z");
  add_viewpoint("first only", std::string(30, 'q'));
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  std::set<std::string> found;
  // The limit of 100 exceeds the 22 rows, so nothing is lost to the cut.
  for (const auto& hit : query("qz", 100))
    if (hit.score >= 500.0 && hit.snippet.find('[') != std::string::npos) found.insert(hit.id);
  EXPECT_EQ(found, expected);
}

// The Ohm sign shows that a single code point can change with no combining mark present, so
// looking for marks alone would not be enough. Invalid UTF-8 must come back byte for byte.
TEST(Nfc, ComposesWhatCanChangeAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"cafe\xCC\x81", "caf\xC3\xA9"},                   // e + combining acute
      {"\xE3\x81\x8B\xE3\x82\x99", "\xE3\x81\x8C"},     // ka + combining voiced mark: ga
      {"\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x80"},     // Hangul jamo: one syllable
      {"\xE2\x84\xA6", "\xCE\xA9"},                       // Ohm sign: Greek capital omega
      {"知识 plain", "知识 plain"},
      {"\xff\xfe", "\xff\xfe"},                           // not UTF-8: unchanged
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unicode::to_nfc(text), want) << text;
}

// Composed and decomposed forms of a letter find each other.
TEST_F(QueryTest, ComposedAndDecomposedLettersMatch) {
  const std::string composed = "caf\xC3\xA9 culture";     // é as one code point
  const std::string decomposed = "cafe\xCC\x81 society";  // e + combining acute
  add_viewpoint("v1", composed);
  add_viewpoint("v2", decomposed);
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  // Each spelling must find both rows, so text has to be normalised on the index side as well as
  // in the query. Requiring a marked snippet rules out a pass by semantic similarity.
  for (const std::string& text : {std::string("caf\xC3\xA9"), std::string("cafe\xCC\x81")}) {
    auto hits = query(text, 10);
    std::set<std::string> found;
    for (const auto& h : hits)
      if (h.snippet.find('[') != std::string::npos) found.insert(h.id);
    EXPECT_EQ(found, (std::set<std::string>{"v1", "v2"})) << text;
  }
}

// Ten rows match. The helper's default limit returns 6, a limit of 0 returns none, and 50 returns
// all 10 without padding or duplicates.
TEST_F(QueryTest, LimitsCutTheMergedList) {
  for (int i = 0; i < 10; ++i) add_viewpoint("v" + std::to_string(i), "zebra stripes number " + std::to_string(i));
  EXPECT_EQ(query("zebra").size(), 6u);
  EXPECT_TRUE(query("zebra", 0).empty());
  EXPECT_EQ(query("zebra", 2).size(), 2u);
  auto all = query("zebra", 50);
  EXPECT_EQ(all.size(), 10u);
  std::set<std::string> keys;
  for (const auto& h : all) keys.insert(h.kind + ":" + h.id);
  EXPECT_EQ(keys.size(), all.size());  // merged, never listed twice
  for (const auto& h : all) EXPECT_GT(h.score, 800.0) << h.id;  // full text plus a semantic score
}

// One row or two from each source, all found by the same word, to check how its columns map to the
// shared hit record.
TEST_F(QueryTest, EachSourceFillsItsHitFields) {
  add_viewpoint("v1", "zebra viewpoint");
  add_viewpoint("v2", "zebra typed", "PAPER", "");
  add_annotation("a1", "BOOK", "k9", "b2", "zebra quote", "my note");
  add_clip("c1", "ext-7", "", "zebra clip", std::nullopt, std::nullopt);
  add_paper("p1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "zebra abstract");
  add_book("k1", "Zebra Book", std::nullopt, std::nullopt, "https://books.example/z");
  add_workspace("ws1", false);
  add_workspace_file("f1", "ws1", "notes/zebra.pdf", "pdf", "");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  auto hits = query("zebra", 20);

  // Filled by position, so the order of the fields matters. An empty brace is an unset optional,
  // and the comparison then requires the hit's field to be unset too.
  struct Case {
    std::string kind, id, title, citation;
    std::optional<std::string> source_type, source_id, target_id, block_id, workspace_id, relative_path, file_kind;
  };
  // The citation uses what identifies the item: the id for v1 and p1, the source type for v2,
  // target and block for a1, the address for k1 and the path for f1. A file hit has its workspace
  // as source_id and itself as target_id.
  const Case cases[] = {
      {"VIEWPOINT", "v1", "Local Viewpoint", "Viewpoint" + kDot + "v1", {}, {}, {}, {}, {}, {}, {}},
      {"VIEWPOINT", "v2", "Local Viewpoint", "Viewpoint" + kDot + "PAPER", "PAPER", {}, {}, {}, {}, {}, {}},
      {"ANNOTATION", "a1", "BOOK Annotation", "Annotation" + kDot + "BOOK/k9#b2", {}, {}, "k9", "b2", {}, {}, {}},
      {"CLIP", "c1", "Extension Clip", "Clip" + kDot + "ext-7", "EXTENSION_CLIP", "c1", {}, {}, {}, {}, {}},
      {"PAPER", "p1", "Local Paper", "Paper" + kDot + "p1", "LOCAL_PAPER", "p1", "p1", {}, {}, {}, {}},
      {"BOOK", "k1", "Zebra Book", "Book" + kDot + "https://books.example/z", "LOCAL_BOOK", "k1", "k1", {}, {}, {}, {}},
      {"WORKSPACE_FILE", "f1", "notes/zebra.pdf", "Workspace" + kDot + "notes/zebra.pdf", "WORKSPACE_FILE", "ws1", "f1",
       "notes/zebra.pdf", "ws1", "notes/zebra.pdf", "pdf"},
  };
  for (const auto& c : cases) {
    // Looked up by kind and id, so this test doesn't depend on how the sources rank against each
    // other.
    const auto* h = find(hits, c.kind, c.id);
    ASSERT_NE(h, nullptr) << c.kind << " " << c.id;
    EXPECT_EQ(h->title, c.title) << c.id;
    EXPECT_EQ(h->citation, c.citation) << c.id;
    EXPECT_EQ(h->source_type, c.source_type) << c.id;
    EXPECT_EQ(h->source_id, c.source_id) << c.id;
    EXPECT_EQ(h->target_id, c.target_id) << c.id;
    EXPECT_EQ(h->block_id, c.block_id) << c.id;
    EXPECT_EQ(h->workspace_id, c.workspace_id) << c.id;
    EXPECT_EQ(h->relative_path, c.relative_path) << c.id;
    EXPECT_EQ(h->file_kind, c.file_kind) << c.id;
    // Snippets keep the case of the stored text, as in the title "Zebra Book", so they are lowered
    // before the search for the mark.
    EXPECT_NE(core::text::to_lower(h->snippet).find("[zebra]"), std::string::npos) << c.id << ": " << h->snippet;
  }
  EXPECT_EQ(hits.size(), 7u);
}

// v2 lacks the query word, so it can enter just by similarity. v1 matches both ways and must
// appear as one hit with the summed score, ahead of v2.
TEST_F(QueryTest, SemanticOnlyItemsAreAppendedAndMatchesMerged) {
  add_viewpoint("v1", "transformer attention heads");
  add_viewpoint("v2", "attention");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  auto hits = query("transformer", 10);
  const auto* both = find(hits, "VIEWPOINT", "v1");
  const auto* semantic = find(hits, "VIEWPOINT", "v2");
  ASSERT_NE(both, nullptr);
  ASSERT_NE(semantic, nullptr);
  EXPECT_GT(both->score, 1200.0);  // full text and semantic added
  EXPECT_LE(semantic->score, 1200.0);
  EXPECT_EQ(semantic->snippet, "attention");  // the stored snippet: no full-text match marks it
  EXPECT_NE(both->snippet.find('['), std::string::npos);
  EXPECT_EQ(hits.front().id, "v1");
}

// ws1 and ws2 are both active, and ws1 has the later date, so it counts as the current workspace.
// The viewpoint must survive every filter.
TEST_F(QueryTest, WorkspaceFilterAppliesOnlyToWorkspaceFiles) {
  add_viewpoint("v1", "zebra note");
  add_workspace("ws1", true, "2026-02-01");
  add_workspace("ws2", true, "2026-01-01");
  add_workspace("ws3", false);
  for (const char* ws : {"ws1", "ws2", "ws3"}) add_workspace_file(std::string("f-") + ws, ws, "zebra.pdf", "pdf", "Zebra");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  using Ids = std::set<std::string>;
  struct Case {
    std::optional<std::string> scope, workspace;
    Ids expected;
  };
  // Scope and workspace are trimmed, and a blank workspace counts as none. A named workspace wins
  // over the current one: "current-workspace" with "ws2" gives ws2. The scope is case-sensitive,
  // and an unknown one filters nothing.
  const Case cases[] = {
      {{}, {}, {"ws1", "ws2", "ws3"}},
      {{}, " ws3 ", {"ws3"}},
      {" current-workspace ", "  ", {"ws1"}},
      {"current-workspace", "ws2", {"ws2"}},
      {"Current-Workspace", {}, {"ws1", "ws2", "ws3"}},
      {"everything", {}, {"ws1", "ws2", "ws3"}},
  };
  for (const auto& c : cases) {
    auto hits = query("zebra", 20, c.scope, c.workspace);
    EXPECT_EQ(workspace_ids(hits), c.expected) << c.scope.value_or("-") << "/" << c.workspace.value_or("-");
    EXPECT_NE(find(hits, "VIEWPOINT", "v1"), nullptr);
  }
  exec("UPDATE workspaces SET is_active = 0");
  // With no active workspace there is no current one to filter by, so the scope falls back to all
  // workspaces instead of returning no files.
  EXPECT_EQ(workspace_ids(query("zebra", 20, "current-workspace")), (Ids{"ws1", "ws2", "ws3"}));
  // A full-text row whose file is gone is not returned.
  exec("DELETE FROM workspace_files WHERE id = 'f-ws2'");
  EXPECT_EQ(workspace_ids(query("zebra", 20)), (Ids{"ws1", "ws3"}));
}

// The count of 0 shows that adding a row doesn't index it. The test never refreshes the indexes
// itself, so the hit proves that the query built them first.
TEST_F(QueryTest, QueryRebuildsAnIndexWithoutVectors) {
  add_viewpoint("v1", "zebra");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_viewpoints_fts"), 0);
  auto hits = query("zebra");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, "v1");
}

}  // namespace
