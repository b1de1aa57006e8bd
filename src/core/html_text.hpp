#pragma once
// HTML to plain text: gumbo parses, our own renderer writes blocks as paragraphs wrapped at a line
// width (headings as "# ", list items as "* ", quotes as "> "), and skips head, scripts and styles.
// The parse and the walks below are shared with the bridge's HTML-to-Markdown renderer.
#include <gumbo.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace vessa::core {
std::string html_to_text(std::string_view html, std::size_t width);

// Outside HTML may nest without end. Start tags deeper than this are left out before parsing (their
// text stays, so nothing is lost); gumbo's tree building costs grow with the depth of open elements.
inline constexpr std::size_t kMaxHtmlNesting = 512;
// Renderers recurse at most this deep and write deeper subtrees as flat text (html_subtree_text).
inline constexpr std::size_t kMaxRenderDepth = 192;

// The markup with start tags beyond `max_depth` open elements removed, with their end tags; text,
// comments, void elements and raw-text contents unchanged. Depth is estimated as a tree builder
// would count it (implied ends of p, li, table cells and the like close their element).
std::string limit_html_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlNesting);

struct GumboOutputFree {
  void operator()(GumboOutput* output) const;
};
using HtmlTree = std::unique_ptr<GumboOutput, GumboOutputFree>;
// Parses with the nesting limit and without gumbo's error list (each of its entries copies the
// stack of open elements, which made deep pages cost gigabytes). Null only when gumbo fails.
HtmlTree parse_html(std::string_view html);

// The text of a subtree without recursion: text nodes as they are, a line break for <br>, a space
// around every other element, nothing of scripts, styles, templates and heads.
void html_subtree_text(const GumboNode* node, std::string& out);
}  // namespace vessa::core
