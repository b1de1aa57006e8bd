// Captured HTML as Markdown-style text.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/text.hpp"
#include "extension_bridge/html_markdown.hpp"
#include "extension_bridge/images.hpp"

namespace {
using vessa::extension_bridge::html_to_markdown;

// Compares whole outputs, so blank lines between blocks and the single closing newline are part of
// what is checked.
TEST(HtmlToMarkdown, BlocksAndInlineMarks) {
  struct Case {
    std::string html;
    std::string markdown;
  };
  // Links with a javascript: address or a bare fragment lose their target and keep their text.
  // Markup without any text gives an empty string, with no closing newline.
  const std::vector<Case> cases = {
      {"<h2>Title</h2><p>One <em>two</em> <code>x()</code></p>", "## Title\n\nOne *two* `x()`\n"},
      {"<ul><li>a</li><li>b <a href=\"https://l.example\">link</a></li></ul><p>after</p>",
       "- a\n- b [link](https://l.example)\n\nafter\n"},
      {"<ol><li>first</li><li>second</li></ol>", "1. first\n2. second\n"},
      {"<blockquote><p>said</p></blockquote>", "> said\n"},
      {"<pre>line 1\n  line 2</pre>", "```\nline 1\n  line 2\n```\n"},
      {"<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>", "| k | v |\n| --- | --- |\n| a | 1 |\n"},
      {"<p>a<br>b</p><hr><p>c &amp; d&nbsp;e</p>", "a\nb\n\n---\n\nc & d\u00a0e\n"},
      {"<head><style>p{}</style></head><body><script>x()</script><p>kept</p><noscript>no</noscript></body>", "kept\n"},
      {"<p><a href=\"javascript:alert(1)\">plain</a> <a href=\"#top\">anchor</a></p>", "plain anchor\n"},
      {"<div><div></div></div>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_markdown(c.html), c.markdown) << c.html;
}

TEST(HtmlToMarkdown, WrapsAtTheColumnLimitWithoutSplittingImageReferences) {
  std::string words;
  // Sixty words come to 410 characters, 10 of 6 and 50 of 7 with their spaces. The three copies
  // below total 1230, far more than six lines of 120 can hold.
  for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i) + " ";
  std::string html = "<p>" + words + "<img src=\"https://i.example/a b.png\"> <img alt=\"a long alternative text here\" "
                     "src=\"https://i.example/pic.png\"> " + words + "</p><ul><li>" + words + "</li></ul>";
  std::string md = html_to_markdown(html);
  std::size_t start = 0;
  int lines = 0;
  while (start < md.size()) {
    std::size_t end = md.find('\n', start);
    std::string line = md.substr(start, end - start);
    EXPECT_LE(vessa::core::text::char_count(line), 120u) << line;
    // Two spaces line a continuation up with the text after "- "; a third would mean the indent
    // had grown.
    if (line.starts_with("  ")) { EXPECT_FALSE(line.starts_with("   ")) << "list continuation keeps its indent"; }
    start = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 6);
  auto found = vessa::extension_bridge::extract_image_urls_from_markdown(md);
  // Only the second image is expected back; the first has a space in its address. Finding the
  // second whole shows that wrapping did not break it.
  EXPECT_EQ(found, std::vector<std::string>{"https://i.example/pic.png"}) << md;
  EXPECT_NE(md.find("![a long alternative text here](https://i.example/pic.png)"), std::string::npos);
}

}  // namespace

namespace {
// Each level opens inside the one before, as in <b>w0 <b>w1, and the closing tags come only at the
// end. A converter that recursed once per level would risk running out of stack at these depths.
TEST(HtmlToMarkdown, DeeplyNestedMarkupKeepsEveryWordWithoutOverflowingTheStack) {
  struct Case {
    const char* name;
    std::string open, close;
    int depth;
  };
  const std::vector<Case> cases = {
      {"b", "<b>", "</b>", 20000},
      {"div", "<div>", "</div>", 50000},
      {"lists", "<ul><li>", "</li></ul>", 16000},
      {"quotes", "<blockquote>", "</blockquote>", 20000},
      {"links and pre", "<a href=\"https://l.example\"><pre>", "</pre></a>", 10000},
  };
  for (const auto& c : cases) {
    std::string html;
    for (int i = 0; i < c.depth; ++i) html += c.open + "w" + std::to_string(i) + " ";
    for (int i = 0; i < c.depth; ++i) html += c.close;
    const std::string md = html_to_markdown(html);
    // Words as the text holds them, with Markdown marks around them taken off.
    std::set<std::string> seen;
    std::string word;
    // The added space ends the last word, which would otherwise never reach the set. Marks split
    // words, so "**w0" still counts as w0.
    for (char ch : md + " ") {
      if (std::isalnum(static_cast<unsigned char>(ch))) {
        word += ch;
      } else if (!word.empty()) {
        seen.insert(word);
        word.clear();
      }
    }
    std::size_t found = 0;
    for (int i = 0; i < c.depth; ++i) found += seen.count("w" + std::to_string(i));
    EXPECT_EQ(found, static_cast<std::size_t>(c.depth)) << c.name;
    // Guards against indentation that grows with depth: two spaces per level over 16000 nested
    // lists would add about 256 million characters to an input of well under one million.
    EXPECT_LT(md.size(), html.size() * 2) << c.name;
  }
}
}  // namespace
