/*
 * Tests the search for nearest vectors along its three ways: the sqlite-vec table, the direct scan
 * of that table's stored chunks, and the fallback that compares the JSON vectors of
 * rag_embeddings. Most tests store vectors, call sync_sqlite_vec_index to bring them into the
 * virtual table, and then query; that table does not follow later changes by itself. Hits take
 * their details from rag_embeddings, so both tables matter to a result. The last test covers the
 * order in which files for the extension are tried.
 */
#include "viewpoint_store/rag/vector_table.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "rag_fixture.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"

using namespace vessa;
using namespace vessa::viewpoint_store::rag;
using vessa::test::rag::DatabaseTest;
using vessa::viewpoint_store::DesktopLocalRagHitRecord;

namespace {

// Vectors on one axis keep the numbers simple: the distance between two of them is the difference
// of their scales, and their dot product is the product of the scales.
std::vector<float> axis(float scale, std::size_t index = 0) {
  std::vector<float> v(kEmbeddingDim, 0.0f);
  v[index] = scale;
  return v;
}

class VectorTableTest : public DatabaseTest {
 protected:
  // Writes the embedding row directly, with no viewpoint behind it, so a test picks the exact
  // vector. The virtual table learns of it at the next sync.
  void store(const std::string& id, const std::vector<float>& vector, const std::string& updated = "2026-01-01") {
    run("INSERT INTO rag_embeddings (kind, entity_id, title, citation, snippet, updated_at, vector_json) "
        "VALUES ('VIEWPOINT', ?1, 'Local Viewpoint', 'c', 's', ?2, ?3)",
        {id, updated, vector_json(vector)});
  }
  // The result can be an error or, without one, an empty optional when the table cannot be used.
  // Both count as failures here, so an empty list means there were no neighbours.
  std::vector<DesktopLocalRagHitRecord> vec_hits(const std::vector<float>& query, std::size_t limit) {
    auto hits = collect_sqlite_vec_hits_for_vector(db_, query, limit);
    EXPECT_TRUE(hits) << hits.error();
    EXPECT_TRUE(hits && hits->has_value());
    return hits && *hits ? **hits : std::vector<DesktopLocalRagHitRecord>{};
  }
};

TEST_F(VectorTableTest, ScoresFollowTheDistance) {
  store("d0", axis(1.0f));
  store("d025", axis(1.25f));
  store("d15", axis(-0.5f));
  auto synced = sync_sqlite_vec_index(db_);
  ASSERT_TRUE(synced && *synced);
  auto hits = vec_hits(axis(1.0f), 10);
  ASSERT_EQ(hits.size(), 3u);
  // The score is 800 + 400 * max(0, 1 - distance). Distances of 0, 0.25 and 1.5 give 1200, 1100
  // and 800, the last held at the lower bound.
  const std::pair<std::string, double> expected[] = {{"d0", 1200}, {"d025", 1100}, {"d15", 800}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(hits[i].id, expected[i].first);
    EXPECT_NEAR(hits[i].score, expected[i].second, 1e-6) << hits[i].id;
    EXPECT_EQ(hits[i].kind, "VIEWPOINT");
    EXPECT_FALSE(hits[i].source_type.has_value());
    EXPECT_FALSE(hits[i].workspace_id.has_value());
  }
}

TEST_F(VectorTableTest, LimitAsksForAtLeastFourNeighbours) {
  for (int i = 0; i < 12; ++i) store("v" + std::to_string(i), axis(1.0f + 0.1f * i));  // v0 nearest, then v1, ...
  ASSERT_TRUE(sync_sqlite_vec_index(db_));
  // A limit of 1 still brings four hits, while a limit of 10 is used as it is.
  EXPECT_EQ(vec_hits(axis(1.0f), 1).size(), 4u);
  EXPECT_EQ(vec_hits(axis(1.0f), 10).size(), 10u);
  // An all-zero query is an empty answer, not an unavailable table.
  EXPECT_TRUE(vec_hits(std::vector<float>(kEmbeddingDim, 0.0f), 10).empty());
  // Rows deleted from the embeddings without a sync are skipped.
  exec("DELETE FROM rag_embeddings WHERE entity_id IN ('v0', 'v1')");
  // The virtual table still names v0 to v3 as the four nearest. Two of them have no embedding row
  // left, and no farther neighbours fill the gap, so two hits remain.
  auto hits = vec_hits(axis(1.0f), 4);
  EXPECT_EQ(hits.size(), 2u);
}

TEST_F(VectorTableTest, TableOfAnotherDimensionIsRecreated) {
  // The extension has to be loaded in this connection before SQL can name vec0.
  ASSERT_TRUE(load_sqlite_vec_extension(db_));
  exec("CREATE VIRTUAL TABLE rag_embeddings_vec USING vec0(embedding float[8])");
  exec("INSERT INTO rag_embeddings_vec (rowid, embedding) VALUES (1, '[1,2,3,4,5,6,7,8]')");
  auto ready = ensure_sqlite_vec_table(db_);
  ASSERT_TRUE(ready && *ready);
  EXPECT_NE(text("SELECT sql FROM sqlite_master WHERE name = 'rag_embeddings_vec'").find("float[384]"), std::string::npos);
  // An error becomes an empty optional through value_or, so a count that failed is not taken for
  // 0.
  EXPECT_EQ(count_sqlite_vec_embeddings(db_).value_or(std::nullopt), 0u);
  store("keep", axis(1.0f));
  ASSERT_TRUE(sync_sqlite_vec_index(db_));
  // Now the dimension fits, so the second call keeps the table and the row synced into it.
  ASSERT_TRUE(ensure_sqlite_vec_table(db_));
  EXPECT_EQ(count_sqlite_vec_embeddings(db_).value_or(std::nullopt), 1u);
}

TEST_F(VectorTableTest, VectorsTravelAsLittleEndianFloatsAndShortestJson) {
  auto blob = float32_blob({1.0f, -2.5f});
  // 1.0f is 0x3F800000 and -2.5f is 0xC0200000; each is laid down lowest byte first.
  EXPECT_EQ(blob, (core::sqlite::Blob{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_EQ(vector_json({0.1f, -1.0f, 0.0f, 1e-7f}), "[0.1,-1,0,1e-07]");
  // The shortest digits still have to read back as the same float, which is why the comparison is
  // exact.
  auto back = parse_vector_json(vector_json({0.1f, 0.33333334f}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<float>{0.1f, 0.33333334f}));
}

TEST_F(VectorTableTest, BothSemanticPathsFindTheSameItems) {
  add_viewpoint("v1", "Self-attention lets a transformer weigh every token");
  add_viewpoint("v2", "Sourdough needs a long cold fermentation");
  add_annotation("a1", "PAPER", "p1", "b1", "multi-head attention", "transformer layers");
  add_paper("p1", "Attention Is All You Need", "[\"Vaswani\"]", "1706.03762", std::nullopt,
            "https://arxiv.org/abs/1706.03762", "The dominant sequence transduction models");
  add_book("k1", "Bread baking basics", std::nullopt, std::nullopt, "https://books.example/bread");
  add_clip("c1", "ext", "Knowledge hub", "local-first notes", std::nullopt, std::nullopt);
  // This call alone prepares both ways of searching: the six items get their embeddings and the
  // virtual table is filled, with no separate sync before the queries.
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  for (const char* query : {"transformer attention", "bread fermentation", "local-first knowledge hub"}) {
    auto vector = build_embedding_vector(query);
    auto table = vec_hits(vector, 4);
    auto fallback = collect_semantic_hits_for_vector(db_, vector, 4);
    ASSERT_TRUE(fallback) << fallback.error();
    ASSERT_FALSE(fallback->empty()) << query;
    // The fallback keeps only similarities of at least 0.18; those lead the table's answer in the same order.
    ASSERT_LE(fallback->size(), table.size()) << query;
    for (std::size_t i = 0; i < fallback->size(); ++i) {
      EXPECT_EQ((*fallback)[i].kind + ":" + (*fallback)[i].id, table[i].kind + ":" + table[i].id) << query << " " << i;
      EXPECT_EQ((*fallback)[i].citation, table[i].citation);
      EXPECT_EQ((*fallback)[i].snippet, table[i].snippet);
    }
  }
}

// The exact scan of the extension's storage must give the extension's own neighbours and distances
// bit for bit, skip the slots of deleted vectors, and leave ties to the extension.
TEST_F(VectorTableTest, ScanOfTheStoredChunksAgreesWithTheExtensionsSearch) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  // Normal values scaled to length 1 point in a random direction, so equal distances are not to be
  // expected apart from the repeated vector. The norm is summed in double to lose less precision.
  auto random_unit = [&] {
    std::vector<float> v(kEmbeddingDim);
    double norm = 0;
    for (auto& x : v) {
      x = normal(rng);
      norm += static_cast<double>(x) * x;
    }
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  };
  // Three chunks of the extension's storage (1,024 slots each), one repeated vector.
  std::vector<std::vector<float>> stored;
  // One transaction spares a commit for each of the 2,100 inserts.
  exec("BEGIN");
  // The vectors fill two chunks and 52 slots of a third. v7 is a copy of v3, so the two are
  // equally far from any query.
  for (int i = 0; i < 2100; ++i) {
    stored.push_back(i == 7 ? stored[3] : random_unit());
    store("v" + std::to_string(i), stored.back());
  }
  exec("COMMIT");
  ASSERT_TRUE(sync_sqlite_vec_index(db_));
  // Rowids start at 1, so rowid n holds v(n - 1): v0, v1, v899, v1024 and v2048 go, which leaves
  // gaps in all three chunks. The rows of rag_embeddings stay, and 2,095 vectors remain.
  exec("DELETE FROM rag_embeddings_vec WHERE rowid IN (1, 2, 900, 1025, 2049)");

  // The extension's own search gives the reference list, in its own order, that both the scan and
  // the final hits are held to.
  auto knn = [&](const std::vector<float>& query, std::int64_t k) {
    std::vector<SqliteVecNeighbour> out;
    auto statement = db_.prepare("SELECT rowid, distance FROM rag_embeddings_vec WHERE embedding MATCH ?1 AND k = ?2");
    EXPECT_TRUE(statement);
    EXPECT_TRUE(statement->bind_all({float32_blob(query), k}));
    while (statement->step().value_or(false)) out.push_back({*statement->get_f64(1), *statement->get_i64(0)});
    return out;
  };
  // The repeated vector is farthest from its opposite, so a long list ends before the tie.
  auto opposite = [](std::vector<float> v) {
    for (auto& x : v) x = -x;
    return v;
  };
  struct Case {
    const char* name;
    std::vector<float> query;
    std::size_t k;
    // Tells whether the scan should answer. With a tie in the list it gives nothing, since the
    // order of equal distances is the extension's to decide.
    bool scanned;
  };
  // The first query is the deleted v0 itself, which must not come back. In the last case the equal
  // pair v3 and v7 is the farthest of the 2,095 vectors, so 1,100 neighbours end well before it;
  // that number is also more than the 1,024 slots of a chunk.
  std::vector<Case> cases = {
      {"a deleted vector is not found", stored[0], 6, true},
      {"its neighbours are", stored[1023], 4, true},
      {"a tie among the nearest", stored[3], 6, false},
      {"a tie further down a long list", random_unit(), 2000, false},
      {"more neighbours than one chunk holds", opposite(stored[3]), 1100, true},
  };
  for (int i = 0; i < 20; ++i) cases.push_back({"random", random_unit(), 6, true});
  for (const auto& c : cases) {
    auto scanned = scan_sqlite_vec_nearest(db_, c.query, c.k);
    ASSERT_EQ(scanned.has_value(), c.scanned) << c.name;
    auto want = knn(c.query, static_cast<std::int64_t>(c.k));
    if (scanned) {
      ASSERT_EQ(scanned->size(), want.size()) << c.name;
      for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*scanned)[i].rowid, want[i].rowid) << c.name << " " << i;
        // Comparing the bits asks for the identical double; a plain comparison would also take 0
        // and -0 as equal.
        EXPECT_EQ(std::bit_cast<std::uint64_t>((*scanned)[i].distance), std::bit_cast<std::uint64_t>(want[i].distance))
            << c.name << " " << i;
      }
    }
    // Whichever way the neighbours were found, the hits are the extension's.
    auto hits = vec_hits(c.query, c.k);
    ASSERT_EQ(hits.size(), want.size()) << c.name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(hits[i].id, "v" + std::to_string(want[i].rowid - 1)) << c.name << " " << i;
      // The comparison is exact, so the expression must round in the same way as the one that
      // scores the hits.
      EXPECT_EQ(hits[i].score, 800.0 + 400.0 * std::max(0.0, 1.0 - want[i].distance)) << c.name << " " << i;
    }
  }
}

