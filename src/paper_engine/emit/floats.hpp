#pragma once
// Float captions and bare web addresses as links; both work on text for the reader page.
#include <string>
#include <string_view>

namespace vessa::paper_engine::emit::floats {

// `<figcaption ...>` with the caption escaped; empty when the caption is empty.
std::string caption_tag(std::string_view tag_class, std::string_view label, std::string_view caption);
// Bare http(s) addresses in escaped text become links; trailing ".", "," and ";" stay outside.
std::string link_urls(std::string_view escaped);

}  // namespace vessa::paper_engine::emit::floats
