#pragma once
// Items of an RSS or Atom document, found by plain substring search (no XML parser): never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::scheduler {

struct ParsedFeedItem {
  std::string title;  // "(untitled)" when the feed gives none
  std::string link;   // never empty: items without a link are dropped
  std::string snippet;
  std::string author;
  std::optional<std::string> published_at;  // the raw date text
};

std::vector<ParsedFeedItem> extract_feed_items(std::string_view body);
// The trimmed content of the first <tag>…</tag> (or <tag><![CDATA[…]]>), else "".
std::string extract_tag_content(std::string_view markup, std::string_view tag);
std::string strip_html_tags(std::string_view text);
// At most 300 bytes of whole characters, then "…".
std::string truncate_snippet(std::string_view text);

}  // namespace vessa::scheduler