TEST_F(VectorTableTest, FallbackComparisonRulesAndBadVectors) {
  std::vector<float> query = axis(1.0f);
  // The fallback's similarity is a plain dot product: with the query on the same axis, 0.18 is
  // just kept and 0.17 is dropped. Dividing by the lengths would give 1 for both.
  std::vector<float> at_threshold(kEmbeddingDim, 0.0f);
  at_threshold[0] = 0.18f;
  store("exact", at_threshold);
  std::vector<float> below = axis(0.17f);
  store("below", below);
  // Two numbers cannot be compared with 384, so this row is left out without an error, although
  // its first number lies on the query's axis.
  store("short", std::vector<float>{1.0f, 0.0f});
  store("best", axis(0.9f), "2026-01-01");
  auto hits = collect_semantic_hits_for_vector(db_, query, 10);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "best");
  EXPECT_EQ((*hits)[1].id, "exact");
  EXPECT_NEAR((*hits)[1].score, 590.0, 1e-4);

  // A vector of the wrong length is passed over, but one that is no list of numbers fails the
  // whole call, even when the other rows are fine.
  exec("UPDATE rag_embeddings SET vector_json = '{\"not\": \"a list\"}' WHERE entity_id = 'short'");
  EXPECT_FALSE(collect_semantic_hits_for_vector(db_, query, 10));
  // The parser refuses a cut-off list, an empty place, nan, a quoted number, text after the list
  // and hexadecimal, and does not return the part it could read.
  for (const char* bad : {"[1,", "[1,,2]", "[nan]", "[\"1\"]", "[1] x", "[0x10]"}) EXPECT_FALSE(parse_vector_json(bad)) << bad;
}

}  // namespace

