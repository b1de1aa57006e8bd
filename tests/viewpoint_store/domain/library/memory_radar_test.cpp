/*
 * Checks how a page address is looked up among the stored library rows. The address is first
 * reduced to a normal form, and stored addresses that reduce to the same form count as the same
 * page. The lookup then counts articles, papers, clips and the annotations attached to them, and
 * picks one title. The database tests insert rows by raw SQL, so they control the exact spelling
 * of each address and which titles are NULL or empty.
 */
#include "viewpoint_store/memory_radar.hpp"

#include <gtest/gtest.h>

#include "../library_fixture.hpp"

namespace vessa::viewpoint_store {
namespace {
using Radar = domain::testing::LibraryDb;

TEST(MemoryRadarUrl, Normalisation) {
  // Blanks around the address, the query, the fragment and trailing slashes go. The host is
  // lowered only when there is a scheme, while the scheme and the path keep their case. On
  // arxiv.org a pdf path that ends in .pdf becomes the abs page, and a doubled suffix is removed
  // whole. Without the suffix, or on another host, the path stays.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"#frag", ""},
      {"?q=1", ""},
      {"https://Example.COM/Path/?q=1#top", "https://example.com/Path"},
      {"  https://example.com///  ", "https://example.com"},
      {"HTTPS://EXAMPLE.com", "HTTPS://example.com"},
      {"Example.COM/Path/", "Example.COM/Path"},
      {"https://arxiv.org/pdf/2401.01234v2.pdf", "https://arxiv.org/abs/2401.01234v2"},
      {"https://arxiv.org/pdf/2401.01234.pdf.pdf", "https://arxiv.org/abs/2401.01234"},
      {"https://arxiv.org/pdf/2401.01234", "https://arxiv.org/pdf/2401.01234"},
      {"https://export.arxiv.org/pdf/2401.01234.pdf", "https://export.arxiv.org/pdf/2401.01234.pdf"},
      {"https://ArXiv.org/pdf/1.pdf", "https://arxiv.org/abs/1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_memory_radar_url(in), want) << in;
}

TEST_F(Radar, CountsMatchesAcrossTables) {
  // Four rows spell one page in different ways: with a trailing slash, with capitals in the host
  // and a fragment, with a query, and plainly. Article a2 differs in its path and must not count.
  exec(R"sql(
    INSERT INTO articles (id, title, source_url, created_at, updated_at, sync_status, version_hash) VALUES
      ('a1', NULL, 'https://site.org/page/', 't', 't', 'S', 'v'), ('a2', 'Other', 'https://site.org/else', 't', 't', 'S', 'v');
    INSERT INTO papers (id, authors_json, title, year, source_url, abstract_text, created_at, updated_at, sync_status, version_hash)
      VALUES ('p1', '[]', 'Paper title', 0, 'https://SITE.org/page#x', 'a', 't', 't', 'PENDING_PUSH', 'paper-1');
    INSERT INTO extension_clips (id, extension_id, url, page_title, created_at, updated_at, sync_status, version_hash)
      VALUES ('c1', 'e', 'https://site.org/page?utm=1', 'Clip title', 't', 't', 'PENDING_PUSH', 'clip-1');
    INSERT INTO local_article_captures (id, title, source_url, summary, image_keys_json, created_at, updated_at, sync_status, version_hash)
      VALUES ('cap', 'Captured', 'https://site.org/page', 's', '[]', 't', 't', 'PENDING_PUSH', 'article-1');
  )sql");
  const char* annotation =
      "INSERT INTO annotations (id, target_type, target_id, block_id, selected_text, content, type, author_name, "
      "created_at, updated_at, sync_status, version_hash) VALUES ('%s', '%s', '%s', 'b', '', '', 'highlight', 'x', 't', "
      "'t', 'PENDING_PUSH', 'ann')";
  // The two PAPER rows and the ARTICLE row make up the expected 3. The last row carries the
  // paper's id under another target type and is left out.
  const char* rows[][3] = {{"n1", "PAPER", "p1"}, {"n2", "PAPER", "p1"}, {"n3", "ARTICLE", "a1"}, {"n4", "LOCAL_PAPER", "p1"}};
  for (const auto& row : rows) {
    char sql[512];
    std::snprintf(sql, sizeof sql, annotation, row[0], row[1], row[2]);
    exec(sql);
  }

  auto result = memory_radar_at(db, "https://site.org/page");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->url, "https://site.org/page");
  EXPECT_EQ(result->normalized_url, "https://site.org/page");
  EXPECT_TRUE(result->archived);
  // Only a1 counts here. The local capture has the very same address but is not added to the
  // articles.
  EXPECT_EQ(result->article_count, 1u);
  EXPECT_EQ(result->paper_count, 1u);
  EXPECT_EQ(result->clip_count, 1u);
  EXPECT_EQ(result->annotation_count, 3u);
  // The article's NULL title is passed over; the paper's is the first one met.
  EXPECT_EQ(result->latest_title, std::optional<std::string>("Paper title"));

  // An address that reduces to nothing is no error: it matches no rows, and the answer repeats the
  // input untouched, blanks included.
  auto none = memory_radar_at(db, "  #only-fragment");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->url, "  #only-fragment");
  EXPECT_FALSE(none->archived);
  EXPECT_EQ(none->article_count + none->paper_count + none->clip_count + none->annotation_count, 0u);
  EXPECT_FALSE(none->latest_title);

  auto captured_only = memory_radar_at(db, "https://site.org/captured-only");
  ASSERT_TRUE(captured_only);
  EXPECT_FALSE(captured_only->archived);
  // Compares the exact text, so field names, their order and the explicit null title are all
  // fixed.
  EXPECT_EQ(core::json::write_compact(to_json(*none)),
            R"({"url":"  #only-fragment","normalizedUrl":"","archived":false,"articleCount":0,"paperCount":0,)"
            R"("clipCount":0,"annotationCount":0,"latestTitle":null})");
}

TEST_F(Radar, EmptyTitleCountsAsATitle) {
  exec("INSERT INTO articles (id, title, source_url, created_at, updated_at, sync_status, version_hash) "
       "VALUES ('a1', '', 'https://x.org/p', 't', 't', 'S', 'v');"
       "INSERT INTO extension_clips (id, extension_id, url, page_title, created_at, updated_at, sync_status, version_hash)"
       " VALUES ('c1', 'e', 'https://x.org/p', 'Clip', 't', 't', 'PENDING_PUSH', 'clip-1');");
  auto result = memory_radar_at(db, "https://x.org/p/");
  ASSERT_TRUE(result) << result.error();
  // Only NULL is passed over when a title is picked. The article's empty text therefore wins, and
  // the clip's title is not reached.
  EXPECT_EQ(result->latest_title, std::optional<std::string>(""));
}

}  // namespace
}  // namespace vessa::viewpoint_store
