#pragma once
// Items of an RSS 0.9x/1.0/2.0, RDF or Atom 0.3/1.0 document, read with libxml2 (no network, no
// external entities, recovering from the errors real feeds have).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vessa::scheduler {

struct ParsedFeedItem {
  std::string title;  // plain text; "(untitled)" when the feed gives none
  std::string link;   // an absolute http or https address; never empty: items without one are dropped
  std::string snippet;  // plain text, at most 300 bytes and "…"
  std::string author;
  // RFC 3339 in UTC ("…+00:00") when the date reads; the feed's own text when it does not.
  std::optional<std::string> published_at;
  // What makes the item the same item on the next fetch: its guid or id, else its link.
  std::string key;
};

// Where the body came from: the address relative links resolve against, and the answer's
// Content-Type (its charset, and whether the server called it an HTML page).
struct FeedSource {
  std::string url;
  std::string content_type;
};

// The items, or an error text when the body is not a feed at all (an HTML page, compressed bytes,
// something that is no RSS, RDF or Atom document).
core::Result<std::vector<ParsedFeedItem>> read_feed(std::string_view body, const FeedSource& source = {});
// The items of whatever the body holds; empty when it is not a feed.
std::vector<ParsedFeedItem> extract_feed_items(std::string_view body);

// HTML (markup or escaped markup) as one line of plain text: entities decoded, tags, scripts and
// styles removed, white space collapsed.
std::string html_to_plain_text(std::string_view html);
// At most 300 bytes of whole characters, then "…".
std::string truncate_snippet(std::string_view text);

}  // namespace vessa::scheduler
