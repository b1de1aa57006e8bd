#pragma once
// Captured page HTML as Markdown-style plain text: headings, paragraphs, lists, quotes, code blocks,
// tables as pipe rows, links and images as Markdown references, lines wrapped at a column limit.
#include <cstddef>
#include <string>
#include <string_view>

namespace vessa::extension_bridge {
inline constexpr std::size_t kMarkdownWrapColumns = 120;
std::string html_to_markdown(std::string_view html, std::size_t columns = kMarkdownWrapColumns);
}  // namespace vessa::extension_bridge
