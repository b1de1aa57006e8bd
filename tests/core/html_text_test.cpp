#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/html_text.hpp"
#include "core/text.hpp"

using vessa::core::html_to_text;

TEST(HtmlText, RendersBlocksAndSkipsWhatIsNotText) {
  const std::string html =
      "<html><head><title>T</title><style>p{}</style><script>var x = 1;</script></head><body>"
      "<h2>Section</h2><p>One   two\nthree</p><ul><li>first</li><li>second</li></ul>"
      "<blockquote>quoted</blockquote><p>line<br>break</p><table><tr><td>a</td><td>b</td></tr></table>"
      "<pre>keep   this\n  spacing</pre></body></html>";
  EXPECT_EQ(html_to_text(html, 96),
            "## Section\n\nOne two three\n\n* first\n\n* second\n\n> quoted\n\nline\nbreak\n\na | b\n\n"
            "keep   this\n  spacing\n");
}

TEST(HtmlText, WrapsAtTheLineWidthOnWordBoundaries) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "wörd" + std::to_string(i) + " ";
  std::string text = html_to_text("<p>" + words + "</p>", 96);
  std::istringstream lines(text);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++count;
    EXPECT_LE(vessa::core::text::char_count(line), 96u) << line;
    EXPECT_NE(line.back(), ' ');
  }
  EXPECT_GT(count, 3);
  // A word longer than the width stands on its own line rather than being cut.
  std::string long_word(150, 'x');
  EXPECT_EQ(html_to_text("<p>a " + long_word + " b</p>", 96), "a\n" + long_word + "\nb\n");
}

namespace {
std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each level holds a word of its own, so a lost level shows as a missing word.
std::string nested(std::string_view open, std::string_view close, int depth) {
  std::string html;
  for (int i = 0; i < depth; ++i) html += std::string(open) + "w" + std::to_string(i) + " ";
  html += repeat(close, depth);
  return html;
}
}  // namespace

TEST(HtmlText, DeeplyNestedMarkupKeepsEveryWordWithoutOverflowingTheStack) {
  struct Case {
    const char* name;
    std::string open, close;
    int depth;
  };
  const std::vector<Case> cases = {
      {"lists", "<ul><li>", "</li></ul>", 16000},
      {"tables", "<table><tr><td>", "</td></tr></table>", 5000},
      {"div and b", "<div><b>", "</b></div>", 20000},
      {"b", "<b>", "</b>", 20000},
      {"div", "<div>", "</div>", 50000},
      {"quotes, never closed", "<blockquote>", "", 30000},
  };
  for (const auto& c : cases) {
    const std::string html = nested(c.open, c.close, c.depth);
    const std::string text = html_to_text(html, 96);
    std::istringstream words(text);
    std::set<std::string> seen;
    for (std::string word; words >> word;) seen.insert(word);
    std::size_t found = 0;
    for (int i = 0; i < c.depth; ++i) found += seen.count("w" + std::to_string(i));
    EXPECT_EQ(found, static_cast<std::size_t>(c.depth)) << c.name;
    // Indents stop growing: the text stays about the size of the page.
    EXPECT_LT(text.size(), html.size() * 2) << c.name;
  }
}

TEST(HtmlText, NestingLimitDropsOnlyTagsBeyondTheDepth) {
  using vessa::core::limit_html_nesting;
  struct Case {
    std::string html;
    std::size_t depth;
    std::string limited;
  };
  const std::vector<Case> cases = {
      {"<div><div><div>a</div></div></div>", 2, "<div><div>a</div></div>"},
      // Implied ends: unclosed paragraphs and items are siblings, not a deepening chain.
      {"<p>a<p>b<p>c<ul><li>x<li>y</ul>", 2, "<p>a<p>b<p>c<ul><li>x<li>y</ul>"},
      {"<table><tr><td>a<td>b<tr><td>c</table>", 3, "<table><tr><td>a<td>b<tr><td>c</table>"},
      // Sloppy rows and items (an inline element left open in each) do not deepen either.
      {repeat("<tr><td><b>x<td><i>y", 40), 5, repeat("<tr><td><b>x<td><i>y", 40)},
      {"<ul>" + repeat("<li><span>x", 40) + "</ul>", 3, "<ul>" + repeat("<li><span>x", 40) + "</ul>"},
      // Void elements, comments, doctype and raw text pass whatever the depth; a script stays a script.
      {"<!doctype html><b><i><img src=\"a>b.png\"><br><!-- <b> --><script>if (a<b) x('</b>')</script>t</i></b>",
       1, "<!doctype html><b><img src=\"a>b.png\"><br><!-- <b> --><script>if (a<b) x('</b>')</script>t</b>"},
      {"a < b <3 </ x> <", 1, "a < b <3 </ x> <"},
      {"<DIV><Div><div>deep</DIV></div></div>", 1, "<DIV>deep</div>"},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_html_nesting(c.html, c.depth), c.limited) << c.html;
}
