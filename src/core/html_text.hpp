#pragma once
// HTML to plain text: gumbo parses, our own renderer writes blocks as paragraphs wrapped at a line
// width (headings as "# ", list items as "* ", quotes as "> "), and skips head, scripts and styles.
#include <cstddef>
#include <string>
#include <string_view>

namespace vessa::core {
std::string html_to_text(std::string_view html, std::size_t width);
}  // namespace vessa::core
