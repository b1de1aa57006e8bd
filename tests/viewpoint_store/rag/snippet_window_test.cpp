// Snippets of long rows come from a window of their text around the first match: the same snippet
// the snippet function gives where the row's matches lie near each other, and a bounded cost for a
// note of many MB.
#include <gtest/gtest.h>

#include <string>

#include "rag_fixture.hpp"
#include "viewpoint_store/rag/full_text_rank.hpp"
#include "viewpoint_store/rag/index.hpp"
#include "viewpoint_store/rag/query.hpp"

using namespace vessa;
using namespace vessa::viewpoint_store::rag;
using vessa::test::rag::DatabaseTest;

namespace {

// Text without any match of the queries below.
std::string filler(std::size_t bytes, const std::string& piece = "lorem ipsum dolor sit amet, ") {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

class SnippetWindowTest : public DatabaseTest {
 protected:
  std::string hit_snippet(const std::string& query, const std::string& id) {
    auto hits = query_local_knowledge_at_with_scope(db_path_, query, 6, {}, {});
    EXPECT_TRUE(hits) << hits.error();
    if (!hits) return "<error>";
    for (const auto& h : *hits)
      if (h.kind == "VIEWPOINT" && h.id == id) return h.snippet;
    return "<no hit>";
  }
  // The snippet function over the row's whole text.
  std::string whole_row_snippet(const std::string& query, const std::string& id) {
    auto statement = db_.prepare(
        "SELECT snippet(rag_viewpoints_fts, 0, '[', ']', '\xE2\x80\xA6', 18) FROM rag_viewpoints_fts "
        "WHERE rag_viewpoints_fts MATCH ?1 AND viewpoint_id = ?2");
    EXPECT_TRUE(statement) << statement.error();
    if (!statement) return "<error>";
    EXPECT_TRUE(statement->bind_all({build_match_query(query), id}));
    auto row = statement->step();
    if (!row || !*row) return "<no row>";
    return *statement->get_text(0);
  }
};

// Rows past the size from which snippets are cut from a window, with their matches near each other:
// the window gives what the whole row gives.
TEST_F(SnippetWindowTest, LongRowsWithNearMatchesGetTheWholeRowSnippet) {
  const std::size_t long_row = kWholeSnippetBytes + 4000;
  struct Case {
    const char* id;
    std::string content;
    const char* query;
  } cases[] = {
      {"start", "zebra crossing at the start. " + filler(long_row), "zebra"},
      {"middle", filler(long_row / 2) + "The zebra and the okapi met. " + filler(long_row / 2), "zebra okapi"},
      {"end", filler(long_row) + "at last a zebra", "zebra"},
      {"sentence", filler(long_row / 2) + "Done. A new sentence with zebra in it. " + filler(long_row / 2), "zebra"},
      {"cjk", filler(long_row / 2, "山高水长，") + "知识就是力量……知识改变命运。" + filler(long_row / 2, "山高水长，"),
       "知识改变"},
      {"ellipsis in text", filler(long_row / 2) + "\xE2\x80\xA6 zebra \xE2\x80\xA6" + filler(long_row / 2), "zebra"},
  };
  for (const auto& c : cases) add_viewpoint(c.id, c.content);
  add_viewpoint("short", "a short zebra note", {}, {}, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  for (const auto& c : cases) {
    ASSERT_GT(c.content.size(), static_cast<std::size_t>(kWholeSnippetBytes)) << c.id;
    EXPECT_EQ(hit_snippet(c.query, c.id), whole_row_snippet(c.query, c.id)) << c.id;
    // With a short term besides, the rows are ranked apart and each is matched again for its snippet.
    const std::string mixed = std::string(c.query) + " zq";
    EXPECT_EQ(hit_snippet(mixed, c.id), whole_row_snippet(mixed, c.id)) << c.id << " with a short term";
  }
  EXPECT_EQ(hit_snippet("zebra", "short"), "a short [zebra] note");
}

// A term too short for trigrams is found as a substring; a long row's snippet is cut from the
// stretch around its first match, and is the one a short row with the same stretch gets.
TEST_F(SnippetWindowTest, ShortTermSnippetsOfLongRowsShowTheFirstMatch) {
  const std::string stretch = "where the zq mark stands, then zq again";
  add_viewpoint("long", filler(3 * kWholeSnippetBytes) + stretch + filler(3 * kWholeSnippetBytes));
  add_viewpoint("short", filler(300) + stretch + filler(300));
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  const std::string expected = "\xE2\x80\xA6" " the [zq] mark stands,\xE2\x80\xA6";
  EXPECT_EQ(hit_snippet("zq", "short"), expected);
  EXPECT_EQ(hit_snippet("zq", "long"), expected);
}

// A note of 32 MB whose every line holds the common word: the snippet is the stretch the snippet
// function picks around the first match, with the cut marked on both
// sides.
TEST_F(SnippetWindowTest, AHugeNoteGetsTheStretchAroundItsFirstMatch) {
  std::string note = filler(100000) + "Prologue. The zebra awoke early. ";
  const std::string line = "a lazy dog sleeps by the river\n";
  while (note.size() < (32u << 20)) note += line;
  add_viewpoint("huge", note);
  ASSERT_TRUE(refresh_local_rag_indexes(db_));
  EXPECT_EQ(hit_snippet("the", "huge"), "\xE2\x80\xA6" "ologue. [The] zebra aw\xE2\x80\xA6");
}

}  // namespace
