#include <gtest/gtest.h>

#include <sstream>
#include <string>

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
