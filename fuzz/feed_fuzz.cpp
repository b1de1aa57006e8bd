// The RSS/Atom reader over arbitrary documents: items always keep a link, snippets stay bounded.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "scheduler/feed_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const auto& item : vessa::scheduler::extract_feed_items(body)) {
    if (item.link.empty()) std::abort();
  }
  (void)vessa::scheduler::strip_html_tags(body);
  // 300 bytes of text and the three bytes of the ellipsis at most.
  if (vessa::scheduler::truncate_snippet(body).size() > 303) std::abort();
  return 0;
}
