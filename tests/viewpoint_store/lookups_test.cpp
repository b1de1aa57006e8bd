/*
 * Reads single articles, flashcards and clips by id from a database file made anew for each test.
 * SetUp opens it through local_connection and inserts the rows with plain SQL, and the tests then
 * call the lookups on that one connection. They cover a row that is found, an id that is not, a
 * wrong number of parameters and a stored value that cannot be mapped.
 */
#include "viewpoint_store/lookups.hpp"

#include <gtest/gtest.h>

#include "store_temp_dir.hpp"
#include "viewpoint_store/database.hpp"

using vessa::core::sqlite::Connection;
using vessa::core::sqlite::Param;
using namespace vessa::viewpoint_store;

namespace {

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = local_connection((dir_.path() / "k.sqlite").string());
    // A failed ASSERT in SetUp keeps the test body from running, so no test works on an unopened
    // connection.
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_TRUE(db_.exec_batch(
        "INSERT INTO local_article_captures (id, title, source_url, summary, image_keys_json, created_at, "
        "updated_at, sync_status, version_hash, cover_image_url) VALUES ('a1', 'T', 'https://x', 's', '[\"k\"]', "
        "'c', 'u', 'PENDING_PUSH', 'article-1', 'https://x/c.png');"
        "INSERT INTO flashcards (id, front, back, source, level, created_at, updated_at) "
        "VALUES ('f1', 'Q', 'A', 'src', 3, 'c', 'u');"
        "INSERT INTO flashcards (id, front, back, source, created_at, updated_at) "
        "VALUES ('f2', 'Q2', 'A2', 'src', 'c', 'u');"
        "INSERT INTO extension_clips (id, extension_id, note, created_at, updated_at, sync_status, version_hash) "
        "VALUES ('c1', 'ext', 'n', 'c', 'u', 'PENDING_PUSH', 'clip-1');"));
  }
  // Declared before the connection and so destroyed after it: the database is closed before its
  // folder goes.
  vessa::test::StoreTempDir dir_;
  Connection db_;
};

TEST_F(Lookups, FoundRowsMapFieldForField) {
  auto article = article_lookup(db_, "a1");
  ASSERT_TRUE(article) << article.error();
  // The column holds the JSON text ["k"], which the lookup decodes into a list.
  EXPECT_EQ(article->image_keys, std::vector<std::string>{"k"});
  EXPECT_EQ(article->cover_image_url, "https://x/c.png");
  EXPECT_EQ(article->version_hash, "article-1");

  auto card = flashcard_lookup(db_, {std::string("f1")});
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card->level, 3);
  EXPECT_EQ(card->front, "Q");

  auto clip = clip_lookup(db_, "c1");
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->note, "n");
  // The insert names no url, and the missing value comes back as an empty optional.
  EXPECT_FALSE(clip->url);
}

TEST_F(Lookups, MissingIdsAndWrongParameterCounts) {
  EXPECT_EQ(article_lookup(db_, "nope").error(), "Query returned no rows");
  EXPECT_EQ(flashcard_lookup(db_, {std::string("nope")}).error(), "Query returned no rows");
  EXPECT_EQ(clip_lookup(db_, "nope").error(), "Query returned no rows");

  // The count in the message stops at the first surplus parameter, so three parameters are still
  // reported as "Got 2".
  struct Case {
    std::vector<Param> params;
    const char* expected;
  } cases[] = {
      {{}, "Wrong number of parameters passed to query. Got 0, needed 1"},
      {{std::string("f1"), std::string("f2")}, "Wrong number of parameters passed to query. Got 2, needed 1"},
      {{std::string("f1"), std::string("f2"), std::int64_t{3}},
       "Wrong number of parameters passed to query. Got 2, needed 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(flashcard_lookup(db_, c.params).error(), c.expected) << c.params.size();
}

TEST_F(Lookups, UnmappableRowFailsWithTheMapperText) {
  // SQLite keeps a blob as it is even in a text column, so the row is found and the failure comes
  // from mapping it.
  ASSERT_TRUE(db_.execute("UPDATE extension_clips SET sync_status = x'00'"));
  EXPECT_EQ(clip_lookup(db_, "c1").error(), "Invalid column type Blob at index: 10, name: sync_status");
}

}  // namespace
