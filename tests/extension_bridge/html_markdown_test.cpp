// Captured HTML as Markdown-style text.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "extension_bridge/html_markdown.hpp"
#include "extension_bridge/images.hpp"

namespace {
using vessa::extension_bridge::html_to_markdown;

TEST(HtmlToMarkdown, BlocksAndInlineMarks) {
  struct Case {
    std::string html;
    std::string markdown;
  };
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
    if (line.starts_with("  ")) EXPECT_FALSE(line.starts_with("   ")) << "list continuation keeps its indent";
    start = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 6);
  auto found = vessa::extension_bridge::extract_image_urls_from_markdown(md);
  EXPECT_EQ(found, std::vector<std::string>{"https://i.example/pic.png"}) << md;
  EXPECT_NE(md.find("![a long alternative text here](https://i.example/pic.png)"), std::string::npos);
}

}  // namespace
