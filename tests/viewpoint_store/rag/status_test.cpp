/*
 * Checks how the state of the search index is reported: which numbers are read from
 * rag_index_meta, which are counted when asked, and when asking sets off a rebuild. The tests add
 * rows through db_ and then call status(), which works from db_path_, so rows must be committed
 * before the call. Number parsing is tested on its own, and the last test runs the command bodies
 * over a Database made from the same path.
 */
#include "viewpoint_store/rag/status.hpp"

#include <gtest/gtest.h>

#include "rag_fixture.hpp"
#include "viewpoint_store/domain/library/rag_commands.hpp"
#include "viewpoint_store/rag/hash_embedding.hpp"
#include "viewpoint_store/rag/index.hpp"

using namespace vessa;
using namespace vessa::viewpoint_store::rag;
using vessa::test::rag::DatabaseTest;

namespace {

// At most one plus may stand before the digits, and leading zeros are allowed. The last two cases
// lie on either side of the 64-bit limit: the largest value is read, and one more is refused, not
// wrapped.
TEST(MetaNumber, DigitsWithAnOptionalPlus) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"12", 12u},         {"+12", 12u},        {"0", 0u},           {"007", 7u},
      {"12 ", {}},         {"-3", {}},          {"", {}},            {"+", {}},
      {"++1", {}},         {"1.5", {}},         {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_meta_number(text), value) << "'" << text << "'";
}

class StatusTest : public DatabaseTest {
 protected:
  // After recording a failure it returns a default status, so the error result is not
  // dereferenced.
  DesktopRagIndexStatus status() {
    auto s = rag_index_status_at(db_path_);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : DesktopRagIndexStatus{};
  }
};

TEST_F(StatusTest, FreshDatabaseReportsDefaultsWithoutRebuilding) {
  auto s = status();
  DesktopRagIndexStatus expected;
  expected.engine = "sqlite-vec";
  EXPECT_EQ(s, expected);
  // The exact text fixes the key names and their order, and that a missing date or duration is
  // written as null, not left out.
  EXPECT_EQ(core::json::write_compact(to_json(s)),
            "{\"engine\":\"sqlite-vec\",\"sourceCount\":0,\"vectorCount\":0,\"embeddingDim\":384,"
            "\"sourceBreakdown\":{\"viewpoints\":0,\"annotations\":0,\"clips\":0,\"papers\":0,\"books\":0,"
            "\"articles\":0},\"rebuildDurationMs\":null,\"indexedAt\":null}");
}

// Two items and no vectors make status() rebuild before it answers, so both counts are 2 and the
// run leaves its time and duration.
TEST_F(StatusTest, ItemsWithoutVectorsAreRebuiltFirst) {
  add_viewpoint("v1", "one");
  add_clip("c1", "e", "t", {}, {}, {});
  auto s = status();
  EXPECT_EQ(s.vector_count, 2u);
  EXPECT_EQ(s.source_count, 2u);
  EXPECT_TRUE(s.indexed_at.has_value());
  EXPECT_TRUE(s.rebuild_duration_ms.has_value());
  EXPECT_EQ(s.source_breakdown, (DesktopRagSourceBreakdown{1, 0, 1, 0, 0, 0}));
}

// A capture counts as a source, under articles, but not as an item that lacks its vector. One
// source beside zero vectors therefore starts no rebuild.
TEST_F(StatusTest, OnlyCapturesNeverRebuild) {
  add_capture("art1");
  auto s = status();
  EXPECT_FALSE(s.indexed_at.has_value());
  EXPECT_EQ(s.source_count, 1u);
  EXPECT_EQ(s.vector_count, 0u);
  EXPECT_EQ(s.source_breakdown.articles, 1u);
}

TEST_F(StatusTest, RebuildReportsStoredValuesAndStatusLiveOnes) {
  add_viewpoint("v1", "one");
  auto rebuilt = rebuild_rag_index_at(db_path_);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->engine, "sqlite-vec");
  EXPECT_EQ(rebuilt->source_count, 1u);
  EXPECT_EQ(rebuilt->vector_count, 1u);

  add_capture("art1");
  // Values are changed behind the rebuild's back to show how they are read: +12 gives 12, soon is
  // no number and leaves the duration empty, and 99 is returned although one vector exists.
  exec("UPDATE rag_index_meta SET value = '+12' WHERE key = 'embedding_dim'");
  exec("UPDATE rag_index_meta SET value = 'soon' WHERE key = 'rebuild_duration_ms'");
  exec("UPDATE rag_index_meta SET value = '99' WHERE key = 'vector_count'");
  auto stored = load_rag_index_status(db_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->embedding_dim, 12u);
  EXPECT_FALSE(stored->rebuild_duration_ms.has_value());
  EXPECT_EQ(stored->source_count, 1u);   // as the rebuild stored it
  EXPECT_EQ(stored->vector_count, 99u);
  // Both counts are replaced, 2 for the viewpoint and the capture and 1 for the real vector, while
  // the dimension still comes from the stored row.
  auto live = status();
  EXPECT_EQ(live.source_count, 2u);  // counted anew
  EXPECT_EQ(live.vector_count, 1u);
  EXPECT_EQ(live.embedding_dim, 12u);

  // The trailing space makes the value unreadable, and the dimension falls back to 384 instead of
  // failing the load.
  exec("UPDATE rag_index_meta SET value = '12 ' WHERE key = 'embedding_dim'");
  EXPECT_EQ(load_rag_index_status(db_)->embedding_dim, 384u);
}

TEST_F(StatusTest, CommandBodiesResolveTheirPath) {
  add_viewpoint("v1", "zebra");
  auto rebuilt = viewpoint_store::domain::rebuild_rag_index(vessa::viewpoint_store::Database(db_path_));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  auto hits = viewpoint_store::domain::query_local_knowledge(vessa::viewpoint_store::Database(db_path_), "zebra", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  // Texts are trimmed and blank ones dropped, so three inputs give one vector. Positions in the
  // result need not match those of the input.
  auto vectors = viewpoint_store::domain::embed_texts({"  zebra ", "", " \t "});
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0], build_embedding_vector("zebra"));
}

}  // namespace
