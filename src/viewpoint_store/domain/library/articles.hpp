#pragma once
// Captured web articles (`local_article_captures`): list, capture, replace, Markdown lookup and the
// recorded ingest result. Each operation takes the Database it opens first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/database.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// The front-end's lists of articles, papers, books and clips stop at this many rows.
inline constexpr std::uint64_t kLibraryListCap = 50;

// Newest `created_at` first; the limit counts 0 as 1 and stops at `cap`. The whole-library export
// passes a larger cap so that it reads more than a front-end list shows.
core::Result<std::vector<DesktopLocalArticleRecord>> list_local_articles(const Database& db, std::uint64_t limit,
                                                                         std::uint64_t cap = kLibraryListCap);

struct DuplicateArticleMatch {
  enum class By { SourceUrl, MarkdownKey };
  By by = By::SourceUrl;
  std::string article_id;
  bool operator==(const DuplicateArticleMatch&) const = default;
};
// First by exact source URL, then by exact Markdown key; an absent argument skips its rule.
// nullopt: no match. A failing query is an error, never "no match".
core::Result<std::optional<DuplicateArticleMatch>> find_duplicate_article(
    const Database& db, const std::optional<std::string>& source_url, const std::optional<std::string>& markdown_key);

// What a capture says of a new article.
struct NewArticleCapture {
  std::string title;
  std::optional<std::string> author_string;
  std::string source_url;
  std::optional<std::string> canonical_url;
  std::optional<std::string> site_name;
  std::optional<std::string> published_at;
  std::string summary;
  std::optional<std::string> markdown_key;
  std::vector<std::string> image_keys;
  std::optional<std::string> cover_image_url;
};

// Inserts one capture ("PENDING_PUSH", no remote fields), then rebuilds the search index.
core::Result<DesktopLocalArticleRecord> create_local_article_capture(const Database& db,
                                                                     const NewArticleCapture& capture);

// Deletes every capture and writes the records as received, with the index rebuilt, in one transaction.
core::Status replace_local_articles(const Database& db, const std::vector<DesktopLocalArticleRecord>& records);

// The article's Markdown: the captured file in the "articles" folder next to the database, else a
// non-blank stored summary, else the file under a registered workspace root.
core::Result<std::string> read_local_article_markdown(const Database& db, const std::string& markdown_key);

// What the server answered to an article's ingest; each absent field is stored as null.
struct ArticleIngestResult {
  std::optional<std::string> latest_ingest_id;
  std::optional<std::string> remote_entity_type;
  std::optional<std::string> remote_entity_id;
  std::optional<std::string> remote_status;
  std::optional<std::string> remote_message;
};

core::Result<DesktopLocalArticleRecord> update_local_article_ingest_result(const Database& db,
                                                                           const std::string& article_id,
                                                                           const ArticleIngestResult& result);

}  // namespace vessa::viewpoint_store::domain
