#include "desktop_shell/export_names.hpp"

#include <gtest/gtest.h>

using vessa::desktop_shell::escape_xml;
using vessa::desktop_shell::slugify;

TEST(ExportNames, Slugify) {
  std::string cjk60, cjk48;
  for (int i = 0; i < 60; ++i) {
    cjk60 += "中";
    if (i < 48) cjk48 += "中";
  }
  const std::string a47(47, 'a');
  struct Case {
    std::string input, slug;
  } cases[] = {
      {"Hello, World! 你好", "hello-world-你好"},
      {"  --A_B--  ", "a-b"},
      {"Résumé 2024", "r-sum-2024"},
      {"", ""},
      {"!!!", ""},
      {"___", ""},
      {"\u2014", ""},
      {cjk60, cjk48},
      {a47 + " bcd", a47 + "-"},
      {"第３章", "第-章"},
      {"かな", ""},
      {"龦", ""},  // U+9FA6, just past the kept range
  };
  for (const auto& c : cases) EXPECT_EQ(slugify(c.input), c.slug) << c.input;
}

TEST(ExportNames, EscapeXmlEscapesAmpersandOnce) {
  EXPECT_EQ(escape_xml(R"(a&b<c>"d'&amp;)"), "a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;");
  // What XML cannot carry at all becomes U+FFFD; tab, line breaks and other text stay.
  EXPECT_EQ(escape_xml("a\x01" "b\x1f\tc\n\xef\xbf\xbe\xff中"), "a\xef\xbf\xbd" "b\xef\xbf\xbd\tc\n\xef\xbf\xbd\xef\xbf\xbd中");
}
