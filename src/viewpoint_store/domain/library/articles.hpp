#pragma once
// Captured web articles (`local_article_captures`): list, capture, replace, Markdown lookup and the
// recorded ingest result.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "viewpoint_store/records.hpp"

namespace vessa::viewpoint_store::domain {

// The front-end's lists of articles, papers, books and clips stop at this many rows.
inline constexpr std::uint64_t kLibraryListCap = 50;

// Newest `created_at` first; the limit counts 0 as 1 and stops at `cap`. The whole-library export
// passes a larger cap so that it reads more than a front-end list shows.
core::Result<std::vector<DesktopLocalArticleRecord>> list_local_articles_at(const std::filesystem::path& db_path,
                                                                            std::uint64_t limit,
                                                                            std::uint64_t cap = kLibraryListCap);

struct DuplicateArticleMatch {
  enum class By { SourceUrl, MarkdownKey };
  By by = By::SourceUrl;
  std::string article_id;
  bool operator==(const DuplicateArticleMatch&) const = default;
};
// First by exact source URL, then by exact Markdown key; an absent argument skips its rule.
// nullopt: no match. A failing query is an error, never "no match".
core::Result<std::optional<DuplicateArticleMatch>> find_duplicate_article_at(
    const std::filesystem::path& db_path, const std::optional<std::string>& source_url,
    const std::optional<std::string>& markdown_key);

// Inserts one capture ("PENDING_PUSH", no remote fields), then rebuilds the search index.
core::Result<DesktopLocalArticleRecord> create_local_article_capture_at(
    const std::filesystem::path& db_path, const std::string& title, const std::optional<std::string>& author_string,
    const std::string& source_url, const std::optional<std::string>& canonical_url,
    const std::optional<std::string>& site_name, const std::optional<std::string>& published_at,
    const std::string& summary, const std::optional<std::string>& markdown_key,
    const std::vector<std::string>& image_keys, const std::optional<std::string>& cover_image_url);

// Deletes every capture and writes the records as received, in one transaction; index after commit.
core::Status replace_local_articles_at(const std::filesystem::path& db_path,
                                       const std::vector<DesktopLocalArticleRecord>& records);
core::Status replace_local_articles(const std::vector<DesktopLocalArticleRecord>& records,
                                    const std::optional<std::string>& db_path);

// The article's Markdown: the captured file in the "articles" folder next to the database, else a
// non-blank stored summary, else the file under a registered workspace root.
core::Result<std::string> read_local_article_markdown(const std::string& markdown_key,
                                                      const std::optional<std::string>& db_path);

core::Result<DesktopLocalArticleRecord> update_local_article_ingest_result(
    const std::string& article_id, const std::optional<std::string>& latest_ingest_id,
    const std::optional<std::string>& remote_entity_type, const std::optional<std::string>& remote_entity_id,
    const std::optional<std::string>& remote_status, const std::optional<std::string>& remote_message,
    const std::optional<std::string>& db_path);

}  // namespace vessa::viewpoint_store::domain