namespace {

TEST_F(VectorTableTest, CandidatesFollowTheFinderThenTheVariablesThenExistingFolderFiles) {
  namespace fs = std::filesystem;
  // SetUp pointed HOME at dir_ / home, so this is the data folder that the finder looks into.
  const fs::path data = dir_ / "home" / "Library" / "Application Support" / "vessamark";
  // The content does not matter, because the test asks for the list of paths and loads none of
  // them.
  test::rag::write_text(data / "vec0.so", "not really an extension");
  test::rag::write_text(data / "sqlite-vec", "not really an extension");
  fs::create_directories(data / "bin" / "vec0");  // a folder is still tried
  // Trimmed like the finders' variables; a value that is not UTF-8 counts as unset.
  test::rag::ScopedEnv product("VESSA_SQLITE_VEC_PATH", "  " + (data / "vec0.so").string() + " ");
  test::rag::ScopedEnv generic("SQLITE_VEC_PATH", std::string("\xFF/vec0.so"));

  const auto candidates = sqlite_vec_candidates();
  ASSERT_GE(candidates.size(), 3u);
  // The finder's answer and the variable name one file: it is tried once, first.
  const std::vector<std::string> head(candidates.begin(), candidates.begin() + 3);
  EXPECT_EQ(head, (std::vector<std::string>{(data / "vec0.so").string(), (data / "sqlite-vec").string(),
                                            (data / "bin" / "vec0").string()}));
  // Further candidates may depend on the machine, so just the first three are fixed, while the
  // whole list is checked for repeats.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    for (std::size_t j = i + 1; j < candidates.size(); ++j) EXPECT_NE(candidates[i], candidates[j]);
  for (const auto& candidate : candidates) EXPECT_EQ(candidate.find('\xFF'), std::string::npos) << candidate;
}

}  // namespace
