// The feed reader over arbitrary bodies, charsets and base addresses: it never fails on bytes, and
// what it returns is sound: http(s) links only, an identity, UTF-8 text, bounded snippets.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "fuzz/fuzz_input.hpp"
#include "scheduler/feed_dates.hpp"
#include "scheduler/feed_reader.hpp"

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vessa::fuzz::Input input(data, size);
  const std::uint8_t choice = input.byte();
  static constexpr const char* kContentTypes[] = {"", "text/xml; charset=iso-8859-1", "application/rss+xml; charset=utf-16",
                                                  "text/html", "application/xml; charset=shift_jis", "application/atom+xml"};
  vessa::scheduler::FeedSource source;
  source.content_type = kContentTypes[choice % 6];
  if (choice & 0x80) source.url = "https://feeds.example/blog/feed.xml";
  const std::string_view body = input.rest();  // whole: UTF-16 bodies hold NUL bytes

  auto items = vessa::scheduler::read_feed(body, source);
  if (items) {
    for (const auto& item : *items) {
      require(item.link.starts_with("http://") || item.link.starts_with("https://"));
      require(!item.key.empty() && !item.title.empty());
      require(item.snippet.size() <= 303);
      for (const auto* text : {&item.title, &item.link, &item.snippet, &item.author, &item.key})
        require(vessa::core::text::is_valid_utf8(*text));
    }
  } else {
    require(!items.error().empty());
  }
  (void)vessa::scheduler::parse_feed_date(body.substr(0, 120));
  require(vessa::core::text::is_valid_utf8(vessa::scheduler::html_to_plain_text(vessa::core::text::lossy_utf8(body))));
  require(vessa::scheduler::truncate_snippet(body).size() <= 303);
  return 0;
}
